/*
 * Raises signals in death-test children, because the handlers under test end the process or change
 * how it takes signals. A child installs one handler, provokes it, and ends in a way the parent
 * does not expect if the handler fails to do its part. The parent judges by that ending and, for
 * crashes, by the text on stderr.
 */
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "le_event.h"
#include "le_log.h"
#include "le_signals.h"
#include "test_support.h"

namespace
{

class ShowStack : public ::testing::TestWithParam<int>
{
};

TEST_P(ShowStack, WritesTheStackThenDiesOfTheSignal)
{
    // EXPECT_EXIT reads this flag when it starts the child, so it has to be set first.
    GTEST_FLAG_SET(death_test_style, DeathTestStyle());
    const int sig = GetParam();
    const std::string name = std::string("SIG") + sigabbrev_np(sig);
    EXPECT_EXIT(
        {
            le_sig_InstallShowStackHandler();
            raise(sig);
            _exit(0);
        },
        ::testing::KilledBySignal(sig), name + " caught; stack:\n.*\\[0x[0-9a-f]+\\]");
}

// A line that waited for its turn's end is written before the stack of a crash in that turn.
TEST(ShowStackInATurn, WritesTheLinesThatWaitedFirst)
{
    GTEST_FLAG_SET(death_test_style, DeathTestStyle());
    EXPECT_EXIT(
        {
            le_sig_InstallShowStackHandler();
            le_event_QueueFunction(
                [](void*, void*)
                {
                    LE_INFO("about to fail");
                    // Dying here leaves the turn unfinished, so the line above can reach stderr
                    // only if the crash handler writes it out.
                    raise(SIGSEGV);
                },
                nullptr, nullptr);
            le_event_ServiceLoop(0);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "about to fail\n(.|\n)*SIGSEGV caught; stack:\n");
}

INSTANTIATE_TEST_SUITE_P(CrashSignals, ShowStack,
                         ::testing::Values(SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

class TermSignal : public ::testing::TestWithParam<int>
{
};

TEST_P(TermSignal, EndsTheProcessWithZeroOutsideTheLoop)
{
    GTEST_FLAG_SET(death_test_style, DeathTestStyle());
    // raise() returns only after the handler has run, so code 3 would mean that the handler came
    // back instead of ending the process.
    EXPECT_EXIT(
        {
            le_sig_InstallDefaultTermHandler();
            raise(GetParam());
            _exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

// Runs as a queued function, so the signal arrives while the loop is running. The signal number
// travels inside the context pointer, not behind it.
void RaiseSignal(void* sig, void*)
{
    raise(static_cast<int>(reinterpret_cast<intptr_t>(sig)));
}

TEST_P(TermSignal, StopsTheRunningLoop)
{
    GTEST_FLAG_SET(death_test_style, DeathTestStyle());
    // Exit code 7 only when the loop returned, not when the handler ended the process.
    EXPECT_EXIT(
        {
            le_sig_InstallDefaultTermHandler();
            le_event_QueueFunction(RaiseSignal, reinterpret_cast<void*>(intptr_t{GetParam()}),
                                   nullptr);
            _exit(le_event_RunLoopUntilStopped() == 0 ? 7 : 8);
        },
        ::testing::ExitedWithCode(7), "");
}

INSTANTIATE_TEST_SUITE_P(TermSignals, TermSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST(TermHandler, WritingToAClosedPipeFailsInsteadOfKilling)
{
    GTEST_FLAG_SET(death_test_style, DeathTestStyle());
    // With the read end closed, write() raises SIGPIPE, which kills by default. Code 5 needs the
    // process to survive that and see EPIPE.
    EXPECT_EXIT(
        {
            le_sig_InstallDefaultTermHandler();
            int fds[2];
            if (pipe(fds) != 0) _exit(4);
            close(fds[0]);
            _exit(write(fds[1], "x", 1) == -1 && errno == EPIPE ? 5 : 6);
        },
        ::testing::ExitedWithCode(5), "");
}

}  // namespace
