// What the platform takes from the environment, read the same way by every program: the forced
// reboot's setting and the Data Hub's reply limit. And the forced reboot itself, with a stand-in
// for the reboot: never more than one a process.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io.h"
#include "le_sys.h"
#include "test_support.h"

namespace
{
struct RebootCase
{
    const char* name;
    const char* setting;  // QUENMIRA_REBOOT; null: unset
    const char* rootDir;  // le_root_Dir(): "" for "/"
    bool executes;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure
// instead of the raw bytes of the struct.
void PrintTo(const RebootCase& c, std::ostream* os)
{
    *os << c.name;
}

class RebootSettingTest : public ::testing::TestWithParam<RebootCase>
{
};

// Without a setting, or with "auto", the root decides: a reboot where there is none, no reboot
// under one. "on" reboots even under a root, while "off" and unknown words such as "yes" or "ON"
// do not, even without one.
TEST_P(RebootSettingTest, RebootsOnlyWhereTheSettingAndTheRootSaySo)
{
    const RebootCase& c = GetParam();
    EXPECT_EQ(le_sys_RebootExecutes(c.setting, c.rootDir), c.executes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RebootSettingTest,
    ::testing::Values(RebootCase{"UnsetOnTheDevice", nullptr, "", true},
                      RebootCase{"UnsetUnderARoot", nullptr, "/tmp/root", false},
                      RebootCase{"EmptyUnderARoot", "", "/tmp/root", false},
                      RebootCase{"AutoOnTheDevice", "auto", "", true},
                      RebootCase{"AutoUnderARoot", "auto", "/var/lib/quenmira", false},
                      RebootCase{"OnUnderARoot", "on", "/var/lib/quenmira", true},
                      RebootCase{"OffOnTheDevice", "off", "", false},
                      RebootCase{"MistypedIsOff", "yes", "", false},
                      RebootCase{"CaseMatters", "ON", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

std::vector<std::string> Reboots;

TEST(ForcedRebootTest, RunsOnceHoweverOftenItIsAsked)
{
    TempRoot root;
    LogCapture log;
    le_sys_SetRebootAction([](const char* why) { Reboots.emplace_back(why); });
    le_sys_ForceReboot("I2C Address Error");
    // This request must not reach the action. It is still logged, with its own reason, as one that
    // found a reboot under way.
    le_sys_ForceReboot("I2C BUS not presented");
    // The action outlives the test that sets it, so it is taken out before another test asks for a
    // reboot.
    le_sys_SetRebootAction(nullptr);
    EXPECT_EQ(Reboots, std::vector<std::string>{"I2C Address Error"});
    EXPECT_TRUE(log.Contains("Forced reboot requested (I2C Address Error); rebooting"));
    EXPECT_TRUE(
        log.Contains("Forced reboot requested (I2C BUS not presented); a reboot is under way"));
}

TEST(ForcedRebootTest, UnderATestRootItOnlyLogs)
{
    TempRoot root;
    LogCapture log;
    // The variable may be set where the tests are run, and "on" would allow a reboot even under
    // the temporary root.
    unsetenv("QUENMIRA_REBOOT");
    le_sys_ForceReboot("I2C Address Error");
    EXPECT_TRUE(log.Contains("Forced reboot requested (I2C Address Error); not executed here"));
}

struct TimeoutCase
{
    const char* name;
    const char* text;  // null: unset
    // The limit expected; refused text gives the same 10000 as no text at all.
    int ms;
    // False only for text that was given and refused; unset and empty are both valid ways to ask
    // for the default.
    bool valid;
};

void PrintTo(const TimeoutCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReplyTimeoutTest : public ::testing::TestWithParam<TimeoutCase>
{
};

TEST_P(ReplyTimeoutTest, OneReadingForEveryClient)
{
    const TimeoutCase& c = GetParam();
    // Starts as the opposite of what is expected, so a call that leaves the flag unwritten fails:
    // for "Unset" it begins false and must become true.
    bool valid = !c.valid;
    EXPECT_EQ(io_ParseReplyTimeoutMs(c.text, &valid), c.ms);
    EXPECT_EQ(valid, c.valid);
}

// Before, two clients read an empty or mistyped value as 0 ms and gave up at once, for ever.
INSTANTIATE_TEST_SUITE_P(Cases, ReplyTimeoutTest,
                         ::testing::Values(TimeoutCase{"Unset", nullptr, 10000, true},
                                           TimeoutCase{"Empty", "", 10000, true},
                                           TimeoutCase{"Given", "500", 500, true},
                                           TimeoutCase{"NotANumber", "ten", 10000, false},
                                           TimeoutCase{"TrailingText", "500ms", 10000, false},
                                           TimeoutCase{"Zero", "0", 10000, false},
                                           TimeoutCase{"Negative", "-5", 10000, false},
                                           TimeoutCase{"PastInt", "99999999999", 10000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both calls fall back to 10000 ms, but the warning may come from one of them only.
TEST(ReplyTimeoutTest, AMistypedSettingIsSaidOnce)
{
    LogCapture log;
    setenv("QUENMIRA_DATAHUB_TIMEOUT_MS", "ten", 1);
    EXPECT_EQ(io_ReplyTimeoutMs(), 10000);
    EXPECT_EQ(io_ReplyTimeoutMs(), 10000);
    unsetenv("QUENMIRA_DATAHUB_TIMEOUT_MS");
    // Counts only the warnings that begin with the setting and its bad value, so other warnings
    // captured meanwhile do not matter. Each comparison adds 0 or 1.
    size_t warned = 0;
    for (const std::string& line : log.Texts(LE_LOG_WARN))
        warned += line.find("QUENMIRA_DATAHUB_TIMEOUT_MS='ten'") == 0;
    EXPECT_EQ(warned, 1u);
}
}  // namespace
