// The simulated EnOcean transceiver in process: ESP3 framing, the profiles' encoders, teach-in
// layouts, command answers, learn mode, periodic and burst telegrams, and its ctl commands.
#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "device.h"
#include "enocean_sensor.h"
#include "enocean_transceiver.h"
#include "esp3.h"
#include "hex_bytes.h"
#include "le_clock.h"

namespace
{
using namespace hex_bytes;
using Bytes = std::vector<uint8_t>;
using sim::esp3::Packet;

// Frames worked out by hand: header CRC over the four header bytes, data CRC over data and
// optional data, CRC-8 with polynomial 0x07.
const Bytes ResponseOk = H("55 0001 00 02 65 00 00");
// Fourteen bytes: index 5 is the header CRC and index 13 the data CRC, the two places that
// WithByte spoils in the cases below. The data is the command 17, the on flag 01 and a four-byte
// time, here zero, which selects the default of 60 s.
const Bytes LearnOn = H("55 0006 01 05 73 17 01 00000000 00 E9");
const Bytes LearnOff = H("55 0006 01 05 73 17 00 00000000 00 C0");
// The time is in milliseconds with the high byte first: 000003E8 is 1000.
const Bytes LearnOnFor1000 = H("55 0006 01 05 73 17 01 000003E8 00 BF");
const Bytes DeleteSecure = H("55 0005 01 05 CE 1A 0180A1B2 00 96");
// A50401 from 0180a1b2: Humidity 40 (raw 100), Temperature 21.12 (raw 132, present).
const Bytes A50401Telegram = H("55 000A 07 01 EB A5 00 64 84 0A 0180A1B2 00 01 FFFFFFFF 2D 00 25");
// The seven optional bytes that end each radio telegram built here, and the reason for the 07 in
// the header of those frames. The data CRC covers them too.
const Bytes RadioOptional = H("01 FFFFFFFF 2D 00");

// Goes into telegrams with its high byte first, as 01 80 A1 B2.
constexpr uint32_t Id = 0x0180A1B2;

// Plays the gateway's end of the line. It joins all writes into one byte stream, counts the calls,
// and reports whatever backlog a test has set, so a test can look at content, number of writes and
// pacing separately.
class Recorder : public sim::EnOceanTransceiver::Link
{
  public:
    void Write(std::string_view b) override
    {
        bytes.insert(bytes.end(), b.begin(), b.end());
        writes++;
    }
    // With draining set, each call takes one off before answering: a backlog of 50 answers 49, 48
    // and so on, and reaches 0 on the fiftieth call. Without it the number stays as set, like a
    // gateway that has stopped reading.
    size_t Backlog() override
    {
        backlogCalls++;
        if (draining && backlog > 0) backlog--;
        return backlog;
    }
    // Swapping with an empty buffer leaves nothing behind, so the next Take holds just what was
    // written in between. The count in writes is not reset.
    Bytes Take()
    {
        Bytes b;
        b.swap(bytes);
        return b;
    }
    Bytes bytes;
    size_t writes = 0;
    size_t backlog = 0;
    bool draining = false;
    size_t backlogCalls = 0;
};

// Receive deals with the bytes before it returns: the tests look at the answers and the record
// straight after this call, with no clock step between.
void Feed(sim::EnOceanTransceiver& t, const Bytes& b)
{
    t.Receive(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

const sim::EepProfile& P(const char* name)
{
    const sim::EepProfile* p = sim::FindProfile(name);
    EXPECT_NE(p, nullptr) << name;
    return *p;
}

// ---- ESP3 framing

TEST(SimEsp3Test, Crc8OfReferenceTexts)
{
    const std::string abc = "abc";
    // This is also the value that the two-part computation at the end of the test must reach,
    // there by passing the CRC of the first part as the starting value for the second.
    EXPECT_EQ(sim::esp3::Crc8(reinterpret_cast<const uint8_t*>(abc.data()), abc.size()), 0x5F);
    EXPECT_EQ(sim::esp3::Crc8(Bytes{}), 0x00);
    EXPECT_EQ(sim::esp3::Crc8(Bytes{0x00}), 0x00);
    // The single bit reaches the top after seven shifts, and the eighth pushes it out and leaves
    // the polynomial itself, 07.
    EXPECT_EQ(sim::esp3::Crc8(Bytes{0x01}), 0x07);
    EXPECT_EQ(sim::esp3::Crc8(Bytes{0x80}), 0x89) << "the top bit feeds the polynomial back";
    // The four header bytes of ResponseOk, which ties the hand-made frames to this function.
    EXPECT_EQ(sim::esp3::Crc8(H("00 01 00 02")), 0x65);
    // Continuing a CRC is the same as one pass over both parts.
    EXPECT_EQ(sim::esp3::Crc8(H("63"), sim::esp3::Crc8(H("61 62"))), 0x5F);
}

struct EncodeCase
{
    const char* name;
    // Given as type, data, optional data. For example {2, {0x00}, {}} becomes a header with data
    // length 0001, optional length 00 and type 02.
    Packet packet;
    Bytes frame;
};

void PrintTo(const EncodeCase& c, std::ostream* os)
{
    *os << c.name;
}

class SimEsp3EncodeTest : public ::testing::TestWithParam<EncodeCase>
{
};

TEST_P(SimEsp3EncodeTest, FrameHasSyncHeaderCrcAndDataCrc)
{
    EXPECT_EQ(Hex(sim::esp3::Encode(GetParam().packet)), Hex(GetParam().frame));
}

// The long case has 258 data bytes, 0x0102, to make both length bytes count. Its header CRC comes
// from Crc8, which has its own test above, and its data CRC is 00 because a CRC that starts at
// zero stays zero over zero bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimEsp3EncodeTest,
    ::testing::Values(EncodeCase{"Response", {2, {0x00}, {}}, ResponseOk},
                      EncodeCase{"LearnOn", {5, H("17 01 00000000"), {0x00}}, LearnOn},
                      EncodeCase{"SecureDelete", {5, H("1A 0180A1B2"), {0x00}}, DeleteSecure},
                      EncodeCase{"RadioTelegram",
                                 {1, H("A5 00 64 84 0A 0180A1B2 00"), RadioOptional},
                                 A50401Telegram},
                      EncodeCase{"LongDataHasTheHighLengthByte",
                                 {1, Bytes(0x0102, 0x00), {}},
                                 Cat({H("55 0102 00 01"),
                                      {sim::esp3::Crc8(H("0102 00 01"))},
                                      Bytes(0x0102, 0x00),
                                      {0x00}})}),
    [](const auto& info) { return std::string(info.param.name); });

// Blanks may stand around and between whole bytes but not between the two digits of one, so "5 5"
// fails where "55 00" is fine. Empty text is valid and gives no bytes, while a 0x prefix is not
// accepted.
TEST(SimEsp3Test, HexTextBothWays)
{
    struct Case
    {
        const char* text;
        bool ok;
        Bytes bytes;
    };
    for (const Case& c :
         {Case{"55 00 01", true, {0x55, 0x00, 0x01}}, Case{"550001", true, {0x55, 0x00, 0x01}},
          Case{"  aB cD  ", true, {0xAB, 0xCD}}, Case{"", true, {}}, Case{"5", false, {}},
          Case{"5 5", false, {}}, Case{"0x55", false, {}}, Case{"zz", false, {}}})
    {
        SCOPED_TRACE(c.text);
        Bytes out;
        EXPECT_EQ(sim::esp3::ParseHex(c.text, &out), c.ok);
        // After a failure the output is left unchecked; callers should go by the return value.
        if (c.ok)
        {
            EXPECT_EQ(out, c.bytes);
        }
    }
    EXPECT_EQ(sim::esp3::ToHex({0x55, 0x0A, 0xFF}), "550aff");
}

struct Chunk
{
    Bytes bytes;
    // The time at which the bytes arrive. The decoder gets it as an argument and the tests need no
    // manual clock for it.
    uint64_t ms;
};

struct DecodeCase
{
    const char* name;
    std::vector<Chunk> chunks;
    std::vector<std::pair<Bytes, bool>> frames;  // as received, and whether both CRCs held
};

void PrintTo(const DecodeCase& c, std::ostream* os)
{
    *os << c.name;
}

class SimEsp3DecodeTest : public ::testing::TestWithParam<DecodeCase>
{
};

// Feed returns the frames that a chunk brought to an end, broken ones included, and keeps an
// unfinished frame for the next call. The results of all chunks are gathered in order, so a case
// does not say which chunk gave which frame.
TEST_P(SimEsp3DecodeTest, SplitsTheStreamIntoFrames)
{
    sim::esp3::Decoder d;
    std::vector<std::pair<Bytes, bool>> got;
    for (const auto& c : GetParam().chunks)
    {
        for (auto& f : d.Feed(c.bytes.data(), c.bytes.size(), c.ms))
        {
            if (f.ok)
            {
                // Encoding the decoded packet again must give back the received bytes, so a wrong
                // split between data and optional data would be noticed even when both CRCs hold.
                EXPECT_EQ(sim::esp3::Encode(f.packet), f.bytes) << "content of a good frame";
            }
            got.emplace_back(f.bytes, f.ok);
        }
    }
    ASSERT_EQ(got.size(), GetParam().frames.size());
    for (size_t i = 0; i < got.size(); i++)
    {
        EXPECT_EQ(Hex(got[i].first), Hex(GetParam().frames[i].first)) << i;
        EXPECT_EQ(got[i].second, GetParam().frames[i].second) << i;
    }
}

// All the bytes carry the same time, so no pause can cut the frame; the case is about the state
// kept from one Feed to the next.
std::vector<Chunk> OneByOne(const Bytes& b)
{
    std::vector<Chunk> out;
    for (uint8_t x : b)
        out.push_back({{x}, 0});
    return out;
}

// Takes its own copy, so the shared frame constants stay as they are.
Bytes WithByte(Bytes b, size_t at, uint8_t value)
{
    b[at] = value;
    return b;
}

// After a bad header CRC the lengths are not used: the bytes before the next 55 inside the header,
// or all six if there is none, come back as a bad frame and decoding goes on from there. A header
// announcing no data at all is refused although its CRC 1B is right. The pause limit is exclusive:
// 1000 to 1100 joins the frame, 1000 to 1101 cuts it, which the decoder can only notice when the
// next bytes come.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimEsp3DecodeTest,
    ::testing::Values(
        DecodeCase{"WholeFrame", {{LearnOn, 0}}, {{LearnOn, true}}},
        DecodeCase{"ByteByByte", OneByOne(A50401Telegram), {{A50401Telegram, true}}},
        DecodeCase{"TwoFramesInOneRead",
                   {{Cat({LearnOn, DeleteSecure}), 0}},
                   {{LearnOn, true}, {DeleteSecure, true}}},
        DecodeCase{
            "BytesBeforeASyncAreSkipped", {{Cat({H("00 17 AA"), LearnOn}), 0}}, {{LearnOn, true}}},
        DecodeCase{"WrongDataCrcKeepsTheFrame",
                   {{Cat({WithByte(LearnOn, 13, 0xE8), ResponseOk}), 0}},
                   {{WithByte(LearnOn, 13, 0xE8), false}, {ResponseOk, true}}},
        // CRC of 00 55 00 01 is E3, not 00: the second 0x55 begins the real frame.
        DecodeCase{"WrongHeaderCrcResynchronisesOnASyncInside",
                   {{Cat({H("55 00"), ResponseOk}), 0}},
                   {{H("55 00"), false}, {ResponseOk, true}}},
        DecodeCase{"WrongHeaderCrcWithoutSyncInside",
                   {{Cat({H("55 00 01 00 02 66"), ResponseOk}), 0}},
                   {{H("55 00 01 00 02 66"), false}, {ResponseOk, true}}},
        DecodeCase{"HeaderWithoutPayload",
                   {{Cat({H("55 0000 00 05 1B"), ResponseOk}), 0}},
                   {{H("55 0000 00 05 1B"), false}, {ResponseOk, true}}},
        DecodeCase{"PauseOfOverAHundredMsCutsTheFrame",
                   {{Bytes(LearnOn.begin(), LearnOn.begin() + 8), 1000}, {ResponseOk, 1101}},
                   {{Bytes(LearnOn.begin(), LearnOn.begin() + 8), false}, {ResponseOk, true}}},
        DecodeCase{"PauseOfAHundredMsDoesNot",
                   {{Bytes(LearnOn.begin(), LearnOn.begin() + 8), 1000},
                    {Bytes(LearnOn.begin() + 8, LearnOn.end()), 1100}},
                   {{LearnOn, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- profiles

TEST(SimProfileTest, TheTenProfilesByNameInAnyCase)
{
    // The order is part of the check, not just the set of names. A lookup in lower case finds the
    // same entry, whose name keeps its capitals.
    EXPECT_EQ(sim::ProfileNames(),
              std::vector<std::string>({"F60203", "D50001", "A50701", "A50403", "A50401", "A50904",
                                        "D23200", "D23201", "D23202", "D20A01"}));
    ASSERT_NE(sim::FindProfile("d20a01"), nullptr);
    EXPECT_STREQ(sim::FindProfile("d20a01")->name, "D20A01");
    EXPECT_EQ(sim::FindProfile("A50402"), nullptr);
    EXPECT_EQ(sim::FindProfile(""), nullptr);
}

struct EncoderCase
{
    const char* name;
    const char* profile;
    std::vector<std::string> values;
    // Example for A50403: 60 % is 60 * 255 / 100 = 153, which is 99; 21.5 degrees is 41.5 * 1023 /
    // 80 = 530.7, rounded to 531, or 0213, which fills the next two bytes.
    Bytes data;  // the profile's bytes, after the RORG
    // The last byte of the telegram data. It is 0 except for F60203, where 30 goes with a pressed
    // button and 20 with none.
    uint8_t status;
};

void PrintTo(const EncoderCase& c, std::ostream* os)
{
    *os << c.name;
}

class SimEncoderTest : public ::testing::TestWithParam<EncoderCase>
{
};

TEST_P(SimEncoderTest, ValuesBecomeTheProfileBytes)
{
    const EncoderCase& c = GetParam();
    const sim::EepProfile& p = P(c.profile);
    sim::VirtualSensor s(p, Id, false);
    sim::ValueError error;
    // Set accepts an empty list, which leaves the defaults, and takes several values in order, so
    // "Button=3" followed by "Button=none" ends released.
    ASSERT_TRUE(s.Set(c.values, &error)) << error.message;
    Packet t = s.DataTelegram();
    EXPECT_EQ(t.type, 1);
    // The currents of a D232 telegram share one scale. Tenths are used when a value has a fraction
    // and all of them fit 4095 tenths: 1.5 and 2.5 give 00F and 019. With 1000 and 0.5 the first
    // would need 10000 tenths, so both go out as whole amperes, 3E8 and 001.
    const Bytes expected = Cat({{p.rorg}, c.data, H("0180A1B2"), {c.status}});
    EXPECT_EQ(Hex(t.data), Hex(expected));
    EXPECT_EQ(Hex(t.optional), Hex(RadioOptional));
}

// Raw steps: A50403 humidity 100/255, temperature 80/1023 from -20; A50401 humidity 0.4,
// temperature 0.16; A50904 humidity 0.5, CO2 10, temperature 0.2; D20A01 0.5 from -20;
// D232xx 12-bit amperes, or tenths with bit 6 of the first byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimEncoderTest,
    ::testing::Values(
        EncoderCase{"F60203NoneIsReleased", "F60203", {}, H("00"), 0x20},
        EncoderCase{"F60203Button0", "F60203", {"Button=0"}, H("10"), 0x30},
        EncoderCase{"F60203Button1", "F60203", {"Button=1"}, H("30"), 0x30},
        EncoderCase{"F60203Button2", "F60203", {"Button=2"}, H("50"), 0x30},
        EncoderCase{"F60203Button3", "F60203", {"Button=3"}, H("70"), 0x30},
        EncoderCase{"F60203NoneAgain", "F60203", {"Button=3", "Button=none"}, H("00"), 0x20},
        EncoderCase{"D50001Present", "D50001", {"Magnet_present=1"}, H("09"), 0},
        EncoderCase{"D50001Absent", "D50001", {"Magnet_present=0"}, H("08"), 0},
        EncoderCase{
            "A50701VoltsAndMotion", "A50701", {"Volts=3.3", "Occupancy=200"}, H("A5 00 C8 09"), 0},
        EncoderCase{"A50701NoVolts", "A50701", {"Volts=none", "Occupancy=7"}, H("00 00 07 08"), 0},
        EncoderCase{"A50701MinusOneIsNoVolts", "A50701", {"Volts=-1"}, H("00 00 00 08"), 0},
        EncoderCase{"A50701Rounds", "A50701", {"Volts=0.029"}, H("01 00 00 09"), 0},
        EncoderCase{"A50403Defaults", "A50403", {}, H("00 01 00 08"), 0},
        EncoderCase{
            "A50403Middle", "A50403", {"Humidity=60", "Temperature=21.5"}, H("99 02 13 08"), 0},
        EncoderCase{"A50403Top", "A50403", {"Humidity=100", "Temperature=60"}, H("FF 03 FF 08"), 0},
        EncoderCase{"A50403Bottom", "A50403", {"Temperature=-20"}, H("00 00 00 08"), 0},
        EncoderCase{"A50401WithTemperature",
                    "A50401",
                    {"Humidity=40", "Temperature=21.12"},
                    H("00 64 84 0A"),
                    0},
        EncoderCase{"A50401WithoutTemperature",
                    "A50401",
                    {"Humidity=40", "Temperature=none"},
                    H("00 64 00 08"),
                    0},
        EncoderCase{"A50904All",
                    "A50904",
                    {"CO2=850", "Humidity=45.5", "Temperature=22.4"},
                    H("5B 55 70 0E"),
                    0},
        EncoderCase{"A50904OnlyHumidity",
                    "A50904",
                    {"CO2=400", "Humidity=30", "Temperature=none"},
                    H("3C 28 00 0C"),
                    0},
        EncoderCase{
            "A50904OnlyTemperature", "A50904", {"CO2=2550", "Humidity=none"}, H("00 FF 00 0A"), 0},
        EncoderCase{"A50904NeitherCo2Rounds",
                    "A50904",
                    {"CO2=414", "Humidity=none", "Temperature=none"},
                    H("00 29 00 08"),
                    0},
        EncoderCase{"D23200Tenths", "D23200", {"Current=12.3"}, H("40 07 B0"), 0},
        EncoderCase{"D23200WholeAmperes", "D23200", {"Current=12"}, H("00 00 C0"), 0},
        EncoderCase{"D23200TopInTenths", "D23200", {"Current=409.5"}, H("40 FF F0"), 0},
        EncoderCase{"D23200TopWhole", "D23200", {"Current=4095"}, H("00 FF F0"), 0},
        EncoderCase{"D23200PowerFail", "D23200", {"Current=5", "PowerFail=1"}, H("80 00 50"), 0},
        EncoderCase{
            "D23201Tenths", "D23201", {"Current1=1.5", "Current2=2.5"}, H("40 00 F0 19"), 0},
        EncoderCase{"D23201TooBigForTenthsRoundsToWhole",
                    "D23201",
                    {"Current1=1000", "Current2=0.5"},
                    H("00 3E 80 01"),
                    0},
        EncoderCase{"D23202Whole",
                    "D23202",
                    {"Current1=1", "Current2=2", "Current3=4095"},
                    H("00 00 10 02 FF F0"),
                    0},
        EncoderCase{"D23202Tenths",
                    "D23202",
                    {"Current1=0.1", "Current2=409.5", "Current3=256"},
                    H("40 00 1F FF A0 00"),
                    0},
        EncoderCase{"D20A01Defaults", "D20A01", {}, H("00 28 28 28"), 0},
        EncoderCase{"D20A01LowAndMissing",
                    "D20A01",
                    {"Battery=Low", "Temperature1=-20", "Temperature2=21.5", "Temperature3=none"},
                    H("80 00 53 FF"),
                    0},
        EncoderCase{"D20A01TopAndMinusThousand",
                    "D20A01",
                    {"Battery=ok", "Temperature1=106.5", "Temperature2=-1000"},
                    H("00 FD FF 28"),
                    0}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadValueCase
{
    const char* name;
    const char* profile;
    std::vector<std::string> values;
    // The same distinction separates the exit codes of sensor-send: an impossible value such as
    // Humidity=400 ends with 1, and an unknown name such as Pressure=1 with 2 and the usage text.
    bool usage;  // not a value at all, rather than out of range
};

void PrintTo(const BadValueCase& c, std::ostream* os)
{
    *os << c.name;
}

class SimBadValueTest : public ::testing::TestWithParam<BadValueCase>
{
};

// Set takes all of its values or none. With "Humidity=50" and then "Humidity=200" the first is
// good, yet the telegram must stay as it was before the call.
TEST_P(SimBadValueTest, IsRefusedAndNothingChanges)
{
    const BadValueCase& c = GetParam();
    sim::VirtualSensor s(P(c.profile), Id, false);
    const Bytes before = s.DataTelegram().data;
    sim::ValueError error;
    EXPECT_FALSE(s.Set(c.values, &error));
    EXPECT_EQ(error.usage, c.usage) << error.message;
    EXPECT_FALSE(error.message.empty());
    EXPECT_EQ(s.DataTelegram().data, before);
}

// The out-of-range cases sit just past the last raw code. Humidity=102.4 at 0.4 a step would be
// 256 in a byte, and Temperature1=107 would be code 254, where 106.5 gives FD, the highest
// reading, and FF stands for a missing one.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimBadValueTest,
    ::testing::Values(
        BadValueCase{"HumidityAboveTheByte", "A50401", {"Humidity=102.4"}, false},
        BadValueCase{"HumidityBelowZero", "A50401", {"Humidity=-0.3"}, false},
        BadValueCase{"TemperatureAboveTenBits", "A50403", {"Temperature=60.1"}, false},
        BadValueCase{"TemperatureBelowTheOffset", "A50403", {"Temperature=-20.1"}, false},
        BadValueCase{"TemperatureOnAMissingCode", "D20A01", {"Temperature1=107"}, false},
        BadValueCase{"OccupancyOverAByte", "A50701", {"Occupancy=256"}, false},
        BadValueCase{"CurrentOverTwelveBits", "D23200", {"Current=4095.5"}, false},
        BadValueCase{
            "EarlierGoodValueIsNotTaken", "A50401", {"Humidity=50", "Humidity=200"}, false},
        BadValueCase{"ButtonFour", "F60203", {"Button=4"}, true},
        BadValueCase{"HalfAMagnet", "D50001", {"Magnet_present=0.5"}, true},
        BadValueCase{"NotANumber", "A50401", {"Humidity=wet"}, true},
        BadValueCase{"EmptyValue", "A50401", {"Humidity="}, true},
        BadValueCase{"NoEquals", "A50401", {"Humidity"}, true},
        BadValueCase{"NameOfAnotherProfile", "A50401", {"CO2=400"}, true},
        BadValueCase{"NamesAreExact", "A50401", {"humidity=40"}, true},
        BadValueCase{"NoneOfAValueThatIsAlwaysThere", "A50403", {"Temperature=none"}, true},
        BadValueCase{"UnknownBattery", "D20A01", {"Battery=Empty"}, true},
        BadValueCase{"Infinite", "D23200", {"Current=inf"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimProfileTest, UnnamedValuesKeepTheirLast)
{
    sim::VirtualSensor s(P("A50401"), Id, false);
    sim::ValueError error;
    ASSERT_TRUE(s.Set({"Humidity=40", "Temperature=21.12"}, &error));
    ASSERT_TRUE(s.Set({"Humidity=50"}, &error));
    // 50 / 0.4 is 125, or 7D; the temperature keeps its code 84 and its presence bit in 0A from
    // the first call.
    EXPECT_EQ(Hex(s.DataTelegram().data), Hex(H("A5 00 7D 84 0A 0180A1B2 00")));
    EXPECT_EQ(s.ValuesText(), "Humidity=50.00 Temperature=21.12");
}

// The sender is found by counting from the end: four ID bytes and then the status. That holds for
// each profile and for secure telegrams, where the first byte is 32 in place of the profile's
// RORG. The fixed lengths add up as 1 + 4 + 4 + 1 = 10 for A5 and 1 + 1 + 4 + 1 = 7 for F6 and D5.
TEST(SimProfileTest, EverySenderSitsWhereTheGatewayLooksForIt)
{
    for (const auto& name : sim::ProfileNames())
    {
        SCOPED_TRACE(name);
        const sim::EepProfile& p = P(name.c_str());
        for (bool secure : {false, true})
        {
            sim::VirtualSensor s(p, Id, secure);
            const Bytes d = s.DataTelegram().data;
            const size_t L = d.size();
            ASSERT_GE(L, 7u);
            EXPECT_EQ(d[0], secure ? 0x32 : p.rorg);
            EXPECT_EQ(Bytes(d.end() - 5, d.end() - 1), H("0180A1B2"));
            if (!secure && p.rorg == 0xA5)
            {
                EXPECT_EQ(L, 10u) << "sender at D[5..8]";
            }
            if (!secure && (p.rorg == 0xF6 || p.rorg == 0xD5))
            {
                EXPECT_EQ(L, 7u) << "sender at D[2..5]";
            }
        }
        // Secure telegrams carry the same profile bytes.
        sim::VirtualSensor plain(p, Id, false), secure(p, Id, true);
        // Byte 0 is left out of the comparison because the RORG is the one byte that may differ
        // between the two.
        Bytes a = plain.DataTelegram().data, b = secure.DataTelegram().data;
        EXPECT_EQ(Bytes(a.begin() + 1, a.end()), Bytes(b.begin() + 1, b.end()));
    }
}

TEST(SimProfileTest, DataLengthsOfTheVldProfiles)
{
    // The gateway reads D[1] to D[3], D[4] or D[6] of them.
    for (auto [name, profileBytes] : {std::pair{"D23200", 3u}, std::pair{"D23201", 4u},
                                      std::pair{"D23202", 6u}, std::pair{"D20A01", 4u}})
    {
        sim::VirtualSensor s(P(name), Id, false);
        // One byte for the RORG, then the profile's bytes, then four for the sender and one for
        // the status. The D232 counts follow from a leading byte plus 12 bits for each current:
        // three currents make 8 + 36 = 44 bits, which need 6 bytes.
        EXPECT_EQ(s.DataTelegram().data.size(), 1 + profileBytes + 5) << name;
    }
}

TEST(SimProfileTest, VaryingStaysInRangeAndMoves)
{
    // The seed is fixed, so each run walks through the same values and a failure can be repeated.
    std::minstd_rand random(7);
    for (const auto& name : sim::ProfileNames())
    {
        SCOPED_TRACE(name);
        const sim::EepProfile& p = P(name.c_str());
        sim::VirtualSensor s(p, Id, false);
        std::set<sim::RawValues> seen;
        for (int i = 0; i < 50; i++)
        {
            s.Vary(random);
            for (size_t v = 0; v < p.values.size(); v++)
            {
                ASSERT_GE(s.Raw()[v], 0);
                ASSERT_LE(s.Raw()[v], p.values[v].rawMax);
            }
            seen.insert(s.Raw());
        }
        // No more than two different states can be asked for, because a magnet contact has just
        // two.
        EXPECT_GT(seen.size(), 1u);
    }
}

// ---- teach-in

struct TeachCase
{
    const char* name;
    const char* profile;
    bool secure;
    Bytes data;
};

void PrintTo(const TeachCase& c, std::ostream* os)
{
    *os << c.name;
}

class SimTeachInTest : public ::testing::TestWithParam<TeachCase>
{
};

// A50904 as an example: FUNC 09 shifted left by two is 24, TYPE 04 shifted left by three is 20,
// and with the top bits 7 of the manufacturer it becomes 27. F60203 and D50001 have no layout of
// their own for teaching in and send their current values instead.
TEST_P(SimTeachInTest, Layout)
{
    const TeachCase& c = GetParam();
    sim::VirtualSensor s(P(c.profile), Id, c.secure);
    Packet t = s.TeachInTelegram();
    EXPECT_EQ(t.type, 1);
    EXPECT_EQ(Hex(t.data), Hex(c.data));
    EXPECT_EQ(Hex(t.optional), Hex(RadioOptional));
}

// UTE: D4, then DB6 (unidirectional, no answer, teach-in request), channels (all), the
// manufacturer 0x7FF low and high, TYPE, FUNC, RORG, sender, status.
// 4BS: A5, FUNC << 2 | TYPE >> 5, (TYPE & 0x1F) << 3 | manufacturer >> 8, manufacturer low,
// 0x80 (with profile, LRN bit 3 clear), sender, status.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimTeachInTest,
    ::testing::Values(
        TeachCase{"UteD23200", "D23200", false, H("D4 40 FF FF 07 00 32 D2 0180A1B2 00")},
        TeachCase{"UteD23201", "D23201", false, H("D4 40 FF FF 07 01 32 D2 0180A1B2 00")},
        TeachCase{"UteD23202", "D23202", false, H("D4 40 FF FF 07 02 32 D2 0180A1B2 00")},
        TeachCase{"UteD20A01", "D20A01", false, H("D4 40 FF FF 07 01 0A D2 0180A1B2 00")},
        TeachCase{"UteSecure", "D23202", true, H("32 40 FF FF 07 02 32 D2 0180A1B2 00")},
        TeachCase{"FourBsA50701", "A50701", false, H("A5 1C 0F FF 80 0180A1B2 00")},
        TeachCase{"FourBsA50403", "A50403", false, H("A5 10 1F FF 80 0180A1B2 00")},
        TeachCase{"FourBsA50401", "A50401", false, H("A5 10 0F FF 80 0180A1B2 00")},
        TeachCase{"FourBsA50904", "A50904", false, H("A5 24 27 FF 80 0180A1B2 00")},
        TeachCase{"FourBsSecure", "A50401", true, H("32 10 0F FF 80 0180A1B2 00")},
        TeachCase{"RpsIsAnOrdinaryTelegram", "F60203", false, H("F6 00 0180A1B2 20")},
        TeachCase{"OneBsIsAnOrdinaryTelegram", "D50001", false, H("D5 08 0180A1B2 00")}),
    [](const auto& info) { return std::string(info.param.name); });

// The places are counted from the end here, as L - 6 for the RORG, L - 7 for FUNC and L - 8 for
// TYPE, to check the layout independently of the whole-telegram comparison above. The length of 13
// is 1 + 7 + 4 + 1.
TEST(SimTeachInTest, UteNamesTheProfileWhereTheGatewayReadsIt)
{
    for (const char* name : {"D23200", "D23201", "D23202", "D20A01"})
    {
        SCOPED_TRACE(name);
        const sim::EepProfile& p = P(name);
        const Bytes d = sim::VirtualSensor(p, Id, false).TeachInTelegram().data;
        const size_t L = d.size();
        ASSERT_EQ(L, 13u);
        EXPECT_EQ(d[0], 0xD4);
        EXPECT_EQ(d[L - 6], 0xD2);
        EXPECT_EQ(d[L - 7], p.func);
        EXPECT_EQ(d[L - 8], p.type);
        EXPECT_EQ(Bytes(d.begin() + L - 5, d.end() - 1), H("0180A1B2"));
    }
}

TEST(SimTeachInTest, FourBsTeachInHasTheLrnBitClearAndDataTelegramsSet)
{
    for (const char* name : {"A50701", "A50403", "A50401", "A50904"})
    {
        sim::VirtualSensor s(P(name), Id, false);
        // Index 4 is the last of the four profile bytes, where bit 3 tells the two kinds apart: 80
        // when teaching in, 08 or 0A, for instance, with data. If a data telegram had it clear, it
        // would look like a teach-in.
        EXPECT_EQ(s.TeachInTelegram().data[4] & 0x08, 0) << name;
        EXPECT_EQ(s.DataTelegram().data[4] & 0x08, 0x08) << name;
    }
}

// ---- the transceiver

struct AnswerCase
{
    const char* name;
    Bytes in;
    Bytes out;
    Bytes recorded = {};  // empty: all of in
};

void PrintTo(const AnswerCase& c, std::ostream* os)
{
    *os << c.name;
}

class SimAnswerTest : public ::testing::TestWithParam<AnswerCase>
{
};

TEST_P(SimAnswerTest, CommonCommandsAreConfirmedAndEveryFrameIsRecorded)
{
    // The clock has to be manual before the transceiver is used, since learn mode runs out by it.
    le_clock_UseManual();
    sim::EnOceanTransceiver t;
    Recorder r;
    t.SetLink(&r);
    Feed(t, GetParam().in);
    EXPECT_EQ(Hex(r.bytes), Hex(GetParam().out));
    // Each case must leave exactly one entry. For the wrong header CRC that entry is just the six
    // header bytes: the rest of LearnOn has no 55 in it, so the decoder skips it without making
    // another frame.
    ASSERT_EQ(t.Received().size(), 1u);
    const Bytes& recorded = GetParam().recorded.empty() ? GetParam().in : GetParam().recorded;
    EXPECT_EQ(Hex(t.Received()[0]), Hex(recorded));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimAnswerTest,
    ::testing::Values(
        AnswerCase{"LearnMode", LearnOn, ResponseOk},
        AnswerCase{"SecureDelete", DeleteSecure, ResponseOk},
        // Read version: any common command is confirmed.
        AnswerCase{"OtherCommand", H("55 0001 00 05 70 03 09"), ResponseOk},
        AnswerCase{"RadioIsNotAnswered", A50401Telegram, {}},
        AnswerCase{"ResponseIsNotAnswered", ResponseOk, {}},
        AnswerCase{"WrongDataCrcIsNotAnswered", WithByte(LearnOn, 13, 0x00), {}},
        // Its lengths cannot be trusted: the header is recorded, the rest is no frame.
        AnswerCase{
            "WrongHeaderCrcIsNotAnswered", WithByte(LearnOn, 5, 0x74), {}, H("55 0006 01 05 74")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimTransceiverTest, LearnModeFollowsTheCommandAndItsTime)
{
    le_clock_UseManual();
    sim::EnOceanTransceiver t;
    struct Step
    {
        const char* what;
        Bytes frame;  // fed, if any
        // Applied after the frame has been fed and before learn mode is checked, so a step can
        // start the mode and let time pass in one go.
        uint64_t advanceMs;
        bool on;
    };
    // The steps build on each other. A zero time in the command gives 60 s, so learn mode is still
    // on after 59999 ms and off at 60000; with 1000 in the command it is on after 999 ms and off
    // at 1000. The end is reached by time alone, with no frame needed to trigger it.
    const std::vector<Step> steps = {
        {"at start", {}, 0, false},
        {"enable with no time", LearnOn, 0, true},
        {"just before the default 60 s", {}, 59999, true},
        {"after 60 s", {}, 1, false},
        {"enable again", LearnOn, 0, true},
        {"disable", LearnOff, 0, false},
        {"a command with a wrong CRC changes nothing", WithByte(LearnOn, 13, 0x00), 0, false},
        {"enable for 1000 ms", LearnOnFor1000, 0, true},
        {"999 ms later", {}, 999, true},
        {"1000 ms later", {}, 1, false},
    };
    for (const auto& s : steps)
    {
        SCOPED_TRACE(s.what);
        if (!s.frame.empty()) Feed(t, s.frame);
        le_clock_Advance(s.advanceMs);
        EXPECT_EQ(t.LearnMode(), s.on);
    }
}

// Teach-ins are tied to the change from off to on, not to the command. An enable while the mode is
// already on gets the response and nothing else; after a disable, or once the time has run out,
// the next enable makes the sensors teach in again, in the order in which they were added.
TEST(SimTransceiverTest, SensorsTeachInOnceWhenLearnModeGoesOn)
{
    le_clock_UseManual();
    sim::EnOceanTransceiver t;
    Recorder r;
    t.SetLink(&r);
    ASSERT_TRUE(t.AddSensor(P("D23202"), 0x01020304, false));
    ASSERT_TRUE(t.AddSensor(P("A50401"), 0x0180A1B2, false));
    ASSERT_TRUE(t.AddSensor(P("D23202"), 0x0A0B0C0D, true));
    const Bytes teachIns = Cat({
        H("55 000D 07 01 FD D4 40 FF FF 07 02 32 D2 01020304 00 01 FFFFFFFF 2D 00 D8"),
        H("55 000A 07 01 EB A5 10 0F FF 80 0180A1B2 00 01 FFFFFFFF 2D 00 39"),
        sim::esp3::Encode({1, H("32 40 FF FF 07 02 32 D2 0A0B0C0D 00"), RadioOptional}),
    });
    Feed(t, LearnOn);
    EXPECT_EQ(Hex(r.Take()), Hex(Cat({ResponseOk, teachIns}))) << "the answer comes first";
    Feed(t, LearnOn);
    EXPECT_EQ(Hex(r.Take()), Hex(ResponseOk)) << "already on";
    Feed(t, LearnOff);
    EXPECT_EQ(Hex(r.Take()), Hex(ResponseOk));
    Feed(t, LearnOn);
    EXPECT_EQ(Hex(r.Take()), Hex(Cat({ResponseOk, teachIns})));
    le_clock_Advance(sim::EnOceanTransceiver::DefaultLearnMs);
    Feed(t, LearnOn);
    EXPECT_EQ(Hex(r.Take()), Hex(Cat({ResponseOk, teachIns}))) << "on again after it ran out";
}

TEST(SimTransceiverTest, SecureDeletesAreRecorded)
{
    le_clock_UseManual();
    sim::EnOceanTransceiver t;
    Feed(t, DeleteSecure);
    Feed(t, sim::esp3::Encode({5, H("1A 0A0B0C0D"), {0x00}}));
    // Four data bytes instead of five, so there is no full ID. The frame has valid CRCs and goes
    // into the record, which makes three received, but it adds no deletion. No link is set in this
    // test, and the transceiver still takes and records commands.
    Feed(t, sim::esp3::Encode({5, H("1A 0A0B0C"), {0x00}}));  // too short to name a device
    EXPECT_EQ(t.SecureDeletes(), std::vector<uint32_t>({0x0180A1B2, 0x0A0B0C0D}));
    EXPECT_EQ(t.Received().size(), 3u);
}

TEST(SimTransceiverTest, RecordKeepsTheNewestFramesWithinItsLimit)
{
    le_clock_UseManual();
    sim::EnOceanTransceiver t;
    Feed(t, LearnOn);
    // 65535 is the most that the 16-bit data length can say. With the six header bytes and the
    // data CRC the frame has 65542 bytes.
    const Bytes big = sim::esp3::Encode({1, Bytes(65535, 0xA5), {}});
    const size_t fit = sim::EnOceanTransceiver::MaxRecordedBytes / big.size();
    // Feeds one frame more than the limit can hold, on top of LearnOn. To make room the oldest
    // entries have to go: first LearnOn, then one of the big frames.
    for (size_t i = 0; i <= fit; i++)
        Feed(t, big);
    size_t total = 0;
    for (const auto& f : t.Received())
        total += f.size();
    EXPECT_LE(total, sim::EnOceanTransceiver::MaxRecordedBytes);
    // Exactly as many as fit, so the record drops no more than it must to stay within the limit.
    EXPECT_EQ(t.Received().size(), fit);
    EXPECT_EQ(t.Received().back(), big);
}

// The first telegram comes one full period after the sensor is added, not at once: none at 999 ms,
// one at 1000, and twenty after 19 s more. The refused second sensor shows that an ID may be used
// once, whatever the profile, and it must not add telegrams of its own.
TEST(SimTransceiverTest, PeriodicSensorSendsOnItsTimer)
{
    le_clock_UseManual();
    sim::EnOceanTransceiver t;
    Recorder r;
    t.SetLink(&r);
    ASSERT_TRUE(t.AddSensor(P("A50401"), Id, false, 1000));
    ASSERT_FALSE(t.AddSensor(P("D50001"), Id, false)) << "the ID is taken";
    le_clock_Advance(999);
    EXPECT_EQ(r.writes, 0u);
    le_clock_Advance(1);
    EXPECT_EQ(r.writes, 1u);
    le_clock_Advance(19000);
    EXPECT_EQ(r.writes, 20u);
    // Every write is one whole A50401 telegram of this sensor; the values move.
    sim::esp3::Decoder d;
    auto frames = d.Feed(r.bytes.data(), r.bytes.size(), 0);
    ASSERT_EQ(frames.size(), 20u);
    // Counted against the first rather than gathered in a set of byte vectors: GCC 12 at -O3
    // warns (falsely) about the memcmp in ordering them.
    size_t moved = 0;
    // Counts the telegrams whose data differs from the first; at least one must, as a periodic
    // sensor varies its values.
    for (const auto& f : frames)
    {
        ASSERT_TRUE(f.ok);
        ASSERT_EQ(f.packet.data.size(), 10u);
        EXPECT_EQ(f.packet.data[0], 0xA5);
        EXPECT_EQ(Bytes(f.packet.data.begin() + 5, f.packet.data.begin() + 9), H("0180A1B2"));
        if (f.packet.data != frames.front().packet.data) moved++;
    }
    EXPECT_GT(moved, 0u);
}

struct BurstCase
{
    const char* name;
    uint32_t count;
    // The line time rounded up to whole milliseconds at 460800 baud: one frame is 0.52 ms and
    // counts as 1, 100 frames are 52.08 ms and count as 53, 1920 fill 1000 exactly and 1921 need
    // 1001.
    int64_t ms;
};

void PrintTo(const BurstCase& c, std::ostream* os)
{
    *os << c.name;
}

class SimBurstTest : public ::testing::TestWithParam<BurstCase>
{
};

// An A50401 frame is 24 bytes, 240 bits on the line: 1920 of them fill one second.
TEST_P(SimBurstTest, TakesTheLineTime)
{
    le_clock_UseManual();
    sim::EnOceanTransceiver t;
    Recorder r;
    t.SetLink(&r);
    ASSERT_TRUE(t.AddSensor(P("A50401"), Id, false));
    sim::ValueError e;
    // These values make the sensor's telegram equal to A50401Telegram, which the written bytes are
    // compared with below.
    ASSERT_TRUE(t.FindSensor(Id)->Set({"Humidity=40", "Temperature=21.12"}, &e));
    const uint64_t start = le_clock_NowMs();
    EXPECT_EQ(t.Burst(*t.FindSensor(Id), GetParam().count), GetParam().ms);
    // The test never advances the clock itself, so the time that has passed is the waiting done
    // inside Burst, and its return value must agree with it.
    EXPECT_EQ(le_clock_NowMs() - start, static_cast<uint64_t>(GetParam().ms));
    // The size has to be right before the loop, because std::equal reads 24 bytes from each offset
    // without checking for the end.
    ASSERT_EQ(r.bytes.size(), GetParam().count * A50401Telegram.size());
    for (size_t i = 0; i < GetParam().count; i++)
    {
        ASSERT_TRUE(std::equal(A50401Telegram.begin(), A50401Telegram.end(),
                               r.bytes.begin() + static_cast<std::ptrdiff_t>(i * 24)))
            << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SimBurstTest,
                         ::testing::Values(BurstCase{"OneFrameTakesPartOfAMillisecond", 1, 1},
                                           BurstCase{"Hundred", 100, 53},
                                           BurstCase{"OneSecondExactly", 1920, 1000},
                                           BurstCase{"JustOver", 1921, 1001}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimBurstTest, WritesArePacedNotDumped)
{
    le_clock_UseManual();
    sim::EnOceanTransceiver t;
    // Adds the time of each write to what Recorder keeps. The total duration alone would not show
    // whether frames were spread out or written at once with a wait at the end.
    struct Timed : Recorder
    {
        void Write(std::string_view b) override
        {
            Recorder::Write(b);
            at.push_back(le_clock_NowMs());
        }
        std::vector<uint64_t> at;
    } r;
    t.SetLink(&r);
    t.AddSensor(P("A50401"), Id, false);
    const uint64_t start = le_clock_NowMs();
    t.Burst(*t.FindSensor(Id), 1920);
    ASSERT_EQ(r.at.size(), 1920u);
    // Frame k may start once k frames have left the line: k * 240 / 460800 s.
    for (size_t k = 0; k < r.at.size(); k += 97)
        EXPECT_EQ(r.at[k] - start, k * 240 * 1000 / 460800) << k;
}

// While the link reports a backlog, Burst holds the next frame back. If the backlog does not
// shrink, it gives up after about StallMs and returns -1 instead of a time; here that happens
// before the first frame, so nothing has been written.
TEST(SimBurstTest, AGatewayThatTakesNothingStopsTheBurst)
{
    le_clock_UseManual();
    sim::EnOceanTransceiver t;
    Recorder r;
    r.backlog = 10;
    t.SetLink(&r);
    t.AddSensor(P("A50401"), Id, false);
    const uint64_t start = le_clock_NowMs();
    EXPECT_EQ(t.Burst(*t.FindSensor(Id), 5), -1);
    EXPECT_EQ(r.writes, 0u);
    EXPECT_LE(le_clock_NowMs() - start, sim::EnOceanTransceiver::StallMs + 2);

    // A slow gateway only slows it down.
    r.backlog = 50;
    r.draining = true;
    // The backlog needs fifty calls to reach zero, so waiting for it dominates: five frames alone
    // would take under 3 ms. Progress on the link keeps the burst from being given up, and all
    // five frames go out.
    EXPECT_GE(t.Burst(*t.FindSensor(Id), 5), 49);
    EXPECT_EQ(r.writes, 5u);
}

// ---- ctl

struct CtlStep
{
    std::vector<std::string> words;
    int code;
    std::string out;  // compared when the code is 0
};

// The steps share one device, so later output depends on earlier steps. Code 1 is for a
// well-formed command that cannot be carried out, such as an ID already taken, an unknown sensor
// or a value out of range. Code 2 is for words that are wrong in themselves, including a burst
// count outside 1 to 100000 and a period of 0.
TEST(SimEnOceanCtlTest, CommandsAndTheirOutput)
{
    le_clock_UseManual();
    sim::Device d({true, {}, {}});
    Recorder r;
    d.EnOcean().SetLink(&r);
    const std::vector<CtlStep> steps = {
        {{"learn"}, 0, "off\n"},
        {{"esp3-sent"}, 0, ""},
        {{"sensor-list"}, 0, ""},
        {{"sensor-add", "a50401", "0180A1B2"}, 0, ""},
        {{"sensor-add", "D20A01", "0a0b0c0d", "--secure", "--every", "2.5"}, 0, ""},
        {{"sensor-add", "F60203", "01020304", "--every", "1", "--secure"}, 0, ""},
        {{"sensor-add", "A50401", "0180a1b2"}, 1, ""},
        {{"sensor-add", "A50402", "01020305"}, 2, ""},
        {{"sensor-add", "A50401", "0102030"}, 2, ""},
        {{"sensor-add", "A50401", "0102030g"}, 2, ""},
        {{"sensor-add", "A50401", "01020305", "--every"}, 2, ""},
        {{"sensor-add", "A50401", "01020305", "--every", "0"}, 2, ""},
        {{"sensor-add", "A50401", "01020305", "--every", "soon"}, 2, ""},
        {{"sensor-add", "A50401", "01020305", "--secure", "--secure"}, 2, ""},
        {{"sensor-add", "A50401", "01020305", "--loud"}, 2, ""},
        {{"sensor-send", "0180a1b2", "Humidity=40", "Temperature=21.12"}, 0, ""},
        {{"sensor-send", "0180a1b2", "Humidity=400"}, 1, ""},
        {{"sensor-send", "0180a1b2", "Pressure=1"}, 2, ""},
        {{"sensor-send", "99999999"}, 1, ""},
        {{"sensor-send", "0a0b0c0d", "Battery=Low", "Temperature2=none"}, 0, ""},
        {{"sensor-list"},
         0,
         "0180a1b2 A50401 Humidity=40.00 Temperature=21.12\n"
         "0a0b0c0d D20A01 secure every=2.5 Battery=Low Temperature1=0.00 Temperature2=none "
         "Temperature3=0.00\n"
         "01020304 F60203 secure every=1 Button=none\n"},
        {{"sensor-teach", "0180a1b2"}, 0, ""},
        {{"sensor-teach", "nope"}, 2, ""},
        {{"esp3-send", "55 00 01", "00 02 65 0000"}, 0, ""},
        {{"esp3-send", "5"}, 2, ""},
        {{"esp3-send", "xyz"}, 2, ""},
        {{"esp3-sent", "--all"}, 2, ""},
        {{"sensor-burst", "0180a1b2", "0"}, 2, ""},
        {{"sensor-burst", "0180a1b2", "100001"}, 2, ""},
        {{"sensor-burst", "0180a1b2", "-3"}, 2, ""},
        {{"sensor-burst", "0180a1b2", "100"}, 0, "53\n"},
        {{"esp3-deletes"}, 0, ""},
    };
    for (const auto& s : steps)
    {
        std::string line;
        for (const auto& w : s.words)
            line += w + " ";
        SCOPED_TRACE(line);
        sim::CtlResult res = d.Ctl().Run(s.words);
        EXPECT_EQ(res.code, s.code) << res.output;
        if (s.code == 0)
        {
            EXPECT_EQ(res.output, s.out);
        }
        else
        {
            EXPECT_FALSE(res.output.empty());
        }
        // With code 2 the usage text must be part of the output, which code 1 does not require.
        if (s.code == 2)
        {
            EXPECT_NE(res.output.find("usage:"), std::string::npos) << res.output;
        }
    }
    // What went to the gateway, in order: the two telegrams, the teach-in, the raw bytes, the
    // burst.
    Bytes expected =
        Cat({A50401Telegram, sim::esp3::Encode({1, H("32 80 28 FF 28 0A0B0C0D 00"), RadioOptional}),
             H("55 000A 07 01 EB A5 10 0F FF 80 0180A1B2 00 01 FFFFFFFF 2D 00 39"), ResponseOk});
    // The burst repeats the values of the last successful sensor-send, since the refused
    // Humidity=400 changed nothing. The two periodic sensors add no bytes: the clock moves just 53
    // ms, during the burst, and their periods are 1 and 2.5 s.
    for (int i = 0; i < 100; i++)
        expected.insert(expected.end(), A50401Telegram.begin(), A50401Telegram.end());
    EXPECT_EQ(Hex(r.bytes), Hex(expected));
}

TEST(SimEnOceanCtlTest, SentFramesAndClear)
{
    le_clock_UseManual();
    sim::Device d({true, {}, {}});
    // The stray bytes 00 11 between the two frames are skipped and do not appear in the record.
    Feed(d.EnOcean(), Cat({LearnOn, H("00 11"), DeleteSecure}));
    EXPECT_EQ(d.Ctl().Run({"learn"}).output, "on\n");
    EXPECT_EQ(d.Ctl().Run({"esp3-deletes"}).output, "0180a1b2\n");
    const std::string both =
        "55000601057317010000000000e9\n"
        "5500050105ce1a0180a1b20096\n";
    EXPECT_EQ(d.Ctl().Run({"esp3-sent"}).output, both);
    // The clearing command still prints what it removes, so nothing is lost between a listing and
    // a separate clear.
    EXPECT_EQ(d.Ctl().Run({"esp3-sent", "--clear"}).output, both);
    EXPECT_EQ(d.Ctl().Run({"esp3-sent"}).output, "");
    // New frames are recorded again after a clear.
    Feed(d.EnOcean(), LearnOff);
    EXPECT_EQ(d.Ctl().Run({"esp3-sent"}).output, "55000601057317000000000000c0\n");
    EXPECT_EQ(d.Ctl().Run({"learn"}).output, "off\n");
}

TEST(SimEnOceanCtlTest, PeriodicSensorFromCtl)
{
    le_clock_UseManual();
    sim::Device d({true, {}, {}});
    Recorder r;
    d.EnOcean().SetLink(&r);
    // The period is given in seconds and may be a fraction: 0.25 is 250 ms, so the 1000 ms below
    // bring four telegrams.
    ASSERT_EQ(d.Ctl().Run({"sensor-add", "D23201", "01020304", "--every", "0.25"}).code, 0);
    le_clock_Advance(1000);
    EXPECT_EQ(r.writes, 4u);
}
}  // namespace
