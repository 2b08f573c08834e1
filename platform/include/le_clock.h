// The one clock of the process. Every reading and every wait of the system goes through it,
// so that tests can swap in a manual clock and advance time instead of sleeping.
#pragma once

#include <cstdint>
#include <functional>

// Milliseconds of a monotonic clock, for differences only.
uint64_t le_clock_NowMs();

// Waits ms milliseconds. Under the manual clock, a wait on the thread that drives the clock
// (the one that called le_clock_UseManual) moves the clock forward at once, without firing
// timers (the loop is blocked meanwhile, as it would be); a wait on any other thread blocks
// until the driving thread has advanced the clock far enough.
void le_clock_SleepMs(uint64_t ms);

// Waits ms milliseconds as le_clock_SleepMs does, but ends early once stop() is true; whoever
// makes it true calls le_clock_WakeSleepers. stop is called with the clock's lock held: it may
// only read flags. Returns false when stopped early.
bool le_clock_SleepMsUnless(uint64_t ms, const std::function<bool()>& stop);
void le_clock_WakeSleepers();

// For tests that drive another thread through the manual clock: waits, at most timeoutMs of
// real time, until a thread other than the driving one sleeps on the clock in a sleep that
// began after *seqPtr. Then *seqPtr is that sleep's number and *untilPtr the clock reading it
// waits for; false on time-out.
bool le_clock_AwaitSleeper(uint64_t* seqPtr, uint64_t* untilPtr, int timeoutMs);

// Switches the process to a manual clock that starts at startMs and moves only through
// le_clock_Advance and driving-thread waits. Call before any timer is started.
void le_clock_UseManual(uint64_t startMs = 1000000);
bool le_clock_IsManual();

// Moves the manual clock forward by ms, firing every timer that falls due on the way, in
// deadline order, with the clock reading each timer's own deadline while its handler runs.
// Call on the loop's thread.
void le_clock_Advance(uint64_t ms);

// Under the manual clock: called on the driving thread after each of its waits moved the clock,
// so that a test can change the world in the middle of a blocking start-up. Empty: none.
void le_clock_SetWaitHook(std::function<void(uint64_t ms)> hook);
