// The event loop under the manual clock: timers, descriptor monitors, queued functions, logging.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "le_clock.h"
#include "le_event.h"
#include "le_fdMonitor.h"
#include "le_log.h"
#include "le_timer.h"
#include "test_support.h"

namespace
{
// Handlers run by the event loop leave a trace in file-wide vectors, and the tests compare those
// traces with what should have run. Timer tests set a manual clock to a fixed start and advance it
// by hand, so expiry times are exact; queue and monitor tests run the loop explicitly. The vectors
// outlive a test, so each group clears its own before use. The logging tests instead capture lines
// in the process or read what a child wrote to its standard error.
struct Fired
{
    std::string name;
    uint64_t at;
};
std::vector<Fired> FiredLog;

void Record(le_timer_Ref_t t)
{
    FiredLog.push_back({*static_cast<std::string*>(le_timer_GetContextPtr(t)), le_clock_NowMs()});
}

// A repeat of 0 runs without end; any other value is the number of expiries per start. The context
// is the address of the caller's string, which Record reads at expiry, so the string has to be
// alive then.
le_timer_Ref_t MakeTimer(std::string* name, uint32_t ms, uint32_t repeat,
                         le_timer_ExpiryHandler_t handler = Record)
{
    le_timer_Ref_t t = le_timer_Create(name->c_str());
    le_timer_SetMsInterval(t, ms);
    le_timer_SetRepeat(t, repeat);
    le_timer_SetHandler(t, handler);
    le_timer_SetContextPtr(t, name);
    return t;
}

class TimerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        le_clock_UseManual(1000);
        FiredLog.clear();
    }
    std::vector<std::string> Names() const
    {
        std::vector<std::string> out;
        // Times are shown relative to the fixture's start of 1000: an expiry at 1300 reads
        // "a@300".
        for (auto& f : FiredLog)
            out.push_back(f.name + "@" + std::to_string(f.at - 1000));
        return out;
    }
};

TEST_F(TimerTest, FireInDeadlineOrderWithTheClockAtEachDeadline)
{
    std::string a = "a", b = "b", c = "c", d = "d";
    le_timer_Start(MakeTimer(&a, 300, 1));
    le_timer_Start(MakeTimer(&b, 100, 1));
    le_timer_Start(MakeTimer(&c, 300, 1));  // same deadline as a, armed later
    le_timer_Start(MakeTimer(&d, 301, 1));

    le_clock_Advance(299);
    EXPECT_EQ(Names(), (std::vector<std::string>{"b@100"}));
    le_clock_Advance(1);
    EXPECT_EQ(Names(), (std::vector<std::string>{"b@100", "a@300", "c@300"}));
    EXPECT_EQ(le_clock_NowMs(), 1300u);
    // One step passes d's deadline: its handler reads 1301, although the clock ends at 1310.
    le_clock_Advance(10);
    EXPECT_EQ(Names().back(), "d@301");
    EXPECT_EQ(le_clock_NowMs(), 1310u);
}

TEST_F(TimerTest, RepeatingTimerReArmsOnItsRhythm)
{
    std::string r = "r";
    le_timer_Ref_t t = MakeTimer(&r, 200, 0);
    le_timer_Start(t);
    // A single advance delivers every expiry on the way, including the one due exactly at its end:
    // 1000 / 200 gives five.
    le_clock_Advance(1000);
    EXPECT_EQ(Names(), (std::vector<std::string>{"r@200", "r@400", "r@600", "r@800", "r@1000"}));
    EXPECT_TRUE(le_timer_IsRunning(t));
    EXPECT_EQ(le_timer_GetExpiryCount(t), 5u);
}

TEST_F(TimerTest, RepeatCountStopsTheTimer)
{
    std::string r = "r";
    le_timer_Ref_t t = MakeTimer(&r, 50, 3);
    le_timer_Start(t);
    le_clock_Advance(1000);
    EXPECT_EQ(FiredLog.size(), 3u);
    EXPECT_FALSE(le_timer_IsRunning(t));
    // A new start gives three more.
    EXPECT_EQ(le_timer_Start(t), LE_OK);
    le_clock_Advance(1000);
    EXPECT_EQ(FiredLog.size(), 6u);
}

TEST_F(TimerTest, NewIntervalOnARunningTimerCountsFromNow)
{
    std::string r = "r";
    le_timer_Ref_t t = MakeTimer(&r, 1000, 0);
    le_timer_Start(t);
    le_clock_Advance(900);
    // With 900 ms gone, the deadline becomes 900 + 300 = 1200; the old one at 1000 no longer
    // counts.
    le_timer_SetMsInterval(t, 300);
    le_clock_Advance(299);
    EXPECT_TRUE(FiredLog.empty());
    le_clock_Advance(1);
    EXPECT_EQ(Names(), (std::vector<std::string>{"r@1200"}));
    le_clock_Advance(300);
    EXPECT_EQ(Names().back(), "r@1500");
}

TEST_F(TimerTest, StartAndStopReportMisuse)
{
    std::string r = "r";
    le_timer_Ref_t t = MakeTimer(&r, 10, 1);
    EXPECT_EQ(le_timer_Stop(t), LE_FAULT);
    EXPECT_EQ(le_timer_Start(t), LE_OK);
    EXPECT_EQ(le_timer_Start(t), LE_BUSY);
    EXPECT_EQ(le_timer_Stop(t), LE_OK);
    // Goes well past the 10 ms deadline, to show that the stop really disarmed the timer.
    le_clock_Advance(100);
    EXPECT_TRUE(FiredLog.empty());
    le_timer_Delete(t);
}

le_timer_Ref_t Other;

void DeleteSelfAndOther(le_timer_Ref_t t)
{
    // Has to come first: it reads the context from t, which is deleted below.
    Record(t);
    le_timer_Delete(Other);
    le_timer_Delete(t);
}

void RestartOneShot(le_timer_Ref_t t)
{
    Record(t);
    // The limit counts entries in FiredLog, so the log must be empty before the first expiry for
    // the chain to end after three.
    if (FiredLog.size() < 3) le_timer_Start(t);
}

TEST_F(TimerTest, HandlersMayDeleteTimersAndRestartThemselves)
{
    std::string a = "a", b = "b", c = "c";
    le_timer_Ref_t t = MakeTimer(&a, 100, 0, DeleteSelfAndOther);
    Other = MakeTimer(&b, 100, 0);  // due at the same time, but deleted first
    le_timer_Start(t);
    le_timer_Start(Other);
    le_clock_Advance(1000);
    EXPECT_EQ(Names(), (std::vector<std::string>{"a@100"}));

    FiredLog.clear();
    le_timer_Start(MakeTimer(&c, 100, 1, RestartOneShot));
    le_clock_Advance(1000);
    // The first part left the clock at 2000, so the first expiry is at 2100, shown as 1100.
    EXPECT_EQ(Names(), (std::vector<std::string>{"c@1100", "c@1200", "c@1300"}));
}

TEST_F(TimerTest, WaitOnTheLoopThreadMovesTimeWithoutFiring)
{
    std::string a = "a";
    le_timer_Start(MakeTimer(&a, 100, 1));
    // On the loop's own thread a sleep moves the manual clock itself, 1000 + 3000, and runs no
    // handlers; the timer due at 1100 is merely overdue afterwards.
    le_clock_SleepMs(3000);
    EXPECT_EQ(le_clock_NowMs(), 4000u);
    EXPECT_TRUE(FiredLog.empty());
    // The loop catches up on its next pass.
    le_event_ServiceLoop(0);
    ASSERT_EQ(FiredLog.size(), 1u);
}

TEST_F(TimerTest, WaitOnAnotherThreadLastsUntilTheClockIsAdvanced)
{
    std::atomic<bool> done{false};
    std::thread sleeper(
        [&]
        {
            le_clock_SleepMs(500);
            done = true;
        });
    // Give the sleeper every chance to return early; it must not.
    EXPECT_FALSE(Eventually([&] { return done.load(); }, 20, 1));
    // One millisecond short of the 500 asked for, so the sleeper must still be blocked.
    le_clock_Advance(499);
    EXPECT_FALSE(done);
    le_clock_Advance(1);
    // The woken thread needs a moment to set the flag; joining it first makes the check below free
    // of a race.
    sleeper.join();
    EXPECT_TRUE(done);
}

// ---- queued functions

std::vector<int> Order;
// Holds the thread of the latest Append only.
std::thread::id RanOn;

// The number travels in the pointer value itself; nothing is dereferenced.
void Append(void* p1, void*)
{
    Order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(p1)));
    RanOn = std::this_thread::get_id();
}

TEST(QueueTest, FunctionQueuedFromAnotherThreadRunsOnTheLoopThread)
{
    Order.clear();
    ASSERT_TRUE(le_event_IsLoopThread());
    le_event_QueueFunction(Append, reinterpret_cast<void*>(1), nullptr);
    std::thread other(
        []
        {
            EXPECT_FALSE(le_event_IsLoopThread());
            le_event_QueueFunction(Append, reinterpret_cast<void*>(2), nullptr);
            le_event_QueueFunction(Append, reinterpret_cast<void*>(3), nullptr);
        });
    // Joining before the loop runs means all three entries are queued by then, which makes the
    // order 1, 2, 3 certain.
    other.join();
    // The loop must wake for work from the other thread even with no timeout to spare.
    EXPECT_TRUE(RunLoopUntil([] { return Order.size() == 3; }));
    EXPECT_EQ(Order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(RanOn, std::this_thread::get_id());
}

void StopWith7(void*, void*)
{
    le_event_StopLoop(7);
}

TEST(QueueTest, StopLoopEndsRunLoopWithItsCode)
{
    Order.clear();
    le_event_QueueFunction(StopWith7, nullptr, nullptr);
    le_event_QueueFunction(Append, reinterpret_cast<void*>(1), nullptr);
    EXPECT_EQ(le_event_RunLoopUntilStopped(), 7);
    // What was queued after the stop stays queued.
    EXPECT_TRUE(Order.empty());
    // The stop applied only to the run it ended: a later pass works normally and takes up the
    // leftover entry.
    le_event_ServiceLoop(0);
    EXPECT_EQ(Order, (std::vector<int>{1}));
}

// ---- descriptor monitors

std::vector<short> Seen;

void RecordEvents(int fd, short events)
{
    Seen.push_back(events);
}

void DeleteOnHangUp(int fd, short events)
{
    Seen.push_back(events);
    // The handler is given only the descriptor, so it asks for the monitor being served in order
    // to delete it.
    if (events & (POLLHUP | POLLRDHUP)) le_fdMonitor_Delete(le_fdMonitor_GetMonitor());
}

class FdMonitorTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        Seen.clear();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds_), 0);
    }
    void TearDown() override
    {
        close(fds_[0]);
        // A test that closes this end itself sets it to -1, so that the number, perhaps reused by
        // then, is not closed twice.
        if (fds_[1] >= 0) close(fds_[1]);
    }
    int fds_[2];
};

TEST_F(FdMonitorTest, WriteReadinessOnlyWhileEnabled)
{
    le_fdMonitor_Ref_t m = le_fdMonitor_Create("m", fds_[0], RecordEvents, POLLIN);
    le_event_ServiceLoop(0);
    EXPECT_TRUE(Seen.empty());

    // Adds to the mask rather than replacing it. An idle socket has room to send, so the next pass
    // reports POLLOUT at once, and without POLLIN because nothing has arrived.
    le_fdMonitor_Enable(m, POLLOUT);
    EXPECT_EQ(le_fdMonitor_GetEvents(m), POLLIN | POLLOUT);
    le_event_ServiceLoop(0);
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0], POLLOUT);

    le_fdMonitor_Disable(m, POLLOUT);
    Seen.clear();
    le_event_ServiceLoop(0);
    EXPECT_TRUE(Seen.empty());

    ASSERT_EQ(write(fds_[1], "x", 1), 1);
    le_event_ServiceLoop(0);
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0], POLLIN);
    le_fdMonitor_Delete(m);
}

TEST_F(FdMonitorTest, EdgeTriggeredCallsOnceForEachNewReadinessUnread)
{
    le_fdMonitor_Ref_t m = le_fdMonitor_Create("m", fds_[0], RecordEvents, POLLIN);
    le_fdMonitor_SetEdgeTriggered(m, true);
    ASSERT_EQ(write(fds_[1], "x", 1), 1);
    le_event_ServiceLoop(0);
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0], POLLIN);
    // Nothing was read: a level-triggered monitor would be called again at every pass.
    le_event_ServiceLoop(0);
    EXPECT_EQ(Seen.size(), 1u);
    // New data counts as a new edge even though the first byte is still unread.
    ASSERT_EQ(write(fds_[1], "y", 1), 1);
    le_event_ServiceLoop(0);
    EXPECT_EQ(Seen.size(), 2u);
    // Back to level-triggered: what waits unread is reported again.
    le_fdMonitor_SetEdgeTriggered(m, false);
    // Two passes with two bytes waiting give one call each, taking the count from 2 to 4.
    le_event_ServiceLoop(0);
    le_event_ServiceLoop(0);
    EXPECT_EQ(Seen.size(), 4u);
    le_fdMonitor_Delete(m);
}

TEST_F(FdMonitorTest, HangUpIsReportedAndTheMonitorCanDeleteItself)
{
    // Only POLLIN is asked for; the hang-up is reported all the same.
    le_fdMonitor_Create("m", fds_[0], DeleteOnHangUp, POLLIN);
    close(fds_[1]);
    fds_[1] = -1;
    le_event_ServiceLoop(0);
    ASSERT_EQ(Seen.size(), 1u);
    // Tests a single bit, since other events can be reported together with the hang-up.
    EXPECT_TRUE(Seen[0] & POLLRDHUP);
    // Deleted: a closed peer no longer calls anybody, so the loop does not spin.
    le_event_ServiceLoop(0);
    EXPECT_EQ(Seen.size(), 1u);
}

// ---- logging

TEST(LogTest, LinesCarryLevelComponentAndPlace)
{
    LogCapture log;
    le_log_SetFilterLevel(LE_LOG_INFO);
    le_log_SessionRef_t s = le_log_RegComponent("TestComponent", nullptr);
    // Below the INFO filter, so it is dropped and only the warning is captured.
    le_log_Send(s, LE_LOG_DEBUG, "dir/file.cpp", 12, "hidden %d", 1);
    le_log_Send(s, LE_LOG_WARN, "dir/file.cpp", 13, "shown %d", 2);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LE_LOG_WARN);
    EXPECT_EQ(lines[0].component, "TestComponent");
    EXPECT_EQ(lines[0].file, "file.cpp");
    EXPECT_EQ(lines[0].line, 13);
    EXPECT_EQ(lines[0].text, "shown 2");
}

TEST(LogTest, FilterPointerFollowsTheComponentLevel)
{
    le_log_Level_t* filter = nullptr;
    // Hands back the address of the component's own level, so the later change of filter shows
    // through the pointer without registering again.
    le_log_RegComponent("Filtered", &filter);
    ASSERT_NE(filter, nullptr);
    le_log_SetFilterLevel(LE_LOG_ERR);
    EXPECT_EQ(*filter, LE_LOG_ERR);
}

TEST(LogTest, StandardErrorFormat)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A child process is used so that redirecting descriptor 2 leaves the test's own standard
    // error alone.
    ChildProcess child(
        [&]
        {
            dup2(fds[1], 2);
            le_log_SetFilterLevel(LE_LOG_DEBUG);
            le_log_SessionRef_t s = le_log_RegComponent("Comp", nullptr);
            le_log_Send(s, LE_LOG_ERR, "a/b/x.cpp", 42, "value %s", "100%");
            return 0;
        });
    // With the parent's write end closed, the read below returns end of file instead of blocking
    // if the child wrote nothing.
    close(fds[1]);
    EXPECT_EQ(child.Wait(), 0);
    char buf[256] = {};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    ASSERT_GT(n, 0);
    // The time stamp takes 23 characters, 10 for the date, a space and 12 for the time, so the
    // fixed part starts at index 23.
    std::string line(buf, static_cast<size_t>(n));
    // "YYYY-MM-DD HH:MM:SS.mmm ERROR Comp x.cpp:42 | value 100%"
    EXPECT_EQ(line.substr(23), " ERROR Comp x.cpp:42 | value 100%\n") << line;
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[19], '.');
}

TEST(LogDeathTest, FatalLogsAtEmergAndExits)
{
    // The statement runs in a child, whose exit code and standard error are checked; the escaped
    // bar is the literal separator before the text.
    EXPECT_EXIT(LE_FATAL("gone %d", 3), ::testing::ExitedWithCode(1), "EMERG .* \\| gone 3");
}
}  // namespace
