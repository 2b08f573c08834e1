// Between the loop's parts (event, timers, descriptor monitors, clock, signals).
#pragma once

#include <cstdint>

// Fires every running timer whose deadline is at or before nowMs, in deadline order, setting the
// manual clock to each deadline first when setClock is true. Loop thread only.
void le_timer_FireDue(uint64_t nowMs, bool setClock);
// Deadline of the next running timer; UINT64_MAX when none runs.
uint64_t le_timer_NextDeadline();

// Used by the clock to move manual time while firing timers.
void le_clock_SetManualNow(uint64_t nowMs);

// The epoll descriptor of the loop, created on first use.
int le_event_EpollFd();
// Runs the handlers of the descriptor monitors reported by epoll (data is the monitor id).
void le_fdMonitor_Dispatch(uint64_t id, uint32_t epollEvents);
// Frees monitors deleted during the pass.
void le_fdMonitor_Collect();

// A turn of the event loop begins and ends on the calling thread: the log keeps the lines for
// standard error that the turn writes below WARN and writes them at its end, at once.
void le_log_BeginTurn();
void le_log_EndTurn();
// Writes the lines kept so far (before the loop waits for its descriptors).
void le_log_Flush();
// From a crash's signal handler: writes the lines kept so far, without taking the log's lock.
void le_log_WritePendingAfterCrash();
