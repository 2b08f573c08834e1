// dhub driven as a person would drive it, against the real datahubd.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace
{
// Each test starts its own daemon on its own temporary root, so values pushed in one test are not
// there in the next. root_ is declared before daemon_, so it is destroyed after it.
class DhubTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        daemon_ =
            std::make_unique<Program>("datahubd", std::vector<std::string>{"--root", root_.Dir()});
        // No dhub command may run before this line: the creates below need a daemon that answers.
        // A fatal failure in SetUp makes gtest skip the test body.
        ASSERT_TRUE(daemon_->WaitForLine("ready"));
        // One resource of each type, plus an input. period and description get no default on
        // purpose: the tests need resources that exist but have nothing to show.
        for (auto& args : std::vector<std::vector<std::string>>{
                 {"create", "output", "settings/enable", "boolean", "--default", "true"},
                 {"create", "output", "settings/period", "numeric", "--units", "s"},
                 {"create", "output", "settings/description", "string"},
                 {"create", "output", "settings/config", "json", "--default", "{\"a\":1}"},
                 {"create", "output", "settings/learn", "trigger"},
                 {"create", "input", "sensors/E0123abcd/data", "json"},
             })
        {
            ASSERT_EQ(Run(args), 0) << args[2] << ": " << err_;
        }
    }
    // The buffers hold the output of the latest run only, so a test must check out_ and err_
    // before it calls Run again.
    int Run(std::vector<std::string> args)
    {
        out_.clear();
        err_.clear();
        return RunProgram("dhub", args, &out_, &err_);
    }

    TempRoot root_;
    std::unique_ptr<Program> daemon_;
    std::string out_, err_;
};

TEST_F(DhubTest, ListShowsEveryResourceSortedWithValueOrDefault)
{
    ASSERT_EQ(Run({"list"}), 0);
    // The columns are path, kind, type, units and value, split by tabs. Empty units leave two tabs
    // in a row, and "-" stands for neither a value nor a default.
    EXPECT_EQ(out_,
              "sensors/E0123abcd/data\tinput\tjson\t\t-\n"
              "settings/config\toutput\tjson\t\t{\"a\":1}\n"
              "settings/description\toutput\tstring\t\t-\n"
              "settings/enable\toutput\tboolean\t\ttrue\n"
              "settings/learn\toutput\ttrigger\t\t-\n"
              "settings/period\toutput\tnumeric\ts\t-\n");
    // The argument is a path prefix, so the five settings resources drop out.
    ASSERT_EQ(Run({"list", "sensors/"}), 0);
    EXPECT_EQ(out_, "sensors/E0123abcd/data\tinput\tjson\t\t-\n");
}

// push holds the path first and then the value, if there is one, as they follow "push" on the
// command line. exitCode decides how output is read.
struct PushCase
{
    const char* name;
    std::vector<std::string> push;
    int exitCode;
    const char* output;  // what get prints afterwards, or the error on standard error
};

class DhubPushTest : public DhubTest, public ::testing::WithParamInterface<PushCase>
{
};

TEST_P(DhubPushTest, PushThenGet)
{
    const PushCase& c = GetParam();
    std::vector<std::string> args{"push"};
    args.insert(args.end(), c.push.begin(), c.push.end());
    ASSERT_EQ(Run(args), c.exitCode) << err_;
    // A refused push ends the test here, because the get below would clear err_ and the message
    // would be lost.
    if (c.exitCode != 0)
    {
        EXPECT_EQ(err_, c.output);
        return;
    }
    // push[0] is the path in every case, also in NoValue, which has nothing after it.
    ASSERT_EQ(Run({"get", c.push[0]}), 0);
    EXPECT_EQ(out_, c.output);
}

// Code 1 means the resource is missing and 3 that the push was refused. get prints JSON text: a
// string comes back quoted and escaped, -1e-3 comes back as -0.001, and a json value keeps its own
// spacing. The string of 50001 characters is one over the limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, DhubPushTest,
    ::testing::Values(
        PushCase{"Boolean", {"settings/enable", "false"}, 0, "false\n"},
        PushCase{"Number", {"settings/period", "2.5"}, 0, "2.5\n"},
        PushCase{"NegativeExponent", {"settings/period", "-1e-3"}, 0, "-0.001\n"},
        PushCase{"String",
                 {"settings/description", "Living room \"east\""},
                 0,
                 "\"Living room \\\"east\\\"\"\n"},
        PushCase{"Json", {"settings/config", "{\"b\": [1, 2]}"}, 0, "{\"b\": [1, 2]}\n"},
        PushCase{"NoSuchResource",
                 {"settings/nothing", "1"},
                 1,
                 "dhub: no such resource: settings/nothing\n"},
        PushCase{"NotABoolean",
                 {"settings/enable", "yes"},
                 3,
                 "dhub: settings/enable is boolean: the value must be true or false\n"},
        PushCase{"NotANumber",
                 {"settings/period", "5s"},
                 3,
                 "dhub: settings/period is numeric: the value must be a finite number\n"},
        PushCase{"NotFinite",
                 {"settings/period", "inf"},
                 3,
                 "dhub: settings/period is numeric: the value must be a finite number\n"},
        PushCase{"NotJson",
                 {"settings/config", "{\"b\":"},
                 3,
                 "dhub: settings/config is json: the value must be JSON text\n"},
        PushCase{"IntoAnInput",
                 {"sensors/E0123abcd/data", "{}"},
                 3,
                 "dhub: sensors/E0123abcd/data is an input: only outputs take pushes from the "
                 "cloud\n"},
        PushCase{"ValueForATrigger",
                 {"settings/learn", "1"},
                 3,
                 "dhub: settings/learn is a trigger: it takes no value\n"},
        PushCase{"NoValue",
                 {"settings/period"},
                 3,
                 "dhub: settings/period is numeric: give a value (a finite number)\n"},
        PushCase{"TooLong",
                 {"settings/description", std::string(50001, 'x')},
                 3,
                 "dhub: value over 50000 characters\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A default is enough for get to succeed: enable was never pushed and still prints true. Code 2 is
// a resource with neither value nor default, and 1 a path that does not exist.
TEST_F(DhubTest, GetExitCodes)
{
    EXPECT_EQ(Run({"get", "settings/enable"}), 0);
    EXPECT_EQ(out_, "true\n");
    EXPECT_EQ(Run({"get", "settings/period"}), 2);
    EXPECT_EQ(err_, "dhub: settings/period has no value\n");
    EXPECT_EQ(Run({"get", "nope"}), 1);
    EXPECT_EQ(err_, "dhub: no such resource: nope\n");
}

TEST_F(DhubTest, WatchPrintsPushesUntilItsCount)
{
    // The third push ends the watch with code 0. The timeout only keeps a failed run from hanging.
    Program watch("dhub",
                  {"--root", root_.Dir(), "watch", "settings/", "--count", "3", "--timeout", "60"});
    // The watch is in place once a push shows up in it; each push gets a moment to show, so
    // that few pushes go before the watch is seen to be there.
    ASSERT_TRUE(Eventually(
        [&]
        {
            // This may run more than once, and each push the watch hears counts. With learn,
            // learn, period the count of three is reached before enable, which is why the checks
            // below leave the enable line out.
            Run({"push", "settings/learn"});
            return watch.WaitForLine("settings/learn\t-", 500);
        }));
    ASSERT_EQ(Run({"push", "settings/period", "10"}), 0);
    ASSERT_EQ(Run({"push", "settings/enable", "false"}), 0);
    ASSERT_EQ(watch.Wait(), 0);
    std::string out = watch.Output();
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), "settings/learn\t-\n");
    EXPECT_NE(out.find("settings/period\t10\n"), std::string::npos) << out;
}

// Running out of time gives code 1. Nothing is printed although settings/enable has a default, so
// a default alone does not count as a push.
TEST_F(DhubTest, WatchTimesOut)
{
    EXPECT_EQ(Run({"watch", "--timeout", "0.2"}), 1);
    EXPECT_EQ(out_, "");
}

TEST_F(DhubTest, CreateAndDeleteFollowTheResourceRules)
{
    // Repeating a create is a success when kind, type and units match. Leaving out the default
    // given in SetUp makes no difference.
    EXPECT_EQ(Run({"create", "output", "settings/enable", "boolean"}), 0);
    EXPECT_EQ(Run({"create", "input", "settings/enable", "boolean"}), 3);
    EXPECT_EQ(err_, "dhub: settings/enable exists with another kind, type or units\n");
    EXPECT_EQ(Run({"create", "output", "x", "colour"}), 3);
    EXPECT_EQ(err_, "dhub: unknown type 'colour' (trigger, boolean, numeric, string, json)\n");
    EXPECT_EQ(Run({"create", "output", "a b", "string"}), 3);
    EXPECT_EQ(Run({"create", "output", "n", "numeric", "--default", "abc"}), 3);
    EXPECT_EQ(err_, "dhub: the default must be a finite number\n");
    EXPECT_EQ(Run({"delete", "settings/enable"}), 0);
    // Deleting an absent resource succeeds too, so delete can be repeated. The get that follows
    // shows the resource is really gone.
    EXPECT_EQ(Run({"delete", "settings/enable"}), 0);
    EXPECT_EQ(Run({"get", "settings/enable"}), 1);
}

// This does not use the fixture, so no daemon runs on the fresh root. Code 4 sets an unreachable
// daemon apart from the codes 1 to 3 used for answers about resources.
TEST(DhubAloneTest, WithoutTheDaemonItSaysSo)
{
    TempRoot root;
    std::string out, err;
    EXPECT_EQ(RunProgram("dhub", {"--root", root.Dir(), "list"}, &out, &err), 4);
    EXPECT_NE(err.find("cannot reach the Data Hub"), std::string::npos) << err;
}
}  // namespace
