/*
 * Wraps POSIX threads and mutexes in heap-allocated records that callers hold by reference. A
 * thread record is created idle, may be made joinable, and is then started; ThreadMain runs on the
 * new thread and publishes the record in t_self, which the name lookup and the self-join check
 * read. The joinable flag decides who frees the record: a detached thread frees its own as it
 * ends, while a joinable one lasts until a successful join. Mutex errors go to LE_FATAL, except
 * that a busy try-lock is returned.
 */
#include "le_thread.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "le_log.h"

struct le_thread
{
    std::string name;
    le_thread_MainFunc_t mainFunc;
    void* contextPtr;
    // Set only for a joinable thread, once pthread_create has returned.
    pthread_t tid{};
    // Can change only before the start, so the new thread and its creator agree on who frees the
    // record.
    bool joinable = false;
    bool started = false;
};

namespace
{

// The record of the running thread; null on threads this module did not start.
thread_local le_thread* t_self = nullptr;

// Frees a detached thread's record when it ends, including through pthread_exit, which unwinds.
struct ThreadExit
{
    le_thread* thread;
    ~ThreadExit()
    {
        // Cleared before the delete, so that a name lookup later in the thread's exit falls back
        // to the system name instead of reading a freed record.
        t_self = nullptr;
        if (!thread->joinable) delete thread;
    }
};

void* ThreadMain(void* arg)
{
    auto* thread = static_cast<le_thread*>(arg);
    ThreadExit onExit{thread};
    t_self = thread;
    // The system keeps 15 bytes of a thread's name; ps and debuggers show those.
    pthread_setname_np(pthread_self(), thread->name.substr(0, 15).c_str());
    return thread->mainFunc(thread->contextPtr);
}

}  // namespace

le_thread_Ref_t le_thread_Create(const char* name, le_thread_MainFunc_t mainFunc, void* contextPtr)
{
    LE_ASSERT(mainFunc != nullptr);
    auto* thread = new le_thread;
    thread->name = name ? name : "";
    thread->mainFunc = mainFunc;
    thread->contextPtr = contextPtr;
    return thread;
}

le_result_t le_thread_SetJoinable(le_thread_Ref_t threadRef)
{
    LE_ASSERT(threadRef != nullptr);
    if (threadRef->started) return LE_NOT_POSSIBLE;
    threadRef->joinable = true;
    return LE_OK;
}

le_result_t le_thread_Start(le_thread_Ref_t threadRef)
{
    LE_ASSERT(threadRef != nullptr);
    if (threadRef->started) return LE_NOT_POSSIBLE;
    threadRef->started = true;
    // Copied while the record surely exists: after pthread_create a detached thread may already
    // have freed it.
    const bool joinable = threadRef->joinable;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (!joinable) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // A detached thread may end and free its record before pthread_create returns, so the id
    // is only written into the record of a joinable one.
    pthread_t tid;
    const int err = pthread_create(&tid, &attr, ThreadMain, threadRef);
    pthread_attr_destroy(&attr);
    if (err != 0)
    {
        // No thread took the record over, so the caller still owns it and may start it again or
        // discard it.
        threadRef->started = false;
        LE_ERROR("Cannot start thread '%s': %s", threadRef->name.c_str(), std::strerror(err));
        return err == EAGAIN ? LE_NO_MEMORY : LE_FAULT;
    }
    if (joinable) threadRef->tid = tid;
    return LE_OK;
}

le_result_t le_thread_Join(le_thread_Ref_t threadRef, void** resultPtrPtr)
{
    LE_ASSERT(threadRef != nullptr);
    if (!threadRef->joinable || !threadRef->started) return LE_NOT_POSSIBLE;
    // By record rather than by id: the thread may join itself before Start has stored its id.
    if (threadRef == t_self) return LE_DEADLOCK;
    void* result = nullptr;
    const int err = pthread_join(threadRef->tid, &result);
    if (err != 0)
    {
        LE_ERROR("Cannot join thread '%s': %s", threadRef->name.c_str(), std::strerror(err));
        return err == EDEADLK ? LE_DEADLOCK : LE_NOT_POSSIBLE;
    }
    if (resultPtrPtr) *resultPtrPtr = result;
    // The ended thread left its record in place because it was joinable; the reference is dead
    // from here on. A failed join keeps the record.
    delete threadRef;
    return LE_OK;
}

le_result_t le_thread_Discard(le_thread_Ref_t threadRef)
{
    LE_ASSERT(threadRef != nullptr);
    // After a start the record belongs to the running thread or to the join.
    if (threadRef->started) return LE_NOT_POSSIBLE;
    delete threadRef;
    return LE_OK;
}

const char* le_thread_GetMyName()
{
    if (t_self) return t_self->name.c_str();
    // On Linux the main thread's id equals the process id.
    if (getpid() == gettid()) return "main";
    // One buffer per thread, so the returned pointer outlives the call; 16 bytes hold the 15 of a
    // name and its terminator.
    thread_local char systemName[16];
    if (pthread_getname_np(pthread_self(), systemName, sizeof systemName) != 0)
    {
        std::strcpy(systemName, "unknown");
    }
    return systemName;
}

struct le_mutex
{
    std::string name;
    pthread_mutex_t mutex;
};

namespace
{

le_mutex_Ref_t CreateMutex(const char* name, int type)
{
    auto* m = new le_mutex;
    m->name = name ? name : "";
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, type);
    const int err = pthread_mutex_init(&m->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (err != 0) LE_FATAL("Cannot create mutex '%s': %s", m->name.c_str(), std::strerror(err));
    return m;
}

}  // namespace

le_mutex_Ref_t le_mutex_CreateRecursive(const char* name)
{
    return CreateMutex(name, PTHREAD_MUTEX_RECURSIVE);
}

// Error-checking, so that locking it twice from one thread is reported instead of hanging.
le_mutex_Ref_t le_mutex_CreateNonRecursive(const char* name)
{
    return CreateMutex(name, PTHREAD_MUTEX_ERRORCHECK);
}

void le_mutex_Lock(le_mutex_Ref_t mutexRef)
{
    LE_ASSERT(mutexRef != nullptr);
    const int err = pthread_mutex_lock(&mutexRef->mutex);
    if (err != 0)
        LE_FATAL("Cannot lock mutex '%s': %s", mutexRef->name.c_str(), std::strerror(err));
}

le_result_t le_mutex_TryLock(le_mutex_Ref_t mutexRef)
{
    LE_ASSERT(mutexRef != nullptr);
    const int err = pthread_mutex_trylock(&mutexRef->mutex);
    if (err == 0) return LE_OK;
    // An error-checking mutex gives this even to the thread that holds it; a recursive one counts
    // another lock instead.
    if (err == EBUSY) return LE_WOULD_BLOCK;
    LE_FATAL("Cannot try mutex '%s': %s", mutexRef->name.c_str(), std::strerror(err));
}

void le_mutex_Unlock(le_mutex_Ref_t mutexRef)
{
    LE_ASSERT(mutexRef != nullptr);
    // Both mutex types track their owner, so unlocking from another thread fails with EPERM and is
    // fatal.
    const int err = pthread_mutex_unlock(&mutexRef->mutex);
    if (err != 0)
    {
        LE_FATAL("Cannot unlock mutex '%s': %s", mutexRef->name.c_str(), std::strerror(err));
    }
}

void le_mutex_Delete(le_mutex_Ref_t mutexRef)
{
    if (!mutexRef) return;
    const int err = pthread_mutex_destroy(&mutexRef->mutex);
    if (err != 0)
    {
        LE_FATAL("Cannot delete mutex '%s': %s", mutexRef->name.c_str(), std::strerror(err));
    }
    delete mutexRef;
}
