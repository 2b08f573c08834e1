/*
 * Checks threads and mutexes by having a second thread do the work or probe a lock and report back
 * through variables the test owns. Plain variables written by that thread are read only after a
 * join; the detached thread cannot be joined, so promises order its steps against the test's.
 * Refused calls are checked by their result code, and a fatal one through a hook that throws.
 */
#include <pthread.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "le_log.h"
#include "le_thread.h"

namespace
{

struct Seen
{
    std::string name;
    // Linux thread names hold 15 characters and a terminating null, so the 24 characters of
    // EnOceanConverterSampling come back here as EnOceanConverte.
    char systemName[16] = {};
    le_thread_Ref_t self = nullptr;
    // Starts as LE_OK so that LE_DEADLOCK can only come from the call in JoinSelf.
    le_result_t selfJoin = LE_OK;
};

void* RecordName(void* ctx)
{
    auto* seen = static_cast<Seen*>(ctx);
    seen->name = le_thread_GetMyName();
    pthread_getname_np(pthread_self(), seen->systemName, sizeof seen->systemName);
    return seen;
}

TEST(Thread, JoinableThreadGivesItsResultAndKnowsItsName)
{
    Seen seen;
    auto t = le_thread_Create("EnOceanConverterSampling", RecordName, &seen);
    ASSERT_EQ(le_thread_SetJoinable(t), LE_OK);
    ASSERT_EQ(le_thread_Start(t), LE_OK);
    void* result = nullptr;
    ASSERT_EQ(le_thread_Join(t, &result), LE_OK);

    EXPECT_EQ(result, &seen);
    EXPECT_EQ(seen.name, "EnOceanConverterSampling");
    EXPECT_STREQ(seen.systemName, "EnOceanConverte");
}

TEST(Thread, NamesOfThreadsNotStartedHere)
{
    EXPECT_STREQ(le_thread_GetMyName(), "main");

    std::string other;
    std::thread t(
        [&]
        {
            pthread_setname_np(pthread_self(), "worker");
            other = le_thread_GetMyName();
        });
    t.join();
    EXPECT_EQ(other, "worker");
}

// Joins its own thread, so seen->self must be filled in before the start; creating and starting
// are separate calls, which leaves room for that.
void* JoinSelf(void* ctx)
{
    auto* seen = static_cast<Seen*>(ctx);
    seen->selfJoin = le_thread_Join(seen->self, nullptr);
    return nullptr;
}

TEST(Thread, JoinRefusals)
{
    Seen seen;
    seen.self = le_thread_Create("selfJoiner", JoinSelf, &seen);
    ASSERT_EQ(le_thread_SetJoinable(seen.self), LE_OK);
    ASSERT_EQ(le_thread_Start(seen.self), LE_OK);
    EXPECT_EQ(le_thread_SetJoinable(seen.self), LE_NOT_POSSIBLE);
    EXPECT_EQ(le_thread_Start(seen.self), LE_NOT_POSSIBLE);
    ASSERT_EQ(le_thread_Join(seen.self, nullptr), LE_OK);
    EXPECT_EQ(seen.selfJoin, LE_DEADLOCK);

    // Joinable but never started: the record stays the caller's, and a later start still works.
    Seen unstarted;
    auto t = le_thread_Create("unstarted", RecordName, &unstarted);
    ASSERT_EQ(le_thread_SetJoinable(t), LE_OK);
    EXPECT_EQ(le_thread_Join(t, nullptr), LE_NOT_POSSIBLE);
    ASSERT_EQ(le_thread_Start(t), LE_OK);
    EXPECT_EQ(le_thread_Join(t, nullptr), LE_OK);
    EXPECT_EQ(unstarted.name, "unstarted");

    // One that is not wanted after all is discarded; a started one is not.
    auto unwanted = le_thread_Create("unwanted", RecordName, &unstarted);
    ASSERT_EQ(le_thread_SetJoinable(unwanted), LE_OK);
    EXPECT_EQ(le_thread_Discard(unwanted), LE_OK);
    // The record named unstarted can be the context again: its first thread has been joined and
    // the discarded one never ran, so no two threads write to it at once.
    auto started = le_thread_Create("started", RecordName, &unstarted);
    ASSERT_EQ(le_thread_SetJoinable(started), LE_OK);
    ASSERT_EQ(le_thread_Start(started), LE_OK);
    EXPECT_EQ(le_thread_Discard(started), LE_NOT_POSSIBLE);
    EXPECT_EQ(le_thread_Join(started, nullptr), LE_OK);
}

struct Gate
{
    std::promise<void> running;
    std::promise<void> release;
    std::promise<std::string> done;
};

// Stops between two promises: running tells the test that the thread is alive, and release keeps
// it from ending while the test tries to join it.
void* WaitAtGate(void* ctx)
{
    auto* gate = static_cast<Gate*>(ctx);
    gate->running.set_value();
    gate->release.get_future().wait();
    gate->done.set_value(le_thread_GetMyName());
    return nullptr;
}

TEST(Thread, DetachedThreadRunsAndCannotBeJoined)
{
    Gate gate;
    auto done = gate.done.get_future();
    auto t = le_thread_Create("detached", WaitAtGate, &gate);
    ASSERT_EQ(le_thread_Start(t), LE_OK);
    gate.running.get_future().wait();
    // Still running, so its record is still there to be asked.
    EXPECT_EQ(le_thread_Join(t, nullptr), LE_NOT_POSSIBLE);
    gate.release.set_value();
    EXPECT_EQ(done.get(), "detached");
}

class Mutex : public ::testing::TestWithParam<bool>
{
  protected:
    void SetUp() override
    {
        m_ = GetParam() ? le_mutex_CreateRecursive("rec") : le_mutex_CreateNonRecursive("plain");
    }
    void TearDown() override { le_mutex_Delete(m_); }

    // A second thread is needed because a recursive mutex would let its owner in again. A lock it
    // gets is given back by that same thread, so the mutex is left as it was found.
    le_result_t TryFromOtherThread()
    {
        le_result_t r = LE_OK;
        std::thread t(
            [&]
            {
                r = le_mutex_TryLock(m_);
                if (r == LE_OK) le_mutex_Unlock(m_);
            });
        t.join();
        return r;
    }

    le_mutex_Ref_t m_ = nullptr;
};

TEST_P(Mutex, TryLockFromAnotherThreadWouldBlockWhileHeld)
{
    le_mutex_Lock(m_);
    EXPECT_EQ(TryFromOtherThread(), LE_WOULD_BLOCK);
    le_mutex_Unlock(m_);
    EXPECT_EQ(TryFromOtherThread(), LE_OK);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Mutex, ::testing::Bool(),
                         [](const auto& info)
                         { return info.param ? "Recursive" : "NonRecursive"; });

TEST(MutexRecursive, OwnerLocksAgainAndMustUnlockAsOften)
{
    auto m = le_mutex_CreateRecursive("rec");
    le_mutex_Lock(m);
    le_mutex_Lock(m);
    // This is the third hold: after the two unlocks below one is left, so the other thread must
    // still be refused.
    EXPECT_EQ(le_mutex_TryLock(m), LE_OK);
    le_mutex_Unlock(m);
    le_mutex_Unlock(m);

    le_result_t other = LE_OK;
    std::thread([&] { other = le_mutex_TryLock(m); }).join();
    EXPECT_EQ(other, LE_WOULD_BLOCK) << "still held once";

    le_mutex_Unlock(m);
    std::thread(
        [&]
        {
            other = le_mutex_TryLock(m);
            if (other == LE_OK) le_mutex_Unlock(m);
        })
        .join();
    EXPECT_EQ(other, LE_OK);
    le_mutex_Delete(m);
}

TEST(MutexNonRecursive, OwnerLockingAgainIsFatalInsteadOfHanging)
{
    // Throwing turns the fatal line into an exception that leaves le_mutex_Lock, so the test goes
    // on in the same process.
    le_log_SetFatalHook([](const le_log_Line& line) { throw std::runtime_error(line.text); });
    auto m = le_mutex_CreateNonRecursive("plain");
    le_mutex_Lock(m);
    EXPECT_THROW(le_mutex_Lock(m), std::runtime_error);
    // The first lock is still held after the failed second one, so one unlock has to come before
    // the delete.
    le_mutex_Unlock(m);
    le_mutex_Delete(m);
    le_log_SetFatalHook({});
}

}  // namespace
