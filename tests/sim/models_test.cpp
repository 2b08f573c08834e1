// The simulator's models in process: identification memory, bus faults, pins, AT modem, ctl.
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "at_modem.h"
#include "ctl_steps.h"
#include "device.h"
#include "i2c_bus.h"
#include "id_memory.h"
#include "pin.h"

namespace
{
using Bytes = std::vector<uint8_t>;

// Sets the memory's pointer with a two-byte write, high byte first, then reads in a separate
// transfer, so it relies on the pointer surviving between the two. For memAddress 36 the write is
// 00 24. A failed transfer is reported but not fatal: the caller still gets len bytes, zeros where
// nothing was stored.
Bytes ReadAt(le_i2c_BusModel& bus, uint8_t address, uint16_t memAddress, size_t len)
{
    uint8_t ptr[2] = {static_cast<uint8_t>(memAddress >> 8), static_cast<uint8_t>(memAddress)};
    EXPECT_EQ(bus.Write(address, ptr, 2), 2);
    Bytes out(len);
    EXPECT_EQ(bus.Read(address, out.data(), len), static_cast<int>(len));
    return out;
}

// Builds the expected image of a text field: FieldSize zero bytes overlaid with at most that many
// characters. Shorter text is thus padded with zeros, and longer text is cut with no terminator.
Bytes Field(const std::string& text)
{
    Bytes f(sim::FieldSize, 0x00);
    memcpy(f.data(), text.data(), std::min(text.size(), sim::FieldSize));
    return f;
}

// ---- identification memory

TEST(EepromTest, BlankMemoryReadsFF)
{
    sim::Eeprom e;
    // Starts as zeros, so an FF seen below can only have been stored by Read.
    uint8_t buf[3] = {};
    EXPECT_EQ(e.Read(buf, 3), 3u);
    EXPECT_EQ(Bytes(buf, buf + 3), Bytes({0xFF, 0xFF, 0xFF}));
    for (uint8_t b : e.Content())
        ASSERT_EQ(b, 0xFF);
}

TEST(EepromTest, AddressesAreSixteenBitsMostSignificantFirst)
{
    sim::Eeprom e;
    // The first two bytes are the address 0x0123, the rest is data: AA goes to 0x123, BB to 0x124,
    // and the pointer ends one past the last stored byte.
    const uint8_t write[] = {0x01, 0x23, 0xAA, 0xBB};
    EXPECT_EQ(e.Write(write, sizeof write), sizeof write);
    EXPECT_EQ(e.Content()[0x123], 0xAA);
    EXPECT_EQ(e.Content()[0x124], 0xBB);
    // Taken least significant first, the bytes would have landed at 0x2301 % 4096.
    EXPECT_EQ(e.Content()[0x301], 0xFF);
    EXPECT_EQ(e.Pointer(), 0x125);
}

TEST(EepromTest, TwoByteWriteOnlyMovesThePointerAndReadsAdvanceIt)
{
    sim::Eeprom e;
    const uint8_t content[] = {1, 2, 3, 4};
    e.Store(0x200, content, sizeof content);
    const uint8_t ptr[] = {0x02, 0x00};
    EXPECT_EQ(e.Write(ptr, 2), 2u);
    EXPECT_EQ(e.Content()[0x200], 1) << "a 2-byte write must not store";
    uint8_t a[1], b[3];
    // Both reads share the one pointer: the first takes 1 at 0x200, the second continues at 0x201
    // with 2, 3, 4 and leaves 0x204.
    e.Read(a, 1);
    e.Read(b, 3);
    EXPECT_EQ(a[0], 1);
    EXPECT_EQ(Bytes(b, b + 3), Bytes({2, 3, 4}));
    EXPECT_EQ(e.Pointer(), 0x204);
}

TEST(EepromTest, PointerRollsOverAtTheEnd)
{
    sim::Eeprom e;
    // 0xFFF is the last of the 4096 bytes, so the first data byte fits there and the second wraps
    // round to 0x000.
    const uint8_t last[] = {0x0F, 0xFF, 0x11, 0x22};
    e.Write(last, sizeof last);
    EXPECT_EQ(e.Content()[0xFFF], 0x11);
    EXPECT_EQ(e.Content()[0x000], 0x22);
    // The write moved the pointer past both bytes, so it has to be set back before the read can
    // cross the end in its turn.
    const uint8_t ptr[] = {0x0F, 0xFF};
    e.Write(ptr, 2);
    uint8_t buf[2];
    e.Read(buf, 2);
    EXPECT_EQ(Bytes(buf, buf + 2), Bytes({0x11, 0x22}));
}

// The name becomes part of the test's name, which GoogleTest allows only letters, digits and
// underscores for.
struct FieldCase
{
    const char* name;
    std::string maker;
    std::string model;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FieldCase. A failure then shows the case's name in place of a dump of its bytes.
void PrintTo(const FieldCase& c, std::ostream* os)
{
    *os << c.name;
}

class CardFieldTest : public ::testing::TestWithParam<FieldCase>
{
};

TEST_P(CardFieldTest, FieldsHoldTheTextCutOrPaddedToThirtyTwoBytes)
{
    const FieldCase& c = GetParam();
    sim::Eeprom e;
    sim::WriteCard(e, {c.maker, c.model});
    const auto& m = e.Content();
    EXPECT_EQ(Bytes(m.begin() + sim::MakerField, m.begin() + sim::MakerField + sim::FieldSize),
              Field(c.maker));
    EXPECT_EQ(Bytes(m.begin() + sim::ModelField, m.begin() + sim::ModelField + sim::FieldSize),
              Field(c.model));
    // Only the two fields are programmed.
    EXPECT_EQ(Bytes(m.begin(), m.begin() + 4), Bytes(4, 0xFF));
    // Bytes directly behind the model field and at the very end are still blank, which shows that
    // the zero padding stops at the field's edge.
    EXPECT_EQ(m[sim::ModelField + sim::FieldSize], 0xFF);
    EXPECT_EQ(m[sim::Eeprom::Size - 1], 0xFF);
}

// Ten digits and the 22 letters a to v: the longest text that fits a field uncut, with no room for
// a terminating zero. One character more, as in the Longer case, must be dropped.
const std::string ThirtyTwo = "0123456789abcdefghijklmnopqrstuv";

INSTANTIATE_TEST_SUITE_P(Cases, CardFieldTest,
                         ::testing::Values(FieldCase{"Short", "QUENMIRA made in Poland", "EnOcean"},
                                           FieldCase{"Empty", "", ""},
                                           FieldCase{"ExactlyThirtyTwo", ThirtyTwo, "x"},
                                           FieldCase{"Longer", ThirtyTwo + "XYZ", ThirtyTwo + "0"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CardTest, KnownCardsAndTheirTextsOnTheBus)
{
    struct Expect
    {
        const char* card;
        const char* model;
    };
    for (auto [card, model] :
         {Expect{"enocean", "EnOcean"}, Expect{"converter", "Analog Input Module 4i"},
          Expect{"terminal", "TerminalCard+"}})
    {
        SCOPED_TRACE(card);
        const sim::Card* c = sim::FindCard(card);
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(c->hasIdMemory);
        sim::Device d({true, c->text, {}});
        // The offsets are written out here, so the layout on the bus is pinned apart from the
        // simulator's own constants: maker at 4, and model at 4 + 32 = 36.
        EXPECT_EQ(ReadAt(d.Bus(), 0x52, 4, 32), Field("QUENMIRA made in Poland"));
        EXPECT_EQ(ReadAt(d.Bus(), 0x52, 36, 32), Field(model));
    }
    // A card called "none" is known but has no identification memory, while an unknown name gives
    // a null pointer. The lookup is case-sensitive, so the model text "EnOcean" does not find the
    // card "enocean".
    ASSERT_NE(sim::FindCard("none"), nullptr);
    EXPECT_FALSE(sim::FindCard("none")->hasIdMemory);
    EXPECT_EQ(sim::FindCard("EnOcean"), nullptr);
}

TEST(CardTest, WithoutIdMemoryOnlyTheBusCheckAnswers)
{
    sim::Device d({false, {}, {}});
    // Any value but zero will do: the 0x00 expected from address 0x53 must come from the read and
    // not from this initial value.
    uint8_t b = 0xAA;
    EXPECT_EQ(d.Bus().Read(0x52, &b, 1), -ENXIO);
    EXPECT_EQ(d.Bus().Write(0x52, &b, 1), -ENXIO);
    EXPECT_EQ(d.Bus().Read(0x53, &b, 1), 1);
    EXPECT_EQ(b, 0x00);
    const uint8_t w[] = {1, 2, 3};
    EXPECT_EQ(d.Bus().Write(0x53, w, 3), 3);
}

// ---- bus and faults

class RecordingChip : public sim::I2cDevice
{
  public:
    // Takes every byte offered and appends it, so the bytes of successive transfers run together
    // in written.
    size_t Write(const uint8_t* data, size_t len) override
    {
        written.insert(written.end(), data, data + len);
        return len;
    }
    // Fills the buffer with a ramp from 0x10 that restarts with each call, so a test can tell by
    // value which bytes the chip supplied.
    size_t Read(uint8_t* data, size_t len) override
    {
        for (size_t i = 0; i < len; i++)
            data[i] = static_cast<uint8_t>(0x10 + i);
        readCalls++;
        return len;
    }
    Bytes written;
    int readCalls = 0;
};

TEST(I2cBusTest, AbsentAddressesAndBadAddresses)
{
    sim::I2cBus bus;
    RecordingChip chip;
    bus.Attach(0x20, chip);
    uint8_t b = 0;
    EXPECT_EQ(bus.Read(0x21, &b, 1), -ENXIO);
    EXPECT_EQ(bus.Write(0x21, &b, 1), -ENXIO);
    // 0xA0 lies above 0x7F, the highest seven-bit address, and is refused as an invalid argument.
    // An address that is valid but unoccupied gives -ENXIO instead.
    EXPECT_EQ(bus.Read(0xA0, &b, 1), -EINVAL);
    bus.Detach(0x20);
    EXPECT_EQ(bus.Read(0x20, &b, 1), -ENXIO);
}

// Separates what the caller is told from what the chip experienced: a NAK returns -EREMOTEIO with
// no byte reaching the chip, while a short transfer returns the same count that reached it.
struct FaultCase
{
    const char* name;
    sim::I2cFault fault;
    bool write;
    size_t len;
    int result;
    size_t reached;  // bytes that reach the chip
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class I2cFaultTest : public ::testing::TestWithParam<FaultCase>
{
};

TEST_P(I2cFaultTest, FaultShapesTheTransfer)
{
    const FaultCase& c = GetParam();
    sim::I2cBus bus;
    RecordingChip chip;
    bus.Attach(0x20, chip);
    chip.SetFault(c.fault);
    Bytes data = {0xA1, 0xA2, 0xA3, 0xA4};
    // 0xEE is outside the chip's ramp and marks bytes that the transfer left alone. In ShortRead
    // the buffer ends as 10 11 12 EE.
    Bytes buf(c.len, 0xEE);
    // Writes take their bytes from data, so a write case must not have a len above four.
    int r = c.write ? bus.Write(0x20, data.data(), c.len) : bus.Read(0x20, buf.data(), c.len);
    EXPECT_EQ(r, c.result);
    if (c.write)
    {
        EXPECT_EQ(chip.written, Bytes(data.begin(), data.begin() + c.reached));
    }
    else
    {
        for (size_t i = 0; i < c.len; i++)
            EXPECT_EQ(buf[i], i < c.reached ? 0x10 + i : 0xEE) << i;
    }
    // A fault stays set until it is changed. After clearing it, the same chip must serve a
    // full-length read, so no fault may leave lasting damage.
    chip.SetFault(sim::I2cFault::None);
    EXPECT_EQ(bus.Read(0x20, buf.data(), c.len), static_cast<int>(c.len)) << "fault cleared";
}

// A short transfer moves one byte less than asked, 4 becoming 3. With a length of 0 the result
// stays at 0 and must not turn into -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, I2cFaultTest,
    ::testing::Values(FaultCase{"NoneWrite", sim::I2cFault::None, true, 3, 3, 3},
                      FaultCase{"NoneRead", sim::I2cFault::None, false, 4, 4, 4},
                      FaultCase{"NakWrite", sim::I2cFault::Nak, true, 3, -EREMOTEIO, 0},
                      FaultCase{"NakRead", sim::I2cFault::Nak, false, 2, -EREMOTEIO, 0},
                      FaultCase{"ShortWrite", sim::I2cFault::Short, true, 3, 2, 2},
                      FaultCase{"ShortRead", sim::I2cFault::Short, false, 4, 3, 3},
                      FaultCase{"ShortEmptyRead", sim::I2cFault::Short, false, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(I2cBusTest, ShortWriteOfAnAddressLeavesTheEepromPointerAlone)
{
    sim::Device d({true, {"maker", "model"}, {}});
    // Puts the pointer at a known place: set to 36, it stands at 37 after one byte is read.
    ReadAt(d.Bus(), 0x52, 36, 1);
    d.IdMemory()->SetFault(sim::I2cFault::Short);
    const uint8_t ptr[] = {0x00, 0x04};
    // Only the high half of the address gets through. One byte is no address, so the pointer must
    // stay at 37 and move neither to 4 nor to 0.
    EXPECT_EQ(d.Bus().Write(0x52, ptr, 2), 1);
    EXPECT_EQ(d.IdMemory()->Pointer(), 37);
}

// ---- pins

TEST(PinTest, LevelComesFromOutputDriverOrResistor)
{
    sim::Pin p(25);
    EXPECT_EQ(p.Describe(), "input low") << "a floating input reads low";
    p.EnablePullUp();
    EXPECT_EQ(p.Describe(), "input high");
    EXPECT_TRUE(p.Read());
    // Drive stands for the world outside the pin, and Release takes that driver away, upon which
    // the resistor decides the level again.
    ASSERT_EQ(p.Drive(false), LE_OK);
    EXPECT_EQ(p.Describe(), "input low") << "a driver beats the pull-up";
    p.Release();
    EXPECT_EQ(p.Describe(), "input high");
    p.EnablePullDown();
    EXPECT_EQ(p.Describe(), "input low");
    // Describe gives the physical level and Read the active state. The pull-down still holds the
    // pin low here, which counts as active with this polarity.
    p.SetInput(LE_GPIO_ACTIVE_LOW);
    EXPECT_TRUE(p.Read()) << "active-low input at low level is active";

    // The second argument is the active state, not the level: true on an active-low output drives
    // the pin low, and Deactivate then takes it high.
    p.SetPushPullOutput(LE_GPIO_ACTIVE_LOW, true);
    EXPECT_EQ(p.Describe(), "output low");
    EXPECT_TRUE(p.Read());
    EXPECT_EQ(p.Deactivate(), LE_OK);
    EXPECT_EQ(p.Describe(), "output high");
    // An output sets its own level, so the outside is refused and the pin stays as it was.
    EXPECT_EQ(p.Drive(false), LE_NOT_PERMITTED);
    EXPECT_EQ(p.Describe(), "output high");
    p.SetPushPullOutput(LE_GPIO_ACTIVE_HIGH, true);
    EXPECT_EQ(p.Describe(), "output high");
}

TEST(PinTest, ActivateNeedsAnOutputAndBadParametersAreRefused)
{
    sim::Pin p(8);
    EXPECT_EQ(p.Activate(), LE_FAULT);
    EXPECT_EQ(p.Deactivate(), LE_FAULT);
    // The casts produce values that the enum does not name, to check that Pin tests the number
    // itself and does not lean on the type.
    EXPECT_EQ(p.SetInput(static_cast<le_gpio_Polarity_t>(2)), LE_BAD_PARAMETER);
    EXPECT_EQ(p.SetPushPullOutput(static_cast<le_gpio_Polarity_t>(9), true), LE_BAD_PARAMETER);
    // A refused output request must leave the direction untouched as well. For handlers, the id 0
    // means that none was added.
    EXPECT_FALSE(p.IsOutput());
    EXPECT_EQ(p.AddChangeEventHandler(static_cast<le_gpio_Edge_t>(4), [](bool) {}), 0u);
    EXPECT_EQ(p.HandlerCount(), 0u);
}

TEST(PinTest, EveryRequestIsRecordedInOrder)
{
    sim::Pin p(13);
    p.EnablePullUp();
    p.SetPushPullOutput(LE_GPIO_ACTIVE_HIGH, true);
    p.Deactivate();
    p.Activate();
    p.SetInput(LE_GPIO_ACTIVE_HIGH);
    uint64_t id = p.AddChangeEventHandler(LE_GPIO_EDGE_BOTH, [](bool) {});
    p.Read();
    p.DisableEdgeSense();
    p.RemoveChangeEventHandler(id);
    p.SetPushPullOutput(LE_GPIO_ACTIVE_LOW, false);
    p.EnablePullDown();
    p.DisableResistors();
    p.Drive(true);  // the outside world is not a request
    // Refused requests are logged too. No name fits this polarity, so the entry carries the bare
    // number.
    p.SetInput(static_cast<le_gpio_Polarity_t>(7));
    EXPECT_EQ(p.Log(), std::vector<std::string>({
                           "EnablePullUp",
                           "SetPushPullOutput active-high high",
                           "Deactivate",
                           "Activate",
                           "SetInput active-high",
                           "AddChangeEventHandler both",
                           "Read",
                           "DisableEdgeSense",
                           "RemoveChangeEventHandler",
                           "SetPushPullOutput active-low low",
                           "EnablePullDown",
                           "DisableResistors",
                           "SetInput 7",
                       }));
}

struct EdgeCase
{
    const char* name;
    le_gpio_Polarity_t polarity;
    le_gpio_Edge_t edge;
    // Levels driven onto the input in turn, starting from a floating (low) input.
    std::vector<bool> levels;
    std::vector<bool> events;  // the active states reported
};

void PrintTo(const EdgeCase& c, std::ostream* os)
{
    *os << c.name;
}

class PinEdgeTest : public ::testing::TestWithParam<EdgeCase>
{
};

TEST_P(PinEdgeTest, HandlersSeeTheSensedEdgesOfTheLevel)
{
    const EdgeCase& c = GetParam();
    sim::Pin p(33);
    // The polarity is set before the handler is added, so only the levels driven below can cause
    // events.
    p.SetInput(c.polarity);
    std::vector<bool> seen;
    p.AddChangeEventHandler(c.edge, [&](bool active) { seen.push_back(active); });
    for (bool level : c.levels)
        p.Drive(level);
    EXPECT_EQ(seen, c.events);
}

// In SameLevelIsNoEdge the leading 0 equals the floating low level and the repeated 1s change
// nothing, leaving a single event. In ActiveLowRising the pin rises twice, and each time the high
// level means inactive, hence false twice.
INSTANTIATE_TEST_SUITE_P(
    Cases, PinEdgeTest,
    ::testing::Values(
        EdgeCase{"Rising", LE_GPIO_ACTIVE_HIGH, LE_GPIO_EDGE_RISING, {1, 0, 1}, {true, true}},
        EdgeCase{
            "Falling", LE_GPIO_ACTIVE_HIGH, LE_GPIO_EDGE_FALLING, {1, 0, 1, 0}, {false, false}},
        EdgeCase{"Both", LE_GPIO_ACTIVE_HIGH, LE_GPIO_EDGE_BOTH, {1, 0, 1}, {true, false, true}},
        EdgeCase{"NoEdgeNoEvents", LE_GPIO_ACTIVE_HIGH, LE_GPIO_EDGE_NONE, {1, 0, 1}, {}},
        EdgeCase{"SameLevelIsNoEdge", LE_GPIO_ACTIVE_HIGH, LE_GPIO_EDGE_BOTH, {0, 1, 1, 1}, {true}},
        // Edges are of the physical level; the state reported is the active one.
        EdgeCase{
            "ActiveLowRising", LE_GPIO_ACTIVE_LOW, LE_GPIO_EDGE_RISING, {1, 0, 1}, {false, false}},
        EdgeCase{"ActiveLowFalling", LE_GPIO_ACTIVE_LOW, LE_GPIO_EDGE_FALLING, {1, 0}, {true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PinTest, ResistorChangesOfAFloatingInputAreEdgesToo)
{
    sim::Pin p(8);
    std::vector<bool> seen;
    p.AddChangeEventHandler(LE_GPIO_EDGE_BOTH, [&](bool a) { seen.push_back(a); });
    // From floating low, the pull-up raises the level (true), removing it lets the level fall
    // (false), and driving high raises it again (true).
    p.EnablePullUp();
    p.DisableResistors();
    p.Drive(true);
    p.EnablePullDown();  // driven: the resistor changes nothing
    EXPECT_EQ(seen, std::vector<bool>({true, false, true}));
}

TEST(PinTest, OutputsGiveNoEventsAndSenseCanBeTurnedOff)
{
    sim::Pin p(42);
    int events = 0;
    // Two handlers count into the same variable, so each sensed edge adds 2 to events.
    uint64_t a = p.AddChangeEventHandler(LE_GPIO_EDGE_BOTH, [&](bool) { events++; });
    uint64_t b = p.AddChangeEventHandler(LE_GPIO_EDGE_BOTH, [&](bool) { events++; });
    p.Drive(true);
    EXPECT_EQ(events, 2) << "every handler of the pin hears an edge";
    p.SetPushPullOutput(LE_GPIO_ACTIVE_HIGH, false);
    p.Activate();
    p.Deactivate();
    EXPECT_EQ(events, 2);
    // The outside has been driving high all along, hidden while the pin was an output at low.
    // Becoming an input uncovers that level, and the one rising edge takes the count from 2 to 4.
    p.SetInput(LE_GPIO_ACTIVE_HIGH);  // back to the driven high level: an edge
    EXPECT_EQ(events, 4);
    p.DisableEdgeSense();
    p.Drive(false);
    EXPECT_EQ(events, 4);
    EXPECT_EQ(p.HandlerCount(), 2u) << "turning sense off keeps the handlers";
    // Adding a handler also sets the pin's sense, so this ends the state left by DisableEdgeSense
    // and Edge reports rising afterwards.
    p.AddChangeEventHandler(LE_GPIO_EDGE_RISING, [&](bool) { events++; });
    p.RemoveChangeEventHandler(a);
    p.DropChangeEventHandler(b);
    EXPECT_EQ(p.Edge(), LE_GPIO_EDGE_RISING) << "a handler remains";
    // The literal relies on ids being counted up from 1 for each pin: this is the third handler
    // added to p.
    p.DropChangeEventHandler(3);
    EXPECT_EQ(p.HandlerCount(), 0u);
    EXPECT_EQ(p.Edge(), LE_GPIO_EDGE_NONE) << "the last handler took the sense with it";
}

TEST(PinTest, AHandlerThatDropsAnotherDuringAnEdgeIsSafe)
{
    sim::Pin p(25);
    int secondCalls = 0;
    uint64_t second = 0;
    // Captures second by reference, because the id is only known after the next call. By the time
    // Drive runs the handlers, it has been filled in.
    p.AddChangeEventHandler(LE_GPIO_EDGE_BOTH, [&](bool) { p.DropChangeEventHandler(second); });
    second = p.AddChangeEventHandler(LE_GPIO_EDGE_BOTH, [&](bool) { secondCalls++; });
    p.Drive(true);
    // Handlers run in the order they were added, and a drop counts at once, even within the edge
    // being reported: the second handler is gone before its turn comes.
    EXPECT_EQ(secondCalls, 0);
    EXPECT_EQ(p.HandlerCount(), 1u);
}

// ---- AT modem

struct AtCase
{
    const char* name;
    std::vector<std::string> chunks;  // as they arrive
    std::string answer;
    std::vector<std::string> log;
};

void PrintTo(const AtCase& c, std::ostream* os)
{
    *os << c.name;
}

class AtModemTest : public ::testing::TestWithParam<AtCase>
{
};

// Feeds all chunks to one modem and joins the answers, so a case checks the whole conversation and
// not which chunk triggered which answer.
TEST_P(AtModemTest, AnswersAndRecordsCommandLines)
{
    const AtCase& c = GetParam();
    sim::AtModem m;
    std::string out;
    for (const auto& chunk : c.chunks)
        out += m.Receive(chunk);
    EXPECT_EQ(out, c.answer);
    EXPECT_EQ(m.Log(), c.log);
}

const std::string Ok = "\r\nOK\r\n";
const std::string Error = "\r\nERROR\r\n";
// Each answer line has its own CR LF before and after it, which is why two pairs stand between the
// information line and OK.
const std::string MapUart = "\r\n!MAPUART: 17,1\r\n\r\nOK\r\n";

// CR and LF each end a line and empty lines are ignored, so "AT\r\n" is answered once. The
// overlong line of 5000 characters gets a single ERROR, and only its first 2048 characters are
// logged.
INSTANTIATE_TEST_SUITE_P(
    Cases, AtModemTest,
    ::testing::Values(
        AtCase{"Query", {"AT!MAPUART?\r"}, MapUart, {"AT!MAPUART?"}},
        AtCase{"Set", {"AT!MAPUART=17,2\r"}, Ok, {"AT!MAPUART=17,2"}},
        AtCase{"Attention", {"AT\r"}, Ok, {"AT"}}, AtCase{"Unknown", {"ATI\r"}, Error, {"ATI"}},
        AtCase{"OtherUartSetting", {"AT!MAPUART=17,1\r"}, Error, {"AT!MAPUART=17,1"}},
        AtCase{"LineFeedOnlyAndCrLf", {"AT\n", "AT\r\n"}, Ok + Ok, {"AT", "AT"}},
        AtCase{"SplitAcrossReads", {"AT!MAP", "UART?", "\r"}, MapUart, {"AT!MAPUART?"}},
        AtCase{"TwoInOneRead", {"AT\rAT!MAPUART?\r"}, Ok + MapUart, {"AT", "AT!MAPUART?"}},
        AtCase{"UnfinishedLineWaits", {"AT"}, "", {}},
        AtCase{"EmptyLinesAreNoCommands", {"\r\n\r\n"}, "", {}},
        AtCase{"OverlongLineIsAnError",
               {std::string(5000, 'A') + "\r"},
               Error,
               {std::string(2048, 'A')}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- ctl, in process

TEST(CtlTest, CommandsShowAndChangeTheDevice)
{
    // The last list names the pins to leave out: pin 33 is known but absent, so ctl exits with 1
    // for it, whereas pin 7 is a usage error with 2.
    sim::Device d({true, {"m", "n"}, {33}});
    d.Modem().Receive("AT\rATX\r");
    d.RebootRequested("first");
    d.RebootRequested("second");
    d.FindPin(8)->SetPushPullOutput(LE_GPIO_ACTIVE_HIGH, true);
    d.FindPin(13)->AddChangeEventHandler(LE_GPIO_EDGE_RISING, [](bool) {});
    // The steps share one device, so their order matters: later ones read what earlier ones set.
    // Exit code 1 means that the device could not comply, such as driving output pin 8 or a fault
    // for the empty address 0x50, and 2 means that the words were wrong. Addresses may be decimal:
    // 82 is 0x52.
    const std::vector<CtlStep> steps = {
        {{"gpio", "25"}, 0, "input low\n"},
        {{"gpio", "25", "1"}, 0, ""},
        {{"gpio", "25"}, 0, "input high\n"},
        {{"gpio", "25", "low"}, 0, ""},
        {{"gpio", "25"}, 0, "input low\n"},
        {{"gpio", "25", "high"}, 0, ""},
        {{"gpio", "25", "0"}, 0, ""},
        {{"gpio", "25"}, 0, "input low\n"},
        {{"gpio", "8"}, 0, "output high\n"},
        {{"gpio", "8", "0"}, 1, ""},
        {{"gpio", "8"}, 0, "output high\n"},
        {{"gpio", "33"}, 1, ""},
        {{"gpio", "7"}, 2, ""},
        {{"gpio", "x"}, 2, ""},
        {{"gpio", "25", "2"}, 2, ""},
        {{"gpio"}, 2, ""},
        {{"gpio", "25", "1", "extra"}, 2, ""},
        {{"gpio-log", "8"}, 0, "SetPushPullOutput active-high high\n"},
        {{"gpio-log", "42"}, 0, ""},
        {{"gpio-handlers", "13"}, 0, "1\n"},
        {{"gpio-handlers", "25"}, 0, "0\n"},
        {{"at-log"}, 0, "AT\nATX\n"},
        {{"reboots"}, 0, "2\n"},
        {{"reboot-log"}, 0, "first\nsecond\n"},
        {{"i2c-fault", "0x52"}, 0, "none\n"},
        {{"i2c-fault", "82", "nak"}, 0, ""},
        {{"i2c-fault", "0x52"}, 0, "nak\n"},
        {{"i2c-fault", "0x50", "nak"}, 1, ""},
        {{"i2c-fault", "0x52", "loud"}, 2, ""},
        {{"i2c-fault", "0x99"}, 2, ""},
        {{"no-such-command"}, 2, ""},
        {{}, 2, ""},
    };
    RunCtlSteps(d.Ctl(), steps);
    uint8_t b;
    // The nak set halfway through must still be in force here, so the refused i2c-fault steps
    // after it changed nothing.
    EXPECT_EQ(d.Bus().Read(0x52, &b, 1), -EREMOTEIO) << "i2c-fault reached the chip";
}

TEST(CtlTest, UsageListsEveryCommand)
{
    sim::Device d({true, {}, {}});
    sim::CtlResult unknown = d.Ctl().Run({"frobnicate"});
    EXPECT_EQ(unknown.code, 2);
    EXPECT_NE(unknown.output.find("unknown command 'frobnicate'"), std::string::npos);
    sim::CtlResult help = d.Ctl().Run({"help"});
    EXPECT_EQ(help.code, 0);
    for (const char* name : {"gpio PIN [LEVEL]", "gpio-log PIN", "gpio-handlers PIN", "at-log",
                             "reboots", "reboot-log", "i2c-fault ADDRESS"})
    {
        // The line break and two spaces in front require the name to begin an entry of the list; a
        // mention within other text would not count.
        EXPECT_NE(help.output.find(std::string("\n  ") + name), std::string::npos) << name;
    }
    sim::CtlResult wrong = d.Ctl().Run({"reboots", "now"});
    EXPECT_EQ(wrong.code, 2);
    // Searching backwards from position 0 can only match at the start, so the output must begin
    // with the usage of this one command.
    EXPECT_EQ(wrong.output.rfind("usage: quenmira-sim --root DIR ctl reboots\n", 0), 0u)
        << wrong.output;
}

TEST(CtlTest, NewCommandsJoinTheTable)
{
    sim::CtlCommands ctl;
    // The numbers 1 and 3 bound the words after the command's name: none and four are both refused
    // with code 2 below.
    ctl.Add("echo", "WORD...", "print the words", 1, 3,
            [](const sim::CtlCommands::Args& args) {
                return sim::CtlResult{0, sim::CtlLines(args)};
            });
    EXPECT_EQ(ctl.Run({"echo", "a", "b"}).output, "a\nb\n");
    EXPECT_EQ(ctl.Run({"echo"}).code, 2);
    EXPECT_EQ(ctl.Run({"echo", "1", "2", "3", "4"}).code, 2);
}
}  // namespace
