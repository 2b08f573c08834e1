// The MCP342x converter models in process, on a bus and the manual clock as the gateway's driver
// meets them, and how the device places them.
#include <cerrno>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adc_converter.h"
#include "ctl_steps.h"
#include "device.h"
#include "hex_bytes.h"
#include "le_clock.h"

namespace
{
using namespace hex_bytes;
using Part = sim::Mcp342x::Part;

// The fixture attaches its converter at this bus address, and each bus read and write in the
// fixture's tests goes to it.
constexpr uint8_t At = 0x68;

// A converter on a bus under the manual clock.
class ConverterTest : public ::testing::Test
{
  protected:
    // Puts a fresh part on the bus; a test has to call it before Configure, Read or any use of
    // adc_. The clock is switched to manual before the part is built because the part begins
    // converting at power-on, and the power-on test expects that first result 5 ms after Make.
    void Make(Part part)
    {
        le_clock_UseManual();
        adc_ = std::make_unique<sim::Mcp342x>(part);
        bus_.Attach(At, *adc_);
    }

    // The return value of the one-byte write is the number of bytes the part took. A failed ASSERT
    // here leaves only this helper, not the calling test, so the test goes on and later checks may
    // fail as well.
    void Configure(uint8_t config) { ASSERT_EQ(bus_.Write(At, &config, 1), 1); }

    // The buffer is filled with 0xEE first, so a byte the bus leaves unwritten shows up as EE in
    // the comparison instead of passing for a zero. EXPECT is used because gtest's ASSERT macros
    // cannot return from a function that has a result. In continuous mode a read also uses up the
    // "new result" mark, so the number of reads in a test matters.
    Bytes Read(size_t len)
    {
        Bytes out(len, 0xEE);
        EXPECT_EQ(bus_.Read(At, out.data(), len), static_cast<int>(len));
        return out;
    }

    // RDY of the configuration byte, the fourth byte at any resolution.
    bool Busy() { return (Read(4)[3] & sim::Mcp342x::RdyBit) != 0; }

    sim::I2cBus bus_;
    // Null until Make has run, since each test picks the part it needs.
    std::unique_ptr<sim::Mcp342x> adc_;
};

// ---- configuration byte

struct DecodeCase
{
    const char* name;
    Part part;
    uint8_t config;
    int channel;
    int bits;
    int gain;
    bool continuous;
};

// gtest finds this overload by argument-dependent lookup and prints the case name in failure
// messages; without it the struct would be dumped as raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConverterDecodeTest : public ::testing::TestWithParam<DecodeCase>
{
};

// Decode is called without an object, a bus or a clock. Worked example: 0xCA is 1100 1010, where
// bits 6-5 are 10 for channel 3, bit 4 is 0 for one-shot, bits 3-2 are 10 for 16 bits and bits 1-0
// are 10 for gain 4. RDY in bit 7 does not affect the settings, so 0x4A decodes the same way.
TEST_P(ConverterDecodeTest, ConfigurationSelectsChannelResolutionGainAndMode)
{
    const DecodeCase& c = GetParam();
    sim::Mcp342x::Settings s = sim::Mcp342x::Decode(c.part, c.config);
    EXPECT_EQ(s.channel, c.channel);
    EXPECT_EQ(s.bits, c.bits);
    EXPECT_EQ(s.gain, c.gain);
    EXPECT_EQ(s.continuous, c.continuous);
}

// On the two-channel part only the lower channel bit counts: 0xC8 has channel bits 10 and gives
// channel 1, and 0xF3 has 11 and gives channel 2. The name of a case becomes part of the test
// name, so it must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConverterDecodeTest,
    ::testing::Values(
        DecodeCase{"DriverInput3Gain4SixteenBits", Part::Mcp3424, 0xCA, 3, 16, 4, false},
        DecodeCase{"DriverInput2TwelveBits", Part::Mcp3424, 0xA0, 2, 12, 1, false},
        DecodeCase{"PowerOn", Part::Mcp3424, 0x90, 1, 12, 1, true},
        DecodeCase{"Channel4EighteenBitsGain8", Part::Mcp3424, 0xEF, 4, 18, 8, false},
        DecodeCase{"FourteenBitsGain2Continuous", Part::Mcp3424, 0x35, 2, 14, 2, true},
        DecodeCase{"RdyWrittenZero", Part::Mcp3424, 0x4A, 3, 16, 4, false},
        DecodeCase{"TwoChannelFirst", Part::Mcp3422, 0x80, 1, 12, 1, false},
        DecodeCase{"TwoChannelSecond", Part::Mcp3422, 0xA0, 2, 12, 1, false},
        DecodeCase{"TwoChannelUpperBitIgnoredFor1", Part::Mcp3422, 0xC8, 1, 16, 1, false},
        DecodeCase{"TwoChannelUpperBitIgnoredFor2", Part::Mcp3422, 0xF3, 2, 12, 8, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- output code

struct CodeCase
{
    const char* name;
    Part part;
    uint8_t config;  // one-shot, started
    int channel;     // where volts goes; the other channels carry a decoy
    double volts;
    // Two data bytes for 12 to 16 bits or three for 18 bits, then the configuration byte repeated
    // until five bytes are full. RDY is cleared in it, so a write of 0xCA reads back as 4A.
    Bytes read;  // five bytes read once the conversion is done
};

void PrintTo(const CodeCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConverterCodeTest : public ConverterTest, public ::testing::WithParamInterface<CodeCase>
{
};

// Example at 12 bits and gain 1: a step is 1 mV, so 1.0 V gives 1000, which is 03E8, and -0.1 V
// gives -100, which is FF9C. At 16 bits and gain 4 a step is 15.625 microvolts, so 0.5 V gives
// 32000, which is 7D00.
TEST_P(ConverterCodeTest, ConversionGivesTheCodeThenTheConfigurationOverAndOver)
{
    const CodeCase& c = GetParam();
    Make(c.part);
    // The decoy of 0.3125 V would read as 312 (0138) at 12 bits, so a conversion of the wrong
    // channel cannot match the expected code. The voltages are in place before the configuration
    // byte starts the conversion.
    for (int ch = 1; ch <= adc_->Channels(); ch++)
        ASSERT_TRUE(adc_->SetVoltage(ch, ch == c.channel ? c.volts : 0.3125));
    Configure(c.config);
    // At 18 bits a conversion takes 1/3.75 s, or 266.7 ms. The surplus does no harm to the shorter
    // ones, because a one-shot result stays put until the next start.
    le_clock_Advance(267);  // the longest conversion
    EXPECT_EQ(Hex(Read(5)), Hex(c.read));
}

// LSB = 2 * 2.048 V / 2^bits / gain; the code is rounded down, two's complement, and
// sign-extended to whole bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConverterCodeTest,
    ::testing::Values(
        CodeCase{"TwelveBitsOneVolt", Part::Mcp3424, 0x80, 1, 1.0, H("03E8 00 00 00")},
        CodeCase{"DecimalOnAStepLandsOnIt", Part::Mcp3424, 0x80, 1, 1.234, H("04D2 00 00 00")},
        CodeCase{"RoundsDownAboveZero", Part::Mcp3424, 0x80, 1, 0.0009, H("0000 00 00 00")},
        CodeCase{"RoundsDownBelowZero", Part::Mcp3424, 0x80, 1, -0.0005, H("FFFF 00 00 00")},
        CodeCase{"TwelveBitsTop", Part::Mcp3424, 0x80, 1, 2.047, H("07FF 00 00 00")},
        CodeCase{"TwelveBitsSaturatesHigh", Part::Mcp3424, 0x80, 1, 3.0, H("07FF 00 00 00")},
        CodeCase{"TwelveBitsBottomSignExtended", Part::Mcp3424, 0x80, 1, -2.048,
                 H("F800 00 00 00")},
        CodeCase{"TwelveBitsSaturatesLow", Part::Mcp3424, 0x80, 1, -5.0, H("F800 00 00 00")},
        CodeCase{"DriverInput2TwelveBits", Part::Mcp3424, 0xA0, 2, -0.1, H("FF9C 20 20 20")},
        CodeCase{"FourteenBitsNegativeSignExtended", Part::Mcp3424, 0x84, 1, -1.0,
                 H("F060 04 04 04")},
        CodeCase{"FourteenBitsSaturatesHigh", Part::Mcp3424, 0x84, 1, 2.1, H("1FFF 04 04 04")},
        CodeCase{"FourteenBitsSaturatesLow", Part::Mcp3424, 0x84, 1, -2.1, H("E000 04 04 04")},
        CodeCase{"FourteenBitsGain2Channel2", Part::Mcp3424, 0xA5, 2, 0.5, H("0FA0 25 25 25")},
        CodeCase{"DriverInput3Gain4", Part::Mcp3424, 0xCA, 3, 0.5, H("7D00 4A 4A 4A")},
        CodeCase{"SixteenBitsGain4SaturatesHigh", Part::Mcp3424, 0xCA, 3, 0.52, H("7FFF 4A 4A 4A")},
        CodeCase{"SixteenBitsGain4SaturatesLow", Part::Mcp3424, 0xCA, 3, -0.6, H("8000 4A 4A 4A")},
        CodeCase{"SixteenBitsNegative", Part::Mcp3424, 0x88, 1, -1.0, H("C180 08 08 08")},
        CodeCase{"EighteenBitsTakeThreeBytes", Part::Mcp3424, 0x8C, 1, 1.0, H("00FA00 0C 0C")},
        CodeCase{"EighteenBitsNegative", Part::Mcp3424, 0x8C, 1, -1.0, H("FF0600 0C 0C")},
        CodeCase{"EighteenBitsSaturatesHigh", Part::Mcp3424, 0x8C, 1, 2.5, H("01FFFF 0C 0C")},
        CodeCase{"EighteenBitsSaturatesLow", Part::Mcp3424, 0x8C, 1, -2.5, H("FE0000 0C 0C")},
        CodeCase{"EighteenBitsGain8Microvolts", Part::Mcp3424, 0xEF, 4, 0.00001, H("000005 6F 6F")},
        CodeCase{"TwoChannelSecond", Part::Mcp3422, 0xA0, 2, 0.25, H("00FA 20 20 20")},
        // The channel bits read back as written.
        CodeCase{"TwoChannelUpperBitIgnored", Part::Mcp3422, 0xE0, 2, 0.25, H("00FA 60 60 60")},
        CodeCase{"TwoChannelUpperBitIgnoredFor1", Part::Mcp3422, 0xC0, 1, -0.25,
                 H("FF06 40 40 40")}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- RDY and the conversion time

struct TimeCase
{
    const char* name;
    uint8_t config;
    // The last whole millisecond before the conversion ends: 1/240 s is 4.17 ms, so the part is
    // busy at 4 and ready at 5; 1/3.75 s is 266.67 ms, so busy at 266 and ready at 267.
    uint64_t busyUntilMs;  // still RDY 1 here; ready a millisecond later
};

void PrintTo(const TimeCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConverterTimeTest : public ConverterTest, public ::testing::WithParamInterface<TimeCase>
{
};

TEST_P(ConverterTimeTest, OneShotIsReadyAfterTheConversionTime)
{
    const TimeCase& c = GetParam();
    Make(Part::Mcp3424);
    // With 0.5 V the second byte of the result is non-zero at each resolution: 01F4, 07D0, 1F40
    // and 007D00. The first byte would not do for the checks below, as it is 00 at 18 bits.
    adc_->SetVoltage(1, 0.5);
    Configure(c.config);
    le_clock_Advance(c.busyUntilMs);
    Bytes busy = Read(4);
    EXPECT_EQ(busy[3], c.config) << "RDY 1 and the new settings";
    EXPECT_EQ(busy[1], 0x00) << "the output register holds no result yet";
    le_clock_Advance(1);
    Bytes done = Read(4);
    EXPECT_EQ(done[3], c.config & ~sim::Mcp342x::RdyBit);
    EXPECT_NE(done[1], 0x00);
    EXPECT_EQ(Read(4), done) << "a one-shot result stays ready until the next start";
}

// 1/240 s, 1/60 s, 1/15 s, 1/3.75 s.
INSTANTIATE_TEST_SUITE_P(Cases, ConverterTimeTest,
                         ::testing::Values(TimeCase{"TwelveBits", 0x80, 4},
                                           TimeCase{"FourteenBits", 0x84, 16},
                                           TimeCase{"SixteenBits", 0x88, 66},
                                           TimeCase{"EighteenBits", 0x8C, 266}),
                         [](const auto& info) { return std::string(info.param.name); });

// Read(3) returns the two data bytes of a 12-bit result and one configuration byte, so each
// comparison shows the code and RDY together. The part keeps its previous result until the next
// conversion ends, which is why 03E8 comes back with 80 right after the second start.
TEST_F(ConverterTest, EachStartTakesANewSampleAndWithoutRdyNothingStarts)
{
    Make(Part::Mcp3424);
    adc_->SetVoltage(1, 1.0);
    Configure(0x80);
    le_clock_Advance(5);
    EXPECT_EQ(Hex(Read(3)), Hex(H("03E8 00")));
    adc_->SetVoltage(1, 0.5);
    Configure(0x80);
    EXPECT_EQ(Hex(Read(3)), Hex(H("03E8 80"))) << "the last result, while the next converts";
    le_clock_Advance(5);
    EXPECT_EQ(Hex(Read(3)), Hex(H("01F4 00")));
    // RDY written 0 in one-shot mode: new settings, no conversion.
    adc_->SetVoltage(1, 2.0);
    Configure(0x00);
    // Longer than the slowest conversion, so an unwanted start would have finished and replaced
    // 01F4 by the code for 2 V.
    le_clock_Advance(300);
    EXPECT_EQ(Hex(Read(3)), Hex(H("01F4 00")));
    EXPECT_EQ(adc_->Status(), 0x00);
}

// Conversions end at 4.17 ms, 8.33 ms and so on, counted from the configuration write and not from
// a read. RDY is 0 for a result not yet read and goes back to 1 once it has been read, so the same
// code can come first with 30 and then with B0.
TEST_F(ConverterTest, ContinuousModeTellsEachNewResultOnce)
{
    Make(Part::Mcp3424);
    adc_->SetVoltage(2, 1.0);
    Configure(0x30);  // channel 2, continuous, 12 bits: a result every 1/240 s
    le_clock_Advance(4);
    EXPECT_EQ(Hex(Read(3)), Hex(H("0000 B0")));
    le_clock_Advance(1);
    EXPECT_EQ(Hex(Read(3)), Hex(H("03E8 30")));
    EXPECT_EQ(Hex(Read(3)), Hex(H("03E8 B0"))) << "read already: not updated since";
    adc_->SetVoltage(2, -1.0);
    le_clock_Advance(3);  // 8 ms: the second conversion ends at 8.33 ms
    // Busy() is itself a read and would use up a waiting result. It is harmless here because none
    // is due before 8.33 ms; at 9 ms the test reads the result directly.
    EXPECT_TRUE(Busy());
    le_clock_Advance(1);
    EXPECT_EQ(Hex(Read(3)), Hex(H("FC18 30")));
    // Some 24 conversions end in this time. The part keeps no queue: one read gets the newest code
    // and the older ones are gone.
    le_clock_Advance(100);
    EXPECT_EQ(Hex(Read(3)), Hex(H("FC18 30"))) << "the latest of many conversions";
}

TEST_F(ConverterTest, PowersUpConvertingChannel1Continuously)
{
    Make(Part::Mcp3424);
    adc_->SetVoltage(1, 0.002);
    le_clock_Advance(5);
    // This is the power-on setting 0x90 with RDY cleared, since the first result is waiting.
    // Asking for Status does not count as reading it: the bus read that follows still finds RDY 0.
    EXPECT_EQ(adc_->Status(), 0x10);
    EXPECT_EQ(Hex(Read(4)), Hex(H("0002 10 10")));
    EXPECT_TRUE(adc_->ConfigLog().empty());
}

// Time goes on while the part is stuck; only the end of the conversion is hidden. The result is
// therefore there right after SetStuck(false), without the clock moving.
TEST_F(ConverterTest, StuckPartNeverBecomesReadyUntilReleased)
{
    Make(Part::Mcp3424);
    adc_->SetVoltage(3, 1.0);
    adc_->SetStuck(true);
    Configure(0xC0);
    le_clock_Advance(60000);
    EXPECT_TRUE(Busy());
    Configure(0x50);  // continuous too
    le_clock_Advance(1000);
    EXPECT_TRUE(Busy());
    EXPECT_TRUE(adc_->Stuck());
    adc_->SetStuck(false);
    EXPECT_EQ(Hex(Read(3)), Hex(H("03E8 50"))) << "the conversion under way is long done";
}

TEST_F(ConverterTest, TwoChannelPartHasNoChannels3And4)
{
    Make(Part::Mcp3422);
    EXPECT_EQ(adc_->Channels(), 2);
    EXPECT_STREQ(adc_->Name(), "MCP3422");
    EXPECT_TRUE(adc_->SetVoltage(2, 1.5));
    for (int ch : {0, 3, 4})
        EXPECT_FALSE(adc_->SetVoltage(ch, 1.0)) << ch;
    // A voltage that is not a number is refused even on a channel that exists, and the channel
    // keeps its 0 V, as the last check shows.
    EXPECT_FALSE(adc_->SetVoltage(1, std::nan("")));
    EXPECT_EQ(adc_->Voltage(2), 1.5);
    EXPECT_EQ(adc_->Voltage(1), 0.0);
}

// The log holds the first byte of each write that got through. The second byte of a longer write,
// an empty write, a write cut to nothing by the Short fault and one refused by the Nak fault leave
// no entry, so three entries remain.
TEST_F(ConverterTest, LogKeepsEveryConfigurationByteThatArrived)
{
    Make(Part::Mcp3424);
    Configure(0xCA);
    Configure(0xA0);
    const uint8_t two[] = {0x88, 0x11};
    EXPECT_EQ(bus_.Write(At, two, 2), 2) << "the part takes the extra byte and ignores it";
    EXPECT_EQ(bus_.Write(At, two, 0), 0);
    adc_->SetFault(sim::I2cFault::Short);
    EXPECT_EQ(bus_.Write(At, two, 1), 0);
    adc_->SetFault(sim::I2cFault::Nak);
    EXPECT_EQ(bus_.Write(At, two, 1), -EREMOTEIO);
    adc_->SetFault(sim::I2cFault::None);
    EXPECT_EQ(adc_->ConfigLog(), Bytes({0xCA, 0xA0, 0x88}));
    // RDY still reads 1 because the manual clock has not moved since the write of 0x88, so its
    // conversion is under way.
    EXPECT_EQ(adc_->Status(), 0x88) << "the last one set the register";
    adc_->ClearConfigLog();
    EXPECT_TRUE(adc_->ConfigLog().empty());
    Configure(0x80);
    EXPECT_EQ(adc_->ConfigLog(), Bytes({0x80}));
}

// ---- placement

struct PlaceCase
{
    const char* name;
    sim::DeviceConfig config;
    std::string problem;  // "": builds
};

void PrintTo(const PlaceCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConverterPlaceTest : public ::testing::TestWithParam<PlaceCase>
{
};

// A converter address of 0 means that the card has no converter, and an add-on address of 0 leaves
// the add-on at its default place.
sim::DeviceConfig Parts(uint8_t converter, sim::AddonKind addon, uint8_t addonAddress = 0)
{
    sim::DeviceConfig c;
    c.converterAddress = converter;
    c.addon = addon;
    c.addonAddress = addonAddress;
    return c;
}

TEST_P(ConverterPlaceTest, DeviceTakesPartsOnlyWhereTheyCanSit)
{
    const PlaceCase& c = GetParam();
    EXPECT_EQ(sim::CheckConfig(c.config), c.problem);
    // A refused configuration ends here; a device is built only from one that CheckConfig accepts.
    if (!c.problem.empty()) return;
    sim::Device d(c.config);
    for (uint8_t a = sim::ConverterFirstAddress; a <= sim::ConverterLastAddress; a++)
    {
        SCOPED_TRACE(a);
        sim::Mcp342x* adc = d.FindConverter(a);
        // The two expectations cannot both apply to one address, since CheckConfig has already
        // refused a card converter and an add-on part in the same place. An address with neither
        // expects an empty name.
        std::string expected = a == c.config.converterAddress ? "MCP3424" : "";
        const uint8_t addon = c.config.addonAddress != 0 ? c.config.addonAddress : 0x68;
        if (c.config.addon == sim::AddonKind::Uc2i && a == addon) expected = "MCP3422";
        EXPECT_EQ(adc ? adc->Name() : "", expected);
        // The device's own lookup and the bus must give the same object, or null from both where
        // nothing sits.
        EXPECT_EQ(d.Bus().Find(a), adc);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConverterPlaceTest,
    ::testing::Values(
        PlaceCase{"Nothing", Parts(0, sim::AddonKind::None), ""},
        PlaceCase{"CardConverter", Parts(0x68, sim::AddonKind::None), ""},
        PlaceCase{"CardConverterMoved", Parts(0x6F, sim::AddonKind::None), ""},
        PlaceCase{"Uc2iAlone", Parts(0, sim::AddonKind::Uc2i), ""},
        PlaceCase{"Uc2iBesideTheCard", Parts(0x68, sim::AddonKind::Uc2i, 0x6C), ""},
        PlaceCase{"CardMovedForUc2i", Parts(0x6B, sim::AddonKind::Uc2i), ""},
        PlaceCase{"Clash", Parts(0x68, sim::AddonKind::Uc2i),
                  "the card's converter and the uc2i add-on's part would both sit at 0x68: "
                  "move one (--converter-address, --addon-address)"},
        PlaceCase{"ClashMoved", Parts(0x6A, sim::AddonKind::Uc2i, 0x6A),
                  "the card's converter and the uc2i add-on's part would both sit at 0x6A: "
                  "move one (--converter-address, --addon-address)"},
        PlaceCase{"CardConverterOffRange", Parts(0x70, sim::AddonKind::None),
                  "the card's converter cannot sit at 0x70 (0x68 to 0x6F)"},
        PlaceCase{"Uc2iOffRange", Parts(0, sim::AddonKind::Uc2i, 0x53),
                  "the uc2i add-on's part cannot sit at 0x53 (0x68 to 0x6F)"},
        PlaceCase{"NoPartToMove", Parts(0, sim::AddonKind::None, 0x68),
                  "--addon-address: the add-on (none) has no part on the bus"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AddonTest, OnlyTheBoardsWithModelsAreAvailable)
{
    EXPECT_EQ(sim::AddonNames(),
              std::vector<std::string>({"gpio", "expander", "board8i8o", "uc2i", "none"}));
    EXPECT_EQ(sim::AddonNames(true), sim::AddonNames());
    ASSERT_NE(sim::FindAddon("uc2i"), nullptr);
    EXPECT_EQ(sim::FindAddon("uc2i")->kind, sim::AddonKind::Uc2i);
    // Add-on names are matched exactly, unlike the EnOcean profile names, which are found in any
    // case.
    EXPECT_EQ(sim::FindAddon("UC2I"), nullptr);
    EXPECT_EQ(sim::FindCard("converter")->converterAddress, 0x68);
    EXPECT_EQ(sim::FindCard("enocean")->converterAddress, 0);
}

// ---- ctl, in process

TEST(ConverterCtlTest, CommandsShowAndChangeTheConverters)
{
    // The manual clock stands still throughout, so the first conversions never end. That is why
    // the expected configurations show RDY set: 0xA0 as written to the card's part, and the
    // power-on 0x90 for the add-on's.
    le_clock_UseManual();
    sim::Device d(Parts(0x68, sim::AddonKind::Uc2i, 0x6A));
    const uint8_t configs[] = {0xCA, 0xA0};
    for (uint8_t b : configs)
        ASSERT_EQ(d.Bus().Write(0x68, &b, 1), 1);
    // The steps share one device and depend on their order. Exit code 1 is for words that parse
    // but name a missing part or channel, 2 for words that do not parse. Addresses are
    // hexadecimal, with or without 0x and in either case; 69 is merely empty, while 80 does not
    // fit the seven bits of a bus address.
    const std::vector<CtlStep> steps = {
        {{"adc", "68"}, 0, "MCP3424\nch1 0 V\nch2 0 V\nch3 0 V\nch4 0 V\nconfig 0xA0\nstuck off\n"},
        {{"adc", "0x68", "2", "1.25"}, 0, ""},
        {{"adc", "68", "4", "-0.000125"}, 0, ""},
        {{"adc", "0x6a", "2", "-2"}, 0, ""},
        {{"adc", "68"},
         0,
         "MCP3424\nch1 0 V\nch2 1.25 V\nch3 0 V\nch4 -0.000125 V\nconfig 0xA0\nstuck off\n"},
        {{"adc", "6A"}, 0, "MCP3422\nch1 0 V\nch2 -2 V\nconfig 0x90\nstuck off\n"},
        {{"adc", "6a", "3", "1"}, 1, ""},
        {{"adc", "68", "5", "1"}, 1, ""},
        {{"adc", "68", "0", "1"}, 1, ""},
        {{"adc", "69", "1", "1"}, 1, ""},
        {{"adc", "69"}, 1, ""},
        {{"adc", "zz"}, 2, ""},
        {{"adc", "80"}, 2, ""},
        {{"adc", "69", "x", "1"}, 2, ""},  // words that do not parse before a missing part
        {{"adc", "68", "1", "volts"}, 2, ""},
        {{"adc", "68", "1", "nan"}, 2, ""},
        {{"adc", "68", "1"}, 2, ""},
        {{"adc"}, 2, ""},
        {{"adc-log", "68"}, 0, "0xCA\n0xA0\n"},
        {{"adc-log", "6a"}, 0, ""},
        {{"adc-log", "68", "--clear"}, 0, "0xCA\n0xA0\n"},
        {{"adc-log", "68"}, 0, ""},
        {{"adc-log", "68", "--all"}, 2, ""},
        {{"adc-log", "6b"}, 1, ""},
        {{"adc-stuck", "68", "on"}, 0, ""},
        {{"adc", "68"},
         0,
         "MCP3424\nch1 0 V\nch2 1.25 V\nch3 0 V\nch4 -0.000125 V\nconfig 0xA0\nstuck on\n"},
        {{"adc-stuck", "68", "off"}, 0, ""},
        {{"adc-stuck", "68", "yes"}, 2, ""},
        {{"adc-stuck", "68"}, 2, ""},
        {{"adc-stuck", "6b", "on"}, 1, ""},
        {{"i2c-fault", "0x6a", "nak"}, 0, ""},
    };
    RunCtlSteps(d.Ctl(), steps);
    // Looks past the command output at the model itself, to show that the commands changed the
    // part on the bus and that refused ones left it alone.
    EXPECT_EQ(d.FindConverter(0x68)->Voltage(2), 1.25);
    EXPECT_FALSE(d.FindConverter(0x68)->Stuck());
    uint8_t b;
    EXPECT_EQ(d.Bus().Read(0x6A, &b, 1), -EREMOTEIO) << "i2c-fault reaches the converter";
}
}  // namespace
