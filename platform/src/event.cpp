#include "le_event.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "le_clock.h"
#include "le_log.h"
#include "le_timer.h"
#include "loop_internal.h"

namespace
{
struct Deferred
{
    le_event_DeferredFunc_t func;
    void* p1;
    void* p2;
};

// The wake-up descriptor has epoll data 0; descriptor monitors have ids from 1.
constexpr uint64_t WakeId = 0;

int EpollFd = -1;
int WakeFd = -1;
std::thread::id LoopThread;
std::once_flag CreateOnce;

std::mutex QueueLock;
std::deque<Deferred> Queue;

std::atomic<bool> Running{false};
std::atomic<bool> StopRequested{false};
std::atomic<int> StopExitCode{0};

void Create()
{
    std::call_once(CreateOnce,
                   []
                   {
                       EpollFd = epoll_create1(EPOLL_CLOEXEC);
                       WakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
                       if (EpollFd < 0 || WakeFd < 0) LE_FATAL("Cannot create the event loop: %m");
                       struct epoll_event ev = {};
                       ev.events = EPOLLIN;
                       ev.data.u64 = WakeId;
                       if (epoll_ctl(EpollFd, EPOLL_CTL_ADD, WakeFd, &ev) != 0)
                       {
                           LE_FATAL("Cannot watch the loop's wake-up descriptor: %m");
                       }
                       LoopThread = std::this_thread::get_id();
                   });
}

void Wake()
{
    uint64_t one = 1;
    // A full counter means a wake-up is pending anyway.
    ssize_t n = write(WakeFd, &one, sizeof one);
    (void)n;
}

// Runs the functions queued before this call; those they queue run on the next pass.
bool RunQueued()
{
    std::unique_lock<std::mutex> guard(QueueLock);
    // Most passes find nothing queued, twice: no batch is made then (a deque takes memory as it
    // is made, and gives it back).
    if (Queue.empty()) return false;
    std::deque<Deferred> batch;
    batch.swap(Queue);
    guard.unlock();
    bool ran = true;
    while (!batch.empty())
    {
        if (StopRequested.load())
        {
            guard.lock();
            Queue.insert(Queue.begin(), batch.begin(), batch.end());
            break;
        }
        Deferred d = batch.front();
        batch.pop_front();
        d.func(d.p1, d.p2);
    }
    return ran;
}

bool QueueEmpty()
{
    std::lock_guard<std::mutex> guard(QueueLock);
    return Queue.empty();
}

// The lines a pass logs go out together at its end, however it ends.
struct LogTurn
{
    LogTurn() { le_log_BeginTurn(); }
    ~LogTurn() { le_log_EndTurn(); }
    LogTurn(const LogTurn&) = delete;
    LogTurn& operator=(const LogTurn&) = delete;
};

// One pass; timeoutMs < 0 waits as long as nothing is due.
bool Pass(int timeoutMs)
{
    Create();
    LogTurn turn;
    bool ran = RunQueued();

    int wait = timeoutMs;
    if (ran || !QueueEmpty() || StopRequested.load())
    {
        wait = 0;
    }
    else if (!le_clock_IsManual())
    {
        uint64_t next = le_timer_NextDeadline();
        if (next != UINT64_MAX)
        {
            uint64_t now = le_clock_NowMs();
            uint64_t delta = next > now ? next - now : 0;
            if (wait < 0 || delta < static_cast<uint64_t>(wait)) wait = static_cast<int>(delta);
        }
    }

    // Nothing logged waits while the loop does.
    if (wait != 0) le_log_Flush();
    struct epoll_event events[64];
    int n = epoll_wait(EpollFd, events, 64, wait);
    if (n < 0 && errno != EINTR) LE_FATAL("epoll_wait failed: %m");
    for (int i = 0; i < n && !StopRequested.load(); i++)
    {
        if (events[i].data.u64 == WakeId)
        {
            uint64_t count;
            ssize_t r = read(WakeFd, &count, sizeof count);
            (void)r;
            continue;
        }
        le_fdMonitor_Dispatch(events[i].data.u64, events[i].events);
        ran = true;
    }
    le_fdMonitor_Collect();

    if (!StopRequested.load())
    {
        uint64_t next = le_timer_NextDeadline();
        if (next != UINT64_MAX && next <= le_clock_NowMs())
        {
            le_timer_FireDue(le_clock_NowMs(), false);
            ran = true;
        }
    }
    // What the handlers queued runs in the same pass: otherwise the next pass would first look
    // at the descriptors once more, a system call for nothing.
    if (!StopRequested.load() && RunQueued()) ran = true;
    return ran;
}

// Under systemd with WatchdogSec=, the loop tells the manager that it still turns, at half the
// interval: a loop that hangs (a call that never returns, a lock never given back) stops telling,
// and the manager restarts the service. Without WATCHDOG_USEC (tests, the module) nothing runs.
void KeepWatchdog(le_timer_Ref_t)
{
    sd_notify(0, "WATCHDOG=1");
}

void StartWatchdog()
{
    static le_timer_Ref_t timer = nullptr;
    if (timer != nullptr) return;
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
    const uint64_t halfMs = usec / 2000;
    timer = le_timer_Create("Watchdog");
    le_timer_SetMsInterval(timer, static_cast<uint32_t>(halfMs == 0           ? 1
                                                        : halfMs > UINT32_MAX ? UINT32_MAX
                                                                              : halfMs));
    le_timer_SetRepeat(timer, 0);
    le_timer_SetHandler(timer, KeepWatchdog);
    le_timer_Start(timer);
    sd_notify(0, "WATCHDOG=1");
}
}  // namespace

int le_event_EpollFd()
{
    Create();
    return EpollFd;
}

bool le_event_LoopIsRunning()
{
    return Running.load();
}

bool le_event_IsLoopThread()
{
    Create();
    return std::this_thread::get_id() == LoopThread;
}

void le_event_QueueFunction(le_event_DeferredFunc_t func, void* param1Ptr, void* param2Ptr)
{
    Create();
    bool wasEmpty;
    {
        std::lock_guard<std::mutex> guard(QueueLock);
        wasEmpty = Queue.empty();
        Queue.push_back(Deferred{func, param1Ptr, param2Ptr});
    }
    // The loop's own thread looks at the queue before it waits.
    if (wasEmpty && std::this_thread::get_id() != LoopThread) Wake();
}

void le_event_StopLoop(int exitCode)
{
    StopExitCode.store(exitCode);
    StopRequested.store(true);
    if (WakeFd >= 0) Wake();
}

void le_event_SetServiceStatus(const char* text)
{
    // One line: systemctl status shows the first only.
    std::string line(text ? text : "");
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    sd_notifyf(0, "STATUS=%s", line.c_str());
}

int le_event_RunLoopUntilStopped()
{
    Create();
    Running.store(true);
    StartWatchdog();
    // Under a unit of Type=notify the program counts as started once its loop turns: every
    // component has started and its services are offered. Without NOTIFY_SOCKET nothing is sent.
    static bool readyTold = false;
    if (!readyTold) sd_notify(0, "READY=1");
    readyTold = true;
    while (!StopRequested.load())
        Pass(-1);
    Running.store(false);
    StopRequested.store(false);
    return StopExitCode.load();
}

void le_event_RunLoop()
{
    int code = le_event_RunLoopUntilStopped();
    fflush(stdout);
    exit(code);
}

void le_event_QueueReadyLine()
{
    le_event_QueueFunction(
        [](void*, void*)
        {
            printf("ready\n");
            fflush(stdout);
        },
        nullptr, nullptr);
}

le_result_t le_event_ServiceLoop(int timeoutMs)
{
    return Pass(timeoutMs) ? LE_OK : LE_TIMEOUT;
}

bool le_event_RunUntil(bool (*pred)(void*), void* ctx, int timeoutMs)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;)
    {
        if (pred(ctx)) return true;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed >= timeoutMs) return pred(ctx);
        Pass(static_cast<int>(timeoutMs - elapsed));
    }
}
