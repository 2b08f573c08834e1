// The MCP23008 model against its datasheet, on a bus in process, and the expander add-on as the
// device places it: its address, its interrupt line on pin 8 and its ctl command.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ctl_steps.h"
#include "device.h"
#include "expander.h"
#include "hex_bytes.h"

namespace
{
using namespace hex_bytes;
using Reg = sim::Mcp23008::Register;
using sim::ChipDrive;

constexpr uint8_t At = 0x20;

// An expander on a bus, with what its INT output does to the line.
class ExpanderTest : public ::testing::Test
{
  protected:
    ExpanderTest() { bus_.Attach(At, chip_); }

    void Set(uint8_t reg, uint8_t value)
    {
        const uint8_t bytes[2] = {reg, value};
        ASSERT_EQ(bus_.Write(At, bytes, 2), 2);
    }
    Bytes ReadFrom(uint8_t reg, size_t len)
    {
        EXPECT_EQ(bus_.Write(At, &reg, 1), 1);
        Bytes out(len, 0xEE);
        EXPECT_EQ(bus_.Read(At, out.data(), len), static_cast<int>(len));
        return out;
    }
    uint8_t Get(uint8_t reg) { return ReadFrom(reg, 1)[0]; }

    std::vector<ChipDrive> lines_;
    sim::Mcp23008 chip_{[this](ChipDrive d) { lines_.push_back(d); }};
    sim::I2cBus bus_;
};

TEST_F(ExpanderTest, PowerOnRegistersAndTheirNames)
{
    EXPECT_EQ(chip_.Describe(),
              "IODIR 0xFF\nIPOL 0x00\nGPINTEN 0x00\nDEFVAL 0x00\nINTCON 0x00\nIOCON 0x00\n"
              "GPPU 0x00\nINTF 0x00\nINTCAP 0x00\nGPIO 0xFF\nOLAT 0x00\n");
    // INT powers up push-pull, active-low: inactive drives the line high.
    EXPECT_EQ(lines_, std::vector<ChipDrive>{ChipDrive::High});
    EXPECT_STREQ(sim::Mcp23008::RegisterName(Reg::OLAT), "OLAT");
    EXPECT_STREQ(sim::Mcp23008::RegisterName(0x0B), "");
}

TEST_F(ExpanderTest, PointerAdvancesAndWrapsUnlessSeqopStopsIt)
{
    // Sequential: one write fills IPOL, GPINTEN and DEFVAL; a read runs on past OLAT to IODIR.
    const Bytes fill = H("01 AA 55 0F");
    ASSERT_EQ(bus_.Write(At, fill.data(), fill.size()), 4);
    EXPECT_EQ(Hex(ReadFrom(Reg::IPOL, 3)), "AA 55 0F ");
    Set(Reg::OLAT, 0x3C);
    EXPECT_EQ(Hex(ReadFrom(Reg::OLAT, 3)), "3C FF AA ");
    // A read with no register written goes on from where the pointer stands.
    uint8_t next = 0;
    ASSERT_EQ(bus_.Read(At, &next, 1), 1);
    EXPECT_EQ(next, 0x55);

    // Byte mode: the pointer stays, so the last byte of a burst is what the register keeps.
    Set(Reg::IOCON, sim::Mcp23008::SeqopBit);
    const Bytes burst = H("02 11 22");
    ASSERT_EQ(bus_.Write(At, burst.data(), burst.size()), 3);
    EXPECT_EQ(Hex(ReadFrom(Reg::GPINTEN, 2)), "22 22 ");
    EXPECT_EQ(Get(Reg::DEFVAL), 0x0F);
}

TEST_F(ExpanderTest, ReadOnlyAndUnimplementedBits)
{
    Set(Reg::INTF, 0xFF);
    Set(Reg::INTCAP, 0xFF);
    Set(Reg::IOCON, 0xFF);
    EXPECT_EQ(Get(Reg::INTF), 0x00);
    EXPECT_EQ(Get(Reg::INTCAP), 0x00);
    EXPECT_EQ(Get(Reg::IOCON), 0x3E);
    // Past OLAT nothing is stored and nothing is read.
    Set(0x0B, 0x77);
    EXPECT_EQ(chip_.Peek(0x0B), 0x00);
}

TEST_F(ExpanderTest, PolarityInvertsInputsAndOutputsShowTheirLatch)
{
    Set(Reg::IODIR, 0x0F);
    Set(Reg::IPOL, 0xFF);
    chip_.SetInputs(0x5A);
    // Inputs 0..3 are 0xA inverted to 0x5; outputs 4..7 read OLAT, not inverted.
    EXPECT_EQ(Get(Reg::GPIO), 0x05);
    Set(Reg::OLAT, 0xA0);
    EXPECT_EQ(Get(Reg::GPIO), 0xA5);
    EXPECT_EQ(chip_.Pins(), 0xAA) << "the pins carry the latch, whatever drives them outside";
    // A write to GPIO lands in OLAT.
    Set(Reg::GPIO, 0x50);
    EXPECT_EQ(Get(Reg::OLAT), 0x50);
    EXPECT_EQ(chip_.Pins(), 0x5A);
}

template <typename Case>
class ExpanderCaseTest : public ExpanderTest, public ::testing::WithParamInterface<Case>
{
};

// Every case of a table below by its name.
template <typename Case>
requires requires(const Case& c)
{
    c.name;
}
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// ---- interrupts: the pins start at from, the configuration is written and any interrupt it
// raised is cleared by a read of GPIO; then the pins go to `to`.

struct InterruptCase
{
    const char* name;
    uint8_t iodir, ipol, gpinten, intcon, defval;
    uint8_t from, to;
    uint8_t intf, intcap;
};

using ExpanderInterruptTest = ExpanderCaseTest<InterruptCase>;

TEST_P(ExpanderInterruptTest, FlagsAndCapture)
{
    const InterruptCase& c = GetParam();
    chip_.SetInputs(c.from);
    Set(Reg::IOCON, sim::Mcp23008::OdrBit);
    for (auto [reg, value] : {std::pair{Reg::IODIR, c.iodir},
                              {Reg::IPOL, c.ipol},
                              {Reg::DEFVAL, c.defval},
                              {Reg::INTCON, c.intcon},
                              {Reg::GPINTEN, c.gpinten}})
    {
        Set(reg, value);
    }
    Get(Reg::GPIO);
    chip_.SetInputs(c.to);
    EXPECT_EQ(sim::HexByte(chip_.Peek(Reg::INTF)), sim::HexByte(c.intf));
    EXPECT_EQ(sim::HexByte(chip_.Peek(Reg::INTCAP)), sim::HexByte(c.intcap));
    EXPECT_EQ(chip_.InterruptActive(), c.intf != 0);
    EXPECT_EQ(lines_.back(), c.intf != 0 ? ChipDrive::Low : ChipDrive::None);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExpanderInterruptTest,
    ::testing::Values(
        // iodir ipol gpinten intcon defval from to intf intcap
        InterruptCase{"EnabledInputThatChanges", 0xFF, 0x00, 0x02, 0, 0, 0xFF, 0xFD, 0x02, 0xFD},
        InterruptCase{"RisingCountsToo", 0xFF, 0x00, 0x80, 0, 0, 0x00, 0x80, 0x80, 0x80},
        InterruptCase{"OnlyEnabledPinsRaiseIt", 0xFF, 0x00, 0x01, 0, 0, 0xFF, 0x7C, 0x01, 0x7C},
        InterruptCase{"DisabledPinIsSilent", 0xFF, 0x00, 0x01, 0, 0, 0xFF, 0xFD, 0x00, 0x00},
        InterruptCase{"OutputPinIsSilent", 0xFD, 0x00, 0x02, 0, 0, 0xFF, 0xFD, 0x00, 0x00},
        // INTCAP holds GPIO as a read gives it: inverted by IPOL.
        InterruptCase{"CaptureThroughPolarity", 0xFF, 0xFF, 0xFF, 0, 0, 0xFF, 0xFA, 0x05, 0x05},
        InterruptCase{"SameLevelsNoChange", 0xFF, 0x00, 0xFF, 0, 0, 0x3C, 0x3C, 0x00, 0x00},
        InterruptCase{"DefvalDifference", 0xFF, 0x00, 0x01, 0x01, 0x01, 0xFF, 0xFE, 0x01, 0xFE},
        InterruptCase{"BackToDefvalLeavesThePendingOne", 0xFF, 0x00, 0x01, 0x01, 0x00, 0xFF, 0xFE,
                      0x01, 0xFF},
        InterruptCase{"DefvalDifferenceStays", 0xFF, 0x00, 0x01, 0x01, 0x00, 0x01, 0x01, 0x01,
                      0x01}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExpanderTest, ReadingGpioOrIntcapClearsAndLaterChangesWaitForThat)
{
    Set(Reg::IOCON, sim::Mcp23008::OdrBit);
    Set(Reg::GPINTEN, 0xFF);
    for (uint8_t clearing : {Reg::GPIO, Reg::INTCAP})
    {
        SCOPED_TRACE(sim::Mcp23008::RegisterName(clearing));
        chip_.SetInputs(0xFE);
        ASSERT_EQ(chip_.Peek(Reg::INTF), 0x01);
        // Pending: a second change neither adds to INTF nor captures again.
        chip_.SetInputs(0xFC);
        EXPECT_EQ(chip_.Peek(Reg::INTF), 0x01);
        EXPECT_EQ(chip_.Peek(Reg::INTCAP), 0xFE);
        // Other registers leave it pending.
        Get(Reg::INTF);
        Get(Reg::OLAT);
        EXPECT_TRUE(chip_.InterruptActive());
        EXPECT_EQ(Get(clearing), clearing == Reg::GPIO ? 0xFC : 0xFE);
        EXPECT_FALSE(chip_.InterruptActive());
        EXPECT_EQ(lines_.back(), ChipDrive::None);
        chip_.SetInputs(0xFF);
        Get(Reg::GPIO);
    }
}

TEST_F(ExpanderTest, DefvalConditionComesBackAfterEveryClearUntilItEnds)
{
    Set(Reg::IOCON, sim::Mcp23008::OdrBit);
    Set(Reg::DEFVAL, 0x00);
    Set(Reg::INTCON, 0x01);
    chip_.SetInputs(0xFE);
    Set(Reg::GPINTEN, 0x01);
    chip_.SetInputs(0xFF);
    for (int i = 0; i < 3; i++)
    {
        EXPECT_EQ(chip_.Peek(Reg::INTF), 0x01);
        Get(Reg::GPIO);
    }
    EXPECT_TRUE(chip_.InterruptActive());
    chip_.SetInputs(0xFE);
    Get(Reg::GPIO);
    EXPECT_FALSE(chip_.InterruptActive());
}

struct LineCase
{
    const char* name;
    uint8_t iocon;
    ChipDrive idle, active;
};

using ExpanderLineTest = ExpanderCaseTest<LineCase>;

TEST_P(ExpanderLineTest, IntFollowsOdrAndIntpol)
{
    const LineCase& c = GetParam();
    Set(Reg::IOCON, c.iocon);
    EXPECT_EQ(lines_.back(), c.idle);
    Set(Reg::GPINTEN, 0x01);
    chip_.SetInputs(0xFE);
    EXPECT_EQ(lines_.back(), c.active);
    Get(Reg::GPIO);
    EXPECT_EQ(lines_.back(), c.idle);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExpanderLineTest,
    ::testing::Values(
        LineCase{"PushPullActiveLow", 0x00, ChipDrive::High, ChipDrive::Low},
        LineCase{"PushPullActiveHigh", sim::Mcp23008::IntpolBit, ChipDrive::Low, ChipDrive::High},
        LineCase{"OpenDrain", sim::Mcp23008::OdrBit, ChipDrive::None, ChipDrive::Low},
        LineCase{"OpenDrainIgnoresIntpol", sim::Mcp23008::OdrBit | sim::Mcp23008::IntpolBit,
                 ChipDrive::None, ChipDrive::Low},
        // What the gateway writes: byte mode, open-drain.
        LineCase{"TheCardsSetting", 0x24, ChipDrive::None, ChipDrive::Low}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- on the device

sim::DeviceConfig ExpanderDevice(uint8_t address, std::vector<int> withoutPins = {})
{
    sim::DeviceConfig c;
    c.card = {"m", "n"};
    c.withoutPins = std::move(withoutPins);
    c.addon = sim::AddonKind::Expander;
    c.addonAddress = address;
    return c;
}

TEST(ExpanderDeviceTest, SitsAtItsAddressWithItsInterruptOnPin8)
{
    EXPECT_EQ(sim::CheckConfig(ExpanderDevice(0x24)),
              "the expander add-on's part cannot sit at 0x24 (0x20 to 0x23)");
    sim::Device d(ExpanderDevice(0x22));
    EXPECT_EQ(d.FindExpander(0x20), nullptr);
    ASSERT_NE(d.FindExpander(0x22), nullptr);
    EXPECT_EQ(d.Bus().Find(0x22), d.FindExpander(0x22));

    sim::Pin& line = *d.FindPin(8);
    line.SetInput(LE_GPIO_ACTIVE_HIGH);
    std::vector<bool> edges;
    line.AddChangeEventHandler(LE_GPIO_EDGE_BOTH, [&](bool active) { edges.push_back(active); });
    const Bytes setup[] = {H("05 24"), H("02 FF")};
    for (const Bytes& b : setup)
        ASSERT_EQ(d.Bus().Write(0x22, b.data(), b.size()), 2);
    EXPECT_EQ(line.Describe(), "input high") << "released: the card's pull-up holds it";
    d.FindExpander(0x22)->SetInputs(0x7F);
    EXPECT_EQ(line.Describe(), "input low");
    // ctl cannot lift a line the expander pulls down; once it lets go, ctl decides again.
    EXPECT_EQ(line.Drive(true), LE_OK);
    EXPECT_EQ(line.Describe(), "input low");
    uint8_t reg = 0x09, port = 0;
    ASSERT_EQ(d.Bus().Write(0x22, &reg, 1), 1);
    ASSERT_EQ(d.Bus().Read(0x22, &port, 1), 1);
    EXPECT_EQ(port, 0x7F);
    EXPECT_EQ(edges, (std::vector<bool>{false, true}));
    line.Drive(false);
    EXPECT_EQ(line.Describe(), "input low");
    line.Release();
    EXPECT_EQ(line.Describe(), "input high");
    // The module's own output wins over everything.
    line.SetPushPullOutput(LE_GPIO_ACTIVE_HIGH, true);
    d.FindExpander(0x22)->SetInputs(0xFF);
    EXPECT_TRUE(d.FindExpander(0x22)->InterruptActive());
    EXPECT_EQ(line.Describe(), "output high");
}

TEST(ExpanderDeviceTest, WithoutPin8TheInterruptGoesNowhere)
{
    sim::Device d(ExpanderDevice(0, {8}));
    sim::Mcp23008* chip = d.FindExpander(0x20);
    ASSERT_NE(chip, nullptr);
    const Bytes enable = H("02 01");
    ASSERT_EQ(d.Bus().Write(0x20, enable.data(), enable.size()), 2);
    chip->SetInputs(0xFE);
    EXPECT_TRUE(chip->InterruptActive());
}

TEST(ExpanderDeviceTest, CtlSetsItsPinsAndPrintsItsRegisters)
{
    sim::Device d(ExpanderDevice(0x21));
    d.FindPin(13)->AddChangeEventHandler(LE_GPIO_EDGE_FALLING, [](bool) {});
    const Bytes setup = H("00 0F");
    ASSERT_EQ(d.Bus().Write(0x21, setup.data(), setup.size()), 2);
    const std::string regs =
        "IODIR 0x0F\nIPOL 0x00\nGPINTEN 0x00\nDEFVAL 0x00\nINTCON 0x00\nIOCON 0x00\n"
        "GPPU 0x00\nINTF 0x00\nINTCAP 0x00\nGPIO 0x%%\nOLAT 0x00\n";
    auto withPort = [&](const char* port)
    {
        std::string s = regs;
        s.replace(s.find("%%"), 2, port);
        return s;
    };
    const std::vector<CtlStep> steps = {
        {{"expander", "21", "regs"}, 0, withPort("0F")},
        {{"expander", "0x21", "in", "a5"}, 0, ""},
        {{"expander", "21", "regs"}, 0, withPort("05")},
        {{"expander", "21", "in", "0x0"}, 0, ""},
        {{"expander", "21", "regs"}, 0, withPort("00")},
        {{"expander", "20", "regs"}, 1, ""},
        {{"expander", "20", "in", "ff"}, 1, ""},
        {{"expander", "21", "in", "100"}, 2, ""},
        {{"expander", "21", "in", "zz"}, 2, ""},
        {{"expander", "21", "in"}, 2, ""},
        {{"expander", "21", "regs", "ff"}, 2, ""},
        {{"expander", "21", "out", "ff"}, 2, ""},
        {{"expander", "x", "regs"}, 2, ""},
        {{"expander", "21"}, 2, ""},
        {{"gpio-edge", "13"}, 0, "falling\n"},
        {{"gpio-edge", "42"}, 0, "none\n"},
        {{"gpio-edge", "7"}, 2, ""},
    };
    RunCtlSteps(d.Ctl(), steps);
}
}  // namespace
