// quenmira-gpiod's command line: what it accepts, and each mistake refused with its reason
// before anything is opened.
#include "options.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{
// One command line and its outcome. A refused one is judged by its exit code and error text, an
// accepted one by the mappings it yields.
struct OptionCase
{
    const char* name;
    std::vector<std::string> args;
    int code;                                  // -1: the program goes on
    // Looked for as a part of the error output, so a case can name just the words that matter to
    // it.
    std::string said;                          // in the error output
    std::vector<gpiod::LineMapping> expected;  // when it goes on
};

// Lets GoogleTest name the case in a failure instead of printing the struct's bytes.
void PrintTo(const OptionCase& c, std::ostream* os)
{
    *os << c.name;
}

class GpiodOptionsTest : public ::testing::TestWithParam<OptionCase>
{
};

TEST_P(GpiodOptionsTest, Parse)
{
    const OptionCase& c = GetParam();
    // The program's own name takes the first place, as in a real argv, so the options start at
    // index 1.
    std::vector<const char*> argv{"quenmira-gpiod"};
    // Taken by reference: argv keeps the c_str() pointers, and those of a copy would dangle after
    // each turn of the loop.
    for (const auto& a : c.args)
        argv.push_back(a.c_str());
    gpiod::Options options;
    std::ostringstream out, err;
    // No null pointer closes this argv, so the parser has to go by the count it is given.
    EXPECT_EQ(gpiod::ParseOptions(static_cast<int>(argv.size()), argv.data(), &options, out, err),
              c.code)
        << err.str();
    EXPECT_NE(err.str().find(c.said), std::string::npos) << err.str();
    // A refused command line promises nothing about the contents of options, so they are compared
    // only when the program goes on.
    if (c.code != -1) return;
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(options.chip, "gpiochip0");
    // ASSERT, so that the loop below cannot index past the end when fewer lines were parsed than
    // expected.
    ASSERT_EQ(options.lines.size(), c.expected.size());
    // Compared place by place: the mappings must come in the order in which the command line gave
    // them.
    for (size_t i = 0; i < c.expected.size(); i++)
    {
        EXPECT_EQ(options.lines[i].pin, c.expected[i].pin);
        EXPECT_EQ(options.lines[i].offset, c.expected[i].offset);
    }
}

constexpr int Usage = gpiod::ExitUsage;

// EveryPin also shows that offset 0 is a valid line, while 8=-1 and an empty offset are refused.
// PinTwice repeats pin 8 with different offsets, 3 and 5, and the message quotes the later
// argument. LineTwice gives offset 3 to two different pins, so each side of a mapping has to be
// unique. UnknownOption has a good chip and line, which leaves --pin as the only reason to refuse.
INSTANTIATE_TEST_SUITE_P(
    Cases, GpiodOptionsTest,
    ::testing::Values(
        OptionCase{"OneLine", {"--chip", "gpiochip0", "--line", "8=17"}, -1, "", {{8, 17}}},
        OptionCase{"EveryPin",
                   {"--chip", "gpiochip0", "--line", "8=0", "--line", "13=1", "--line", "25=2",
                    "--line", "33=3", "--line", "42=4"},
                   -1,
                   "",
                   {{8, 0}, {13, 1}, {25, 2}, {33, 3}, {42, 4}}},
        OptionCase{"NoChip", {"--line", "8=1"}, Usage, "--chip is required", {}},
        OptionCase{"NoLine", {"--chip", "gpiochip0"}, Usage, "--line is required", {}},
        OptionCase{"ChipAsAPath",
                   {"--chip", "/dev/gpiochip0", "--line", "8=1"},
                   Usage,
                   "--chip /dev/gpiochip0: give the chip's name (gpiochip0) or its label",
                   {}},
        OptionCase{"NoEquals",
                   {"--chip", "gpiochip0", "--line", "8"},
                   Usage,
                   "--line 8: give PIN=OFFSET",
                   {}},
        OptionCase{"OffsetNotANumber",
                   {"--chip", "gpiochip0", "--line", "8=x"},
                   Usage,
                   "--line 8=x: give PIN=OFFSET",
                   {}},
        OptionCase{"NegativeOffset",
                   {"--chip", "gpiochip0", "--line", "8=-1"},
                   Usage,
                   "--line 8=-1: give PIN=OFFSET",
                   {}},
        OptionCase{"EmptyOffset",
                   {"--chip", "gpiochip0", "--line", "8="},
                   Usage,
                   "--line 8=: give PIN=OFFSET",
                   {}},
        OptionCase{"PinTheModuleLacks",
                   {"--chip", "gpiochip0", "--line", "7=3"},
                   Usage,
                   "--line 7=3: the module has no pin 7 (its pins: 8, 13, 25, 33, 42)",
                   {}},
        OptionCase{"PinTwice",
                   {"--chip", "gpiochip0", "--line", "8=3", "--line", "13=4", "--line", "8=5"},
                   Usage,
                   "pin 8 is given twice (--line 8=5)",
                   {}},
        OptionCase{"LineTwice",
                   {"--chip", "gpiochip0", "--line", "8=3", "--line", "13=3"},
                   Usage,
                   "line 3 is given to pins 8 and 13",
                   {}},
        OptionCase{"UnknownOption",
                   {"--chip", "gpiochip0", "--line", "8=3", "--pin", "8"},
                   Usage,
                   "--pin",
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });
}  // namespace
