// The Modbus RTU master's pure part on its own: CRC-16/MODBUS against reference values, the
// answer-completion rules, the receiver fed whole, split and corrupted answers, and how many bytes
// it awaits before a port need be read again.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "modbus/ModbusCodec.h"
#include "modbus_frames.h"

namespace
{
using namespace modbus_frames;

// Checks the Modbus codec without a port or a clock, from the checksum up to the receiver built on
// it. Tables pin the CRC values and the lengths at which an answer counts as complete. The
// receiver tests then feed whole, split, altered and oversized answers through
// ModbusReceiver_Take, which collects bytes in the receiver's own buffer and reports after each
// piece whether to wait, accept or refuse. Each scenario starts from a zeroed receiver, because
// bytes taken earlier stay in it.
struct CrcCase
{
    const char* name;
    Bytes bytes;
    uint16_t crc;
};

// "123456789" is the published check input of CRC-16/MODBUS (check value 0x4B37); "01 03 00 00
// 00 01 84 0A", reading one register of slave 1, is the textbook request.
const CrcCase CRC_CASES[] = {
    {"CheckValue", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x4B37},
    {"Empty", {}, 0xFFFF},
    {"ReadOneRegister", FromHex("010300000001"), 0x0A84},
    {"BoardPoll", FromHex("0103002f000a"), 0x04F4},
    {"CoilEightOn", FromHex("01050007ff00"), 0xFB3D},
};

// Values are compared as numbers, not in wire order: 0x0A84 here is 84 0A at the end of the frame.
class CrcTest : public ::testing::TestWithParam<CrcCase>
{
};

TEST_P(CrcTest, MatchesReference)
{
    const CrcCase& c = GetParam();
    EXPECT_EQ(ModbusCrc16(c.bytes.data(), c.bytes.size()), c.crc);
}

INSTANTIATE_TEST_SUITE_P(Modbus, CrcTest, ::testing::ValuesIn(CRC_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

struct SealCase
{
    const char* name;
    Bytes request;  // as the caller gives it; the buffer is zero-filled to 16 bytes
    Bytes sealed;   // what goes on the line: the request's length
};

const SealCase SEAL_CASES[] = {
    {"EightBytes", FromHex("0103002f000a0000"), FromHex("0103002f000af404")},
    // Whatever stood in bytes 6 and 7 before.
    {"EightBytesOverOldCrc", FromHex("0103002f000a55aa"), FromHex("0103002f000af404")},
    // Short: the CRC of bytes 0 to 5 with zeros past the request, in bytes 6 and 7, of which
    // only the request's length goes out.
    {"ShortOverZeros", FromHex("0103"), FromHex("0103")},
    // Longer: the CRC of all but the last two bytes goes into them.
    {"WriteSixteenCoils", FromHex("010f0000001002ff010000"), FromHex("010f0000001002ff016210")},
    {"WriteTwoRegisters", FromHex("0110000c00020400010002aaaa"),
     FromHex("0110000c0002040001000223fb")},
};

class SealTest : public ::testing::TestWithParam<SealCase>
{
};

TEST_P(SealTest, CrcGoesWhereTheLengthSays)
{
    const SealCase& c = GetParam();
    Bytes buffer(16, 0);
    std::copy(c.request.begin(), c.request.end(), buffer.begin());
    ModbusSealRequest(buffer.data(), c.request.size());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.sealed.size()), c.sealed);
    if (c.request.size() <= 8)
    {
        // Bytes 6 and 7 hold the CRC of bytes 0 to 5, whatever the length.
        const uint16_t crc = ModbusCrc16(buffer.data(), 6);
        EXPECT_EQ(buffer[6], crc & 0xFF);
        EXPECT_EQ(buffer[7], crc >> 8);
    }
    // Nothing past the request's last byte, or past byte 7 for a short one, changes.
    for (size_t i = std::max<size_t>(c.request.size(), 8); i < buffer.size(); i++)
        EXPECT_EQ(buffer[i], 0) << i;
}

INSTANTIATE_TEST_SUITE_P(Modbus, SealTest, ::testing::ValuesIn(SEAL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

struct CompletionCase
{
    const char* name;
    Bytes frame;
    bool complete;
};

const CompletionCase COMPLETION_CASES[] = {
    {"ReadAnswerWhole", POLL_ANSWER, true},
    {"ReadAnswerOneShort", Bytes(POLL_ANSWER.begin(), POLL_ANSWER.end() - 1), false},
    {"ReadAnswerOneOver",
     []
     {
         Bytes b = POLL_ANSWER;
         b.push_back(0);
         return b;
     }(),
     false},
    {"ReadAnswerOfOneRegister", FromHex("0103020007f986"), true},
    {"ReadCoilsAnswer", COILS_ANSWER, true},
    {"ReadCoilsAnswerShort", Bytes(COILS_ANSWER.begin(), COILS_ANSWER.end() - 1), false},
    {"ReadDiscretesAnswer", DISCRETES_ANSWER, true},
    {"ReadInputAnswer", INPUT_ANSWER, true},
    {"ReadInputAnswerOneOver", FromHex("010402002a38ef00"), false},
    {"CoilAnswer", COIL_ANSWER, true},
    {"RegisterAnswer", REGISTER_ANSWER, true},
    {"RegisterAnswerShort", Bytes(REGISTER_ANSWER.begin(), REGISTER_ANSWER.end() - 1), false},
    {"WriteMultipleCoilsAnswer", MULTIPLE_COILS_ANSWER, true},
    {"WriteMultipleAnswer", MULTIPLE_WRITE_ANSWER, true},
    {"WriteMultipleAnswerShort",
     Bytes(MULTIPLE_WRITE_ANSWER.begin(), MULTIPLE_WRITE_ANSWER.end() - 1), false},
    {"ThreeBytes", FromHex("010314"), false},
    {"ExceptionAnswer", EXCEPTION_ANSWER, true},
    {"ExceptionOfAWrite", COIL_EXCEPTION, true},
    {"ExceptionOfWriteMultiple", MULTIPLE_WRITE_EXCEPTION, true},
    {"ExceptionShort", Bytes(EXCEPTION_ANSWER.begin(), EXCEPTION_ANSWER.end() - 1), false},
    {"ExceptionOneOver", FromHex("018302c0f100"), false},
    // Functions the rules do not know never complete: the anti-lock timer drops their request.
    {"DiagnosticAnswer", DIAGNOSTIC_ANSWER, false},
};

class CompletionTest : public ::testing::TestWithParam<CompletionCase>
{
};

TEST_P(CompletionTest, FollowsTheRules)
{
    const CompletionCase& c = GetParam();
    EXPECT_EQ(ModbusAnswerComplete(c.frame.data(), c.frame.size()), c.complete);
}

INSTANTIATE_TEST_SUITE_P(Modbus, CompletionTest, ::testing::ValuesIn(COMPLETION_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Feeds pieces of the given sizes (the rest last) and tells what each piece made.
std::string Feed(ModbusReceiver& rx, const Bytes& bytes, const std::vector<size_t>& pieces)
{
    // One letter per piece: w waiting, L too long, A answer, C CRC error. The sizes in pieces must
    // not add up to more than the bytes given, since nothing here checks that. An eight-byte
    // answer fed as 3, 2 and the remaining 3 gives "wwA".
    std::string out;
    size_t at = 0;
    auto take = [&](size_t n)
    {
        switch (ModbusReceiver_Take(&rx, bytes.data() + at, n))
        {
            case ModbusRx::Waiting:
                out += 'w';
                break;
            case ModbusRx::TooLong:
                out += 'L';
                break;
            case ModbusRx::Answer:
                out += 'A';
                break;
            case ModbusRx::CrcError:
                out += 'C';
                break;
        }
        // Moves on whatever the result was, so a refused piece is not offered again.
        at += n;
    };
    for (size_t n : pieces)
        take(n);
    // Skipped when the pieces already used up everything, so that no empty piece adds a letter.
    if (at < bytes.size()) take(bytes.size() - at);
    return out;
}

TEST(ModbusReceiver, AnswerIsWholeAtItsLastByteHoweverSplit)
{
    for (const Bytes* answer : {&POLL_ANSWER, &COILS_ANSWER, &DISCRETES_ANSWER, &INPUT_ANSWER,
                                &COIL_ANSWER, &REGISTER_ANSWER, &MULTIPLE_COILS_ANSWER,
                                &MULTIPLE_WRITE_ANSWER, &EXCEPTION_ANSWER, &INPUT_EXCEPTION})
    {
        for (size_t first = 1; first < answer->size(); first++)
        {
            for (size_t second = 0; first + second < answer->size(); second++)
            {
                ModbusReceiver rx{};
                std::vector<size_t> pieces = {first};
                if (second > 0) pieces.push_back(second);
                std::string got = Feed(rx, *answer, pieces);
                EXPECT_EQ(got, std::string(got.size() - 1, 'w') + "A")
                    << answer->size() << " bytes split after " << first << " and " << second;
                EXPECT_EQ(Bytes(rx.DataRead, rx.DataRead + rx.DataReceived), *answer);
            }
        }
        ModbusReceiver rx{};
        EXPECT_EQ(Feed(rx, *answer, std::vector<size_t>(answer->size() - 1, 1)),
                  std::string(answer->size() - 1, 'w') + "A");
    }
}

TEST(ModbusReceiver, AnyChangedByteIsACrcErrorOrNoAnswer)
{
    for (size_t i = 0; i < POLL_ANSWER.size(); i++)
    {
        Bytes bad = POLL_ANSWER;
        bad[i] ^= 0x01;
        ModbusReceiver rx{};
        ModbusRx got = ModbusReceiver_Take(&rx, bad.data(), bad.size());
        // A changed byte count no longer makes a whole answer at 25 bytes; a changed function
        // code (3 as 2, another read) still does.
        if (i == 2)
            EXPECT_EQ(got, ModbusRx::Waiting) << "byte " << i;
        else
            EXPECT_EQ(got, ModbusRx::CrcError) << "byte " << i;
    }
}

TEST(ModbusReceiver, BytesPastTheBufferAreRefusedAndNotTaken)
{
    // Byte count 250: an answer that could never fit.
    Bytes head = FromHex("0103fa");
    Bytes fill(251, 0x11);
    ModbusReceiver rx{};
    EXPECT_EQ(ModbusReceiver_Take(&rx, head.data(), head.size()), ModbusRx::Waiting);
    EXPECT_EQ(ModbusReceiver_Take(&rx, fill.data(), 251), ModbusRx::Waiting);
    EXPECT_EQ(rx.DataReceived, 254);
    EXPECT_EQ(ModbusReceiver_Take(&rx, fill.data(), 1), ModbusRx::TooLong);
    EXPECT_EQ(rx.DataReceived, 254);
}
struct AwaitedCase
{
    const char* bytes;
    size_t awaited;
};

// Before the third byte no length is known, and no answer is shorter than an exception.
const AwaitedCase AWAITED_CASES[] = {
    {"", 5},
    {"01", 4},
    {"0183", 3},
    {"0103", 3},
    {"010314", 22},
    {"010506", 5},
    {"0103fa", 252},
    {"0103140005", 20},
    // An unknown function can never end an answer: its byte may begin one.
    {"0108", 4},
    {"010801", 3},
    // After the first frame that can still end, a byte equal to the slave's address may begin
    // the answer: here an exception, sooner than the first frame's byte count says.
    {"ff03ff018302", 2},
};

TEST(ModbusReceiver, AwaitsTheFewestBytesThatCouldEndAnAnswer)
{
    for (const AwaitedCase& c : AWAITED_CASES)
    {
        ModbusReceiver rx{};
        Bytes bytes = FromHex(c.bytes);
        std::copy(bytes.begin(), bytes.end(), rx.DataRead);
        rx.DataReceived = static_cast<uint8_t>(bytes.size());
        EXPECT_EQ(ModbusReceiver_Awaited(&rx, 1), c.awaited) << c.bytes;
    }
}

// The result and the byte it comes at, for a port read byte by byte and for one that reports its
// bytes only once it holds as many as the receiver awaits.
std::pair<ModbusRx, size_t> Heard(const Bytes& line, bool awaiting)
{
    ModbusReceiver rx{};
    size_t held = 0;
    for (size_t i = 0; i < line.size(); i++)
    {
        held++;
        if (awaiting && held < ModbusReceiver_Awaited(&rx, 1)) continue;
        ModbusRx got = ModbusReceiver_Take(&rx, line.data() + i + 1 - held, held);
        held = 0;
        if (got != ModbusRx::Waiting) return {got, i + 1};
    }
    return {ModbusRx::Waiting, line.size()};
}

TEST(ModbusReceiver, AwaitingNeverTakesAnAnswerLaterThanByteByByte)
{
    const Bytes strays[] = {
        {}, FromHex("00"), FromHex("ff"), FromHex("01"), FromHex("0108"), FromHex("ff0103")};
    for (const Bytes* answer : {&POLL_ANSWER, &COILS_ANSWER, &INPUT_ANSWER, &COIL_ANSWER,
                                &REGISTER_ANSWER, &MULTIPLE_WRITE_ANSWER, &EXCEPTION_ANSWER,
                                &COIL_EXCEPTION, &INPUT_EXCEPTION, &MULTIPLE_WRITE_EXCEPTION})
    {
        for (const Bytes& stray : strays)
        {
            Bytes line = stray;
            line.insert(line.end(), answer->begin(), answer->end());
            EXPECT_EQ(Heard(line, true), Heard(line, false))
                << stray.size() << " stray bytes before " << answer->size();
        }
    }
}
}  // namespace
