/*
 * Hands known arguments and small files to the le_arg functions and checks what comes back. One
 * test sets the arguments twice and reads them by index; the other writes one secret file again
 * for each row of a table and compares the result with that row. The argument list is state kept
 * between calls, so a second set has to replace the first completely.
 */
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "le_args.h"
#include "test_support.h"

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
        // The count is 3, without the closing null pointer, as main would receive it.
        le_arg_SetArgs(strings.size(), argv.data());
    }
    EXPECT_STREQ(le_arg_GetProgramName(), "/usr/bin/quenmira");
    // Three strings give two arguments, since the program name is not counted and index 0 is the
    // one after it.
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

TEST(Args, SecretFileGivesItsFirstLineOnly)
{
    struct Case
    {
        const char* contents;
        const char* secret;
    };
    const Case cases[] = {
        {"s3cret\n", "s3cret"},
        {"s3cret", "s3cret"},      // no line break at the end
        {"s3cret\r\n", "s3cret"},  // written on another system
        {"s3cret\nsecond line\n", "s3cret"},
        {" spaced out \n", " spaced out "},  // spaces may belong to the secret
        {"", ""},
    };
    TempRoot dir;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.contents);
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is read.
        std::ofstream(dir.Path("secret"), std::ios::trunc) << c.contents;
        // Old content makes the empty file a real test: the result must be overwritten, not left
        // alone.
        std::string secret = "left over";
        ASSERT_TRUE(le_arg_ReadSecretFile(dir.Path("secret"), &secret));
        EXPECT_EQ(secret, c.secret);
    }
    std::string secret;
    EXPECT_FALSE(le_arg_ReadSecretFile(dir.Path("missing"), &secret));
    EXPECT_FALSE(le_arg_ReadSecretFile(dir.Dir(), &secret));  // a folder
}

}  // namespace
