/*
 * Supplies the process with millisecond time and sleeps, taken from CLOCK_MONOTONIC or, after
 * le_clock_UseManual, from a manual clock that moves only when told to. In manual mode the thread
 * that switched it on drives: its own sleeps move the clock at once, while sleeps of other threads
 * block on WaitCond until the clock reaches their end. WaitLock guards the list of sleepers,
 * through which le_clock_AwaitSleeper learns that another thread has gone to sleep.
 */
#include "le_clock.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "le_log.h"
#include "loop_internal.h"

namespace
{
std::atomic<bool> Manual{false};
std::atomic<uint64_t> ManualNow{0};
std::thread::id DrivingThread;
// Other threads waiting on manual time sleep here until the driving thread moves the clock.
std::mutex WaitLock;
std::condition_variable WaitCond;
std::function<void(uint64_t)> WaitHook;
// The sleeps of other threads on the manual clock, for le_clock_AwaitSleeper.
std::condition_variable SleeperCond;
uint64_t SleepSeq = 0;
struct Sleeper
{
    uint64_t seq;
    uint64_t until;
};
std::vector<Sleeper> Sleepers;

// Waits with WaitLock held (lock) until the manual clock reaches until or stop() holds.
template <typename Stop>
void WaitManual(std::unique_lock<std::mutex>& lock, uint64_t until, Stop stop)
{
    uint64_t seq = ++SleepSeq;
    Sleepers.push_back({seq, until});
    SleeperCond.notify_all();
    // The wait gives up WaitLock only once this thread is listening, so a driver that saw the new
    // entry through SleeperCond cannot move the clock unnoticed.
    WaitCond.wait(lock, [&] { return ManualNow.load() >= until || stop(); });
    std::erase_if(Sleepers, [seq](const Sleeper& s) { return s.seq == seq; });
}

uint64_t RealNowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void SetNow(uint64_t nowMs)
{
    {
        // Storing under the lock keeps the change from falling between a waiter's check and its
        // sleep, where the notification would be lost.
        std::lock_guard<std::mutex> guard(WaitLock);
        ManualNow.store(nowMs);
    }
    WaitCond.notify_all();
}
}  // namespace

uint64_t le_clock_NowMs()
{
    return Manual.load() ? ManualNow.load() : RealNowMs();
}

void le_clock_SleepMs(uint64_t ms)
{
    if (!Manual.load())
    {
        struct timespec ts;
        ts.tv_sec = static_cast<time_t>(ms / 1000);
        ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
        // When a signal interrupts it, nanosleep writes the remaining time back into ts, so the
        // next round sleeps just the rest.
        while (nanosleep(&ts, &ts) != 0)
        {
        }
        return;
    }
    if (std::this_thread::get_id() == DrivingThread)
    {
        // A sleep of 200 at manual time 5000 returns at once with the clock at 5200.
        SetNow(ManualNow.load() + ms);
        if (WaitHook) WaitHook(ms);
        return;
    }
    std::unique_lock<std::mutex> lock(WaitLock);
    WaitManual(lock, ManualNow.load() + ms, [] { return false; });
}

bool le_clock_SleepMsUnless(uint64_t ms, const std::function<bool()>& stop)
{
    if (Manual.load() && std::this_thread::get_id() == DrivingThread)
    {
        if (stop()) return false;
        le_clock_SleepMs(ms);
        return true;
    }
    // stop() is called with WaitLock held from here on, so it must not sleep on this clock or wake
    // sleepers itself.
    std::unique_lock<std::mutex> lock(WaitLock);
    if (Manual.load())
    {
        WaitManual(lock, ManualNow.load() + ms, stop);
    }
    else
    {
        WaitCond.wait_for(lock, std::chrono::milliseconds(ms), stop);
    }
    return !stop();
}

void le_clock_WakeSleepers()
{
    // Taking the lock orders the waker's flag before a sleeper's look at it.
    {
        std::lock_guard<std::mutex> guard(WaitLock);
    }
    WaitCond.notify_all();
}

bool le_clock_AwaitSleeper(uint64_t* seqPtr, uint64_t* untilPtr, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(WaitLock);
    auto found = [&]
    {
        for (const Sleeper& s : Sleepers)
        {
            // Sequence numbers grow along the list: with *seqPtr at 3 and sleepers 2, 5 and 6,
            // this call reports 5 and the next one 6.
            if (s.seq <= *seqPtr) continue;
            *seqPtr = s.seq;
            *untilPtr = s.until;
            return true;
        }
        return false;
    };
    return SleeperCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), found);
}

void le_clock_UseManual(uint64_t startMs)
{
    // Set before Manual, so a thread that sees manual mode also sees who drives it.
    DrivingThread = std::this_thread::get_id();
    ManualNow.store(startMs);
    Manual.store(true);
}

bool le_clock_IsManual()
{
    return Manual.load();
}

void le_clock_SetManualNow(uint64_t nowMs)
{
    SetNow(nowMs);
}

void le_clock_Advance(uint64_t ms)
{
    LE_ASSERT(Manual.load());
    // Fixed before the handlers run: from 1000, advancing 500 ends at 1500 even if a handler slept
    // 200 meanwhile.
    uint64_t target = ManualNow.load() + ms;
    le_timer_FireDue(target, true);
    // A handler may have waited on this thread and moved the clock past the target already.
    if (ManualNow.load() < target) SetNow(target);
}

void le_clock_SetWaitHook(std::function<void(uint64_t ms)> hook)
{
    WaitHook = std::move(hook);
}
