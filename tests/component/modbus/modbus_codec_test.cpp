// The Modbus RTU master's pure part on its own: CRC-16/MODBUS against reference values, the
// answer-completion rules, and the receiver fed whole, split and corrupted answers.
#include <string>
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

TEST(ModbusSealRequest, FillsBytesSixAndSevenLowByteFirst)
{
    // The request buffer must be eight bytes long, as the last two are written in place. The CRC
    // of the first six is 0x04F4, so f4 goes to byte 6 and 04 to byte 7.
    Bytes request = FromHex("0103002f000a0000");
    ModbusSealRequest(request.data());
    EXPECT_EQ(request, FromHex("0103002f000af404"));
    // Whatever stood there before.
    request[6] = 0x55;
    // Stale bytes in the checksum's place must not enter the calculation, so sealing a request
    // again gives the same frame.
    request[7] = 0xaa;
    ModbusSealRequest(request.data());
    EXPECT_EQ(request, FromHex("0103002f000af404"));
}

struct CompletionCase
{
    const char* name;
    Bytes frame;
    bool complete;
};

// A read answer is complete at exactly 3 + byte count + 2 bytes: count 2 gives 7, count 20 gives
// 25. Answers to single writes carry no count and have a fixed length of eight.
const CompletionCase COMPLETION_CASES[] = {
    {"ReadAnswerWhole", POLL_ANSWER, true},
    {"ReadAnswerOneShort", Bytes(POLL_ANSWER.begin(), POLL_ANSWER.end() - 1), false},
    {"ReadAnswerOneOver",
     []
     {
         // One byte more than the 25 that byte count 20 calls for. The length must match exactly;
         // having enough bytes is not sufficient.
         Bytes b = POLL_ANSWER;
         b.push_back(0);
         return b;
     }(),
     false},
    {"ReadAnswerOfOneRegister", FromHex("0103020007f986"), true},
    {"CoilAnswer", COIL_ANSWER, true},
    {"RegisterAnswer", REGISTER_ANSWER, true},
    {"RegisterAnswerShort", Bytes(REGISTER_ANSWER.begin(), REGISTER_ANSWER.end() - 1), false},
    {"ThreeBytes", FromHex("010314"), false},
    // Functions the rules do not know never complete: the anti-lock timer drops their request.
    {"WriteMultipleAnswer", MULTIPLE_WRITE_ANSWER, false},
    {"ExceptionAnswer", EXCEPTION_ANSWER, false},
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
    for (const Bytes* answer : {&POLL_ANSWER, &COIL_ANSWER, &REGISTER_ANSWER})
    {
        for (size_t first = 1; first < answer->size(); first++)
        {
            // Both bounds leave at least one byte for the last piece, so the answer is never
            // complete before it. A second size of 0 stands for a split in two instead of three.
            for (size_t second = 0; first + second < answer->size(); second++)
            {
                ModbusReceiver rx{};
                std::vector<size_t> pieces = {first};
                if (second > 0) pieces.push_back(second);
                std::string got = Feed(rx, *answer, pieces);
                // All letters but the last must be w, so an answer reported early fails as well as
                // one never reported.
                EXPECT_EQ(got, std::string(got.size() - 1, 'w') + "A")
                    << answer->size() << " bytes split after " << first << " and " << second;
                // The bytes are still in the receiver after the answer is reported, where the
                // caller can read them.
                EXPECT_EQ(Bytes(rx.DataRead, rx.DataRead + rx.DataReceived), *answer);
            }
        }
        // The finest split: every byte arrives alone, the last one as Feed's remainder.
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
        // Flipping the lowest bit turns function 3 into 2, which has no completion rule, and byte
        // count 20 into 21, which calls for 26 bytes. Elsewhere the length still fits and the
        // checksum catches the change, also when the flipped bit is in the checksum itself.
        bad[i] ^= 0x01;
        ModbusReceiver rx{};
        ModbusRx got = ModbusReceiver_Take(&rx, bad.data(), bad.size());
        // A changed function code or byte count no longer makes a whole answer at 25 bytes.
        if (i == 1 || i == 2)
            EXPECT_EQ(got, ModbusRx::Waiting) << "byte " << i;
        else
            EXPECT_EQ(got, ModbusRx::CrcError) << "byte " << i;
    }
}

TEST(ModbusReceiver, BytesPastTheBufferAreRefusedAndNotTaken)
{
    // Byte count 250: an answer that could never fit.
    Bytes head = FromHex("0103fa");
    // Count 250 needs 3 + 250 + 2 = 255 bytes. The head and this filler make 254, which just fit
    // and leave the answer one byte short.
    Bytes fill(251, 0x11);
    ModbusReceiver rx{};
    EXPECT_EQ(ModbusReceiver_Take(&rx, head.data(), head.size()), ModbusRx::Waiting);
    EXPECT_EQ(ModbusReceiver_Take(&rx, fill.data(), 251), ModbusRx::Waiting);
    EXPECT_EQ(rx.DataReceived, 254);
    EXPECT_EQ(ModbusReceiver_Take(&rx, fill.data(), 1), ModbusRx::TooLong);
    // The refused byte leaves the count as it was, so nothing is written past the buffer and the
    // earlier bytes stay.
    EXPECT_EQ(rx.DataReceived, 254);
}
}  // namespace
