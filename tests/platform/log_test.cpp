// Log lines: what callers pass through %s cannot break a line or reach the terminal as control;
// on standard error, lines of a turn of the loop go out at its end, in their order.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "le_clock.h"
#include "le_event.h"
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
    le_log_Send(nullptr, LE_LOG_ERR, "f.cpp", 1, "%s", "one\ntwo");
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].text, "one\\x0atwo");
}

// A text longer than the stack's buffer is formatted again, whole, with the caller's errno for
// %m in both passes.
TEST(LogFormat, ATextPastTheStackBufferComesWhole)
{
    LogCapture log;
    for (size_t size : {size_t{10}, size_t{511}, size_t{2000}})
    {
        const std::string text(size, 'x');
        errno = ENOENT;
        LE_INFO("%s: %m", text.c_str());
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(log.Texts().back(), text + ": " + strerror(ENOENT)) << size;
    }
}

// A line's local time is worked out once a minute. Every second reads as localtime_r and
// strftime give it: across a change to summer time and back, a half-hour shift, and a clock set
// back or forward in between.
TEST(LogStamp, EverySecondReadsAsTheLocalTime)
{
    struct Zone
    {
        const char* tz;
        int month, day, hour, minute;  // a change of offset, UTC
    };
    const Zone zones[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", 3, 28, 1, 0},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 10, 31, 1, 0},
        {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 4, 3, 15, 0},
    };
    const char* before = getenv("TZ");
    const std::string saved = before ? before : "";
    for (const Zone& zone : zones)
    {
        setenv("TZ", zone.tz, 1);
        tzset();
        struct tm change = {};
        change.tm_year = 2027 - 1900;
        change.tm_mon = zone.month - 1;
        change.tm_mday = zone.day;
        change.tm_hour = zone.hour;
        change.tm_min = zone.minute;
        const time_t at = timegm(&change);
        std::vector<time_t> times;
        for (time_t t = at - 150; t <= at + 150; t++)
            times.push_back(t);
        for (time_t t = at + 150; t >= at - 150; t -= 7)
            times.push_back(t);
        for (time_t t : {at + 30, at - 3600, at + 7200, at + 31, at + 29})
            times.push_back(t);
        for (time_t t : times)
        {
            struct tm local;
            localtime_r(&t, &local);
            char expected[32];
            strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &local);
            ASSERT_EQ(le_log_Stamp(t), expected) << zone.tz << " at " << t;
        }
    }
    if (before)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// The texts of the lines in file, each checked for the line's form:
//   YYYY-MM-DD HH:MM:SS.mmm LEVEL component log_test.cpp:LINE | text
std::vector<std::string> TextsIn(const std::string& file)
{
    std::vector<std::string> texts;
    FILE* in = fopen(file.c_str(), "r");
    char buf[1024];
    while (in != nullptr && fgets(buf, sizeof buf, in) != nullptr)
    {
        std::string line = buf;
        const size_t bar = line.find(" | ");
        const bool formed = line.size() > 24 && line[4] == '-' && line[10] == ' ' &&
                            line[13] == ':' && line[19] == '.' && line[23] == ' ' &&
                            line.back() == '\n' && bar != std::string::npos &&
                            line.find(" log_test.cpp:") < bar;
        EXPECT_TRUE(formed) << line;
        texts.push_back(bar == std::string::npos ? line
                                                 : line.substr(bar + 3, line.size() - bar - 4));
    }
    if (in != nullptr) fclose(in);
    return texts;
}

// Standard error goes to a file for the test's time.
class StandardErrorTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        le_log_SetSink({});
        le_log_SetFilterLevel(LE_LOG_INFO);
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    void TearDown() override
    {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }

    TempRoot root_;
    std::string file_ = root_.Path("stderr");
    int saved_ = -1;
};

// What the file held at each point of a turn.
struct Turn
{
    std::string file;
    std::vector<size_t> seen;
};

TEST_F(StandardErrorTest, LinesOfATurnGoOutAtItsEndAndAProblemAtOnce)
{
    Turn turn{file_, {}};
    le_event_QueueFunction(
        [](void* p, void*)
        {
            auto* t = static_cast<Turn*>(p);
            LE_INFO("first");
            LE_INFO("%d%% of %s", 100, "it");
            t->seen.push_back(TextsIn(t->file).size());
            // A problem goes out at once, after what waited.
            LE_WARN("trouble\n");
            t->seen.push_back(TextsIn(t->file).size());
            LE_INFO("last");
            t->seen.push_back(TextsIn(t->file).size());
        },
        &turn, nullptr);
    le_event_ServiceLoop(0);
    EXPECT_EQ(turn.seen, (std::vector<size_t>{0, 3, 3}));
    EXPECT_EQ(TextsIn(file_),
              (std::vector<std::string>{"first", "100% of it", "trouble\\x0a", "last"}));
    EXPECT_EQ(le_log_LastProblem(), "trouble\\x0a");
    // Outside a turn a line goes out at once.
    LE_INFO("after");
    EXPECT_EQ(TextsIn(file_).back(), "after");
}

// A turn that runs long (a handler retrying a bus) holds its lines back for 100 ms at most: the
// next line after that writes them.
TEST_F(StandardErrorTest, ALongTurnWritesWhatWaitedAfterATenthOfASecond)
{
    le_clock_UseManual();
    Turn turn{file_, {}};
    le_event_QueueFunction(
        [](void* p, void*)
        {
            auto* t = static_cast<Turn*>(p);
            LE_INFO("first");
            le_clock_SleepMs(99);  // a handler that waits on a bus
            LE_INFO("second");
            t->seen.push_back(TextsIn(t->file).size());
            le_clock_SleepMs(1);
            LE_INFO("third");
            t->seen.push_back(TextsIn(t->file).size());
        },
        &turn, nullptr);
    le_event_ServiceLoop(0);
    EXPECT_EQ(turn.seen, (std::vector<size_t>{0, 2}));
    EXPECT_EQ(TextsIn(file_), (std::vector<std::string>{"first", "second", "third"}));
}
}  // namespace
