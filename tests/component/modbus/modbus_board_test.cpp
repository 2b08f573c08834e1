// The 8-input/8-output board's resources in process under the manual clock: its scalings, the
// requests its pushes queue on the Modbus link (a pty the test reads), the answers it reads and
// those it leaves alone, against a Data Hub in the test process.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hub.h"
#include "io.h"
#include "le_clock.h"
#include "le_event.h"
#include "modbus/Modbus.h"
#include "modbus/ModbusBoard8i8oOctave.h"
#include "modbus_frames.h"
#include "test_support.h"

namespace
{
using namespace modbus_frames;

// ---- scalings

struct AnalogCase
{
    const char* name;
    int32_t interface;
    uint16_t reg;
    double percent;
};

const AnalogCase ANALOG_CASES[] = {
    // (982 - 197.016) x 100 / 785.064
    {"LiveZeroTop", 1, 982, 99.98981},
    // (100 - 197.016) x 100 / 785.064 is negative: 0
    {"LiveZeroBelowItsZero", 1, 100, 0},
    {"LiveZeroAtItsZero", 1, 197, 0},
    // 982 x 100 / 982.08
    {"PlainTop", 0, 982, 99.99185},
    // 1023 x 100 / 982.08
    {"PlainFullScale", 0, 1023, 104.16667},
    // The plain range reads ten bits: 64528 is 0xFC10, read as 0x010 = 16; 16 x 100 / 982.08.
    {"PlainTopBitsIgnored", 0, 64528, 1.62919},
    // Any interface but 1 is the plain one.
    {"InterfaceTwoIsPlain", 2, 982, 99.99185},
};

class AnalogScalingTest : public ::testing::TestWithParam<AnalogCase>
{
};

TEST_P(AnalogScalingTest, Percent)
{
    const AnalogCase& c = GetParam();
    EXPECT_NEAR(AnalogPercent8i8o(c.interface, c.reg >> 8, c.reg & 0xFF), c.percent, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Board8i8o, AnalogScalingTest, ::testing::ValuesIn(ANALOG_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

struct ThresholdCase
{
    const char* name;
    int32_t interface;
    double percent;
    uint16_t counts;
};

const ThresholdCase THRESHOLD_CASES[] = {
    // 0.5 x 784.064 + 197.016 = 589.048
    {"LiveZeroHalf", 1, 50, 589},
    // 0.5 x 981.08 = 490.54
    {"PlainHalf", 0, 50, 490},
    {"LiveZeroNothing", 1, 0, 197},
    {"PlainAll", 0, 100, 981},
    {"Negative", 0, -20, 0},
    // 7000 % would be 68675.6 counts: past the register it stays at its top.
    {"PastTheRegister", 0, 7000, 65535},
};

class ThresholdScalingTest : public ::testing::TestWithParam<ThresholdCase>
{
};

TEST_P(ThresholdScalingTest, Counts)
{
    const ThresholdCase& c = GetParam();
    EXPECT_EQ(ThresholdCounts8i8o(c.interface, c.percent), c.counts);
}

INSTANTIATE_TEST_SUITE_P(Board8i8o, ThresholdScalingTest, ::testing::ValuesIn(THRESHOLD_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the board running

class BoardTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        le_clock_UseManual();
        io_UseInProcessHub(":memory:");
        io_ConnectService();
        char name[128];
        ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        fcntl(master_, F_SETFL, O_NONBLOCK);
        std::filesystem::create_directories(root_.Path("dev"));
        std::filesystem::create_directory_symlink(name, root_.Path("dev/ttyHS1"));
        hub_AddWatch(
            "addon/",
            [](const hub_PushEvent& push, void* context)
            {
                auto* self = static_cast<BoardTest*>(context);
                self->published_[push.path].push_back(push.value.type == IO_DATA_TYPE_BOOLEAN
                                                          ? push.value.boolean
                                                          : push.value.number);
            },
            this);
        InitBoard8i8o();
        // The outputs' defaults went out as broadcasts (address 0): each leaves after the
        // turnaround.
        Requests(24);
        published_.clear();
        log_.Clear();
    }
    void TearDown() override
    {
        DeleteMainResourcesBoard8i8o();
        le_event_ServiceLoop(0);
        close(master_);
        close(slave_);
        hub_Close();
    }

    // The next n requests the link writes, as hex; broadcasts leave after the turnaround.
    std::vector<std::string> Requests(size_t n)
    {
        std::vector<std::string> out;
        std::string current;
        RunLoopUntil(
            [&]
            {
                uint8_t buf[256];
                ssize_t r = read(master_, buf, sizeof buf);
                static const char digits[] = "0123456789abcdef";
                for (ssize_t i = 0; i < r; i++)
                {
                    current += digits[buf[i] >> 4];
                    current += digits[buf[i] & 0x0f];
                    if (current.size() == 16)
                    {
                        out.push_back(current);
                        current.clear();
                        le_clock_Advance(MODBUS_TURNAROUND_MS);
                    }
                }
                return out.size() >= n;
            });
        return out;
    }
    void Push(const std::string& path, double v)
    {
        io_Value value;
        value.type = IO_DATA_TYPE_NUMERIC;
        value.number = v;
        ASSERT_EQ(hub_Push(path, 0, value), LE_OK) << path;
    }
    void Push(const std::string& path, bool b)
    {
        io_Value value;
        value.type = IO_DATA_TYPE_BOOLEAN;
        value.boolean = b;
        ASSERT_EQ(hub_Push(path, 0, value), LE_OK) << path;
    }
    void Answer(const Bytes& frame) { ModbusReceiveBytes(frame.data(), frame.size()); }

    TempRoot root_;
    LogCapture log_;
    int master_ = -1, slave_ = -1;
    std::map<std::string, std::vector<double>> published_;
};

TEST_F(BoardTest, PollAnswerIsPublishedPerChannel)
{
    Push("addon/modbus_address", 1.0);
    Push("addon/modbus_interface2", 1.0);
    le_clock_Advance(5000);
    EXPECT_EQ(Requests(1), std::vector<std::string>{"0103002f000af404"});
    // Inputs 0x0005; channel 1 982, 2 100 (live zero: below its zero), 3 1023, 4 64528.
    Answer(POLL_ANSWER);
    EXPECT_TRUE(log_.Contains("Values Pushed."));
    std::vector<double> digital;
    for (int n = 1; n <= 8; n++)
        digital.push_back(published_["addon/digital_input" + std::to_string(n)].at(0));
    EXPECT_EQ(digital, (std::vector<double>{1, 0, 1, 0, 0, 0, 0, 0}));
    EXPECT_NEAR(published_["addon/analog_input1"].at(0), 99.99185, 1e-4);
    EXPECT_EQ(published_["addon/analog_input2"].at(0), 0);
    EXPECT_NEAR(published_["addon/analog_input3"].at(0), 104.16667, 1e-4);
    EXPECT_NEAR(published_["addon/analog_input4"].at(0), 1.62919, 1e-4);
    EXPECT_EQ(published_["addon/analog_input8"].at(0), 0);
}

struct ForeignCase
{
    const char* name;
    Bytes frame;
};

// Accepted by the link (whole, good CRC), and still none is the board's poll answer.
const ForeignCase FOREIGN_CASES[] = {
    // Function 3 with nine registers: 23 bytes, which the fixed positions would read past.
    {"ShorterRead", FromHex("0103120005000003d6006403fffc10000000000000949d")},
    // Another slave's answer to the same poll.
    {"OtherSlave", FromHex("0203140005000003d6006403fffc1000000000000000009dea")},
    {"CoilAnswer", COIL_ANSWER},
    // The poll refused with an exception; the same registers as input registers (function 4);
    // another read.
    {"Exception", EXCEPTION_ANSWER},
    {"InputRegisters", FromHex("0104140005000003d6006403fffc100000000000000000ffe9")},
    {"Coils", COILS_ANSWER},
};

class BoardForeignTest : public BoardTest, public ::testing::WithParamInterface<ForeignCase>
{
};

TEST_P(BoardForeignTest, LeavesThePublishedValuesAlone)
{
    Push("addon/modbus_address", 1.0);
    Answer(GetParam().frame);
    EXPECT_TRUE(log_.Contains("XXXXXXXXXXX   CRC OK  XXXXXXXXXXXXXX"));
    EXPECT_FALSE(log_.Contains("Values Pushed."));
    for (const auto& [path, values] : published_)
        EXPECT_EQ(path.find("_input"), std::string::npos) << path;
}

INSTANTIATE_TEST_SUITE_P(Board8i8o, BoardForeignTest, ::testing::ValuesIn(FOREIGN_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BoardTest, PushesBecomeWrites)
{
    Push("addon/digital_output8", true);
    EXPECT_EQ(Requests(1), std::vector<std::string>{"00050007ff003c2a"});
    Push("addon/modbus_interface3", 1.0);
    Push("addon/l_to_h3", 50.0);
    Push("addon/h_to_l3", 50.0);
    Push("addon/modbus_interface3", 0.0);  // no rewrite of the thresholds
    Push("addon/l_to_h1", 50.0);
    EXPECT_EQ(Requests(3), (std::vector<std::string>{"00060011024d194b", "00060010024d488b",
                                                     "0006000d01ea99c7"}));
}
// A silent board, a client that queued a full queue of requests, a poll every second: an output
// pushed meanwhile is queued (no request is refused), and reaches the board within 5 s of its
// answering again.
TEST_F(BoardTest, OutputPushedWhileTheBoardIsSilentReachesItOnceItAnswers)
{
    const std::string sent = "XXXXXXXXXXX   Request Sent  XXXXXXXXXXXXXXX";
    auto sentCount = [&]
    {
        size_t n = 0;
        for (const auto& t : log_.Texts())
            n += t == sent;
        return n;
    };
    Push("addon/modbus_address", 1.0);
    Push("addon/modbus_interval", 1.0);
    const Bytes poll = FromHex("0103002f000a0000");
    for (size_t i = 0; i < MODBUS_QUEUE_MAX; i++)
        ASSERT_EQ(le_EModbus_SendRequest(poll.data(), poll.size()), LE_OK);
    // A minute of silence, then the push, then another.
    for (int s = 0; s < 60; s++)
        le_clock_Advance(1000);
    // The client's requests, less one in two of the 20 dropped meanwhile, and one poll.
    EXPECT_EQ(ModbusPendingRequests(), MODBUS_QUEUE_MAX - 10 + 1);
    Push("addon/digital_output8", true);
    for (int s = 0; s < 60; s++)
        le_clock_Advance(1000);
    EXPECT_EQ(
        log_.Texts(LE_LOG_WARN),
        std::vector<std::string>{"Modbus write 01050007ff00 not answered; sending it again."});

    // From now on the board answers every request it hears, 20 ms after it.
    const std::string coil = "01050007ff003dfb";
    const uint64_t start = le_clock_NowMs();
    size_t seen = sentCount();
    bool reached = false;
    while (!reached && le_clock_NowMs() - start <= 5000)
    {
        le_clock_Advance(5);
        le_event_ServiceLoop(0);
        if (sentCount() == seen) continue;
        seen = sentCount();
        std::vector<std::string> request = Requests(1);
        ASSERT_EQ(request.size(), 1u);
        if (request[0] == coil)
        {
            reached = true;
            break;
        }
        le_clock_Advance(20);
        Answer(request[0] == "0103002f000af404" ? POLL_ANSWER : FromHex(request[0]));
    }
    EXPECT_TRUE(reached) << "after " << le_clock_NowMs() - start << " ms";
    Answer(COIL_ANSWER);
    EXPECT_TRUE(log_.Contains("Modbus write 01050007ff00 answered."));
}

TEST_F(BoardTest, IntervalSetsThePollPeriod)
{
    EXPECT_EQ(le_timer_GetMsInterval(TimerRef), 5000u);  // the default, 5 s
    Push("addon/modbus_interval", 0.5);
    EXPECT_EQ(le_timer_GetMsInterval(TimerRef), 500u);
    Push("addon/modbus_interval", 0.0);
    EXPECT_EQ(le_timer_GetMsInterval(TimerRef), 500u);
    le_clock_Advance(500);
    EXPECT_EQ(Requests(1), std::vector<std::string>{"0003002f000af5d5"});
}

TEST_F(BoardTest, BaudRatePushRestartsTheLinkOnce)
{
    Push("addon/modbus_baudrate", 19200.0);
    struct termios tio;
    tcgetattr(slave_, &tio);
    EXPECT_EQ(cfgetospeed(&tio), B19200);
    EXPECT_TRUE(ModbusStarted());
    Push("addon/modbus_baudrate", 19200.0);
    Push("addon/modbus_baudrate", 1200.0);
    int restarts = 0;
    for (const auto& t : log_.Texts())
        restarts += t == "Baud Rate.";
    EXPECT_EQ(restarts, 1);
}

// A USB adapter gone while the speed changes: the link restarts without its port and opens it,
// at the new speed, once it is back.
TEST_F(BoardTest, BaudRatePushWhileThePortIsGoneOpensItOnceItIsBack)
{
    close(master_);
    close(slave_);
    std::filesystem::remove(root_.Path("dev/ttyHS1"));
    ASSERT_TRUE(RunLoopUntil([] { return !ModbusPortOpen(); }));
    Push("addon/modbus_baudrate", 19200.0);
    EXPECT_TRUE(ModbusStarted());
    char name[128];
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    fcntl(master_, F_SETFL, O_NONBLOCK);
    std::filesystem::create_directory_symlink(name, root_.Path("dev/ttyHS1"));
    le_clock_Advance(1000);
    ASSERT_TRUE(ModbusPortOpen());
    struct termios tio;
    tcgetattr(slave_, &tio);
    EXPECT_EQ(cfgetospeed(&tio), B19200);
    le_clock_Advance(5000);
    EXPECT_EQ(Requests(1), std::vector<std::string>{"0003002f000af5d5"});
}

TEST_F(BoardTest, TearDownStopsTheLinkAndDeletesEverything)
{
    DeleteMainResourcesBoard8i8o();
    EXPECT_FALSE(ModbusStarted());
    EXPECT_EQ(TimerRef, nullptr);
    EXPECT_TRUE(hub_List("addon/").empty());
    EXPECT_EQ(BoardSettings8i8o.ReceiveHandlerRef, nullptr);
}
}  // namespace
