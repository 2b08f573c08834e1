// The add-on selection and the add-on cards in process: the Data Hub runs in the test process,
// the bus is an in-process one with the simulator's MCP23008 model and bus-check device that
// records every write, and the module pins are those of a running simulator, driven and read
// through its control service.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adc_converter.h"
#include "addon/ServiceOctaveGPIO.h"
#include "converter/UniversalConverter.h"
#include "converter/UniversalConverterOctave.h"
#include "converter/UniversalConverterOctaveAddON.h"
#include "enocean/EnOceanOctave.h"
#include "expander.h"
#include "hub.h"
#include "i2c_bus.h"
#include "io.h"
#include "le_clock.h"
#include "le_event.h"
#include "le_i2c.h"
#include "le_msg.h"
#include "le_sim_wire.h"
#include "le_sys.h"
#include "test_support.h"

namespace
{
using Lines = std::vector<std::string>;
const int ModulePins[] = {42, 33, 13, 8};

// Every write that reaches the bus, answered or not, as "0x01 0xFF".
class RecordingBus : public le_i2c_BusModel
{
  public:
    int Write(uint8_t address, const uint8_t* data, size_t len) override
    {
        std::string bytes;
        for (size_t i = 0; i < len; i++)
        {
            if (i > 0) bytes += ' ';
            bytes += sim::HexByte(data[i]);
        }
        writes_.push_back({address, bytes});
        return bus.Write(address, data, len);
    }
    int Read(uint8_t address, uint8_t* data, size_t len) override
    {
        return bus.Read(address, data, len);
    }
    // The writes to address since the last look.
    Lines WritesTo(uint8_t address)
    {
        Lines out;
        for (const auto& w : writes_)
        {
            if (w.address == address) out.push_back(w.bytes);
        }
        writes_.clear();
        return out;
    }

    sim::I2cBus bus;

  private:
    struct Written
    {
        uint8_t address;
        std::string bytes;
    };
    std::vector<Written> writes_;
};

// The running simulator's control service, as `quenmira-sim ctl` reaches it.
class SimControl
{
  public:
    ~SimControl()
    {
        if (session_ != nullptr) le_msg_CloseSession(session_);
    }
    bool Connect()
    {
        return le_msg_TryConnect(le_sim_wire::ServiceName, le_sim_wire::Protocol, &session_) ==
               LE_OK;
    }
    // The output of a command that must succeed.
    std::string operator()(const Lines& words, int expected = 0)
    {
        le_pack_Writer w = le_msg_NewRequest(session_, le_sim_wire::Ctl);
        w.U32(static_cast<uint32_t>(words.size()));
        for (const auto& word : words)
            w.String(word, le_sim_wire::MaxArg);
        std::vector<uint8_t> buf;
        le_pack_Reader r;
        int32_t code = -1;
        std::string out;
        EXPECT_EQ(le_msg_RequestSync(session_, w, buf, &r), LE_OK);
        EXPECT_TRUE(r.I32(code) && r.String(out, le_sim_wire::MaxOutput));
        EXPECT_EQ(code, expected) << words[0] << ": " << out;
        return out;
    }

  private:
    le_msg_SessionRef_t session_ = nullptr;
};

enum class Mode
{
    EnOcean,
    Converter,
};

const char* ModeName(Mode m)
{
    return m == Mode::EnOcean ? "EnOcean" : "Converter";
}

void PrintTo(Mode m, std::ostream* os)
{
    *os << ModeName(m);
}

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

// The resources of the cards here, each as "path in|out type default". The Modbus board and
// the add-on converter keep theirs under addon/ too.
Lines Describe(const std::vector<hub_Resource>& resources)
{
    Lines out;
    for (const hub_Resource& r : resources)
    {
        if (r.path.rfind("addon/input", 0) != 0 && r.path.rfind("addon/output", 0) != 0 &&
            r.path != "addon/i2c_address")
        {
            continue;
        }
        out.push_back(r.path + (r.kind == HUB_OUTPUT ? " out " : " in ") + hub_TypeName(r.type) +
                      " " + (r.hasDefault ? hub_ValueJson(r.defaultValue) : "-"));
    }
    return out;
}

class AddOnTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        le_clock_UseManual();
        sim_ = std::make_unique<Program>(
            "quenmira-sim", Lines{"--root", root_.Dir(), "--card", "none", "--addon", "gpio"});
        ASSERT_TRUE(sim_->WaitForLine("ready"));
        ASSERT_TRUE(ctl_.Connect());
        io_UseInProcessHub(":memory:");
        io_ConnectService();
        rec_.bus.Attach(0x53, check_);
        rec_.bus.Attach(0x20, expander_);
        rec_.bus.Attach(0x68, converter_);
        le_i2c_AttachModel("/dev/i2c-4", &rec_);
        watch_ = hub_AddWatch(
            "addon/",
            [](const hub_PushEvent& push, void* context)
            {
                static_cast<AddOnTest*>(context)->pushes_.push_back(push.path + " " +
                                                                    hub_ValueJson(push.value));
            },
            this);
    }
    void TearDown() override
    {
        le_i2c_AttachModel("/dev/i2c-4", nullptr);
        hub_RemoveWatch(watch_);
        hub_Close();
    }

    // Starts a gateway's settings, whose add-on type handler at once tears the add-on down.
    void StartMode(Mode mode)
    {
        if (mode == Mode::EnOcean)
        {
            InitEO();
            addOnType_ = &SettingsEO.AddOnType;
        }
        else
        {
            StartUC();
            InitUC(2);
            addOnType_ = &SettingsUC.AddOnType;
        }
        rec_.WritesTo(0x20);
        pushes_.clear();
        log_.Clear();
    }
    void Choose(double type) { Push("settings/addon_type", type); }
    // A push as the cloud makes it: text read by the resource's type.
    void Push(const std::string& path, const std::string& text)
    {
        hub_Resource r;
        ASSERT_EQ(hub_Get(path, &r), LE_OK) << path;
        hub_Value value;
        ASSERT_EQ(hub_ParseValue(r.type, text, &value), LE_OK) << text;
        ASSERT_EQ(hub_Push(path, 0, value), LE_OK) << path;
    }
    void Push(const std::string& path, double number)
    {
        char text[32];
        snprintf(text, sizeof text, "%.17g", number);
        Push(path, std::string(text));
    }
    // The pushes into addon/ since the last look, "path value".
    Lines Pushes()
    {
        Lines out;
        std::swap(out, pushes_);
        return out;
    }
    Lines AddOnResources() { return Describe(hub_List("addon/")); }
    std::string PinLog(int pin) { return ctl_({"gpio-log", std::to_string(pin)}); }
    size_t Count(const std::string& text)
    {
        Lines info = log_.Texts(LE_LOG_INFO);
        return static_cast<size_t>(std::count(info.begin(), info.end(), text));
    }
    // Moves pin 8, an input, to the other level.
    void TogglePin8()
    {
        const bool high = ctl_({"gpio", "8"}) == "input high\n";
        ctl_({"gpio", "8", high ? "0" : "1"});
    }
    // Moves pin 8 as the expander's interrupt output would, and lets the change handler run.
    void Interrupt()
    {
        const size_t before = Count("GPIO Fired!!!");
        TogglePin8();
        ASSERT_TRUE(RunLoopUntil([&] { return Count("GPIO Fired!!!") > before; }));
    }

    TempRoot root_;
    std::unique_ptr<Program> sim_;
    SimControl ctl_;
    RecordingBus rec_;
    sim::BusCheckDevice check_;
    sim::Mcp23008 expander_;
    sim::Mcp342x converter_{sim::Mcp342x::Part::Mcp3422};
    LogCapture log_;
    uint64_t watch_ = 0;
    Lines pushes_;
    uint8_t* addOnType_ = nullptr;
};

template <typename Case>
class AddOnCaseTest : public AddOnTest, public ::testing::WithParamInterface<Case>
{
};

// ---- what each type code starts, in both gateways

// What a pin shows after a choice: its requests since, its edge sense and its handlers.
struct PinRole
{
    std::string log;
    const char* edge;
    const char* handlers;
};
const std::map<char, PinRole> ROLES = {
    {'i',
     {"DisableEdgeSense\nSetInput active-high\nAddChangeEventHandler both\nRead\n", "both\n",
      "1\n"}},
    // The handler is handed the default false at once.
    {'o',
     {"DisableEdgeSense\nEnablePullUp\nSetPushPullOutput active-high low\nDeactivate\n", "none\n",
      "0\n"}},
    {'x',
     {"DisableEdgeSense\nSetInput active-high\nAddChangeEventHandler both\n", "both\n", "1\n"}},
    {'-', {"DisableEdgeSense\n", "none\n", "0\n"}},
};

Lines Inputs(int first, int last)
{
    Lines out;
    for (int n = first; n <= last; n++)
        out.push_back("addon/input" + std::to_string(n) + " in boolean false");
    return out;
}

Lines Outputs(int first, int last)
{
    Lines out;
    for (int n = first; n <= last; n++)
        out.push_back("addon/output" + std::to_string(n) + " out boolean false");
    return out;
}

Lines Join(std::initializer_list<Lines> parts)
{
    Lines out;
    for (const Lines& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Lines ADDRESS = {"addon/i2c_address out numeric 0"};

// What a type code starts: the resources and the roles of pins 42, 33, 13 and 8.
struct AddOn
{
    Lines resources;
    const char* pins;
};

AddOn AddOnOf(uint8_t code)
{
    switch (code)
    {
        case 1:
            return {Inputs(1, 4), "iiii"};
        case 2:
            return {Outputs(1, 4), "oooo"};
        case 3:
            return {Join({Inputs(1, 2), Outputs(3, 4)}), "iioo"};
        case 4:
            return {Join({ADDRESS, Inputs(1, 8)}), "---x"};
        case 7:
            return {Join({ADDRESS, Inputs(1, 4), Outputs(5, 8)}), "---x"};
        default:
            return {{}, "----"};
    }
}

const char* const TYPE_LINES[] = {"Outputs ON.", "Inputs ON.", "Outputs/Inputs ON.", "8 Inputs ON.",
                                  "Board 8i8o.", "UC2i.",      "Board 4i4o."};

struct TypeCase
{
    const char* name;
    double value;
    uint8_t code;
};

// A choice of code after previous: the type lines, the resources, and each pin's requests
// since pinLogs were taken (the previous card's pin handler removed first), edge and handlers.
class AddOnChoiceTest : public AddOnTest
{
  protected:
    void ExpectAddOn(uint8_t previous, uint8_t code, const std::map<int, std::string>& pinLogs)
    {
        for (size_t i = 0; i < std::size(TYPE_LINES); i++)
        {
            EXPECT_EQ(Count(TYPE_LINES[i]), code == i + 1 ? 1u : 0u) << TYPE_LINES[i];
        }
        const AddOn addOn = AddOnOf(code);
        EXPECT_EQ(AddOnResources(), addOn.resources);
        for (size_t i = 0; i < std::size(ModulePins); i++)
        {
            const int pin = ModulePins[i];
            SCOPED_TRACE("pin " + std::to_string(pin));
            const PinRole& role = ROLES.at(addOn.pins[i]);
            const char before = AddOnOf(previous).pins[i];
            const std::string removed =
                before == 'i' || before == 'x' ? "RemoveChangeEventHandler\n" : "";
            EXPECT_EQ(PinLog(pin).substr(pinLogs.at(pin).size()), removed + role.log);
            EXPECT_EQ(ctl_({"gpio-edge", std::to_string(pin)}), role.edge);
            EXPECT_EQ(ctl_({"gpio-handlers", std::to_string(pin)}), role.handlers);
        }
    }
    std::map<int, std::string> PinLogs()
    {
        std::map<int, std::string> logs;
        for (int pin : ModulePins)
            logs[pin] = PinLog(pin);
        return logs;
    }
};

class AddOnTypeTest : public AddOnChoiceTest,
                      public ::testing::WithParamInterface<std::tuple<Mode, TypeCase>>
{
};

TEST_P(AddOnTypeTest, ChoiceStartsItsCardAlone)
{
    const auto& [mode, c] = GetParam();
    StartMode(mode);
    const auto before = PinLogs();
    Choose(c.value);
    EXPECT_EQ(*addOnType_, c.code);
    EXPECT_TRUE(log_.Contains("Clear AddOn Resources."));
    ExpectAddOn(0, c.code, before);
}

INSTANTIATE_TEST_SUITE_P(
    Types, AddOnTypeTest,
    ::testing::Combine(
        ::testing::Values(Mode::EnOcean, Mode::Converter),
        ::testing::Values(TypeCase{"Zero", 0, 0}, TypeCase{"One", 1, 1}, TypeCase{"Two", 2, 2},
                          TypeCase{"Three", 3, 3}, TypeCase{"Four", 4, 4}, TypeCase{"Five", 5, 5},
                          TypeCase{"Six", 6, 6}, TypeCase{"Seven", 7, 7}, TypeCase{"Eight", 8, 8},
                          // Fraction dropped, low 8 bits, negatives to 0.
                          TypeCase{"TwoPointNine", 2.9, 2},
                          TypeCase{"TwoHundredFiftyEight", 258, 2}, TypeCase{"MinusOne", -1, 0},
                          // Saturates at 2^32 - 1, whose low byte is 255.
                          TypeCase{"Huge", 1e12, 255})),
    [](const auto& info)
    { return std::string(ModeName(std::get<0>(info.param))) + std::get<1>(info.param).name; });

// ---- a second choice: exactly the new card, nothing of the one before

struct SwitchCase
{
    const char* name;
    uint8_t first;
    uint8_t second;
};

class AddOnSwitchTest : public AddOnChoiceTest,
                        public ::testing::WithParamInterface<std::tuple<Mode, SwitchCase>>
{
};

TEST_P(AddOnSwitchTest, SecondChoiceLeavesOneHandlerPerOutputAndNothingOfTheFirst)
{
    const auto& [mode, c] = GetParam();
    StartMode(mode);
    Choose(c.first);
    const auto before = PinLogs();
    log_.Clear();
    Choose(c.second);
    ExpectAddOn(c.first, c.second, before);

    // Each output push is handled once.
    const AddOn addOn = AddOnOf(c.second);
    for (int n = 1; n <= 8; n++)
    {
        const std::string path = "addon/output" + std::to_string(n);
        if (std::find(addOn.resources.begin(), addOn.resources.end(),
                      path + " out boolean false") == addOn.resources.end())
        {
            io_Value v;
            v.type = IO_DATA_TYPE_BOOLEAN;
            EXPECT_EQ(hub_Push(path, 0, v), LE_NOT_FOUND) << path;
            continue;
        }
        SCOPED_TRACE(path);
        log_.Clear();
        rec_.WritesTo(0x20);
        const std::string pinLog = n <= 4 ? PinLog(ModulePins[n - 1]) : "";
        Push(path, "true");
        EXPECT_EQ(Count("GPIO Output State Changed."), 1u);
        if (n <= 4)
            EXPECT_EQ(PinLog(ModulePins[n - 1]).substr(pinLog.size()), "Activate\n");
        else
            EXPECT_EQ(rec_.WritesTo(0x20).size(), 1u);
    }
    // One address handler, and only on an expander card.
    rec_.WritesTo(0x20);
    io_Value address;
    address.type = IO_DATA_TYPE_NUMERIC;
    const bool expander = c.second == 4 || c.second == 7;
    EXPECT_EQ(hub_Push("addon/i2c_address", 0, address), expander ? LE_OK : LE_NOT_FOUND);
    EXPECT_EQ(rec_.WritesTo(0x20).size(), expander ? 5u : 0u);

    // The interrupt pin reaches the expander's handler only on an expander card.
    if (ctl_({"gpio", "8"}).rfind("input", 0) == 0)
    {
        log_.Clear();
        TogglePin8();
        const char* handled = expander                           ? "GPIO Fired!!!"
                              : AddOnOf(c.second).pins[3] == 'i' ? "GPIO Input State Changed."
                                                                 : nullptr;
        if (handled != nullptr)
        {
            ASSERT_TRUE(RunLoopUntil([&] { return Count(handled) > 0; }));
        }
        // Whatever else the old card left would have run in the same turn.
        le_event_ServiceLoop(0);
        EXPECT_EQ(Count("GPIO Fired!!!"), expander ? 1u : 0u);
        EXPECT_EQ(Count("GPIO Input State Changed."), AddOnOf(c.second).pins[3] == 'i' ? 1u : 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Switches, AddOnSwitchTest,
    ::testing::Combine(
        ::testing::Values(Mode::EnOcean, Mode::Converter),
        ::testing::Values(
            SwitchCase{"OutputsTwice", 2, 2}, SwitchCase{"InputsTwice", 1, 1},
            SwitchCase{"MixedTwice", 3, 3}, SwitchCase{"EightInputsTwice", 4, 4},
            SwitchCase{"FourInFourOutTwice", 7, 7}, SwitchCase{"InputsToOutputs", 1, 2},
            SwitchCase{"MixedToEightInputs", 3, 4}, SwitchCase{"EightInputsToInputs", 4, 1},
            SwitchCase{"EightInputsToFourInFourOut", 4, 7},
            SwitchCase{"FourInFourOutToOutputs", 7, 2}, SwitchCase{"FourInFourOutToNothing", 7, 0},
            SwitchCase{"InputsToModbusBoard", 1, 5}, SwitchCase{"InputsToConverter", 1, 6},
            SwitchCase{"ConverterToFourInFourOut", 6, 7})),
    [](const auto& info)
    { return std::string(ModeName(std::get<0>(info.param))) + std::get<1>(info.param).name; });

// ---- the tear-down

struct TearDownCase
{
    const char* name;
    uint8_t running;
    Lines lines;
};

using AddOnTearDownTest = AddOnCaseTest<TearDownCase>;

// Push handlers first (logged for channels 1 to 4), then pin handlers, then the address handler.
TEST_P(AddOnTearDownTest, HandlersGoInTheirOrder)
{
    const TearDownCase& c = GetParam();
    StartMode(Mode::EnOcean);
    Choose(c.running);
    log_.Clear();
    Choose(0);
    const Lines info = log_.Texts(LE_LOG_INFO);
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info[0], "Clear AddOn Resources.");
    Lines cleared;
    for (size_t i = 1; i < info.size() && info[i].rfind("Clear IO", 0) == 0; i++)
        cleared.push_back(info[i]);
    EXPECT_EQ(cleared, c.lines);
    EXPECT_TRUE(AddOnResources().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cards, AddOnTearDownTest,
    ::testing::Values(
        TearDownCase{"Nothing", 0, {}},
        TearDownCase{"Inputs",
                     1,
                     {"Clear IO Handler 1", "Clear IO Handler 2", "Clear IO Handler 3",
                      "Clear IO Handler 4"}},
        TearDownCase{"Outputs",
                     2,
                     {"Clear IO Handler 1", "Clear IO Handler 2", "Clear IO Handler 3",
                      "Clear IO Handler 4"}},
        TearDownCase{"Mixed",
                     3,
                     {"Clear IO Handler 3", "Clear IO Handler 4", "Clear IO Handler 1",
                      "Clear IO Handler 2"}},
        TearDownCase{"EightInputs", 4, {"Clear IO Handler 4", "Clear IO Address Handler GPIO I2C"}},
        TearDownCase{
            "FourInFourOut", 7, {"Clear IO Handler 4", "Clear IO Address Handler GPIO I2C"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AddOnTest, TearDownWithoutEdgesLeavesEdgeSenseToTheHandlers)
{
    StartMode(Mode::EnOcean);
    Choose(1);
    const std::string before = PinLog(42);
    DeleteAddOnResources(0);
    EXPECT_EQ(PinLog(42).substr(before.size()), "RemoveChangeEventHandler\n");
    EXPECT_TRUE(AddOnResources().empty());
    EXPECT_EQ(ctl_({"gpio-handlers", "42"}), "0\n");
}

// ---- the module-pin cards

TEST_F(AddOnTest, ModulePinOutputsFollowTheirPushes)
{
    StartMode(Mode::EnOcean);
    Choose(3);
    EXPECT_EQ(ctl_({"gpio", "13"}), "output low\n");
    Push("addon/output3", "true");
    EXPECT_EQ(ctl_({"gpio", "13"}), "output high\n");
    EXPECT_EQ(ctl_({"gpio", "8"}), "output low\n");
    Push("addon/output3", "false");
    EXPECT_EQ(ctl_({"gpio", "13"}), "output low\n");
    EXPECT_EQ(Count("GPIO Output State Changed."), 4u) << "two defaults, two pushes";
}

TEST_F(AddOnTest, ModulePinInputsArePublishedAtTheStartAndOnEveryEdge)
{
    StartMode(Mode::EnOcean);
    ctl_({"gpio", "33", "1"});
    Choose(1);
    EXPECT_EQ(Pushes(), (Lines{"addon/input1 false", "addon/input2 true", "addon/input3 false",
                               "addon/input4 false"}));
    for (const char* level : {"1", "0", "0", "1"})
        ctl_({"gpio", "42", level});
    ASSERT_TRUE(RunLoopUntil([&] { return pushes_.size() == 3; }));
    le_event_ServiceLoop(0);
    EXPECT_EQ(Pushes(), (Lines{"addon/input1 true", "addon/input1 false", "addon/input1 true"}));
    ctl_({"gpio", "8", "1"});
    ASSERT_TRUE(RunLoopUntil([&] { return pushes_.size() == 1; }));
    EXPECT_EQ(Pushes(), Lines{"addon/input4 true"});
    EXPECT_EQ(Count("GPIO Input State Changed."), 4u);
}

// ---- the expander cards

TEST_F(AddOnTest, EightInputsStartWithThePortAsItReads)
{
    expander_.SetInputs(0xFA);  // pins 0 and 2 held low: port 0x05 through IPOL
    StartMode(Mode::EnOcean);
    Choose(4);
    EXPECT_EQ(Pushes(), (Lines{"addon/input1 true", "addon/input2 false", "addon/input3 true",
                               "addon/input4 false", "addon/input5 false", "addon/input6 false",
                               "addon/input7 false", "addon/input8 false"}));
    // The setup, the port read, and the setup again when the address handler gets its value.
    const Lines setup = {"0x00 0xFF", "0x01 0xFF", "0x02 0xFF", "0x05 0x24", "0x06 0x00"};
    Lines want = setup;
    want.push_back("0x09");
    want.insert(want.end(), setup.begin(), setup.end());
    EXPECT_EQ(rec_.WritesTo(0x20), want);
    EXPECT_EQ(Count("0x00 Setup."), 2u);
    EXPECT_EQ(Count("0x01 Setup."), 2u);
    EXPECT_EQ(Count("0x06 Setup."), 2u);
    EXPECT_EQ(Count("Read OK."), 1u);
    EXPECT_EQ(Count("I2C BUS OK."), 11u) << "every access checks the bus";
    EXPECT_EQ(expander_.Describe(),
              "IODIR 0xFF\nIPOL 0xFF\nGPINTEN 0xFF\nDEFVAL 0x00\nINTCON 0x00\nIOCON 0x24\n"
              "GPPU 0x00\nINTF 0x00\nINTCAP 0x00\nGPIO 0x05\nOLAT 0x00\n");
}

TEST_F(AddOnTest, FourInFourOutSetsItsHalvesAndStartsWithItsOutputsOff)
{
    StartMode(Mode::EnOcean);
    Choose(7);
    const Lines setup = {"0x00 0x0F", "0x01 0x0F", "0x02 0x0F", "0x05 0x24", "0x06 0x00"};
    Lines want = setup;
    want.push_back("0x09");
    want.insert(want.end(), setup.begin(), setup.end());
    for (int n = 5; n <= 8; n++)
        want.push_back("0x0A 0x00");
    EXPECT_EQ(rec_.WritesTo(0x20), want);
    EXPECT_EQ(Count("0x00 Setup."), 2u);
    EXPECT_EQ(Pushes(), (Lines{"addon/input1 false", "addon/input2 false", "addon/input3 false",
                               "addon/input4 false"}));
}

TEST_F(AddOnTest, LatchCarriesEveryOutput)
{
    StartMode(Mode::EnOcean);
    Choose(7);
    rec_.WritesTo(0x20);
    Push("addon/output6", "true");
    Push("addon/output8", "true");
    Push("addon/output6", "false");
    Push("addon/output5", "true");
    EXPECT_EQ(rec_.WritesTo(0x20), (Lines{"0x0A 0x20", "0x0A 0xA0", "0x0A 0x80", "0x0A 0x90"}));
    EXPECT_EQ(expander_.Peek(sim::Mcp23008::OLAT), 0x90);
}

// The eight-input card after the four-input/four-output card on the same chip: pins 4 to 7,
// outputs before, are inputs again and their levels reach the Data Hub.
TEST_F(AddOnTest, EightInputsAfterFourInFourOutMakeEveryPinAnInput)
{
    StartMode(Mode::EnOcean);
    Choose(7);
    ASSERT_EQ(expander_.Peek(sim::Mcp23008::IODIR), 0x0F);
    Choose(4);
    EXPECT_EQ(expander_.Peek(sim::Mcp23008::IODIR), 0xFF);
    Pushes();
    expander_.SetInputs(0x0F);  // pins 4 to 7 held low
    Interrupt();
    EXPECT_EQ(Pushes(), (Lines{"addon/input5 true", "addon/input6 true", "addon/input7 true",
                               "addon/input8 true"}));
}

// The eight-input card leaves its input levels in the entries that become the outputs.
TEST_F(AddOnTest, OutputsOfAFreshFourInFourOutStartOffWhateverRanBefore)
{
    expander_.SetInputs(0x0F);  // inputs 5 to 8 read 1
    StartMode(Mode::EnOcean);
    Choose(4);
    Choose(7);
    Lines olat;
    for (const std::string& w : rec_.WritesTo(0x20))
    {
        if (w.rfind("0x0A", 0) == 0) olat.push_back(w);
    }
    EXPECT_EQ(olat, Lines(4, "0x0A 0x00"));
}

TEST_F(AddOnTest, InterruptPublishesChangedInputsInChannelOrder)
{
    StartMode(Mode::EnOcean);
    Choose(4);
    Pushes();
    log_.Clear();
    expander_.SetInputs(0xBD);  // pins 1 and 6 low
    Interrupt();
    EXPECT_EQ(Pushes(), (Lines{"addon/input2 true", "addon/input7 true"}));
    Lines info = log_.Texts(LE_LOG_INFO);
    auto at = [&](const char* text) { return std::find(info.begin(), info.end(), text); };
    EXPECT_LT(at("Gpio 2 - value:1"), at("Gpio 7 - value:1"));
    EXPECT_NE(at("Gpio 7 - value:1"), info.end());
    EXPECT_FALSE(expander_.InterruptActive());
    // The release edge finds nothing new.
    Interrupt();
    EXPECT_TRUE(Pushes().empty());
    EXPECT_EQ(Count("GPIO Fired!!!"), 2u);
}

TEST_F(AddOnTest, FourInFourOutNeverPublishesItsOutputBits)
{
    StartMode(Mode::EnOcean);
    Choose(7);
    Push("addon/output5", "true");
    Pushes();
    expander_.SetInputs(0xFE);
    Interrupt();
    EXPECT_EQ(Pushes(), Lines{"addon/input1 true"});
}

// An expander left comparing with DEFVAL keeps its interrupt whatever is read.
TEST_F(AddOnTest, InterruptThatNeverClearsDoesNotHoldTheLoop)
{
    StartMode(Mode::EnOcean);
    Choose(4);
    const uint8_t compare[] = {0x04, 0x01};
    ASSERT_EQ(rec_.bus.Write(0x20, compare, sizeof compare), 2);
    log_.Clear();
    Interrupt();
    EXPECT_TRUE(expander_.InterruptActive());
    EXPECT_EQ(Count("GPIO Fired!!!"), 16u);
    EXPECT_TRUE(log_.Contains(
        "Expander interrupt still pending after 16 rounds; left until the next edge"));
}

// Levels that were not read are no levels: nothing is published. The expander holds its
// interrupt until its port is read, so no edge would come again: the card reads it a second
// later, and again, until it can.
TEST_F(AddOnTest, FailedPortReadPublishesNothingAndIsReadAgain)
{
    expander_.SetInputs(0xFE);
    StartMode(Mode::EnOcean);
    Choose(4);
    Pushes();
    expander_.SetFault(sim::I2cFault::Nak);
    expander_.SetInputs(0xFC);
    log_.Clear();
    Interrupt();
    EXPECT_EQ(Pushes(), Lines{});
    EXPECT_EQ(Count("Expander port not read; trying again in 1000 ms."), 1u);
    le_clock_Advance(999);
    EXPECT_EQ(Count("GPIO Fired!!!"), 1u);
    le_clock_Advance(1);
    EXPECT_EQ(Count("GPIO Fired!!!"), 2u);
    EXPECT_EQ(Pushes(), Lines{});
    expander_.SetFault(sim::I2cFault::None);
    le_clock_Advance(1000);
    EXPECT_EQ(Pushes(), Lines{"addon/input2 true"});
    EXPECT_EQ(Count("GPIO Fired!!!"), 3u);
    // Read at last: no more tries.
    le_clock_Advance(5000);
    EXPECT_EQ(Count("GPIO Fired!!!"), 3u);
}

TEST_F(AddOnTest, NoReadIsTriedAgainForACardTornDown)
{
    StartMode(Mode::EnOcean);
    Choose(4);
    expander_.SetFault(sim::I2cFault::Nak);
    log_.Clear();
    Interrupt();
    Choose(1);
    le_clock_Advance(5000);
    EXPECT_EQ(Count("GPIO Fired!!!"), 1u);
}

struct AddressCase
{
    const char* name;
    double value;
    uint8_t address;
};

using AddOnAddressTest = AddOnCaseTest<AddressCase>;

// From 0x21, where nothing answers; the setup writes run again wherever the address ends.
TEST_P(AddOnAddressTest, AddressPushMovesTheExpanderAndSetsItUpAgain)
{
    const AddressCase& c = GetParam();
    StartMode(Mode::EnOcean);
    Choose(4);
    Push("addon/i2c_address", 1.0);
    EXPECT_EQ(rec_.WritesTo(0x21).size(), 5u);
    rec_.WritesTo(0);
    log_.Clear();
    Push("addon/i2c_address", c.value);
    EXPECT_EQ(rec_.WritesTo(c.address),
              (Lines{"0x00 0xFF", "0x01 0xFF", "0x02 0xFF", "0x05 0x24", "0x06 0x00"}));
    EXPECT_EQ(Count("0x01 Failed."), c.address == 0x20 ? 0u : 1u);
    EXPECT_EQ(Count("0x01 Setup."), c.address == 0x20 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Values, AddOnAddressTest,
    ::testing::Values(AddressCase{"Zero", 0, 0x20}, AddressCase{"Two", 2, 0x22},
                      AddressCase{"ThreePointSeven", 3.7, 0x23},
                      AddressCase{"MinusHalfIsZero", -0.5, 0x20}, AddressCase{"FourKeeps", 4, 0x21},
                      AddressCase{"SevenKeeps", 7, 0x21}, AddressCase{"MinusOneKeeps", -1, 0x21},
                      AddressCase{"HugeKeeps", 1e300, 0x21}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AddOnTest, FourInFourOutOutputsFollowTheMovedAddress)
{
    StartMode(Mode::EnOcean);
    Choose(7);
    Push("addon/i2c_address", 3.0);
    rec_.WritesTo(0);
    Push("addon/output7", "true");
    EXPECT_EQ(rec_.WritesTo(0x23), Lines{"0x0A 0x40"});
}

// ---- a bus that fails

TEST_F(AddOnTest, ExpanderThatDoesNotAnswerIsLoggedAndTheCardGoesOn)
{
    rec_.bus.Detach(0x20);
    StartMode(Mode::EnOcean);
    Choose(4);
    for (const char* reg : {"0x00", "0x01", "0x02", "0x05", "0x06"})
    {
        EXPECT_EQ(Count(std::string(reg) + " Failed."), 2u) << reg;
        EXPECT_EQ(Count(std::string(reg) + " Setup."), 0u) << reg;
    }
    EXPECT_EQ(AddOnResources(), AddOnOf(4).resources);
    EXPECT_EQ(Pushes().size(), 8u);
    EXPECT_EQ(ctl_({"reboots"}), "0\n");
}

struct BusCase
{
    const char* name;
    // What is wrong: the bus-check device silent or gone, or the bus device gone.
    enum
    {
        CheckSilent,
        CheckGone,
        NoBus
    } fault;
    const char* logged;
};

using AddOnBusTest = AddOnCaseTest<BusCase>;

int RebootsRun = 0;

// Every failed check asks (the simulator hears each request); the device reboots once.
TEST_P(AddOnBusTest, FailedBusAsksForARebootAndTheGatewayCarriesOn)
{
    const BusCase& c = GetParam();
    le_sys_SetRebootAction([](const char*) { RebootsRun++; });
    switch (c.fault)
    {
        case BusCase::CheckSilent:
            check_.SetFault(sim::I2cFault::Nak);
            break;
        case BusCase::CheckGone:
            rec_.bus.Detach(0x53);
            break;
        case BusCase::NoBus:
            le_i2c_AttachModel("/dev/i2c-4", nullptr);
            ASSERT_EQ(unlink(root_.Path("dev/i2c-4").c_str()), 0);
            break;
    }
    StartMode(Mode::EnOcean);
    Choose(4);
    EXPECT_GT(Count(c.logged), 0u);
    EXPECT_EQ(Count("I2C BUS OK."), 0u);
    const std::string reasons = ctl_({"reboot-log"});
    EXPECT_EQ(reasons.find(c.logged), 0u) << reasons;
    EXPECT_EQ(ctl_({"reboots"}), std::to_string(Count(c.logged)) + "\n");
    EXPECT_EQ(RebootsRun, 1);
    le_sys_SetRebootAction(nullptr);
    EXPECT_EQ(AddOnResources(), AddOnOf(4).resources);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, AddOnBusTest,
    ::testing::Values(BusCase{"CheckDeviceSilent", BusCase::CheckSilent, "I2C Address Error"},
                      BusCase{"CheckDeviceGone", BusCase::CheckGone, "I2C Address Error"},
                      BusCase{"NoBusDevice", BusCase::NoBus, "I2C BUS not presented"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the two-input add-on converter

// Its resources, each as "path in|out type units default [optional]".
Lines ConverterResources()
{
    Lines out;
    for (const char* prefix : {"addon/settings/", "addon/uc_input"})
    {
        for (const hub_Resource& r : hub_List(prefix))
        {
            out.push_back(r.path + (r.kind == HUB_OUTPUT ? " out " : " in ") +
                          hub_TypeName(r.type) + " " + r.units + " " +
                          (r.hasDefault ? hub_ValueJson(r.defaultValue) : "-") +
                          (r.optional ? " optional" : ""));
        }
    }
    return out;
}

Lines ConverterResourcesWanted()
{
    Lines want = {"addon/settings/i2c_address out numeric  0",
                  "addon/settings/i2c_high_resolution out boolean  true"};
    for (const char* n : {"1", "2"})
    {
        const std::string p = std::string("addon/uc_input") + n;
        want.insert(want.end(),
                    {p + "/enable out boolean  false", p + "/interface out numeric  0",
                     p + "/period out numeric s 0", p + "/trigger out trigger  - optional",
                     p + "/value in numeric percent -"});
    }
    std::sort(want.begin(), want.end());
    return want;
}

class AddOnConverterTest : public AddOnTest, public ::testing::WithParamInterface<Mode>
{
  protected:
    void SetUp() override
    {
        AddOnTest::SetUp();
        StartMode(GetParam());
    }
    void Enable(int input, double period)
    {
        const std::string p = "addon/uc_input" + std::to_string(input);
        Push(p + "/period", period);
        Push(p + "/enable", "true");
    }
    // Lets the driver's thread take the readings asked for, moving the clock through its waits
    // on the converter, and the loop push them.
    void Settle()
    {
        auto pending = [] { return InputAddON1.Readings + InputAddON2.Readings > 0; };
        ASSERT_TRUE(SettleOtherThread(pending, &sleepSeq_)) << "a reading did not come back";
    }
    // Moves the clock on in steps, each step's readings taken before the next.
    void Run(int steps, uint64_t stepMs)
    {
        for (int i = 0; i < steps; i++)
        {
            le_clock_Advance(stepMs);
            Settle();
        }
    }
    uint64_t sleepSeq_ = 0;
    // The values published on the add-on converter's inputs since the last look.
    Lines Values()
    {
        Lines out;
        for (const std::string& push : Pushes())
        {
            if (push.rfind("addon/uc_input", 0) == 0 && push.find("/value ") != std::string::npos)
                out.push_back(push);
        }
        return out;
    }
};

TEST_P(AddOnConverterTest, TypeSixPublishesBothInputsFromItsConverter)
{
    Choose(6);
    Lines got = ConverterResources();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, ConverterResourcesWanted());
    // Started at 0x6C, then moved by the address resource's default to 0x68.
    Lines info = log_.Texts(LE_LOG_INFO);
    const auto uc2i = std::find(info.begin(), info.end(), "UC2i.");
    ASSERT_NE(uc2i, info.end());
    const auto at6C = std::find(uc2i, info.end(), "6Ch");
    EXPECT_NE(std::find(at6C, info.end(), "68h"), info.end());

    // Defaults: 16 bits, gain 1, zero-based: 1 V is 16000 of 32000 counts.
    converter_.SetVoltage(1, 1.0);
    converter_.SetVoltage(2, 0.5);
    Push("addon/uc_input2/enable", "true");
    Values();
    // Channel 2's configuration byte, one-shot at 16 bits: 0xA8.
    converter_.ClearConfigLog();
    Push("addon/uc_input2/trigger", "");
    Settle();
    EXPECT_EQ(converter_.ConfigLog(), std::vector<uint8_t>(5, 0xA8));
    EXPECT_EQ(Values(), Lines{"addon/uc_input2/value 25"});
    EXPECT_TRUE(log_.Contains("Trigger fired."));

    // At 12 bits (1000 of 2000 counts, the same percentages) a reading takes 25 ms of the
    // clock, well inside the periods.
    Push("addon/settings/i2c_high_resolution", "false");
    Enable(1, 2);
    Enable(2, 5);
    Values();
    Run(5, 2000);
    // Input 1 every 2 s, input 2 every 5 s.
    Lines values = Values();
    EXPECT_EQ(std::count(values.begin(), values.end(), "addon/uc_input1/value 50"), 5);
    EXPECT_EQ(std::count(values.begin(), values.end(), "addon/uc_input2/value 25"), 2);
    EXPECT_EQ(values.size(), 7u);
}

TEST_P(AddOnConverterTest, SecondChoiceStartsTheDriverAgainThenTakesTheResourcesValues)
{
    Choose(6);
    converter_.SetVoltage(1, 1.0);
    Push("addon/settings/i2c_high_resolution", "false");
    EXPECT_TRUE(log_.Contains("Low precision"));
    Push("addon/uc_input1/interface", 1);  // live zero
    // A client's own range, which no resource holds.
    ASSERT_EQ(le_ExtAdcAddON_SetConverter(ADC1, 0, 50), LE_OK);
    uint16_t raw = 0;
    double percent = 0, value = 0;
    ASSERT_EQ(le_ExtAdcAddON_GetValue(ADC1, &raw, &percent, &value), LE_OK);
    // 12 bits: 1000 of 2000 counts, live zero: (1000 - 400) / 1600.
    EXPECT_EQ(raw, 1000);
    EXPECT_DOUBLE_EQ(percent, 37.5);
    EXPECT_DOUBLE_EQ(value, 18.75);

    log_.Clear();
    Choose(6);
    EXPECT_EQ(log_.Texts(LE_LOG_ERR), Lines{});
    Lines got = ConverterResources();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, ConverterResourcesWanted());
    // The resources were made anew with their defaults: 16 bits and zero-based again, and the
    // client's range is back to the start value of 4 to 20.
    converter_.ClearConfigLog();
    ASSERT_EQ(le_ExtAdcAddON_GetValue(ADC1, &raw, &percent, &value), LE_OK);
    EXPECT_EQ(converter_.ConfigLog(), std::vector<uint8_t>(5, 0x88));
    EXPECT_EQ(raw, 16000);
    EXPECT_DOUBLE_EQ(percent, 50);
    EXPECT_DOUBLE_EQ(value, 12);

    // One publication timer per input: the first call's timers were stopped.
    converter_.SetVoltage(1, 0.5);
    Push("addon/settings/i2c_high_resolution", "false");  // 25 ms of the clock a reading
    Enable(1, 1);
    Values();
    Run(3, 1000);
    EXPECT_EQ(Values(), Lines(3, "addon/uc_input1/value 25"));
}

TEST_P(AddOnConverterTest, AnotherChoiceDeletesEveryResourceAndStopsTheTimers)
{
    Choose(6);
    converter_.SetVoltage(2, 1.0);
    Enable(1, 1);
    Enable(2, 1);
    Run(1, 1000);
    EXPECT_EQ(Values().size(), 2u);
    Choose(5);
    EXPECT_EQ(ConverterResources(), Lines{});
    const size_t pushed = Count("Value Pushed.");
    converter_.ClearConfigLog();
    le_clock_Advance(10000);
    EXPECT_EQ(Count("Value Pushed."), pushed);
    EXPECT_TRUE(converter_.ConfigLog().empty()) << "nothing read any more";
    // The driver stays as it was: a client still reads through it.
    uint16_t raw = 0;
    EXPECT_EQ(le_ExtAdcAddON_GetValue(ADC2, &raw, nullptr, nullptr), LE_OK);
    EXPECT_EQ(raw, 16000);
    Choose(0);
    EXPECT_EQ(ConverterResources(), Lines{});
}

INSTANTIATE_TEST_SUITE_P(Modes, AddOnConverterTest,
                         ::testing::Values(Mode::EnOcean, Mode::Converter),
                         [](const auto& info) { return std::string(ModeName(info.param)); });
}  // namespace
