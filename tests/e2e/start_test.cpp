// The real programs under a temporary device root: datahubd, quenmira-sim with a card, and
// quenmira choosing its mode, cleaning up what other modes left and starting.
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace
{
const std::vector<std::string> EO_SETTINGS = {"settings/description", "settings/enable",
                                              "settings/secure",      "settings/learn",
                                              "settings/clear",       "settings/teach_in_profile"};
const std::vector<std::string> UC_RESOURCES = {
    "settings/i2c_address", "settings/i2c_high_resolution", "uc_input1/value", "uc_input4/gain"};
// Everything the converter mode makes besides the add-on choice.
std::vector<std::string> AllConverterResources()
{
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
const std::vector<std::string> SENSOR_RESOURCES = {"sensors/E0180a1b2/data",
                                                   "sensors/E0180a1b2/delete"};
const std::vector<std::string> SENSOR_BRANCH = {
    "sensors/E0180a1b2/data",   "sensors/E0180a1b2/delete", "sensors/E0180a1b2/description",
    "sensors/E0180a1b2/eep",    "sensors/E0180a1b2/enable", "sensors/E0180a1b2/rssi",
    "sensors/E0180a1b2/secure", "sensors/E0180a1b2/values"};
const std::vector<std::string> ADDON_RESOURCES = {
    "addon/input1", "addon/output8", "addon/modbus_interval", "addon/uc_input2/interface"};
const std::string ADDON_TYPE = "settings/addon_type";

struct Row
{
    const char* name;
    std::vector<std::string> card;  // quenmira-sim arguments
    int mode;
};

class StartTest : public ::testing::TestWithParam<Row>
{
  protected:
    void SetUp() override
    {
        hub_ =
            std::make_unique<Program>("datahubd", std::vector<std::string>{"--root", root_.Dir()});
        ASSERT_TRUE(hub_->WaitForLine("ready"));
        for (auto* group : {&EO_SETTINGS, &UC_RESOURCES, &SENSOR_RESOURCES, &ADDON_RESOURCES})
        {
            for (const auto& path : *group)
                Dhub({"create", "output", path, "string"});
        }
        Dhub({"create", "output", ADDON_TYPE, "numeric", "--default", "0"});
        std::filesystem::create_directories(root_.Path("mnt/userrw"));
        std::ofstream(root_.Path("mnt/userrw/EnOcean.txt")) << "E0180a1b2\n";

        std::vector<std::string> args{"--root", root_.Dir()};
        args.insert(args.end(), GetParam().card.begin(), GetParam().card.end());
        sim_ = std::make_unique<Program>("quenmira-sim", args);
        ASSERT_TRUE(sim_->WaitForLine("ready"));
    }

    int Dhub(std::vector<std::string> args, std::string* out = nullptr)
    {
        args.insert(args.begin(), {"--root", root_.Dir()});
        return RunProgram("dhub", args, out);
    }
    std::string Ctl(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--root", root_.Dir(), "ctl"});
        std::string out;
        RunProgram("quenmira-sim", args, &out);
        return out;
    }
    // The resources of the modes, apart from the gateway's own status/ branch, which every
    // mode has.
    std::set<std::string> Paths(bool* statusPtr)
    {
        std::string out;
        Dhub({"list"}, &out);
        std::set<std::string> paths;
        std::istringstream in(out);
        std::string line;
        *statusPtr = false;
        while (std::getline(in, line))
        {
            if (line.rfind("status/", 0) == 0)
                *statusPtr = true;
            else
                paths.insert(line.substr(0, line.find('\t')));
        }
        return paths;
    }

    TempRoot root_;
    std::unique_ptr<Program> hub_, sim_;
};

TEST_P(StartTest, ModeChosenAndOtherModesCleanedUp)
{
    const Row& row = GetParam();
    Program gateway("quenmira", {}, true);
    if (row.mode == 0)
    {
        // No usable card: the application stops itself, in order.
        EXPECT_EQ(gateway.Wait(), 0) << gateway.Output();
    }
    else
    {
        // The start is over once pin 25 is driven low again.
        ASSERT_TRUE(Eventually(
            [&] {
                return Ctl({"gpio-log", "25"}).find("Deactivate") != std::string::npos;
            }))
            << gateway.Output();
        EXPECT_EQ(gateway.Wait(0), -1) << "the gateway keeps running";
    }

    std::set<std::string> expected;
    auto add = [&](const std::vector<std::string>& g) { expected.insert(g.begin(), g.end()); };
    switch (row.mode)
    {
        case 3:
            // The add-on type handler receives the stored 0 at once and tears the add-on down;
            // the stored sensor gets its whole branch back.
            add(EO_SETTINGS);
            add({ADDON_TYPE});
            add(SENSOR_BRANCH);
            break;
        case 2:
            // The converter's resources are made; the add-on type handler, handed the stored
            // value at once, tears the add-on down.
            add({ADDON_TYPE});
            add(ALL_UC_RESOURCES);
            break;
        case 1:
            add({ADDON_TYPE});
            break;
        default:
            break;
    }
    bool status = false;
    EXPECT_EQ(Paths(&status), expected) << gateway.Output();
    EXPECT_EQ(status, row.mode != 0) << "a gateway that runs says so";

    // The identification pin is high for the whole start, whatever card is found, and low after.
    EXPECT_EQ(Ctl({"gpio-log", "25"}),
              "EnablePullUp\nSetPushPullOutput active-high high\nDeactivate\n");
    EXPECT_EQ(Ctl({"gpio", "25"}), "output low\n");
    // Set up, then the add-on torn down by the add-on type handler, handed its value at once.
    const char* pin8 = "EnablePullUp\nSetPushPullOutput active-high low\nDisableEdgeSense\n";
    if (row.mode == 0) pin8 = "";
    // The gateway's start: set up, the add-on torn down, set up again by the gateway start.
    if (row.mode == 3)
    {
        pin8 =
            "EnablePullUp\nSetPushPullOutput active-high low\nDisableEdgeSense\n"
            "EnablePullUp\nSetPushPullOutput active-high low\n";
    }
    EXPECT_EQ(Ctl({"gpio-log", "8"}), pin8);
}

INSTANTIATE_TEST_SUITE_P(
    Cards, StartTest,
    ::testing::Values(Row{"EnOcean", {"--card", "enocean"}, 3},
                      Row{"Converter", {"--card", "converter"}, 2},
                      Row{"Terminal", {"--card", "terminal"}, 2},
                      Row{"MakerOnly", {"--maker", "QUENMIRA made in Poland"}, 1},
                      Row{"EnOceanWithoutMaker", {"--model", "EnOcean"}, 2},
                      Row{"ConverterWithoutMaker", {"--model", "Analog Input Module 4i"}, 1},
                      Row{"UnknownCard", {"--maker", "Someone else", "--model", "Relay"}, 0},
                      Row{"NoCard", {"--card", "none"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartLogTest, DebugLinesOnlyBelowInfo)
{
    TempRoot root;
    Program hub("datahubd", {"--root", root.Dir()});
    ASSERT_TRUE(hub.WaitForLine("ready"));
    Program sim("quenmira-sim", {"--root", root.Dir(), "--card", "none"});
    ASSERT_TRUE(sim.WaitForLine("ready"));
    {
        Program gateway("quenmira", {}, true);
        ASSERT_EQ(gateway.Wait(), 0);
        EXPECT_EQ(gateway.Output().find("Initializing QuenmiraComponent component library."),
                  std::string::npos);
        EXPECT_EQ(gateway.Output().find("== Starting Event Processing Loop =="), std::string::npos);
    }
    setenv("QUENMIRA_LOG_LEVEL", "DEBUG", 1);
    Program gateway("quenmira", {}, true);
    unsetenv("QUENMIRA_LOG_LEVEL");
    ASSERT_EQ(gateway.Wait(), 0);
    std::string out = gateway.Output();
    EXPECT_NE(out.find("Initializing QuenmiraComponent component library."), std::string::npos);
    EXPECT_NE(out.find("DEBUG quenmira_exe main.cpp"), std::string::npos);
    EXPECT_LT(out.find("Initializing QuenmiraComponent"), out.find("== Starting Event Processing"));
}
}  // namespace
