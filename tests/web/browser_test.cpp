// The web console in headless Chromium against the simulator, driven by browser_test.mjs
// (puppeteer-core) one phase at a time while this test changes the device between them:
// learning a sensor from the page and from dhub, the device table and its sorting, a plot's
// break after a silence, a sensor's page (readings with units, plot, rename, profile choice,
// enable) and its delete, the converter form and an input's plot following the voltage, forged
// requests and a wrong password. Screenshots go to BUILD/web-screenshots/.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "console_fixture.h"

namespace
{
const std::string Chromium = "/usr/bin/chromium";
const std::string Node = "/usr/bin/node";

class BrowserTest : public ConsoleTest
{
  protected:
    void SetUp() override
    {
        if (access(Chromium.c_str(), X_OK) != 0 || access(Node.c_str(), X_OK) != 0)
            GTEST_SKIP() << Chromium << " or " << Node
                         << " is missing: scripts/bootstrap installs them";
        if (!std::filesystem::exists(QUENMIRA_WEB_DIR "/node_modules/puppeteer-core"))
            GTEST_SKIP() << QUENMIRA_WEB_DIR
                "/node_modules is missing: scripts/bootstrap runs npm ci";
        std::filesystem::create_directories(QUENMIRA_SCREENSHOTS);
    }
    // Runs one phase of browser_test.mjs against the console; its output on failure.
    void Phase(const std::string& name, const std::string& password = "")
    {
        setenv("QM_URL", Url().c_str(), 1);
        setenv("QM_ROOT", root_.Dir().c_str(), 1);
        setenv("QM_SIM", ProgramPath("quenmira-sim").c_str(), 1);
        setenv("QM_DHUB", ProgramPath("dhub").c_str(), 1);
        setenv("QM_EMULATOR", TestEmulator(), 1);
        setenv("QM_SHOTS", QUENMIRA_SCREENSHOTS, 1);
        setenv("QM_CHROMIUM", Chromium.c_str(), 1);
        setenv("QM_PASSWORD", password.c_str(), 1);
        std::string out, err;
        int code = RunProgram(Node, {QUENMIRA_BROWSER_TEST, name}, &out, &err, "", 3 * WaitLimitMs);
        EXPECT_EQ(code, 0) << "phase " << name << ":\n"
                           << out << err << "\nquenmira-web:\n"
                           << web_->Output();
    }
};

TEST_F(BrowserTest, SensorLearnedFromThePageShowsItsValuesAndGoesWhenDeleted)
{
    StartEnOcean();
    ASSERT_EQ(Ctl({"sensor-add", "A50401", "0180a1b2"}), "");
    StartConsole();
    Phase("learn");
    if (HasFailure()) return;
    // Learn mode ends with a start of the gateway; then the sensor's telegrams are decoded.
    StartGateway();
    ASSERT_EQ(Ctl({"sensor-send", "0180a1b2", "Humidity=40", "Temperature=21.12"}), "");
    Phase("sensor");
    EXPECT_FALSE(Exists("sensors/E0180a1b2/data"));
}

TEST_F(BrowserTest, LearnModeStartedOutsideThePageRunsItsCountdown)
{
    StartEnOcean();
    StartConsole();
    Phase("learnpush");
}

TEST_F(BrowserTest, DeviceTableSortsAndAPlotBreaksAfterASilence)
{
    StartEnOcean();
    ASSERT_EQ(Ctl({"sensor-add", "A50401", "0180a1b2"}), "");
    ASSERT_EQ(Ctl({"sensor-add", "A50401", "0280a1b2"}), "");
    ASSERT_EQ(Ctl({"sensor-add", "D23200", "0a0b0c0d"}), "");
    ASSERT_EQ(Dhub({"push", "settings/learn"}), 0);
    ASSERT_EQ(Dhub({"push", "settings/learn"}), 0);
    ASSERT_TRUE(Eventually(
        [&]
        {
            return Exists("sensors/E0180a1b2/data") && Exists("sensors/E0280a1b2/data") &&
                   Exists("sensors/E0a0b0c0d/data");
        }));
    for (const auto& [id, name] :
         {std::pair{"E0180a1b2", "Kitchen"}, {"E0280a1b2", "attic"}, {"E0a0b0c0d", "Boiler room"}})
    {
        ASSERT_EQ(Dhub({"push", std::string("sensors/") + id + "/description", name}), 0);
    }
    ASSERT_EQ(Dhub({"push", "sensors/E0180a1b2/eep", "A50401"}), 0);
    ASSERT_EQ(Dhub({"push", "sensors/E0280a1b2/eep", "A50401"}), 0);
    // A start ends learn mode; then telegrams are decoded.
    StartGateway();
    StartConsole();
    Phase("table");
}

TEST_F(BrowserTest, ForgedRequestsChangeNothing)
{
    StartEnOcean();
    StartConsole();
    Phase("forgery");
    EXPECT_EQ(Get("settings/description"), "\"\"\n");
}

TEST_F(BrowserTest, ConverterInputPlotFollowsTheVoltage)
{
    ASSERT_NO_FATAL_FAILURE(StartDevice({"--card", "converter"}));
    StartGateway();
    StartConsole();
    Phase("converter");
}

TEST_F(BrowserTest, AWrongPasswordGetsNothing)
{
    const std::string password = "tulip 7 lantern";
    std::ofstream(root_.Path("console.pass")) << password << "\n";
    StartEnOcean();
    StartConsole({"--password-file", root_.Path("console.pass")});
    Phase("password", password);
}
}  // namespace
