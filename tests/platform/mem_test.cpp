/*
 * Exercises the memory pools: reuse and zeroing of objects, alignment, counters, the fatal error
 * on a double release, and use by two threads. A pool hands out objects of one fixed size, and
 * release takes only the pointer, so the pool has to be found from the object itself. The tests
 * read the effect from the pool's counters and from the addresses they get back. Each test creates
 * its own pools and returns its objects to them.
 */
#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "le_log.h"
#include "le_mem.h"

namespace
{

// Gives true for n = 0, so the size 0 case passes without reading a byte.
bool AllZero(const void* p, size_t n)
{
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i)
    {
        if (b[i] != 0) return false;
    }
    return true;
}

TEST(MemPool, ReleasedObjectIsReusedAndComesBackZeroed)
{
    auto pool = le_mem_CreatePool("reuse", 40);
    void* a = le_mem_ForceAlloc(pool);
    // Dirties the whole object, so that a reused block that was not cleared would be noticed.
    std::memset(a, 0xAB, 40);
    le_mem_Release(a);

    void* b = le_mem_ForceAlloc(pool);
    EXPECT_EQ(b, a);
    EXPECT_TRUE(AllZero(b, 40));
    // One block in total shows that the second allocation took the released one and did not add
    // another.
    EXPECT_EQ(le_mem_GetStats(pool).total, 1u);
    le_mem_Release(b);
}

TEST(MemPool, ObjectsAreAlignedDistinctAndZeroedForAnySize)
{
    for (size_t size : {size_t{0}, size_t{1}, size_t{3}, size_t{17}, size_t{100}, size_t{4096}})
    {
        SCOPED_TRACE(size);
        auto pool = le_mem_CreatePool("sizes", size);
        EXPECT_EQ(le_mem_GetObjectSize(pool), size);
        std::vector<void*> objs;
        std::set<uintptr_t> seen;
        for (int i = 0; i < 8; ++i)
        {
            void* p = le_mem_ForceAlloc(pool);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
            EXPECT_TRUE(AllZero(p, size));
            // Filling every byte must not reach a neighbour or the object's own bookkeeping.
            std::memset(p, 0xFF, size);
            seen.insert(reinterpret_cast<uintptr_t>(p));
            objs.push_back(p);
        }
        // The set drops duplicates, so equal sizes mean eight different addresses, even for
        // objects of size 0.
        EXPECT_EQ(seen.size(), objs.size());
        for (void* p : objs)
            le_mem_Release(p);
        EXPECT_EQ(le_mem_GetStats(pool).inUse, 0u);
    }
}

TEST(MemPool, StatsFollowAllocationsAndReleases)
{
    auto pool = le_mem_CreatePool("stats", 8);
    EXPECT_STREQ(le_mem_GetName(pool), "stats");

    void* a = le_mem_ForceAlloc(pool);
    void* b = le_mem_ForceAlloc(pool);
    void* c = le_mem_ForceAlloc(pool);
    le_mem_Release(a);
    le_mem_Release(b);
    le_mem_Release(nullptr);
    void* d = le_mem_ForceAlloc(pool);

    // Three allocations, two releases and one more allocation leave 3 - 2 + 1 = 2 in use. The
    // fourth reused a block, so total and maximum stay at 3, and releasing null changed no
    // counter.
    const le_mem_PoolStats s = le_mem_GetStats(pool);
    EXPECT_EQ(s.inUse, 2u);
    EXPECT_EQ(s.total, 3u);
    EXPECT_EQ(s.maxInUse, 3u);
    EXPECT_EQ(s.numAllocs, 4u);
    le_mem_Release(c);
    le_mem_Release(d);
}

TEST(MemPool, ReleaseReturnsEachObjectToItsOwnPool)
{
    auto small = le_mem_CreatePool("small", 16);
    auto large = le_mem_CreatePool("large", 256);
    void* s = le_mem_ForceAlloc(small);
    void* l = le_mem_ForceAlloc(large);
    le_mem_Release(l);
    le_mem_Release(s);

    EXPECT_EQ(le_mem_GetStats(small).inUse, 0u);
    EXPECT_EQ(le_mem_GetStats(large).inUse, 0u);
    // Allocated in a different order than released, so each address can only match if each block
    // went back to its own pool.
    void* l2 = le_mem_ForceAlloc(large);
    void* s2 = le_mem_ForceAlloc(small);
    EXPECT_EQ(l2, l);
    EXPECT_EQ(s2, s);
    le_mem_Release(l2);
    le_mem_Release(s2);
}

TEST(MemPool, ReleasingTwiceIsFatal)
{
    // The hook throws instead of letting the process exit, so the test can catch the error and
    // carry on. It is shared by the whole process and must be cleared at the end.
    le_log_SetFatalHook([](const le_log_Line& line) { throw std::runtime_error(line.text); });
    auto pool = le_mem_CreatePool("doubled", 8);
    void* p = le_mem_ForceAlloc(pool);
    le_mem_Release(p);
    try
    {
        le_mem_Release(p);
        ADD_FAILURE() << "no fatal error";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_NE(std::string(e.what()).find("released twice"), std::string::npos) << e.what();
    }
    // The pool is still usable: its lock was not left held.
    le_mem_Release(le_mem_ForceAlloc(pool));
    EXPECT_EQ(le_mem_GetStats(pool).inUse, 0u);
    le_log_SetFatalHook({});
}

TEST(MemPool, ThreadsShareAPool)
{
    auto pool = le_mem_CreatePool("shared", 32);
    constexpr int kRounds = 20000;
    auto work = [pool]
    {
        for (int i = 0; i < kRounds; ++i)
        {
            auto* p = static_cast<int*>(le_mem_ForceAlloc(pool));
            // The value written below is never 0, so a block passed on without clearing, from
            // either thread, would show here.
            EXPECT_EQ(*p, 0);
            *p = i + 1;
            le_mem_Release(p);
        }
    };
    std::thread t1(work), t2(work);
    t1.join();
    t2.join();

    const le_mem_PoolStats s = le_mem_GetStats(pool);
    EXPECT_EQ(s.inUse, 0u);
    EXPECT_EQ(s.numAllocs, 2u * kRounds);
    // Each thread holds at most one object at a time, so two blocks are enough for all 40000
    // allocations.
    EXPECT_LE(s.total, 2u);
}

}  // namespace
