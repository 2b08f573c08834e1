// Named threads and mutexes.
#pragma once

#include "le_result.h"

struct le_thread;
using le_thread_Ref_t = le_thread*;
using le_thread_MainFunc_t = void* (*)(void* contextPtr);

// Creates a thread that is not running yet.
le_thread_Ref_t le_thread_Create(const char* name, le_thread_MainFunc_t mainFunc, void* contextPtr);
// Must come before Start. A joinable thread's record lives until it is joined; any other
// thread's record is freed when it ends.
le_result_t le_thread_SetJoinable(le_thread_Ref_t threadRef);
le_result_t le_thread_Start(le_thread_Ref_t threadRef);
// Waits for a joinable thread and frees it. LE_DEADLOCK when a thread joins itself,
// LE_NOT_POSSIBLE when the thread was not started. Only joinable threads may be joined: the
// record of any other thread is gone once it ends.
le_result_t le_thread_Join(le_thread_Ref_t threadRef, void** resultPtrPtr);
// Frees the record of a thread that was never started (its start failed, or it is not wanted):
// until it runs, the record is its creator's. LE_NOT_POSSIBLE, and nothing freed, for a thread
// that was started.
le_result_t le_thread_Discard(le_thread_Ref_t threadRef);
// The name given at creation; "main" (or the system's name) for other threads.
const char* le_thread_GetMyName();

struct le_mutex;
using le_mutex_Ref_t = le_mutex*;

le_mutex_Ref_t le_mutex_CreateRecursive(const char* name);
le_mutex_Ref_t le_mutex_CreateNonRecursive(const char* name);
void le_mutex_Lock(le_mutex_Ref_t mutexRef);
// LE_WOULD_BLOCK when another thread holds it.
le_result_t le_mutex_TryLock(le_mutex_Ref_t mutexRef);
void le_mutex_Unlock(le_mutex_Ref_t mutexRef);
void le_mutex_Delete(le_mutex_Ref_t mutexRef);
