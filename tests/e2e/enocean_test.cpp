// The EnOcean gateway end to end with the real programs: sensors learned through the Data Hub,
// their data decoded and published, disabled, deleted, and found again after a restart.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace
{
class EnOceanTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        hub_ =
            std::make_unique<Program>("datahubd", std::vector<std::string>{"--root", root_.Dir()});
        ASSERT_TRUE(hub_->WaitForLine("ready"));
        sim_ = std::make_unique<Program>(
            "quenmira-sim", std::vector<std::string>{"--root", root_.Dir(), "--card", "enocean"});
        ASSERT_TRUE(sim_->WaitForLine("ready"));
        ASSERT_EQ(Ctl({"sensor-add", "A50401", "0180a1b2"}), "");
        ASSERT_EQ(Ctl({"sensor-add", "D23200", "0a0b0c0d"}), "");
    }

    std::string Ctl(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--root", root_.Dir(), "ctl"});
        std::string out, err;
        EXPECT_EQ(RunProgram("quenmira-sim", args, &out, &err), 0) << args[3] << ": " << err;
        return out;
    }
    int Dhub(std::vector<std::string> args, std::string* out = nullptr)
    {
        args.insert(args.begin(), {"--root", root_.Dir()});
        return RunProgram("dhub", args, out);
    }
    std::string Get(const std::string& path)
    {
        std::string out;
        Dhub({"get", path}, &out);
        return out;
    }
    // Starts the gateway and waits until its start (with its 3 s pause) is over.
    void StartGateway()
    {
        Ctl({"gpio-log", "25"});
        gateway_.reset();
        size_t before = Ctl({"gpio-log", "25"}).size();
        gateway_ = std::make_unique<Program>("quenmira", std::vector<std::string>{}, true);
        ASSERT_TRUE(Eventually(
            [&]
            {
                std::string log = Ctl({"gpio-log", "25"});
                return log.size() > before && log.rfind("Deactivate\n") == log.size() - 11;
            }))
            << gateway_->Output();
    }
    bool Exists(const std::string& path) { return Dhub({"get", path}) != 1; }

    TempRoot root_;
    std::unique_ptr<Program> hub_, sim_, gateway_;
};

TEST_F(EnOceanTest, LearnDecodeDisableDeleteAndRestart)
{
    StartGateway();

    // Learn: two pushes of the trigger less than 5 s apart; the transceiver's sensors teach in.
    ASSERT_EQ(Dhub({"push", "settings/learn"}), 0);
    ASSERT_EQ(Dhub({"push", "settings/learn"}), 0);
    ASSERT_TRUE(Eventually([&] { return Ctl({"learn"}) == "on\n"; }));
    ASSERT_TRUE(Eventually(
        [&] { return Exists("sensors/E0180a1b2/data") && Exists("sensors/E0a0b0c0d/data"); }));
    for (const char* s : {"description", "eep", "enable", "delete", "secure", "data"})
    {
        EXPECT_TRUE(Exists(std::string("sensors/E0180a1b2/") + s)) << s;
    }
    // The universal teach-in names the VLD sensor's profile.
    EXPECT_EQ(Get("sensors/E0a0b0c0d/eep"), "\"d23200\"\n");
    EXPECT_EQ(Get("sensors/E0180a1b2/enable"), "true\n");
    // The cloud names the profiles; a default alone is set again (empty) at every start.
    ASSERT_EQ(Dhub({"push", "sensors/E0180a1b2/eep", "A50401"}), 0);
    ASSERT_EQ(Dhub({"push", "sensors/E0a0b0c0d/eep", "D23200"}), 0);

    // Learn mode lasts 65 s and ends with the process; a restart decodes at once and finds the
    // learned sensors again.
    StartGateway();
    ASSERT_EQ(Ctl({"sensor-send", "0180a1b2", "Humidity=40", "Temperature=21.12"}), "");
    ASSERT_TRUE(Eventually(
        [&] {
            return Get("sensors/E0180a1b2/data") == "{\"Humidity\":40.00,\"Temperature\":21.12}\n";
        }))
        << Get("sensors/E0180a1b2/data");
    ASSERT_EQ(Ctl({"sensor-send", "0a0b0c0d", "Current=12.5"}), "");
    ASSERT_TRUE(
        Eventually([&] { return Get("sensors/E0a0b0c0d/data") == "{\"Current\":12.50}\n"; }))
        << Get("sensors/E0a0b0c0d/data");

    // Disabled: its telegrams are no longer published; the other sensor's still are.
    ASSERT_EQ(Dhub({"push", "sensors/E0180a1b2/enable", "false"}), 0);
    ASSERT_EQ(Ctl({"sensor-send", "0180a1b2", "Humidity=60"}), "");
    ASSERT_EQ(Ctl({"sensor-send", "0a0b0c0d", "Current=3"}), "");
    ASSERT_TRUE(
        Eventually([&] { return Get("sensors/E0a0b0c0d/data") == "{\"Current\":3.00}\n"; }));
    EXPECT_EQ(Get("sensors/E0180a1b2/data"), "{\"Humidity\":40.00,\"Temperature\":21.12}\n");

    // Deleted by two pushes: the branch goes and the transceiver is told.
    ASSERT_EQ(Dhub({"push", "sensors/E0180a1b2/delete"}), 0);
    ASSERT_EQ(Dhub({"push", "sensors/E0180a1b2/delete"}), 0);
    ASSERT_TRUE(Eventually([&] { return !Exists("sensors/E0180a1b2/data"); }));
    ASSERT_TRUE(Eventually([&] { return Ctl({"esp3-deletes"}) == "0180a1b2\n"; }));
    EXPECT_NE(Ctl({"esp3-sent"}).find("1a0180a1b2"), std::string::npos);

    // After another restart only the remaining sensor is back.
    StartGateway();
    EXPECT_FALSE(Exists("sensors/E0180a1b2/data"));
    EXPECT_TRUE(Exists("sensors/E0a0b0c0d/data"));
    ASSERT_EQ(Ctl({"sensor-send", "0a0b0c0d", "Current=7"}), "");
    ASSERT_TRUE(
        Eventually([&] { return Get("sensors/E0a0b0c0d/data") == "{\"Current\":7.00}\n"; }));
}
}  // namespace
