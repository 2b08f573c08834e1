// The event loop: one per process, on the thread that runs it. Descriptor monitors, timers and
// queued functions run on it one at a time.
#pragma once

#include "le_result.h"

using le_event_DeferredFunc_t = void (*)(void* param1Ptr, void* param2Ptr);

// Queues func to run on the loop's thread after the handlers that are already due.
// Safe to call from any thread: the loop wakes up for it.
void le_event_QueueFunction(le_event_DeferredFunc_t func, void* param1Ptr, void* param2Ptr);

// Runs the loop until le_event_StopLoop, then ends the process with the stop's exit code.
[[noreturn]] void le_event_RunLoop();

// Asks the loop to return after the handler that is running now; RunLoop then exits the
// process with exitCode after the exit handlers. Safe from any thread, and async-signal-safe
// (the termination handler calls it).
void le_event_StopLoop(int exitCode);

// Runs the loop until stopped and returns the exit code (for programs that clean up
// themselves).
int le_event_RunLoopUntilStopped();

// True while le_event_RunLoop* runs; safe in a signal handler. False in an exit handler after a
// clean stop, true in one reached from inside a handler (a fatal error).
bool le_event_LoopIsRunning();

// The program's one-line status for its service manager (systemd's STATUS=, which systemctl
// status shows); a line break in the text becomes a space. Nothing without a manager. The loop
// itself tells the manager that the program is ready (READY=1) when it starts turning.
void le_event_SetServiceStatus(const char* text);

// Queues the printing of the line "ready" on standard output, for whoever started the program
// and waits for it: printed from inside the loop, after the functions queued before, so that a
// termination signal sent at once finds the loop running and ends the process in order.
void le_event_QueueReadyLine();

// One pass of the loop: waits at most timeoutMs of real time (0: not at all) for work, then
// runs the queued functions, the ready descriptor monitors and the timers that are due.
// Returns LE_OK when it ran something, LE_TIMEOUT otherwise. For tests and tools.
le_result_t le_event_ServiceLoop(int timeoutMs = 0);

// Passes of the loop until pred() holds or timeoutMs of real time passed; true if pred held.
bool le_event_RunUntil(bool (*pred)(void*), void* ctx, int timeoutMs);

// True on the thread that owns the loop (the first to use it).
bool le_event_IsLoopThread();
