// Every program answers --help and --version at once and starts nothing: no device, socket or
// folder appears under the device root, and the gateway does not wait for its services.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenmira_version.h"
#include "test_support.h"

namespace
{
const std::vector<std::string> Programs = {"quenmira",       "datahubd",     "dhub",
                                           "quenmira-sim",   "quenmira-cli", "quenmira-mqtt",
                                           "quenmira-gpiod", "quenmira-web", "quenmira-modbus"};

TEST(ProgramsTest, AnswerHelpAndVersionWithoutStartingAnything)
{
    for (const auto& program : Programs)
    {
        for (const std::string arg : {"--help", "-h", "--version"})
        {
            SCOPED_TRACE(program + " " + arg);
            // A fresh root with no Data Hub in it: a program that started would wait or leave
            // something behind.
            TempRoot root;
            std::string out, err;
            ASSERT_EQ(RunProgram(program, {arg}, &out, &err), 0) << err;
            if (arg == "--version")
            {
                EXPECT_EQ(out, program + " " + QUENMIRA_VERSION + "\n");
            }
            else
            {
                EXPECT_EQ(out.rfind(program + ": ", 0), 0u) << out;
                EXPECT_NE(out.find("Usage:"), std::string::npos) << out;
                EXPECT_NE(out.find("--version"), std::string::npos) << out;
            }
            EXPECT_EQ(err, "");
            EXPECT_TRUE(std::filesystem::is_empty(root.Dir()));
        }
    }
}
}  // namespace
