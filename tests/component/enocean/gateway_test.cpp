// The EnOcean gateway in process under the manual clock: the ESP3 link on a pty that the test
// holds the other end of, the sensor table and its files, learn mode, the settings and the
// per-sensor resources, against a Data Hub in the test process.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuenmiraComponent.h"
#include "Status.h"
#include "enocean/EnOcean.h"
#include "enocean/EnOceanOctave.h"
#include "enocean/EnOceanOctaveSensors.h"
#include "enocean/EnOceanProfiles.h"
#include "enocean/EnOceanStart.h"
#include "enocean/Esp3.h"
#include "esp3.h"
#include "hub.h"
#include "io.h"
#include "le_clock.h"
#include "le_event.h"
#include "test_support.h"

namespace
{
using Bytes = std::vector<uint8_t>;

// Frames come from the simulator's own encoder: an implementation apart from the gateway's.
Bytes Frame(uint8_t type, const Bytes& data, const Bytes& optional = {})
{
    return sim::esp3::Encode({type, data, optional});
}

std::string Hex(const Bytes& b)
{
    return sim::esp3::ToHex(b);
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A 4BS telegram of sender 01 02 03 04.
const Bytes TELEGRAM_4BS = {0xa5, 0x11, 0x22, 0x33, 0x08, 0x01, 0x02, 0x03, 0x04, 0x00};
const Bytes RADIO_OPTIONAL = {0x01, 0xff, 0xff, 0xff, 0xff, 0x2d, 0x00};

struct Received
{
    uint8_t type;
    std::string payload;
};
std::vector<Received> ReceivedPackets;

void OnPacket(uint8_t type, const uint8_t* data, size_t size, const char* unitId, const char* eep,
              const char* json, bool secure, void*)
{
    EXPECT_STREQ(unitId, "");
    EXPECT_STREQ(eep, "");
    EXPECT_STREQ(json, "");
    EXPECT_FALSE(secure);
    ReceivedPackets.push_back({type, Hex(Bytes(data, data + size))});
}

class GatewayTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ReceivedPackets.clear();
        le_clock_UseManual(1000000);
        io_UseInProcessHub(":memory:");
        io_ConnectService();
        BeforeStart();
        char name[128];
        ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        fcntl(master_, F_SETFL, O_NONBLOCK);
        std::filesystem::create_directories(root_.Path("dev"));
        portName_ = name;
        if (PortAtStart())
            std::filesystem::create_directory_symlink(name, root_.Path("dev/ttyHS0"));
        std::filesystem::create_directories(root_.Path("mnt/userrw"));
        InitEO();
        StartEO();
        ASSERT_NE(le_EnOcean_AddOnReceiveHandler(OnPacket, nullptr), nullptr);
        Drain();  // the start's own output, if any
        log_.Clear();
    }
    // What the device holds before the gateway starts.
    virtual void BeforeStart() {}
    // Whether the transceiver's port is there when the gateway starts.
    virtual bool PortAtStart() { return true; }
    std::string portName_;
    void TearDown() override
    {
        close(master_);
        close(slave_);
        hub_Close();
    }

    // The transceiver writes bytes. Writes come a few milliseconds apart, as frames on the line
    // do, so that the link's next look at the port falls between them.
    void Feed(const Bytes& bytes)
    {
        le_clock_Advance(FEED_GAP_MS);
        int before = Waiting();
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        // The pty hands bytes from master to slave on a kernel worker. A look at the port
        // before they are all across would leave the rest for a batch timer that only the
        // manual clock moves, so the test waits until the port holds them.
        const int wanted = before + static_cast<int>(bytes.size());
        ASSERT_TRUE(Eventually([&] { return Waiting() >= wanted; }, WaitLimitMs, 1))
            << Waiting() << " of " << wanted << " bytes reached the port";
    }
    // Bytes the port holds for the gateway to read.
    int Waiting()
    {
        int n = 0;
        return ioctl(slave_, FIONREAD, &n) == 0 ? n : -1;
    }
    static constexpr uint64_t FEED_GAP_MS = 5;
    // Runs the loop until n packets arrived in all (or the wait limit passed).
    bool Expect(size_t n)
    {
        return RunLoopUntil([&] { return ReceivedPackets.size() >= n; });
    }
    // Lets the loop take what is on the line when nothing is expected to come of it.
    void Settle()
    {
        for (int i = 0; i < 5; i++)
            le_event_ServiceLoop(10);
    }
    // The frames the gateway wrote to the transceiver since the last look, as hex; the START
    // characters of the 2 s timer between them are counted apart.
    std::string Sent()
    {
        Settle();
        Bytes bytes;
        uint8_t buf[4096];
        ssize_t n;
        while ((n = read(master_, buf, sizeof buf)) > 0)
            bytes.insert(bytes.end(), buf, buf + n);
        std::string out;
        for (size_t i = 0; i < bytes.size();)
        {
            if (bytes[i] == 0x11)
            {
                starts_++;
                i++;
                continue;
            }
            size_t len = bytes.size() - i;
            if (bytes[i] == ESP3_SYNC && len >= 6)
            {
                len = std::min(len, 7 + (size_t(bytes[i + 1]) << 8 | bytes[i + 2]) + bytes[i + 3]);
            }
            out += Hex(Bytes(bytes.begin() + i, bytes.begin() + i + len));
            i += len;
        }
        return out;
    }
    int starts_ = 0;
    void Drain() { Sent(); }
    void Advance(uint64_t ms)
    {
        le_clock_Advance(ms);
        Settle();
    }
    std::string File(const char* name)
    {
        std::ifstream in(root_.Path(std::string("mnt/userrw/") + name));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool Exists(const std::string& path) { return hub_Get(path, nullptr) == LE_OK; }
    void Push(const std::string& path)
    {
        io_Value trigger;
        ASSERT_EQ(hub_Push(path, 0, trigger), LE_OK);
    }
    void Push(const std::string& path, bool b)
    {
        io_Value v;
        v.type = IO_DATA_TYPE_BOOLEAN;
        v.boolean = b;
        ASSERT_EQ(hub_Push(path, 0, v), LE_OK);
    }
    void PushText(const std::string& path, const std::string& text)
    {
        io_Value v;
        v.type = IO_DATA_TYPE_STRING;
        v.text = text;
        ASSERT_EQ(hub_Push(path, 0, v), LE_OK);
    }
    void LearnOn()
    {
        Push("settings/learn");
        Advance(1000);
        Push("settings/learn");
        ASSERT_EQ(LearnMode, 1);
    }

    TempRoot root_;
    LogCapture log_;
    int master_ = -1, slave_ = -1;
};

// ---- framing

TEST_F(GatewayTest, FrameSplitAcrossReadsArrivesWhole)
{
    Bytes frame = Frame(ESP3_RADIO_ERP1, TELEGRAM_4BS, RADIO_OPTIONAL);
    Feed(Bytes(frame.begin(), frame.begin() + 7));
    Settle();
    Advance(50);  // within the 100 ms the frame may pause
    Feed(Bytes(frame.begin() + 7, frame.end()));
    ASSERT_TRUE(Expect(1));
    EXPECT_EQ(ReceivedPackets[0].type, 1);
    EXPECT_EQ(ReceivedPackets[0].payload, Hex(Concat({TELEGRAM_4BS, RADIO_OPTIONAL})));
    EXPECT_TRUE(log_.Contains("Length of data OK."));
}

// A pause of more than 100 ms before a read may be the loop's, not the line's: the frame's
// checks decide. Completed with both CRCs right it is kept; otherwise it is dropped and the
// bytes after the pause are read from sync.
TEST_F(GatewayTest, PauseOfMoreThan100MsKeepsOnlyAFrameItsNextBytesComplete)
{
    Bytes frame = Frame(ESP3_RESPONSE, {0x00});
    Feed(Bytes(frame.begin(), frame.begin() + 4));
    Settle();
    Advance(101);
    log_.Clear();
    Feed(Bytes(frame.begin() + 4, frame.end()));
    ASSERT_TRUE(Expect(1));
    EXPECT_EQ(log_.Texts().front(), "Sync");
    EXPECT_EQ(ReceivedPackets[0].payload, "00");

    Bytes other = Frame(ESP3_RESPONSE, {0x01, 0x02, 0x03});
    Feed(Bytes(other.begin(), other.begin() + 7));
    Settle();
    Advance(101);
    Feed(Concat({frame, frame}));
    ASSERT_TRUE(Expect(3));
    EXPECT_EQ(ReceivedPackets[1].payload, "00");
    EXPECT_EQ(ReceivedPackets[2].payload, "00");
}

TEST_F(GatewayTest, SeveralFramesInOneReadAreAllProcessedInOrder)
{
    Feed(Concat({Frame(2, {0x01}), Frame(2, {0x02}), Frame(2, {0x03})}));
    ASSERT_TRUE(Expect(3));
    EXPECT_EQ(ReceivedPackets[0].payload, "01");
    EXPECT_EQ(ReceivedPackets[2].payload, "03");
}

// What the reader meets is logged as the link's lines.
TEST_F(GatewayTest, ReaderEventsAreLogged)
{
    const Bytes good = Frame(2, {0x5a});
    Bytes badHeader = good;
    badHeader[5] ^= 0xff;
    const Bytes oversized = {
        0x55, 0xff, 0xff,
        0xff, 0x01, proc_crc8(proc_crc8(proc_crc8(proc_crc8(0, 0xff), 0xff), 0xff), 0x01)};
    Feed(Concat({badHeader, Frame(2, {}), oversized, good}));
    ASSERT_TRUE(Expect(1));
    EXPECT_EQ(ReceivedPackets[0].payload, "5a");
    std::vector<std::string> lines;
    for (const std::string& l : log_.Texts())
    {
        if (l != "02" && l != "5a") lines.push_back(l);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"Sync", "Sync Byte Received.", "Wrong CRC.",
                                               "Sync Byte Received.", "Length data 0.",
                                               "Sync Byte Received.",
                                               "Frame of 65790 bytes too long; dropped.",
                                               "Sync Byte Received.", "Length of data OK."}));
}

// Handling a packet can take long (a learn syncs two files); that time is no silence on the
// line, so the frame read in part behind it is not dropped.
TEST_F(GatewayTest, FrameBehindASlowPacketIsKept)
{
    static bool slow;
    slow = true;
    ASSERT_NE(
        le_EnOcean_AddOnReceiveHandler(
            [](uint8_t, const uint8_t*, size_t, const char*, const char*, const char*, bool, void*)
            {
                if (slow) le_clock_SleepMs(150);
                slow = false;
            },
            nullptr),
        nullptr);
    const Bytes second = Frame(2, {0x02});
    Feed(Concat({Frame(2, {0x01}), Bytes(second.begin(), second.begin() + 5)}));
    ASSERT_TRUE(Expect(1));
    log_.Clear();
    Feed(Bytes(second.begin() + 5, second.end()));
    ASSERT_TRUE(Expect(2));
    EXPECT_EQ(ReceivedPackets[1].payload, "02");
    EXPECT_FALSE(log_.Contains("Sync"));
}

// ---- transmit

TEST_F(GatewayTest, FramesLeaveInOrderOnePer200Ms)
{
    const Bytes learn = {CO_WR_LEARNMODE, 0x01, 0x00, 0x00, 0x00, 0x00};
    ASSERT_EQ(
        le_EnOcean_SendData(ESP3_COMMON_COMMAND, learn.data(), learn.size(), Bytes{0x00}.data(), 1),
        LE_OK);
    const Bytes del = {CO_WR_SECUREDEVICE_DEL, 0x01, 0x80, 0xa1, 0xb2};
    ASSERT_EQ(
        le_EnOcean_SendData(ESP3_COMMON_COMMAND, del.data(), del.size(), Bytes{0x00}.data(), 1),
        LE_OK);
    // Reference frames, CRCs worked out by hand.
    EXPECT_EQ(Sent(), "55000601057317010000000000e9");
    Advance(200);
    EXPECT_EQ(Sent(), "");
    Advance(1);
    EXPECT_EQ(Sent(), "5500050105ce1a0180a1b20096");
    EXPECT_EQ(PendingPackets(), 0u);
}

TEST_F(GatewayTest, StartCharacterEveryTwoSecondsEvenWhenDisabled)
{
    Push("settings/enable", false);
    Sent();
    starts_ = 0;
    Advance(10000);
    EXPECT_EQ(Sent(), "");
    EXPECT_EQ(starts_, 5);
}

TEST_F(GatewayTest, QueueHolds512AndRefusesMore)
{
    Advance(1000);
    const Bytes data = {0x08};
    for (int i = 0; i < 512; i++)
    {
        Bytes d = {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        ASSERT_EQ(le_EnOcean_SendData(5, d.data(), d.size(), nullptr, 0), LE_OK) << i;
    }
    EXPECT_EQ(le_EnOcean_SendData(5, data.data(), 1, nullptr, 0), LE_BUSY);
    std::string sent = Sent();
    for (int i = 1; i < 512; i++)
        sent += (Advance(201), Sent());
    // 512 frames of 9 bytes, in queue order.
    ASSERT_EQ(sent.size(), 512u * 18);
    for (int i = 0; i < 512; i++)
    {
        char d[5];
        snprintf(d, sizeof d, "%04x", i);
        ASSERT_EQ(sent.substr(i * 18 + 12, 4), d) << i;
    }
    EXPECT_EQ(le_EnOcean_SendData(5, data.data(), 1, nullptr, 0), LE_OK);
}

TEST_F(GatewayTest, RequestsThatCannotBeFramedAreRefused)
{
    Bytes big(65536, 0);
    EXPECT_EQ(le_EnOcean_SendData(5, big.data(), 0, nullptr, 0), LE_BAD_PARAMETER);
    EXPECT_EQ(le_EnOcean_SendData(5, big.data(), 65536, nullptr, 0), LE_OVERFLOW);
    EXPECT_EQ(le_EnOcean_SendData(5, big.data(), 65500, big.data(), 100), LE_OVERFLOW);
    EXPECT_EQ(le_EnOcean_SendData(5, big.data(), 10, big.data(), 256), LE_OVERFLOW);
    EXPECT_EQ(PendingPackets(), 0u);
}

TEST_F(GatewayTest, PortThatHangsUpIsReopenedWhenItComesBack)
{
    close(master_);
    master_ = -1;
    Settle();
    EXPECT_TRUE(log_.Contains("ESP3 port /dev/ttyHS0 lost; waiting for it to come back."));
    // Gone: nothing more happens, however often the loop runs.
    size_t lines = log_.Lines().size();
    Settle();
    EXPECT_EQ(log_.Lines().size(), lines);

    char name[128];
    close(slave_);
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    fcntl(master_, F_SETFL, O_NONBLOCK);
    std::filesystem::remove(root_.Path("dev/ttyHS0"));
    std::filesystem::create_directory_symlink(name, root_.Path("dev/ttyHS0"));
    Advance(1000);
    EXPECT_TRUE(log_.Contains("ESP3 port /dev/ttyHS0 is back."));
    Feed(Frame(2, {0x5a}));
    ASSERT_TRUE(Expect(1));
}

// A USB radio stick plugged in after the gateway started.
class GatewayWithoutPortTest : public GatewayTest
{
  protected:
    bool PortAtStart() override { return false; }
};

TEST_F(GatewayWithoutPortTest, PortMissingAtStartIsOpenedOnceItIsThere)
{
    EXPECT_EQ(UartFd(), -1);
    Advance(120000);
    // No error a second meanwhile: a reminder a minute.
    EXPECT_EQ(log_.Texts(LE_LOG_ERR), std::vector<std::string>{});
    EXPECT_EQ(log_.Texts(LE_LOG_WARN),
              (std::vector<std::string>{"ESP3 port /dev/ttyHS0 still gone after 60 s.",
                                        "ESP3 port /dev/ttyHS0 still gone after 120 s."}));
    std::filesystem::create_directory_symlink(portName_, root_.Path("dev/ttyHS0"));
    Advance(1000);
    EXPECT_TRUE(log_.Contains("ESP3 port /dev/ttyHS0 is back."));
    Feed(Frame(2, {0x5a}));
    ASSERT_TRUE(Expect(1));
}

// ---- learning, the sensor table and its files

TEST_F(GatewayTest, LearnTriggerActsOnASecondPushWithin4999Ms)
{
    Push("settings/learn");
    EXPECT_EQ(LearnMode, 0);
    Advance(5000);
    Push("settings/learn");
    EXPECT_EQ(LearnMode, 0) << "5000 ms apart";
    Advance(4999);
    Push("settings/learn");
    EXPECT_EQ(LearnMode, 1);
    EXPECT_TRUE(log_.Contains("Learn Mode ON"));
    EXPECT_EQ(Sent(), "55000601057317010000000000e9");
}

TEST_F(GatewayTest, PushedDescriptionCannotForgeALogLine)
{
    PushText("settings/description",
             "Hall\n2026-12-16 10:00:00.000 INFO QuenmiraComponent x | Learn Mode ON");
    EXPECT_TRUE(
        log_.Contains("Hall\\x0a2026-12-16 10:00:00.000 INFO QuenmiraComponent x | Learn Mode ON"));
    for (const std::string& text : log_.Texts())
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
}

TEST_F(GatewayTest, LearnPairWhileDisabledOnlyRecordsTheTime)
{
    Push("settings/enable", false);
    Push("settings/learn");
    Push("settings/learn");
    EXPECT_EQ(LearnMode, 0);
    EXPECT_FALSE(log_.Contains("Learn Mode ON"));
}

TEST_F(GatewayTest, LearnedSensorGetsItsBranchAndFileLines)
{
    LearnOn();
    Feed(Frame(1, TELEGRAM_4BS, RADIO_OPTIONAL));
    ASSERT_TRUE(Expect(1));
    EXPECT_EQ(File("EnOcean.txt"), "E01020304\n");
    EXPECT_EQ(File("EnOceanBackup.txt"), "E01020304\n");
    for (const char* s : {"description", "eep", "enable", "delete", "secure", "data"})
    {
        EXPECT_TRUE(Exists(std::string("sensors/E01020304/") + s)) << s;
    }
    EXPECT_FALSE(std::filesystem::exists(root_.Path("mnt/userrw/EnOcean.txt.new")));
    // In learn mode nothing is published.
    hub_Resource data;
    hub_Get("sensors/E01020304/data", &data);
    EXPECT_FALSE(data.hasValue);
}

TEST_F(GatewayTest, UniversalTeachInLearnsTheProfile)
{
    LearnOn();
    // D4, DB6..DB0 (DB2 TYPE 0x00, DB1 FUNC 0x32, DB0 RORG 0xD2), sender, status.
    Feed(Frame(1, {0xd4, 0xa0, 0xff, 0x46, 0x00, 0x00, 0x32, 0xd2, 0x05, 0x06, 0x07, 0x08, 0x00},
               RADIO_OPTIONAL));
    ASSERT_TRUE(Expect(1));
    hub_Resource eep;
    ASSERT_EQ(hub_Get("sensors/E05060708/eep", &eep), LE_OK);
    EXPECT_EQ(eep.defaultValue.text, "d23200");
    EXPECT_EQ(std::string(Sensor[0].Profile), "d23200");
}

TEST_F(GatewayTest, LearnModeEndsAfter65Seconds)
{
    LearnOn();
    Advance(64000);
    EXPECT_EQ(LearnMode, 1);
    Advance(3000);  // the 2 s timer looks within two seconds after the window
    EXPECT_EQ(LearnMode, 0);
    EXPECT_TRUE(log_.Contains("Learn mode OFF."));
}

TEST_F(GatewayTest, TelegramAfterTheWindowEndsLearnModeAndIsDecoded)
{
    LearnOn();
    Feed(Frame(1, TELEGRAM_4BS, RADIO_OPTIONAL));
    ASSERT_TRUE(Expect(1));
    // 65 001 ms later, before the timer's next look.
    uint64_t start = LearnModeTime;
    le_clock_Advance(65001 - (le_clock_NowMs() - start) - 1);
    ASSERT_EQ(LearnMode, 1) << "the timer must not have looked yet";
    le_clock_Advance(1);
    ASSERT_EQ(LearnMode, 1);
    Feed(Frame(1, TELEGRAM_4BS, RADIO_OPTIONAL));
    ASSERT_TRUE(Expect(2));
    EXPECT_TRUE(log_.Contains("Learn mode OFF"));
    hub_Resource data;
    hub_Get("sensors/E01020304/data", &data);
    // No profile yet: the raw text, every byte after the RORG.
    EXPECT_EQ(data.value.text, "{\"RawData\": \"112233080102030400\"}");
}

TEST_F(GatewayTest, FullTableStoresNoMore)
{
    LearnOn();
    for (int i = 0; i < 257; i++)
    {
        Bytes t = TELEGRAM_4BS;
        t[7] = static_cast<uint8_t>(i >> 8);
        t[8] = static_cast<uint8_t>(i);
        Feed(Frame(1, t, RADIO_OPTIONAL));
        ASSERT_TRUE(Expect(static_cast<size_t>(i) + 1)) << i;
    }
    std::string list = File("EnOcean.txt");
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 256);
    EXPECT_EQ(list.find("E01020100"), std::string::npos);
    EXPECT_EQ(File("EnOceanBackup.txt").find("E01020100"), std::string::npos);
    // The 257th still gets its branch, without handlers.
    EXPECT_TRUE(Exists("sensors/E01020100/data"));
    EXPECT_TRUE(log_.Contains("Sensor NOT Found"));
}

TEST_F(GatewayTest, SecureSettingLetsOnlySecureTelegramsThrough)
{
    LearnOn();
    Push("settings/secure", true);
    Feed(Frame(1, {0xf6, 0x10, 0x0a, 0x0b, 0x0c, 0x0d, 0x30}, RADIO_OPTIONAL));
    Feed(Frame(1, {0x32, 0x01, 0x0a, 0x0b, 0x0c, 0x0e, 0x00}, RADIO_OPTIONAL));
    ASSERT_TRUE(Expect(2));
    EXPECT_EQ(File("EnOcean.txt"), "E0a0b0c0e\n");
}

// ---- stored sensors and deletion

class StoredSensorsTest : public GatewayTest
{
  protected:
    void SetUp() override
    {
        std::filesystem::create_directories(root_.Path("mnt/userrw"));
        std::ofstream(root_.Path("mnt/userrw/EnOcean.txt")) << "E0180a1b2\n\nE01020304\n";
        std::ofstream(root_.Path("mnt/userrw/EnOceanBackup.txt"))
            << "E0180a1b2\nE0000dead\nE01020304\n";
        GatewayTest::SetUp();
    }
};

TEST_F(StoredSensorsTest, StoredSensorsAreReloadedAndDecoded)
{
    EXPECT_STREQ(Sensor[0].SensorID, "E0180a1b2");
    EXPECT_STREQ(Sensor[1].SensorID, "E01020304");
    EXPECT_TRUE(Exists("sensors/E01020304/enable"));
    PushText("sensors/E01020304/eep", "A50401");
    // Humidity 0x22 x 0.4, temperature 0x33 x 0.16 with its presence bit.
    Feed(Frame(1, {0xa5, 0x00, 0x22, 0x33, 0x0a, 0x01, 0x02, 0x03, 0x04, 0x00}, RADIO_OPTIONAL));
    ASSERT_TRUE(Expect(1));
    hub_Resource data;
    hub_Get("sensors/E01020304/data", &data);
    EXPECT_EQ(data.value.text, "{\"Humidity\":13.60,\"Temperature\":8.16}");

    Push("sensors/E01020304/enable", false);
    Feed(Frame(1, {0xa5, 0x00, 0x10, 0x10, 0x0a, 0x01, 0x02, 0x03, 0x04, 0x00}, RADIO_OPTIONAL));
    ASSERT_TRUE(Expect(2));
    hub_Get("sensors/E01020304/data", &data);
    EXPECT_EQ(data.value.text, "{\"Humidity\":13.60,\"Temperature\":8.16}") << "disabled";
}

TEST_F(StoredSensorsTest, DeleteTakesTwoPushesWithin4999Ms)
{
    Drain();
    Push("sensors/E0180a1b2/delete");
    EXPECT_TRUE(Exists("sensors/E0180a1b2/data"));
    Advance(5000);
    Push("sensors/E0180a1b2/delete");
    EXPECT_TRUE(Exists("sensors/E0180a1b2/data")) << "5000 ms only re-arms";
    Advance(4999);
    Push("sensors/E0180a1b2/delete");
    EXPECT_FALSE(Exists("sensors/E0180a1b2/data"));
    EXPECT_TRUE(log_.Contains("Del 01 80 a1 b2"));
    EXPECT_EQ(Sent(), "5500050105ce1a0180a1b20096");
    EXPECT_EQ(File("EnOcean.txt"), "E01020304\n");
    EXPECT_STREQ(Sensor[0].SensorID, "");

    // A new sensor takes the freed record and is written after the others.
    LearnOn();
    Feed(Frame(1, {0xf6, 0x10, 0x0a, 0x0b, 0x0c, 0x0d, 0x30}, RADIO_OPTIONAL));
    ASSERT_TRUE(Expect(1));
    EXPECT_STREQ(Sensor[0].SensorID, "E0a0b0c0d");
    EXPECT_EQ(File("EnOcean.txt"), "E01020304\nE0a0b0c0d\n");
}

TEST_F(StoredSensorsTest, HistoryKeepsEveryIdentifierOnceInLearningOrder)
{
    LearnOn();
    // E0000dead was learned once before: the history has it already.
    Feed(Frame(1, {0xf6, 0x10, 0x00, 0x00, 0xde, 0xad, 0x30}, RADIO_OPTIONAL));
    Feed(Frame(1, {0xf6, 0x10, 0x0a, 0x0b, 0x0c, 0x0d, 0x30}, RADIO_OPTIONAL));
    ASSERT_TRUE(Expect(2));
    EXPECT_EQ(File("EnOcean.txt"), "E0180a1b2\nE01020304\nE0000dead\nE0a0b0c0d\n");
    EXPECT_EQ(File("EnOceanBackup.txt"), "E0180a1b2\nE0000dead\nE01020304\nE0a0b0c0d\n");
}

TEST_F(StoredSensorsTest, ClearPairRemovesTableAndHistorySensors)
{
    Drain();
    Push("settings/clear");
    EXPECT_TRUE(Exists("sensors/E01020304/data"));
    Advance(4999);
    Push("settings/clear");
    EXPECT_FALSE(Exists("sensors/E0180a1b2/data"));
    EXPECT_FALSE(Exists("sensors/E01020304/data"));
    EXPECT_EQ(File("EnOcean.txt"), "");
    // History is read but kept; its sensor that is no longer in the table is deleted too.
    EXPECT_EQ(File("EnOceanBackup.txt"), "E0180a1b2\nE0000dead\nE01020304\n");
    EXPECT_TRUE(log_.Contains("Del 00 00 de ad"));
    // Two from the table, three from the history, one per 200 ms.
    std::string sent = Sent();
    for (int i = 0; i < 4; i++)
        sent += (Advance(201), Sent());
    EXPECT_EQ(sent.size(), 5u * 26);
}
// What may stand in the writable folder where the sensor files and their new versions go: a
// link or a FIFO planted there, or a file a crash left. Learning a sensor writes both files as
// regular files in the folder, follows no link, blocks on nothing, and leaves what a link points
// at as it was.
enum class Planted
{
    LinkOutside,  // a link to a file outside the folder
    CutFile,      // a regular file, cut short
    Fifo,
};

struct PlantedNameCase
{
    const char* name;
    const char* file;  // in mnt/userrw
    Planted what;
};

void PrintTo(const PlantedNameCase& c, std::ostream* os)
{
    *os << c.name;
}

class PlantedNameTest : public GatewayTest, public ::testing::WithParamInterface<PlantedNameCase>
{
  protected:
    void SetUp() override
    {
        std::filesystem::create_directories(root_.Path("mnt/userrw"));
        std::ofstream(Outside()) << "keep\n";
        const std::string planted = root_.Path(std::string("mnt/userrw/") + GetParam().file);
        switch (GetParam().what)
        {
            case Planted::LinkOutside:
                std::filesystem::create_symlink(Outside(), planted);
                break;
            case Planted::CutFile:
                std::ofstream(planted) << "E0102";
                break;
            case Planted::Fifo:
                ASSERT_EQ(mkfifo(planted.c_str(), 0600), 0);
                break;
        }
        GatewayTest::SetUp();
    }
    std::string Outside() { return root_.Path("outside.txt"); }
};

TEST_P(PlantedNameTest, SensorFilesAreReplacedNotFollowed)
{
    LearnOn();
    Feed(Frame(1, TELEGRAM_4BS, RADIO_OPTIONAL));
    ASSERT_TRUE(Expect(1));
    std::ifstream outside(Outside());
    std::stringstream kept;
    kept << outside.rdbuf();
    EXPECT_EQ(kept.str(), "keep\n");
    for (const char* name : {"EnOcean.txt", "EnOceanBackup.txt"})
    {
        const std::string path = root_.Path(std::string("mnt/userrw/") + name);
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)))
            << name;
        EXPECT_EQ(File(name), "E01020304\n") << name;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path + ".new")))
            << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedNameTest,
    ::testing::Values(
        PlantedNameCase{"LinkAtTheList", "EnOcean.txt", Planted::LinkOutside},
        PlantedNameCase{"LinkAtTheListsNewFile", "EnOcean.txt.new", Planted::LinkOutside},
        PlantedNameCase{"LinkAtTheHistory", "EnOceanBackup.txt", Planted::LinkOutside},
        PlantedNameCase{"LinkAtTheHistorysNewFile", "EnOceanBackup.txt.new", Planted::LinkOutside},
        PlantedNameCase{"NewFileLeftByACrash", "EnOcean.txt.new", Planted::CutFile},
        PlantedNameCase{"FifoAtTheHistory", "EnOceanBackup.txt", Planted::Fifo}),
    [](const auto& info) { return std::string(info.param.name); });

// A list edited on another system, or by hand: whatever follows an identifier on its line, the
// sensor is taken, and the next learn writes every one of them back.
class EditedSensorListTest : public GatewayTest
{
  protected:
    void SetUp() override
    {
        std::filesystem::create_directories(root_.Path("mnt/userrw"));
        std::ofstream(root_.Path("mnt/userrw/EnOcean.txt"))
            << "E0180a1b2\r\nE01020304 \n\nnot a sensor\nE0a0b0c0d0e0f\nE05060708";
        GatewayTest::SetUp();
    }
};

TEST_F(EditedSensorListTest, EveryIdentifierIsTakenAndKept)
{
    std::vector<std::string> ids;
    for (int i = 0; i < 5; i++)
        ids.push_back(Sensor[i].SensorID);
    EXPECT_EQ(ids,
              (std::vector<std::string>{"E0180a1b2", "E01020304", "E0a0b0c0d", "E05060708", ""}));
    EXPECT_TRUE(Exists("sensors/E0a0b0c0d/data"));

    LearnOn();
    Feed(Frame(1, {0xf6, 0x10, 0x0a, 0x0b, 0x0c, 0x0e, 0x30}, RADIO_OPTIONAL));
    ASSERT_TRUE(Expect(1));
    EXPECT_EQ(File("EnOcean.txt"), "E0180a1b2\nE01020304\nE0a0b0c0d\nE05060708\nE0a0b0c0e\n");
}

// At start every stored sensor's branch is made again with an empty profile; a profile the
// Data Hub already holds for it stays.
struct HeldProfileCase
{
    const char* name;
    const char* heldDefault;  // null: the branch does not exist yet
    const char* pushed;       // null: nothing pushed
    const char* profile;      // in the table after the start
    const char* defaultAfter;
};

void PrintTo(const HeldProfileCase& c, std::ostream* os)
{
    *os << c.name;
}

class HeldProfileTest : public GatewayTest, public ::testing::WithParamInterface<HeldProfileCase>
{
  protected:
    void SetUp() override
    {
        std::filesystem::create_directories(root_.Path("mnt/userrw"));
        std::ofstream(root_.Path("mnt/userrw/EnOcean.txt")) << "E05060708\n";
        GatewayTest::SetUp();
    }
    void BeforeStart() override
    {
        const HeldProfileCase& c = GetParam();
        if (c.heldDefault == nullptr) return;
        const char* eep = "sensors/E05060708/eep";
        ASSERT_EQ(io_CreateOutput(eep, IO_DATA_TYPE_STRING, ""), LE_OK);
        io_SetStringDefault(eep, c.heldDefault);
        if (c.pushed) PushText(eep, c.pushed);
    }
};

TEST_P(HeldProfileTest, SurvivesTheStart)
{
    const HeldProfileCase& c = GetParam();
    EXPECT_STREQ(Sensor[0].Profile, c.profile);
    hub_Resource eep;
    ASSERT_EQ(hub_Get("sensors/E05060708/eep", &eep), LE_OK);
    EXPECT_TRUE(eep.hasDefault);
    EXPECT_EQ(eep.defaultValue.text, c.defaultAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeldProfileTest,
    ::testing::Values(HeldProfileCase{"NewBranch", nullptr, nullptr, "", ""},
                      HeldProfileCase{"LearnedByTeachIn", "d23200", nullptr, "d23200", "d23200"},
                      HeldProfileCase{"PushedByTheCloud", "", "A50401", "A50401", ""},
                      HeldProfileCase{"EmptyDefault", "", nullptr, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });
// ---- the gateway's status

class StatusTest : public GatewayTest
{
  protected:
    double Number(const std::string& path)
    {
        hub_Resource r;
        EXPECT_EQ(hub_Get(path, &r), LE_OK) << path;
        EXPECT_TRUE(r.hasValue) << path;
        return r.value.number;
    }
    std::string Text(const std::string& path)
    {
        hub_Resource r;
        EXPECT_EQ(hub_Get(path, &r), LE_OK) << path;
        return r.value.text;
    }
};

// What the radio heard, by kind: a telegram of a sender not learned, a header and a packet that
// fail their CRCs, and a learned sensor's telegram, which is no unknown sender's.
TEST_F(StatusTest, CountsTelegramsDropsAndUnknownSenders)
{
    StartStatus(MODE_ENOCEAN);
    EXPECT_EQ(Text("status/mode"), "enocean");
    EXPECT_EQ(Number("status/radio/telegrams"), 0);
    Feed(Frame(1, TELEGRAM_4BS, RADIO_OPTIONAL));
    Bytes badHeader = Frame(1, TELEGRAM_4BS, RADIO_OPTIONAL);
    badHeader[5] ^= 0xff;
    Bytes badData = Frame(1, TELEGRAM_4BS, RADIO_OPTIONAL);
    badData.back() ^= 0xff;
    Feed(badHeader);
    Feed(badData);
    Feed(Frame(1, TELEGRAM_4BS, RADIO_OPTIONAL));
    ASSERT_TRUE(Expect(2));
    PublishStatus();
    EXPECT_EQ(Number("status/radio/telegrams"), 2);
    EXPECT_EQ(Number("status/radio/unknown_telegrams"), 2);
    EXPECT_EQ(Number("status/radio/dropped/header_crc"), 1);
    EXPECT_EQ(Number("status/radio/dropped/data_crc"), 1);
    EXPECT_EQ(Number("status/radio/dropped/length"), 0);
    hub_Resource senders;
    ASSERT_EQ(hub_Get("status/radio/unknown_senders", &senders), LE_OK);
    EXPECT_NE(senders.value.text.find(R"({"id":"E01020304","rorg":"A5","rssi":-45,)"),
              std::string::npos)
        << senders.value.text;
    EXPECT_NE(senders.value.text.find(R"("count":2})"), std::string::npos) << senders.value.text;

    LearnOn();
    Feed(Frame(1, TELEGRAM_4BS, RADIO_OPTIONAL));
    ASSERT_TRUE(Expect(3));
    Advance(LEARN_WINDOW_MS + 3000);  // learn mode over
    Feed(Frame(1, TELEGRAM_4BS, RADIO_OPTIONAL));
    ASSERT_TRUE(Expect(4));
    PublishStatus();
    EXPECT_EQ(Number("status/radio/telegrams"), 4);
    EXPECT_EQ(Number("status/radio/unknown_telegrams"), 2) << "the learned sensor is known";
}

// Learn mode's end as a time of day, pushed as it starts and as it ends, both by the timer's
// look and by a telegram heard after the window; 0 while it is off.
TEST_F(StatusTest, PublishesWhenLearnModeEnds)
{
    StartStatus(MODE_ENOCEAN);
    EXPECT_EQ(Number("status/learn_until"), 0);
    // The time of day as the gateway reads it: time() reads a coarser clock, which can still
    // show the second before while the gateway's reading is in the next.
    auto timeOfDay = []
    {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    };
    const double before = timeOfDay();
    LearnOn();
    const double after = timeOfDay();
    const double until = Number("status/learn_until");
    EXPECT_GE(until, before + LEARN_WINDOW_MS / 1000.0);
    EXPECT_LE(until, after + LEARN_WINDOW_MS / 1000.0);
    Advance(64000);
    EXPECT_EQ(Number("status/learn_until"), until) << "no push while it lasts";
    Advance(3000);
    EXPECT_EQ(Number("status/learn_until"), 0);

    // Ended by a telegram after the window, before the timer looked.
    LearnOn();
    EXPECT_GT(Number("status/learn_until"), 0);
    const uint64_t start = LearnModeTime;
    le_clock_Advance(LEARN_WINDOW_MS + 1 - (le_clock_NowMs() - start));
    ASSERT_EQ(LearnMode, 1);
    Feed(Frame(1, TELEGRAM_4BS, RADIO_OPTIONAL));
    ASSERT_TRUE(Expect(1));
    EXPECT_EQ(LearnMode, 0);
    EXPECT_EQ(Number("status/learn_until"), 0);
}

// An idle gateway writes nothing to the Data Hub's disk in an hour: each period brings only the
// heartbeat, a trigger, which watchers hear and the disk never holds, and nothing else pushes.
TEST_F(StatusTest, AnIdleGatewayPushesOnlyItsHeartbeat)
{
    StartStatus(MODE_ENOCEAN);
    struct Heard
    {
        int triggers = 0;
        std::vector<std::string> stored;
    } heard;
    const uint64_t watch = hub_AddWatch(
        "",
        [](const hub_PushEvent& e, void* context)
        {
            auto* h = static_cast<Heard*>(context);
            if (e.value.type == IO_DATA_TYPE_TRIGGER)
                h->triggers++;
            else
                h->stored.push_back(e.path);
        },
        &heard);
    for (int i = 0; i < 60; i++)
        Advance(StatusPeriodMs());
    EXPECT_EQ(heard.triggers, 60);
    EXPECT_EQ(heard.stored, std::vector<std::string>{});
    // Something happens: only what it changed is pushed.
    Feed(Frame(1, TELEGRAM_4BS, RADIO_OPTIONAL));
    ASSERT_TRUE(Expect(1));
    Advance(StatusPeriodMs());
    std::sort(heard.stored.begin(), heard.stored.end());
    EXPECT_EQ(heard.stored,
              (std::vector<std::string>{"status/radio/telegrams", "status/radio/unknown_senders",
                                        "status/radio/unknown_telegrams"}));
    hub_RemoveWatch(watch);
}

// ---- catalogue values, signal strength, profiles from teach-in, user profiles

Bytes WithDbm(uint8_t dbm)
{
    Bytes optional = RADIO_OPTIONAL;
    optional[5] = dbm;
    return optional;
}

// 4BS of sender 01 02 03 04 with DB1 = 0x80 and the LRN bit set.
const Bytes TEMPERATURE_4BS = {0xa5, 0x00, 0x00, 0x80, 0x08, 0x01, 0x02, 0x03, 0x04, 0x00};

std::string Text(const char* path)
{
    hub_Resource r;
    if (hub_Get(path, &r) != LE_OK || !r.hasValue) return "(none)";
    return r.value.text;
}

double Number(const char* path)
{
    hub_Resource r;
    if (hub_Get(path, &r) != LE_OK || !r.hasValue) return 0;
    return r.value.number;
}

TEST_F(StoredSensorsTest, CatalogueProfileGetsValuesBesideTheRawData)
{
    PushText("sensors/E01020304/eep", "A50205");
    Feed(Frame(1, TEMPERATURE_4BS, RADIO_OPTIONAL));
    ASSERT_TRUE(Expect(1));
    EXPECT_EQ(Text("sensors/E01020304/data"), R"({"RawData": "000080080102030400"})");
    EXPECT_EQ(Text("sensors/E01020304/values"), R"({"Temperature":19.92})");
    EXPECT_EQ(Number("sensors/E01020304/rssi"), -45);
    hub_Resource rssi;
    ASSERT_EQ(hub_Get("sensors/E01020304/rssi", &rssi), LE_OK);
    EXPECT_EQ(rssi.units, "dBm");

    // A teach-in telegram (LRN bit clear) has no values; the last ones stay.
    Bytes teachIn = TEMPERATURE_4BS;
    teachIn[3] = 0x00;
    teachIn[4] = 0x00;
    Feed(Frame(1, teachIn, RADIO_OPTIONAL));
    ASSERT_TRUE(Expect(2));
    EXPECT_EQ(Text("sensors/E01020304/values"), R"({"Temperature":19.92})");
}

TEST_F(StoredSensorsTest, ProfileWithItsOwnDecoderGetsNoValues)
{
    PushText("sensors/E01020304/eep", "A50401");
    Feed(Frame(1, {0xa5, 0x00, 0x22, 0x33, 0x0a, 0x01, 0x02, 0x03, 0x04, 0x00}, RADIO_OPTIONAL));
    ASSERT_TRUE(Expect(1));
    EXPECT_EQ(Text("sensors/E01020304/data"), "{\"Humidity\":13.60,\"Temperature\":8.16}");
    EXPECT_EQ(Text("sensors/E01020304/values"), "(none)");
}

TEST_F(StoredSensorsTest, SignalStrengthAtMostEvery10SecondsUnlessItMoves6dB)
{
    struct Step
    {
        uint64_t afterMs;
        uint8_t dbm;
        double published;
    };
    const std::vector<Step> table = {
        {0, 0x2d, -45},    {1000, 0x32, -45}, {1000, 0x33, -51},
        {1000, 0x2e, -51}, {9990, 0x2e, -46},  // 10 s after -51: published whatever it is
        {100, 0xff, -46},                      // not measured: nothing
    };
    size_t packets = 0;
    for (const Step& step : table)
    {
        Advance(step.afterMs);
        Feed(Frame(1, TEMPERATURE_4BS, WithDbm(step.dbm)));
        ASSERT_TRUE(Expect(++packets));
        EXPECT_EQ(Number("sensors/E01020304/rssi"), step.published) << packets;
    }
}

TEST_F(StoredSensorsTest, DeleteRemovesValuesAndSignalStrength)
{
    PushText("sensors/E01020304/eep", "A50205");
    Feed(Frame(1, TEMPERATURE_4BS, RADIO_OPTIONAL));
    ASSERT_TRUE(Expect(1));
    ASSERT_TRUE(Exists("sensors/E01020304/values"));
    Push("sensors/E01020304/delete");
    Push("sensors/E01020304/delete");
    EXPECT_FALSE(Exists("sensors/E01020304/values"));
    EXPECT_FALSE(Exists("sensors/E01020304/rssi"));
}

// A5-02-05 of manufacturer 0x00B: FUNC 02 and TYPE 05 in DB3 and DB2, LRN type set, LRN clear.
const Bytes TEACH_IN_4BS = {0xa5, 0x08, 0x28, 0x0b, 0x80, 0x05, 0x06, 0x07, 0x08, 0x00};

class TeachInTest : public GatewayTest
{
  public:
    // Learns the sensor by TEACH_IN_4BS; the default of its eep afterwards.
    static std::string LearnByTeachIn(TeachInTest* t)
    {
        t->LearnOn();
        t->Feed(Frame(1, TEACH_IN_4BS, RADIO_OPTIONAL));
        if (!t->Expect(1)) return "(not received)";
        hub_Resource eep;
        if (hub_Get("sensors/E05060708/eep", &eep) != LE_OK) return "(no eep)";
        return eep.defaultValue.text;
    }
};

TEST_F(TeachInTest, TeachInProfileIsOffByDefault)
{
    hub_Resource setting;
    ASSERT_EQ(hub_Get("settings/teach_in_profile", &setting), LE_OK);
    EXPECT_FALSE(setting.defaultValue.boolean);
    EXPECT_EQ(LearnByTeachIn(this), "");
}

TEST_F(TeachInTest, TeachInProfileSetsTheLearnedSensorsProfile)
{
    Push("settings/teach_in_profile", true);
    EXPECT_EQ(LearnByTeachIn(this), "a50205");
    EXPECT_TRUE(log_.Contains("Teach-in of E05060708: profile a50205, manufacturer 0x00b"));
    // A data telegram of the same sensor in learn mode teaches nothing more.
    Bytes data = TEACH_IN_4BS;
    data[4] = 0x08;
    Feed(Frame(1, data, RADIO_OPTIONAL));
    ASSERT_TRUE(Expect(2));
    EXPECT_EQ(std::string(Sensor[0].Profile), "a50205");
}

class UserProfilesTest : public StoredSensorsTest
{
  protected:
    void BeforeStart() override
    {
        std::filesystem::create_directories(root_.Path("mnt/userrw/eep.d"));
        std::ofstream(root_.Path("mnt/userrw/eep.d/kelvin.eep"))
            << "profile A5-02-05 Thermometer in kelvin\nnumber Kelvin 16:8 255..0 273.15..313.15 "
               "K\n";
        std::ofstream(root_.Path("mnt/userrw/eep.d/broken.eep"))
            << "profile A5-02-06 Broken\nnumber T 99:0\n";
    }
};

TEST_F(UserProfilesTest, UserFileReplacesABuiltInAndABrokenOneIsNamed)
{
    PushText("sensors/E01020304/eep", "A50205");
    Feed(Frame(1, TEMPERATURE_4BS, RADIO_OPTIONAL));
    ASSERT_TRUE(Expect(1));
    EXPECT_EQ(Text("sensors/E01020304/values"), R"({"Kelvin":293.07})");
    // The start read them before the test looks at the log: read again.
    Eep_LoadUserProfiles();
    EXPECT_TRUE(log_.Contains("Profile file " + root_.Path("mnt/userrw/eep.d/broken.eep") +
                              " skipped: line 2: '99:0' is not a position OFFSET:SIZE"));
    PushText("sensors/E01020304/eep", "A50206");
    Feed(Frame(1, TEMPERATURE_4BS, RADIO_OPTIONAL));
    ASSERT_TRUE(Expect(2));
    // The built-in profile of the broken file's number is still there.
    EXPECT_EQ(Text("sensors/E01020304/values"), R"({"Temperature":29.92})");
}
}  // namespace
