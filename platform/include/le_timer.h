// Timers on the event loop. Handlers run on the loop's thread; a timer may be stopped,
// restarted or deleted from inside its own handler.
#pragma once

#include <cstdint>

#include "le_result.h"

struct le_timer;
using le_timer_Ref_t = le_timer*;
using le_timer_ExpiryHandler_t = void (*)(le_timer_Ref_t timerRef);

// A stopped timer with interval 0, repeat count 1 and no handler.
le_timer_Ref_t le_timer_Create(const char* name);
void le_timer_Delete(le_timer_Ref_t timerRef);

// On a running timer the new interval counts from now.
le_result_t le_timer_SetMsInterval(le_timer_Ref_t timerRef, uint32_t ms);
uint32_t le_timer_GetMsInterval(le_timer_Ref_t timerRef);
// How many expiries a start gives; 0 repeats forever. Takes effect at the next start.
le_result_t le_timer_SetRepeat(le_timer_Ref_t timerRef, uint32_t repeatCount);
le_result_t le_timer_SetHandler(le_timer_Ref_t timerRef, le_timer_ExpiryHandler_t handler);
le_result_t le_timer_SetContextPtr(le_timer_Ref_t timerRef, void* contextPtr);
void* le_timer_GetContextPtr(le_timer_Ref_t timerRef);

// LE_BUSY when already running.
le_result_t le_timer_Start(le_timer_Ref_t timerRef);
// LE_FAULT when not running.
le_result_t le_timer_Stop(le_timer_Ref_t timerRef);
// Stops if running, then starts.
le_result_t le_timer_Restart(le_timer_Ref_t timerRef);
bool le_timer_IsRunning(le_timer_Ref_t timerRef);
// Expiries since the last start.
uint32_t le_timer_GetExpiryCount(le_timer_Ref_t timerRef);
