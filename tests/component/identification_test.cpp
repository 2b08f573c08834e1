// Card identification and the component start, in process: the identification memory is the
// simulator's chip model on an in-process bus and the Data Hub runs in the test process.
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuenmiraComponent.h"
#include "device.h"
#include "hub.h"
#include "io.h"
#include "le_clock.h"
#include "le_i2c.h"
#include "test_support.h"

namespace
{
// Card texts are matched by how they begin, so a maker field that starts with these 23 characters
// and then continues still counts as this maker.
const char* const MAKER = "QUENMIRA made in Poland";

// Resources that earlier runs of every mode may have left.
const std::vector<std::string> EO_SETTINGS = {"settings/description", "settings/enable",
                                              "settings/secure",      "settings/learn",
                                              "settings/clear",       "settings/teach_in_profile"};
// Only a sample to seed. The modes other than 2 must delete these, while mode 2 must end up with
// the full set from AllConverterResources.
const std::vector<std::string> UC_RESOURCES = {
    "settings/i2c_address", "settings/i2c_high_resolution", "uc_input1/value", "uc_input4/gain"};
// Everything the converter mode makes besides the add-on choice.
std::vector<std::string> AllConverterResources()
{
    // Gives 2 settings plus 6 resources for each of 4 inputs, 26 paths in all, such as
    // uc_input3/gain.
    std::vector<std::string> out = {"settings/i2c_address", "settings/i2c_high_resolution"};
    for (int n = 1; n <= 4; n++)
    {
        for (const char* suffix :
             {"/value", "/enable", "/period", "/trigger", "/interface", "/gain"})
            out.push_back("uc_input" + std::to_string(n) + suffix);
    }
    return out;
}
const std::vector<std::string> ALL_UC_RESOURCES = AllConverterResources();
const std::vector<std::string> SENSOR_RESOURCES = {
    "sensors/E0123abcd/data", "sensors/E0123abcd/eep", "sensors/E89abcdef/enable"};
// Eight paths per sensor id, so the two stored sensors make 16. Only three of their resources are
// seeded; the rest have to come from the gateway start.
std::vector<std::string> Branches(std::initializer_list<const char*> ids)
{
    std::vector<std::string> out;
    for (const char* id : ids)
    {
        for (const char* s :
             {"/data", "/delete", "/description", "/eep", "/enable", "/rssi", "/secure", "/values"})
        {
            out.push_back(std::string("sensors/") + id + s);
        }
    }
    return out;
}
const std::vector<std::string> SENSOR_BRANCHES = Branches({"E0123abcd", "E89abcdef"});
// These appear in no expected set, so every mode has to delete them, nested paths such as
// addon/uc_input2/interface included.
const std::vector<std::string> ADDON_RESOURCES = {"addon/input1",
                                                  "addon/output8",
                                                  "addon/i2c_address",
                                                  "addon/modbus_interval",
                                                  "addon/l_to_h8",
                                                  "addon/settings/i2c_address",
                                                  "addon/uc_input2/interface"};
// Kept apart from ADDON_RESOURCES because it outlives them: modes 1, 2 and 3 keep it and only mode
// 0 removes it.
const std::string ADDON_TYPE = "settings/addon_type";

// Takes pointers to avoid copying the groups, so a group must be a named vector that lives through
// the call. The result is a set so that it compares directly with Remaining(), whatever the order
// of creation.
std::set<std::string> Union(std::initializer_list<const std::vector<std::string>*> groups)
{
    std::set<std::string> out;
    for (auto* g : groups)
        out.insert(g->begin(), g->end());
    return out;
}

class IdentificationTest : public ::testing::Test
{
  protected:
    // Seeds 21 resources as if every mode had run before: 6 + 4 + 3 + 7 from the groups and the
    // add-on type. StartTest counts on this number, so a path added to a seeded group changes it
    // there too.
    void SetUp() override
    {
        // The gateway start waits 3 s; the manual clock lets that pass at once.
        le_clock_UseManual(0);
        io_UseInProcessHub(":memory:");
        io_ConnectService();
        for (auto* group : {&EO_SETTINGS, &UC_RESOURCES, &SENSOR_RESOURCES, &ADDON_RESOURCES})
        {
            for (const auto& path : *group)
                hub_Create(HUB_OUTPUT, path, IO_DATA_TYPE_STRING, "");
        }
        hub_Create(HUB_OUTPUT, ADDON_TYPE, IO_DATA_TYPE_NUMERIC, "");
        // The blank and the malformed line stand between two good ones, so E89abcdef gets its
        // branch only if the reader carries on past both.
        WriteSensorList("E0123abcd\n\nEbadline!\nE89abcdef\n");
    }
    void TearDown() override
    {
        // The bus holds a plain pointer into device_, which is destroyed after TearDown, so the
        // model is detached first.
        le_i2c_AttachModel("/dev/i2c-4", nullptr);
        hub_Close();
    }

    void WriteSensorList(const std::string& text)
    {
        std::filesystem::create_directories(root_.Path("mnt/userrw"));
        std::ofstream(root_.Path("mnt/userrw/EnOcean.txt")) << text;
    }

    void AttachCard(bool hasMemory, const std::string& maker, const std::string& model)
    {
        sim::DeviceConfig config;
        config.hasIdMemory = hasMemory;
        config.card = sim::CardText{maker, model};
        device_ = std::make_unique<sim::Device>(config);
        // Must follow the creation of device_, which owns the bus. Faults and changed bytes are
        // set through device_ after this call and before ReadEEPROM.
        le_i2c_AttachModel("/dev/i2c-4", &device_->Bus());
    }

    // The whole tree rather than chosen paths, so a comparison fails on a leftover as well as on a
    // missing resource.
    std::set<std::string> Remaining()
    {
        std::set<std::string> out;
        for (const auto& r : hub_List(""))
            out.insert(r.path);
        return out;
    }

    TempRoot root_;
    LogCapture log_;
    std::unique_ptr<sim::Device> device_;
};

struct CardCase
{
    const char* name;
    bool hasMemory;
    std::string maker;
    std::string model;
    // The value ReadEEPROM must return, which also selects the expected Data Hub content.
    uint8_t mode;
};

class ModeTest : public IdentificationTest, public ::testing::WithParamInterface<CardCase>
{
};

TEST_P(ModeTest, ModeAndWhatRemainsInTheDataHub)
{
    const CardCase& c = GetParam();
    AttachCard(c.hasMemory, c.maker, c.model);
    // The call both returns the mode and changes the Data Hub, so it has to come before
    // Remaining().
    EXPECT_EQ(ReadEEPROM(), c.mode);

    const std::vector<std::string> addonType = {ADDON_TYPE};
    std::set<std::string> expected;
    switch (c.mode)
    {
        case 3:
            // The gateway starts: the stored sensors get their whole branches back, and the
            // add-on type handler, handed the stored value at once, tears the add-on down.
            expected = Union({&EO_SETTINGS, &addonType, &SENSOR_BRANCHES});
            break;
        case 2:
            // The converter's resources are made; the add-on type handler, handed the stored
            // value at once, tears the add-on down.
            expected = Union({&addonType, &ALL_UC_RESOURCES});
            break;
        case 1:
            expected = Union({&addonType});
            break;
        // Mode 0 expects an empty Data Hub: even the add-on type is gone.
        default:
            break;
    }
    EXPECT_EQ(Remaining(), expected);

    // The line depends on the maker alone, not on the mode: EnOceanWithoutMaker gives mode 2
    // without it, MakerWithEmptyModel mode 1 with it. rfind from position 0 is a test for a
    // prefix.
    EXPECT_EQ(log_.Contains("Init Octave..."), c.maker.rfind(MAKER, 0) == 0);
    // The malformed line of the sensor list never becomes a Data Hub path.
    EXPECT_FALSE(log_.Contains("Ebadline!"));
}

// Mode 0 needs both texts blank or no memory at all; one text that is not recognised is enough for
// mode 1. The names become test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cards, ModeTest,
    ::testing::Values(
        CardCase{"EnOcean", true, MAKER, "EnOcean", 3},
        CardCase{"EnOceanWithSuffix", true, MAKER, "EnOcean TCM 310", 3},
        CardCase{"MakerTextContinues", true, std::string(MAKER) + ", Krakow works", "EnOcean", 3},
        CardCase{"Converter", true, MAKER, "Analog Input Module 4i", 2},
        CardCase{"TerminalWithSuffix", true, MAKER, "TerminalCard+ rev B", 2},
        CardCase{"MakerWithEmptyModel", true, MAKER, "", 1},
        CardCase{"MakerWithUnknownModel", true, MAKER, "Relay Card", 1},
        CardCase{"EnOceanWithoutMaker", true, "", "EnOcean", 2},
        CardCase{"ConverterWithoutMaker", true, "Other maker", "Analog Input Module 4i", 1},
        CardCase{"TerminalWithoutMaker", true, "", "TerminalCard+", 1},
        CardCase{"BlankCard", true, "", "", 0}, CardCase{"NoCard", false, "", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IdentificationTest, TextsAreLoggedAsTheyStand)
{
    AttachCard(true, MAKER, "EnOcean");
    ReadEEPROM();
    auto info = log_.Texts(LE_LOG_INFO);
    ASSERT_GE(info.size(), 3u);
    EXPECT_EQ(info[0], MAKER);
    EXPECT_EQ(info[1], "EnOcean");
    EXPECT_EQ(info[2], "Init Octave...");
}

TEST_F(IdentificationTest, FieldWithoutNulIsLoggedWholeAndNoMore)
{
    // 32 characters fill the field and leave no room for a terminating zero, so the reader has to
    // stop by length.
    std::string full(32, 'Q');
    AttachCard(true, full + "overflow", "");
    ReadEEPROM();
    EXPECT_TRUE(log_.Contains(full));
}

TEST_F(IdentificationTest, UnprintableBytesAreEscaped)
{
    AttachCard(true, MAKER, "EnOcean");
    const uint8_t odd[] = {'%', 's', '%', 'n', 0xff, 0x07, 0};
    // Overwrites the model after the card is made. The maker still matches but the model no longer
    // does, hence mode 1. The percent signs must come out literally, which fails if the text is
    // used as a format string.
    device_->IdMemory()->Store(36, odd, sizeof odd);
    EXPECT_EQ(ReadEEPROM(), 1);
    EXPECT_TRUE(log_.Contains("%s%n\\xff\\x07"));
}

TEST_F(IdentificationTest, ShortTransfersLeaveTheFieldsUnreadAndUnlogged)
{
    AttachCard(true, MAKER, "EnOcean");
    device_->IdMemory()->SetFault(sim::I2cFault::Short);
    // The card is valid, yet a short read counts as no card, and no part of a text may reach the
    // log.
    EXPECT_EQ(ReadEEPROM(), 0);
    EXPECT_FALSE(log_.Contains(MAKER));
    EXPECT_FALSE(log_.Contains("EnOcean"));
    EXPECT_FALSE(log_.Contains("Init Octave..."));
}

TEST_F(IdentificationTest, SilentMemoryMeansNoCard)
{
    AttachCard(true, MAKER, "EnOcean");
    device_->IdMemory()->SetFault(sim::I2cFault::Nak);
    EXPECT_EQ(ReadEEPROM(), 0);
    // A memory that does not answer gets the same full clean-up as mode 0: none of the 21 seeded
    // resources stays.
    EXPECT_TRUE(Remaining().empty());
}

// ---- the component start

class StartTest : public IdentificationTest
{
  protected:
    void TearDown() override
    {
        // The hook captures locals of the test by reference, and these are gone by now, so it is
        // removed before anything else can wait.
        le_clock_SetWaitHook(nullptr);
        IdentificationTest::TearDown();
    }
    std::unique_ptr<Program> sim_;
};

TEST_F(StartTest, WithoutPin25TheApplicationStopsAfterItsRetries)
{
    AttachCard(true, MAKER, "EnOcean");
    _QuenmiraComponent_COMPONENT_INIT();
    // 101 attempts, 100 ms apart.
    EXPECT_EQ(le_clock_NowMs(), 10000u);
    // The memory was never addressed, and nothing was cleaned up.
    EXPECT_EQ(device_->IdMemory()->Pointer(), 0);
    // All the seeded resources: 20 from the four groups and the add-on type.
    EXPECT_EQ(Remaining().size(), 21u);
    EXPECT_TRUE(log_.Contains("Stopping application 'Quenmira'"));
}

TEST_F(StartTest, Pin25ThatComesLateStillLetsTheCardBeRead)
{
    int waits = 0;
    le_clock_SetWaitHook(
        [&](uint64_t)
        {
            // The hook runs at each wait but starts the simulator at the third only. The gateway's
            // later pause also lands here and must not start a second one.
            if (++waits != 3) return;
            sim_ = std::make_unique<Program>(
                "quenmira-sim",
                std::vector<std::string>{"--root", root_.Dir(), "--card", "enocean"});
            // A failed ASSERT leaves only the lambda; the component start goes on and the checks
            // below still run.
            ASSERT_TRUE(sim_->WaitForLine("ready"));
        });
    _QuenmiraComponent_COMPONENT_INIT();
    // Three retries, then the gateway start's own 3 s pause.
    EXPECT_EQ(le_clock_NowMs(), 3300u);
    EXPECT_FALSE(log_.Contains("Stopping application 'Quenmira'"));
    EXPECT_TRUE(log_.Contains(MAKER));

    std::string out;
    ASSERT_EQ(RunProgram("quenmira-sim", {"--root", root_.Dir(), "ctl", "gpio-log", "25"}, &out),
              0);
    // Compared whole, so an extra, missing or reordered call on pin 25 fails. The attempts before
    // the simulator started leave no entry.
    EXPECT_EQ(out, "EnablePullUp\nSetPushPullOutput active-high high\nDeactivate\n");
    ASSERT_EQ(RunProgram("quenmira-sim", {"--root", root_.Dir(), "ctl", "gpio", "8"}, &out), 0);
    EXPECT_EQ(out, "output low\n");
}
}  // namespace
