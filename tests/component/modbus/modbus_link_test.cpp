// The Modbus RTU master link in process under the manual clock: its port is a pty whose other
// end the test holds; answers come through the port or straight into the receive path.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "le_clock.h"
#include "le_event.h"
#include "modbus/Modbus.h"
#include "modbus_frames.h"
#include "test_support.h"

namespace
{
using namespace modbus_frames;

std::string Hex(const uint8_t* data, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++)
    {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0f];
    }
    return out;
}

const Bytes POLL = FromHex("0103002f000a0000");
const std::string POLL_SENT = "0103002f000af404";
const Bytes COIL = FromHex("01050007ff000000");

std::vector<std::string> Heard;

void Record(const uint8_t* frame, size_t length, void*)
{
    Heard.push_back(Hex(frame, length));
}

class ModbusLinkTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        Heard.clear();
        le_clock_UseManual();
        char name[128];
        ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        fcntl(master_, F_SETFL, O_NONBLOCK);
        std::filesystem::create_directories(root_.Path("dev"));
        std::filesystem::create_directory_symlink(name, root_.Path("dev/ttyHS1"));
        le_EModbus_Start();
        ASSERT_TRUE(ModbusStarted());
        ASSERT_NE(le_EModbus_AddOnReceiveHandler(Record, nullptr), nullptr);
        log_.Clear();
    }
    void TearDown() override
    {
        le_EModbus_Stop();
        le_event_ServiceLoop(0);
        close(master_);
        close(slave_);
    }

    void Send(const Bytes& request)
    {
        ASSERT_EQ(le_EModbus_SendRequest(request.data(), request.size()), LE_OK);
    }
    // Runs the loop until the link wrote n bytes to the line; they are returned in hex.
    std::string Written(size_t n)
    {
        Bytes got;
        RunLoopUntil(
            [&]
            {
                uint8_t buf[256];
                ssize_t r = read(master_, buf, sizeof buf);
                if (r > 0) got.insert(got.end(), buf, buf + r);
                return got.size() >= n;
            });
        return Hex(got.data(), got.size());
    }
    // Bytes as one read of the port would return them.
    void Receive(const Bytes& bytes) { ModbusReceiveBytes(bytes.data(), bytes.size()); }
    void Receive(const Bytes& bytes, size_t from, size_t to)
    {
        ModbusReceiveBytes(bytes.data() + from, to - from);
    }
    int Count(const std::string& text)
    {
        int n = 0;
        for (const auto& t : log_.Texts())
            n += t == text;
        return n;
    }
    speed_t LineSpeed()
    {
        struct termios tio;
        tcgetattr(slave_, &tio);
        return cfgetospeed(&tio);
    }

    TempRoot root_;
    LogCapture log_;
    int master_ = -1, slave_ = -1;
};

// ---- requests on the line

TEST_F(ModbusLinkTest, RequestLeavesSealedWithItsCrc)
{
    Send(POLL);
    EXPECT_EQ(Written(8), POLL_SENT);
    EXPECT_EQ(log_.Texts(),
              (std::vector<std::string>{"Enabled", "XXXXXXXXXXX   Request Sent  XXXXXXXXXXXXXXX",
                                        "Disabled"}));
    EXPECT_EQ(ModbusPendingRequests(), 1u);  // until answered or dropped
}

TEST_F(ModbusLinkTest, RequestsGoOneAtATimeInOrder)
{
    Send(POLL);
    Send(COIL);
    EXPECT_EQ(Written(8), POLL_SENT);
    // The second waits for the first's answer.
    le_event_ServiceLoop(0);
    uint8_t buf[16];
    EXPECT_LT(read(master_, buf, sizeof buf), 1);
    Receive(POLL_ANSWER);
    EXPECT_EQ(Written(8), "01050007ff003dfb");
}

TEST_F(ModbusLinkTest, AnswerThroughThePortReachesTheHandlers)
{
    Send(POLL);
    Written(8);
    ASSERT_EQ(write(master_, POLL_ANSWER.data(), 10), 10);
    ASSERT_EQ(write(master_, POLL_ANSWER.data() + 10, 15), 15);
    ASSERT_TRUE(RunLoopUntil([] { return !Heard.empty(); }));
    EXPECT_EQ(Heard, std::vector<std::string>{Hex(POLL_ANSWER.data(), POLL_ANSWER.size())});
    EXPECT_EQ(ModbusPendingRequests(), 0u);
}

// ---- completion

struct SplitCase
{
    const char* name;
    Bytes answer;
    std::vector<size_t> cuts;  // where one read ends and the next begins
};

const SplitCase SPLIT_CASES[] = {
    {"ReadAnswerWhole", POLL_ANSWER, {}},
    {"ReadAnswerAfterAddress", POLL_ANSWER, {1}},
    {"ReadAnswerAfterByteCount", POLL_ANSWER, {3}},
    {"ReadAnswerInThree", POLL_ANSWER, {4, 17}},
    {"ReadAnswerBeforeCrc", POLL_ANSWER, {23}},
    {"ReadAnswerByteByByte", POLL_ANSWER, {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                           13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}},
    {"CoilAnswerWhole", COIL_ANSWER, {}},
    {"CoilAnswerInTwo", COIL_ANSWER, {3}},
    {"RegisterAnswerInFour", REGISTER_ANSWER, {1, 2, 7}},
};

class ModbusSplitTest : public ModbusLinkTest, public ::testing::WithParamInterface<SplitCase>
{
};

TEST_P(ModbusSplitTest, AnswerIsHandedOverOnceAtItsLastByte)
{
    const SplitCase& c = GetParam();
    Send(POLL);
    Written(8);
    size_t from = 0;
    for (size_t cut : c.cuts)
    {
        Receive(c.answer, from, cut);
        from = cut;
        EXPECT_TRUE(Heard.empty()) << "after " << cut << " bytes";
    }
    Receive(c.answer, from, c.answer.size());
    EXPECT_EQ(Heard, std::vector<std::string>{Hex(c.answer.data(), c.answer.size())});
    EXPECT_EQ(ModbusPendingRequests(), 0u);
    EXPECT_EQ(Count("XXXXXXXXXXX   CRC OK  XXXXXXXXXXXXXX"), 1);
    EXPECT_EQ(Count("----"), 1);
}

INSTANTIATE_TEST_SUITE_P(Modbus, ModbusSplitTest, ::testing::ValuesIn(SPLIT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModbusLinkTest, CrcErrorDropsTheRequestWithoutHandlers)
{
    Send(POLL);
    Send(COIL);
    Written(8);
    Bytes bad = POLL_ANSWER;
    bad[10] ^= 0x40;
    Receive(bad);
    EXPECT_TRUE(Heard.empty());
    EXPECT_TRUE(log_.Contains("XXXXXXXXXXX  CRC Error  XXXXXXXXXXXXXXX"));
    EXPECT_EQ(ModbusPendingRequests(), 1u);
    // The next request goes on, and its answer is read from a clean buffer.
    EXPECT_EQ(Written(8), "01050007ff003dfb");
    Receive(COIL_ANSWER);
    EXPECT_EQ(Heard, std::vector<std::string>{Hex(COIL_ANSWER.data(), COIL_ANSWER.size())});
}

TEST_F(ModbusLinkTest, AnswerOverTheBufferDropsTheRequest)
{
    Send(POLL);
    Written(8);
    // Byte count 250: it never completes, and the read that would pass 254 bytes is refused.
    Bytes head = FromHex("0103fa");
    Bytes fill(200, 0x11);
    Receive(head);
    Receive(fill);
    EXPECT_EQ(ModbusPendingRequests(), 1u);
    Receive(fill);
    EXPECT_TRUE(log_.Contains("XXXXXXXXXXX  Wrong Number Of Bytes  XXXXXXXXXXXXXXX"));
    EXPECT_EQ(ModbusPendingRequests(), 0u);
    EXPECT_EQ(ModbusReceiveBuffer().DataReceived, 0);
    EXPECT_TRUE(Heard.empty());
}

TEST_F(ModbusLinkTest, AnswerWithABytePastItsEndNeverCompletes)
{
    Send(POLL);
    Written(8);
    Bytes longer = POLL_ANSWER;
    longer.push_back(0x00);
    Receive(longer);
    EXPECT_TRUE(Heard.empty());
    EXPECT_EQ(ModbusPendingRequests(), 1u);
}

// ---- the anti-lock timer

struct ForeignCase
{
    const char* name;
    Bytes answer;
};

const ForeignCase FOREIGN_CASES[] = {
    {"WriteMultipleRegisters", MULTIPLE_WRITE_ANSWER},
    {"Exception", EXCEPTION_ANSWER},
    {"ReadCoils", FromHex("01010105918b")},
};

class ModbusForeignTest : public ModbusLinkTest, public ::testing::WithParamInterface<ForeignCase>
{
};

TEST_P(ModbusForeignTest, AnswerIsDroppedAtTheSecondTick)
{
    Send(POLL);
    Written(8);
    le_clock_Advance(100);
    Receive(GetParam().answer);
    le_clock_Advance(MODBUS_ANTI_LOCK_MS - 100);  // first tick: marked
    EXPECT_EQ(ModbusPendingRequests(), 1u);
    le_clock_Advance(MODBUS_ANTI_LOCK_MS);  // second tick: dropped
    EXPECT_EQ(ModbusPendingRequests(), 0u);
    EXPECT_TRUE(Heard.empty());
    EXPECT_EQ(ModbusReceiveBuffer().DataReceived, 0);
}

INSTANTIATE_TEST_SUITE_P(Modbus, ModbusForeignTest, ::testing::ValuesIn(FOREIGN_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModbusLinkTest, BytesOnTheLineGiveTheRequestAnotherPeriod)
{
    Send(POLL);
    Written(8);
    le_clock_Advance(MODBUS_ANTI_LOCK_MS);  // marked
    Receive(POLL_ANSWER, 0, 5);             // cleared
    le_clock_Advance(MODBUS_ANTI_LOCK_MS);  // marked again
    EXPECT_EQ(ModbusPendingRequests(), 1u);
    le_clock_Advance(MODBUS_ANTI_LOCK_MS);
    EXPECT_EQ(ModbusPendingRequests(), 0u);
}

TEST_F(ModbusLinkTest, BroadcastLeavesAfterTheTurnaroundWithoutAnAnswer)
{
    Send(FromHex("00050003ff000000"));
    Send(POLL);
    EXPECT_EQ(Written(8), "00050003ff007deb");
    le_clock_Advance(MODBUS_TURNAROUND_MS - 1);
    EXPECT_EQ(ModbusPendingRequests(), 2u);
    le_clock_Advance(1);
    EXPECT_EQ(ModbusPendingRequests(), 1u);
    EXPECT_EQ(Written(8), POLL_SENT);
    // The poll is no broadcast: it waits for its answer.
    le_clock_Advance(MODBUS_TURNAROUND_MS);
    EXPECT_EQ(ModbusPendingRequests(), 1u);
}

TEST_F(ModbusLinkTest, LateAnswerAnswersTheRequestPendingThen)
{
    Send(POLL);
    Written(8);
    le_clock_Advance(2 * MODBUS_ANTI_LOCK_MS);
    ASSERT_EQ(ModbusPendingRequests(), 0u);
    Send(COIL);
    EXPECT_EQ(Written(8), "01050007ff003dfb");
    // The poll's answer, after the link gave up on it: heard, and it takes the coil's place.
    Receive(POLL_ANSWER);
    EXPECT_EQ(Heard, std::vector<std::string>{Hex(POLL_ANSWER.data(), POLL_ANSWER.size())});
    EXPECT_EQ(ModbusPendingRequests(), 0u);
}

TEST_F(ModbusLinkTest, AnswerWithNothingPendingIsHeardAndSpoilsNoLaterAnswer)
{
    Receive(POLL_ANSWER);
    EXPECT_EQ(Heard.size(), 1u);
    Send(COIL);
    Written(8);
    Receive(COIL_ANSWER);
    EXPECT_EQ(Heard.size(), 2u);
    EXPECT_EQ(ModbusPendingRequests(), 0u);
}

// ---- stop, start and speed

TEST_F(ModbusLinkTest, StopDropsQueuedRequestsAndRefusesNewOnes)
{
    Send(POLL);
    Send(COIL);
    Send(COIL);
    le_EModbus_Stop();
    EXPECT_EQ(Count("Cleared"), 2);
    EXPECT_TRUE(log_.Contains("Modbus Stop."));
    EXPECT_FALSE(ModbusStarted());
    EXPECT_EQ(ModbusPendingRequests(), 0u);
    EXPECT_EQ(le_EModbus_SendRequest(POLL.data(), POLL.size()), LE_FAULT);
    le_EModbus_Stop();  // stopped already: nothing
    EXPECT_EQ(Count("Modbus Stop."), 1);

    // Handlers stay across a stop.
    le_EModbus_Start();
    Send(POLL);
    EXPECT_EQ(Written(8), POLL_SENT);
    Receive(POLL_ANSWER);
    EXPECT_EQ(Heard.size(), 1u);
}

TEST_F(ModbusLinkTest, SecondStartDoesNothing)
{
    le_EModbus_Start();
    EXPECT_FALSE(log_.Contains("Modbus Start."));
}

struct BaudCase
{
    const char* name;
    uint32_t baud;
    le_result_t result;
    int code;  // stored afterwards
};

const BaudCase BAUD_CASES[] = {
    {"AlreadyStored", 9600, LE_DUPLICATE, 13},
    {"NotARate", 1200, LE_BAD_PARAMETER, 13},
    {"Zero", 0, LE_BAD_PARAMETER, 13},
    {"Slowest", 2400, LE_OK, 11},
    {"Faster", 19200, LE_OK, 14},
    {"Fastest", 460800, LE_OK, 19},
};

class ModbusBaudTest : public ModbusLinkTest, public ::testing::WithParamInterface<BaudCase>
{
};

TEST_P(ModbusBaudTest, StoredForTheNextStart)
{
    const BaudCase& c = GetParam();
    EXPECT_EQ(le_EModbus_SetBaudRate(c.baud), c.result);
    EXPECT_EQ(ModbusBaudCode(), c.code);
    EXPECT_EQ(LineSpeed(), B9600);  // the open port keeps its speed
    if (c.result == LE_OK)
    {
        EXPECT_EQ(le_EModbus_SetBaudRate(c.baud), LE_DUPLICATE);
    }
}

INSTANTIATE_TEST_SUITE_P(Modbus, ModbusBaudTest, ::testing::ValuesIn(BAUD_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModbusLinkTest, RestartOpensThePortAtTheStoredSpeed)
{
    ASSERT_EQ(le_EModbus_SetBaudRate(115200), LE_OK);
    le_EModbus_Stop();
    le_EModbus_Start();
    EXPECT_EQ(LineSpeed(), B115200);
}

// ---- receive handlers

struct Walk
{
    le_EModbus_ReceiveHandlerRef_t self = nullptr;
    le_EModbus_ReceiveHandlerRef_t other = nullptr;
    le_EModbus_ReceiveHandlerRef_t added = nullptr;
    int calls = 0;
};

void RemovesItselfAndTheNextAndAddsOne(const uint8_t*, size_t, void* contextPtr)
{
    auto* w = static_cast<Walk*>(contextPtr);
    w->calls++;
    le_EModbus_RemoveOnReceiveHandler(w->other);
    le_EModbus_RemoveOnReceiveHandler(w->self);
    w->added = le_EModbus_AddOnReceiveHandler(Record, nullptr);
}

void Counts(const uint8_t*, size_t, void* contextPtr)
{
    static_cast<Walk*>(contextPtr)->calls++;
}

TEST_F(ModbusLinkTest, HandlersChangedInsideAHandlerLeaveTheWalkValid)
{
    Walk first, second;
    first.self = le_EModbus_AddOnReceiveHandler(RemovesItselfAndTheNextAndAddsOne, &first);
    second.self = le_EModbus_AddOnReceiveHandler(Counts, &second);
    first.other = second.self;
    Receive(POLL_ANSWER);
    // Record (added in SetUp) heard it; the removed one did not; the added one waits for the next.
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 0);
    EXPECT_EQ(Heard.size(), 1u);
    Receive(COIL_ANSWER);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(Heard.size(), 3u);  // SetUp's Record and the added one
    le_EModbus_RemoveOnReceiveHandler(first.added);
    le_EModbus_RemoveOnReceiveHandler(first.self);  // gone already: nothing
    Receive(REGISTER_ANSWER);
    EXPECT_EQ(Heard.size(), 4u);
}

TEST_F(ModbusLinkTest, HandlersHearInRegistrationOrder)
{
    static std::string order;
    auto a = [](const uint8_t*, size_t, void*) { order += 'a'; };
    auto b = [](const uint8_t*, size_t, void*) { order += 'b'; };
    le_EModbus_AddOnReceiveHandler(a, nullptr);
    le_EModbus_AddOnReceiveHandler(b, nullptr);
    EXPECT_TRUE(log_.Contains("Handler Next Added"));
    Receive(COIL_ANSWER);
    EXPECT_EQ(order, "ab");
    EXPECT_EQ(Count("----"), 3);
}

TEST(ModbusNeverStarted, RefusesRequestsAndHandlers)
{
    uint8_t request[8] = {1, 3, 0, 0x2f, 0, 10, 0, 0};
    EXPECT_EQ(le_EModbus_SendRequest(request, sizeof request), LE_FAULT);
    EXPECT_EQ(le_EModbus_AddOnReceiveHandler(Record, nullptr), nullptr);
    EXPECT_EQ(le_EModbus_SetBaudRate(9600), LE_DUPLICATE);
    EXPECT_EQ(le_EModbus_SetBaudRate(1200), LE_BAD_PARAMETER);
}
}  // namespace
