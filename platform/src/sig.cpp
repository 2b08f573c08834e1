#include "le_signals.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "le_event.h"
#include "le_log.h"
#include "loop_internal.h"

namespace
{

// A stack overflow leaves no room on the thread's stack for the handler.
constexpr size_t kAltStackSize = 64 * 1024;
alignas(16) char g_altStack[kAltStackSize];

struct CrashSignal
{
    int sig;
    const char* name;
};

constexpr CrashSignal kCrashSignals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGILL, "SIGILL"},
    {SIGFPE, "SIGFPE"},   {SIGABRT, "SIGABRT"},
};

void WriteAll(const char* text)
{
    size_t left = std::strlen(text);
    while (left > 0)
    {
        const ssize_t n = write(STDERR_FILENO, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

void ShowStackHandler(int sig)
{
    const char* name = "signal";
    for (const auto& s : kCrashSignals)
    {
        if (s.sig == sig) name = s.name;
    }
    // The lines that waited for the end of a turn or a short sleep tell what led here.
    le_log_WritePendingAfterCrash();
    WriteAll(name);
    WriteAll(" caught; stack:\n");
    void* frames[64];
    const int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
    // SA_RESETHAND restored the default action; the signal is blocked until the handler
    // returns, and then ends the process as it would have.
    raise(sig);
}

void TermHandler(int)
{
    const int savedErrno = errno;
    if (le_event_LoopIsRunning())
    {
        le_event_StopLoop(0);
    }
    else
    {
        _exit(0);
    }
    errno = savedErrno;
}

}  // namespace

void le_sig_InstallShowStackHandler()
{
    stack_t ss{};
    ss.ss_sp = g_altStack;
    ss.ss_size = sizeof g_altStack;
    if (sigaltstack(&ss, nullptr) != 0)
    {
        LE_ERROR("Cannot set the alternate signal stack: %s", std::strerror(errno));
    }
    // The first backtrace loads its unwinder, which allocates: not something to do in a
    // handler after a crash.
    void* frame;
    backtrace(&frame, 1);

    struct sigaction sa
    {
    };
    sa.sa_handler = ShowStackHandler;
    sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (const auto& s : kCrashSignals)
    {
        if (sigaction(s.sig, &sa, nullptr) != 0)
        {
            LE_ERROR("Cannot handle %s: %s", s.name, std::strerror(errno));
        }
    }
}

void le_sig_InstallDefaultTermHandler()
{
    struct sigaction sa
    {
    };
    sa.sa_handler = TermHandler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
    {
        // Any of them arriving while another is handled waits until it is done.
        sigaddset(&sa.sa_mask, sig);
    }
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
    {
        if (sigaction(sig, &sa, nullptr) != 0)
        {
            LE_ERROR("Cannot handle signal %d: %s", sig, std::strerror(errno));
        }
    }
    // A peer that went away shows as EPIPE from write rather than as the end of the process.
    signal(SIGPIPE, SIG_IGN);
}
