// Log lines: what callers pass through %s cannot break a line or reach the terminal as control.
#include <string>

#include <gtest/gtest.h>

#include "le_log.h"
#include "test_support.h"

namespace
{
// The text is what a caller passes through %s; logged is how it must appear in the line.
struct EscapeCase
{
    const char* name;
    std::string text;
    std::string logged;
};

class LogEscapeTest : public ::testing::TestWithParam<EscapeCase>
{
};

TEST_P(LogEscapeTest, ControlBytesAreWrittenAsHex)
{
    LogCapture log;
    LE_INFO("<%s>", GetParam().text.c_str());
    // Comparing the whole list also checks that exactly one line was logged. The angle brackets
    // show that nothing is lost at either end.
    EXPECT_EQ(log.Texts(LE_LOG_INFO), std::vector<std::string>{"<" + GetParam().logged + ">"});
}

// A line break, byte 10, must come out as the four characters \x0a. The Utf8Kept literal is split
// because a hex escape takes every hex digit that follows, and the c of che is one.
INSTANTIATE_TEST_SUITE_P(
    Texts, LogEscapeTest,
    ::testing::Values(
        EscapeCase{"Plain", "Kitchen 1 (north)", "Kitchen 1 (north)"},
        EscapeCase{"ForgedLine", "x\n2026-12-16 10:00:00.000 EMERG QuenmiraComponent a.cpp:1 | y",
                   "x\\x0a2026-12-16 10:00:00.000 EMERG QuenmiraComponent a.cpp:1 | y"},
        EscapeCase{"CarriageReturn", "a\rb", "a\\x0db"},
        EscapeCase{"TerminalEscape", "\x1b[2Jgone", "\\x1b[2Jgone"},
        EscapeCase{"TabAndDelete", "a\tb\x7f", "a\\x09b\\x7f"},
        EscapeCase{"Utf8Kept",
                   "K\xc3\xbc"
                   "che",
                   "K\xc3\xbc"
                   "che"},
        EscapeCase{"BackslashKept", "C:\\x", "C:\\x"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogEscape, AlsoOnTheWayOut)
{
    LogCapture log;
    // Calls the send function directly, without the LE_INFO macro, so escaping must not depend on
    // the macro.
    le_log_Send(nullptr, LE_LOG_ERR, "f.cpp", 1, "%s", "one\ntwo");
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].text, "one\\x0atwo");
}
}  // namespace
