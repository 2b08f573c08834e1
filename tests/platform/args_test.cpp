#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "le_args.h"

namespace
{

TEST(Args, ArgumentsAfterTheProgramNameAndOutOfRange)
{
    {
        // The strings are gone after the call; the arguments must stay.
        std::vector<std::string> strings = {"/usr/bin/quenmira", "--config", "a.json"};
        std::vector<char*> argv;
        for (auto& s : strings)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        le_arg_SetArgs(strings.size(), argv.data());
    }
    EXPECT_STREQ(le_arg_GetProgramName(), "/usr/bin/quenmira");
    ASSERT_EQ(le_arg_NumArgs(), 2u);
    EXPECT_STREQ(le_arg_GetArg(0), "--config");
    EXPECT_STREQ(le_arg_GetArg(1), "a.json");
    EXPECT_EQ(le_arg_GetArg(2), nullptr);

    char name[] = "prog";
    char* only[] = {name, nullptr};
    le_arg_SetArgs(1, only);
    EXPECT_EQ(le_arg_NumArgs(), 0u);
    EXPECT_EQ(le_arg_GetArg(0), nullptr);
    EXPECT_STREQ(le_arg_GetProgramName(), "prog");
}

}  // namespace
