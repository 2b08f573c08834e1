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
        std::filesystem::create_directories(root_.Path("dev"));
        if (PortAtStart()) PlugIn();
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

    // Whether the adapter is there when the link starts.
    virtual bool PortAtStart() { return true; }
    // A new pty where dev/ttyHS1 points, as an adapter plugged in.
    void PlugIn()
    {
        char name[128];
        ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        fcntl(master_, F_SETFL, O_NONBLOCK);
        std::filesystem::create_directory_symlink(name, root_.Path("dev/ttyHS1"));
    }
    // The adapter pulled out: the link sees its port hang up.
    void PullOut()
    {
        close(master_);
        close(slave_);
        std::filesystem::remove(root_.Path("dev/ttyHS1"));
        ASSERT_TRUE(RunLoopUntil([&] { return !ModbusPortOpen(); }));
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
    // The line stays quiet for 3.5 characters after an answer before the next request.
    void Quiet() { le_clock_Advance(ModbusInterFrameMs(ModbusBaudCode())); }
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
    Quiet();
    EXPECT_EQ(Written(8), "01050007ff003dfb");
}

TEST_F(ModbusLinkTest, NextRequestWaitsUntilTheLineWasQuietForThreeAndAHalfCharacters)
{
    Send(POLL);
    Send(COIL);
    Written(8);
    Receive(POLL_ANSWER);
    le_event_ServiceLoop(0);
    le_clock_Advance(ModbusInterFrameMs(ModbusBaudCode()) - 1);
    uint8_t buf[16];
    EXPECT_LT(read(master_, buf, sizeof buf), 1);
    le_clock_Advance(1);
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

// The timer that reads the port once an answer can be whole is left gone off, unread, after the
// answer: the loop does not turn on it, and the next request's timer still wakes it.
TEST_F(ModbusLinkTest, AnswersThroughThePortOneAfterTheOtherLeaveTheLoopIdle)
{
    for (size_t polls = 1; polls <= 2; polls++)
    {
        Send(POLL);
        if (polls > 1) Quiet();
        Written(8);
        ASSERT_EQ(write(master_, POLL_ANSWER.data(), POLL_ANSWER.size()),
                  static_cast<ssize_t>(POLL_ANSWER.size()));
        ASSERT_TRUE(RunLoopUntil([&] { return Heard.size() == polls; }));
        EXPECT_EQ(le_event_ServiceLoop(0), LE_TIMEOUT) << "after answer " << polls;
    }
    EXPECT_EQ(ModbusStatus().timeouts, 0u);
}

// ---- answers through the port, which is read once it can hold a whole answer

// Written to the port in pieces, with the loop turning between them as the line's pauses would.
void WriteInPieces(int master, const Bytes& answer, const std::vector<size_t>& cuts)
{
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(answer.size());
    for (size_t to : ends)
    {
        ASSERT_EQ(write(master, answer.data() + from, to - from), static_cast<ssize_t>(to - from));
        from = to;
        if (to < answer.size()) le_event_ServiceLoop(2);
    }
}

struct PortCase
{
    const char* name;
    Bytes answer;
    std::vector<size_t> cuts;
};

// No answer waits for the anti-lock timer (the clock does not move): an exception, shorter than
// the read's answer, is taken at its last byte as the read's answer is, whole or in pieces.
const PortCase PORT_CASES[] = {
    {"ExceptionToARead", EXCEPTION_ANSWER, {}},
    {"ExceptionInPieces", EXCEPTION_ANSWER, {1, 2, 4}},
    {"ReadAnswerInPieces", POLL_ANSWER, {1, 3, 4, 12, 24}},
    {"ReadAnswerByteCountLast", POLL_ANSWER, {2, 3}},
};

class ModbusPortTest : public ModbusLinkTest, public ::testing::WithParamInterface<PortCase>
{
};

TEST_P(ModbusPortTest, AnswerIsHeardOnceItsBytesAreThere)
{
    const PortCase& c = GetParam();
    Send(POLL);
    Written(8);
    WriteInPieces(master_, c.answer, c.cuts);
    ASSERT_TRUE(RunLoopUntil([] { return !Heard.empty(); }));
    EXPECT_EQ(Heard, std::vector<std::string>{Hex(c.answer.data(), c.answer.size())});
    EXPECT_EQ(ModbusPendingRequests(), 0u);
    EXPECT_EQ(ModbusStatus().timeouts, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modbus, ModbusPortTest, ::testing::ValuesIn(PORT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModbusLinkTest, AnswerCutShortThroughThePortStillGivesTheRequestAnotherPeriod)
{
    Send(POLL);
    Written(8);
    le_clock_Advance(MODBUS_ANTI_LOCK_MS);  // marked
    // Three bytes of the read's answer, short of what the link waits for: read all the same.
    ASSERT_EQ(write(master_, POLL_ANSWER.data(), 3), 3);
    ASSERT_TRUE(RunLoopUntil([] { return ModbusReceiveBuffer().DataReceived == 3; }));
    le_clock_Advance(MODBUS_ANTI_LOCK_MS);  // they came in this period: marked again
    EXPECT_EQ(ModbusPendingRequests(), 1u);
    le_clock_Advance(MODBUS_ANTI_LOCK_MS);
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
    Quiet();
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

// ---- finding the answer again after bytes that are none of it

struct Step
{
    enum What
    {
        Request,  // the head request goes on the line (its answer may come now)
        Bytes_,   // one read of the port returns these bytes
        Wait,     // the clock moves on by ms
    } what;
    Bytes bytes;
    uint64_t ms = 0;
};

struct ResyncCase
{
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> heard;
};

Bytes Tail(const Bytes& b, size_t n)
{
    return Bytes(b.end() - static_cast<std::ptrdiff_t>(n), b.end());
}

Bytes Join(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::string POLL_HEARD = "0103140005000003d6006403fffc100000000000000000c90f";

const ResyncCase RESYNC_CASES[] = {
    // The spurious byte of an RS-485 turnaround, then the answer a few characters later.
    {"StrayByteThenAnswer",
     {{Step::Request, {}},
      {Step::Bytes_, {0x00}},
      {Step::Wait, {}, 20},
      {Step::Bytes_, POLL_ANSWER}},
     {POLL_HEARD}},
    {"StrayByteWhileIdleThenRequestAndAnswer",
     {{Step::Bytes_, {0xff}},
      {Step::Wait, {}, 500},
      {Step::Request, {}},
      {Step::Bytes_, POLL_ANSWER}},
     {POLL_HEARD}},
    {"StrayByteInTheSameReadAsTheAnswer",
     {{Step::Request, {}}, {Step::Bytes_, Join({0x00}, POLL_ANSWER)}},
     {POLL_HEARD}},
    {"AnswerAndATrailingByteInOneRead",
     {{Step::Request, {}}, {Step::Bytes_, Join(POLL_ANSWER, {0x00})}},
     {POLL_HEARD}},
    // The last ten bytes of an answer that came after the link gave up on its request.
    {"TailOfALateAnswerThenTheNextAnswer",
     {{Step::Request, {}},
      {Step::Bytes_, Tail(POLL_ANSWER, 10)},
      {Step::Wait, {}, 30},
      {Step::Bytes_, POLL_ANSWER}},
     {POLL_HEARD}},
    // The request waits for 3.5 quiet characters after the tail.
    {"TailOfALateAnswerBeforeTheRequest",
     {{Step::Bytes_, Tail(POLL_ANSWER, 10)},
      {Step::Wait, {}, 5},
      {Step::Request, {}},
      {Step::Bytes_, POLL_ANSWER}},
     {POLL_HEARD}},
    // Garbage, a quiet line, and an answer that fills the buffer past what the garbage left.
    {"GarbageBeforeAQuietIsForgotten",
     {{Step::Request, {}},
      {Step::Bytes_, Bytes(240, 0x11)},
      {Step::Wait, {}, 10},
      {Step::Bytes_, POLL_ANSWER}},
     {POLL_HEARD}},
    // A slave that pauses inside its answer is still heard (the host's pauses look the same).
    {"AnswerWithAPauseInside",
     {{Step::Request, {}},
      {Step::Bytes_, Bytes(POLL_ANSWER.begin(), POLL_ANSWER.begin() + 8)},
      {Step::Wait, {}, 100},
      {Step::Bytes_, Tail(POLL_ANSWER, 17)}},
     {POLL_HEARD}},
    {"AnswerPausedAfterItsAddress",
     {{Step::Request, {}},
      {Step::Bytes_, {0x01}},
      {Step::Wait, {}, 100},
      {Step::Bytes_, Tail(POLL_ANSWER, 24)}},
     {POLL_HEARD}},
};

class ModbusResyncTest : public ModbusLinkTest, public ::testing::WithParamInterface<ResyncCase>
{
};

TEST_P(ModbusResyncTest, AnswerIsHeardAndItsRequestEnds)
{
    for (const Step& step : GetParam().steps)
    {
        switch (step.what)
        {
            case Step::Request:
                Send(POLL);
                Written(8);
                break;
            case Step::Bytes_:
                Receive(step.bytes);
                break;
            case Step::Wait:
                le_clock_Advance(step.ms);
                break;
        }
    }
    EXPECT_EQ(Heard, GetParam().heard);
    EXPECT_EQ(ModbusPendingRequests(), 0u);
    // And the next answer is read from a clean start.
    Quiet();
    Send(COIL);
    Written(8);
    Receive(COIL_ANSWER);
    EXPECT_EQ(Heard.back(), Hex(COIL_ANSWER.data(), COIL_ANSWER.size()));
}

INSTANTIATE_TEST_SUITE_P(Modbus, ModbusResyncTest, ::testing::ValuesIn(RESYNC_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- answers of every function

struct FunctionCase
{
    const char* name;
    Bytes request;  // unsealed
    std::string sent;
    Bytes answer;
};

const FunctionCase FUNCTION_CASES[] = {
    {"ReadCoils", FromHex("0101000000080000"), "0101000000083dcc", COILS_ANSWER},
    {"ReadDiscreteInputs", FromHex("0102000000080000"), "01020000000879cc", DISCRETES_ANSWER},
    {"ReadInputRegisters", FromHex("0104000000010000"), "01040000000131ca", INPUT_ANSWER},
    {"ReadInputRefused", FromHex("0104000000010000"), "01040000000131ca", INPUT_EXCEPTION},
    {"ReadHoldingRefused", POLL, POLL_SENT, EXCEPTION_ANSWER},
    {"WriteMultipleCoils", FromHex("010f0000000801050000"), "010f0000000801053e96",
     MULTIPLE_COILS_ANSWER},
    // Longer than 8 bytes: the CRC goes into its own last two, the rest as the client gave it.
    {"WriteMultipleRegisters", FromHex("0110000c000204000100020000"), "0110000c0002040001000223fb",
     MULTIPLE_WRITE_ANSWER},
    {"WriteMultipleRegistersRefused", FromHex("0110000c000204000100020000"),
     "0110000c0002040001000223fb", MULTIPLE_WRITE_EXCEPTION},
};

class ModbusFunctionTest : public ModbusLinkTest, public ::testing::WithParamInterface<FunctionCase>
{
};

TEST_P(ModbusFunctionTest, AnswerReachesTheHandlersAndEndsItsRequestAtOnce)
{
    const FunctionCase& c = GetParam();
    Send(c.request);
    Send(COIL);
    EXPECT_EQ(Written(c.sent.size() / 2), c.sent);
    // In two pieces, as a slow line hands them.
    Receive(c.answer, 0, 3);
    EXPECT_TRUE(Heard.empty());
    Receive(c.answer, 3, c.answer.size());
    EXPECT_EQ(Heard, std::vector<std::string>{Hex(c.answer.data(), c.answer.size())});
    EXPECT_EQ(ModbusPendingRequests(), 1u);
    Quiet();
    EXPECT_EQ(Written(8), "01050007ff003dfb");
}

INSTANTIATE_TEST_SUITE_P(Modbus, ModbusFunctionTest, ::testing::ValuesIn(FUNCTION_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the anti-lock timer

TEST_F(ModbusLinkTest, AnswerOfAnUnknownFunctionIsDroppedAtTheSecondTick)
{
    Send(POLL);
    Written(8);
    le_clock_Advance(100);
    Receive(DIAGNOSTIC_ANSWER);
    le_clock_Advance(MODBUS_ANTI_LOCK_MS - 100);  // first tick: marked
    EXPECT_EQ(ModbusPendingRequests(), 1u);
    le_clock_Advance(MODBUS_ANTI_LOCK_MS);  // second tick: dropped
    EXPECT_EQ(ModbusPendingRequests(), 0u);
    EXPECT_TRUE(Heard.empty());
    EXPECT_EQ(ModbusReceiveBuffer().DataReceived, 0);
}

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
    Quiet();
    EXPECT_EQ(Written(8), "01050007ff003dfb");
    Receive(COIL_ANSWER);
    EXPECT_EQ(Heard.size(), 2u);
    EXPECT_EQ(ModbusPendingRequests(), 0u);
}

// ---- the gateway's own requests beside the clients'

void SendOwn(const Bytes& request)
{
    ASSERT_EQ(ModbusSendOwnRequest(request.data(), request.size()), LE_OK);
}

const Bytes COIL_OFF = FromHex("0105000700000000");

TEST_F(ModbusLinkTest, OwnWriteGoesAheadOfAFullClientQueue)
{
    for (size_t i = 0; i <= MODBUS_QUEUE_MAX; i++)
        Send(POLL);
    EXPECT_EQ(le_EModbus_SendRequest(POLL.data(), POLL.size()), LE_BUSY);
    SendOwn(COIL);
    EXPECT_EQ(Written(8), POLL_SENT);
    Receive(POLL_ANSWER);
    Quiet();
    EXPECT_EQ(Written(8), "01050007ff003dfb");
    Receive(COIL_ANSWER);
    Quiet();
    EXPECT_EQ(Written(8), POLL_SENT);
    EXPECT_EQ(ModbusPendingRequests(), MODBUS_QUEUE_MAX);
}

TEST_F(ModbusLinkTest, OwnPollWaitsOnceAndANewerWriteReplacesAWaitingOne)
{
    SendOwn(POLL);
    Written(8);
    // The slave says nothing; the poll comes round every period.
    for (int i = 0; i < 10; i++)
        SendOwn(POLL);
    EXPECT_EQ(ModbusPendingRequests(), 1u);
    SendOwn(COIL);
    SendOwn(COIL_OFF);
    SendOwn(FromHex("0105000600000000"));
    EXPECT_EQ(ModbusPendingRequests(), 3u);
    le_clock_Advance(2 * MODBUS_ANTI_LOCK_MS);
    // Writes before the poll, the newest value of coil 7.
    EXPECT_EQ(Written(8), "0105000700007c0b");
}

TEST_F(ModbusLinkTest, OwnWriteWithoutAnAnswerIsSentAgainUntilAnswered)
{
    SendOwn(COIL);
    Send(POLL);
    EXPECT_EQ(Written(8), "01050007ff003dfb");
    for (int round = 0; round < 3; round++)
    {
        le_clock_Advance(2 * MODBUS_ANTI_LOCK_MS);
        // The client's request gets its turn between two tries.
        EXPECT_EQ(Written(8), round == 0 ? POLL_SENT : "01050007ff003dfb") << round;
        if (round == 0)
        {
            le_clock_Advance(2 * MODBUS_ANTI_LOCK_MS);
            EXPECT_EQ(Written(8), "01050007ff003dfb");
        }
    }
    EXPECT_EQ(
        log_.Texts(LE_LOG_WARN),
        std::vector<std::string>{"Modbus write 01050007ff00 not answered; sending it again."});
    Receive(COIL_ANSWER);
    EXPECT_EQ(ModbusPendingRequests(), 0u);
    EXPECT_TRUE(log_.Contains("Modbus write 01050007ff00 answered."));
}

struct RefusalCase
{
    const char* name;
    Bytes answer;
};

// An exception, and a whole answer that is no echo (another register's).
const RefusalCase REFUSAL_CASES[] = {
    {"Exception", COIL_EXCEPTION},
    {"AnotherAnswer", REGISTER_ANSWER},
};

class ModbusRefusalTest : public ModbusLinkTest, public ::testing::WithParamInterface<RefusalCase>
{
};

TEST_P(ModbusRefusalTest, OwnWriteIsLoggedAndDroppedAtOnceNotSentAgain)
{
    SendOwn(COIL);
    Written(8);
    Receive(GetParam().answer);
    // Every handler hears it; the write is not waited for any longer.
    EXPECT_EQ(Heard.size(), 1u);
    EXPECT_EQ(ModbusPendingRequests(), 0u);
    le_clock_Advance(4 * MODBUS_ANTI_LOCK_MS);
    uint8_t buf[16];
    EXPECT_LT(read(master_, buf, sizeof buf), 1);
    EXPECT_EQ(
        log_.Texts(LE_LOG_WARN),
        std::vector<std::string>{"Modbus write 01050007ff00 answered without its echo; dropped."});
}

INSTANTIATE_TEST_SUITE_P(Modbus, ModbusRefusalTest, ::testing::ValuesIn(REFUSAL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModbusLinkTest, ClosedClientsWaitingRequestsLeaveTheQueue)
{
    int a = 0, b = 0;
    ASSERT_EQ(ModbusSendRequestOf(&a, POLL.data(), POLL.size()), LE_OK);
    for (int i = 0; i < 5; i++)
    {
        ASSERT_EQ(ModbusSendRequestOf(&a, POLL.data(), POLL.size()), LE_OK);
        ASSERT_EQ(ModbusSendRequestOf(&b, COIL.data(), COIL.size()), LE_OK);
    }
    Written(8);
    ModbusDropRequestsOf(&a);
    ModbusDropRequestsOf(&b);
    // Reads go; the one on the line stays until answered, and writes were asked for whether or
    // not their sender stays.
    EXPECT_EQ(ModbusPendingRequests(), 6u);
    Receive(POLL_ANSWER);
    Quiet();
    EXPECT_EQ(Written(8), "01050007ff003dfb");
}

// ---- the port

TEST_F(ModbusLinkTest, PortGoneIsLookedForAndReopenedAtItsSpeed)
{
    Send(POLL);
    Written(8);
    le_clock_Advance(MODBUS_ANTI_LOCK_MS - 100);      // marked at the first tick, 100 ms on
    ASSERT_EQ(le_EModbus_SetBaudRate(19200), LE_OK);  // for the next start only
    PullOut();
    EXPECT_TRUE(ModbusStarted());
    // Ten minutes without it: the loss, one reminder a minute, no error a second.
    for (int s = 0; s < 600; s++)
        le_clock_Advance(1000);
    EXPECT_EQ(log_.Texts(LE_LOG_ERR), std::vector<std::string>{});
    EXPECT_EQ(Count("Modbus port /dev/ttyHS1 hung up; waiting for it to come back."), 1);
    EXPECT_EQ(log_.Texts(LE_LOG_WARN).size(), 11u);
    PlugIn();
    le_clock_Advance(1000);
    EXPECT_TRUE(ModbusPortOpen());
    EXPECT_TRUE(log_.Contains("Modbus port /dev/ttyHS1 is back."));
    EXPECT_EQ(LineSpeed(), B9600);
    // The client requests were dropped meanwhile; a new one goes out with a whole anti-lock
    // period for its answer.
    Send(POLL);
    EXPECT_EQ(Written(8), POLL_SENT);
    le_clock_Advance(2 * MODBUS_ANTI_LOCK_MS - 1);
    EXPECT_EQ(ModbusPendingRequests(), 1u);
}

TEST_F(ModbusLinkTest, RequestOnTheLineWhenThePortWentGoesAgainWithAWholePeriod)
{
    SendOwn(COIL);
    Written(8);
    le_clock_Advance(MODBUS_ANTI_LOCK_MS);  // marked
    PullOut();
    PlugIn();
    le_clock_Advance(1000);
    ASSERT_TRUE(ModbusPortOpen());
    EXPECT_EQ(Written(8), "01050007ff003dfb");
    // The tick that would have dropped it 500 ms after it went again.
    le_clock_Advance(2 * MODBUS_ANTI_LOCK_MS - 1);
    EXPECT_EQ(ModbusPendingRequests(), 1u);
    Receive(COIL_ANSWER);
    EXPECT_EQ(ModbusPendingRequests(), 0u);
}

// A USB adapter that enumerates after the gateway started.
class ModbusPortMissingTest : public ModbusLinkTest
{
  protected:
    bool PortAtStart() override { return false; }
};

TEST_F(ModbusPortMissingTest, AtStartTheLinkWaitsForIt)
{
    EXPECT_FALSE(ModbusPortOpen());
    SendOwn(COIL);
    le_clock_Advance(5000);
    PlugIn();
    le_clock_Advance(1000);
    EXPECT_TRUE(ModbusPortOpen());
    EXPECT_TRUE(log_.Contains("Modbus port /dev/ttyHS1 is back."));
    EXPECT_EQ(Written(8), "01050007ff003dfb");
}

struct InterFrameCase
{
    const char* name;
    int code;
    uint32_t ms;
};

// 3.5 characters of 10 bits, rounded up; 1.75 ms above 19200 baud.
const InterFrameCase INTER_FRAME_CASES[] = {
    {"At2400", 11, 15},   // 14.6 ms
    {"At9600", 13, 4},    // 3.65 ms
    {"At19200", 14, 2},   // 1.82 ms
    {"At115200", 17, 2},  // the fixed 1.75 ms
};

class ModbusInterFrameTest : public ::testing::TestWithParam<InterFrameCase>
{
};

TEST_P(ModbusInterFrameTest, Milliseconds)
{
    EXPECT_EQ(ModbusInterFrameMs(GetParam().code), GetParam().ms);
}

INSTANTIATE_TEST_SUITE_P(Modbus, ModbusInterFrameTest, ::testing::ValuesIn(INTER_FRAME_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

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
