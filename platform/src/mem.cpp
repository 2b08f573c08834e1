/*
 * Hands out zeroed, fixed-size objects from named pools and keeps released ones on a per-pool free
 * list for reuse. A header in front of each object names its pool, so le_mem_Release needs only
 * the object pointer. Memory goes from malloc to a caller, to the free list and to a caller again;
 * it is not given back to the system. Each pool's mutex guards its free list, object states and
 * counters.
 */
#include "le_mem.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "le_log.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Freed objects stay poisoned until reused, so that a use after release is still caught.
#define POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define POOL_POISON(p, n) ((void)(p), (void)(n))
#define POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace
{

enum class ObjState : uint32_t
{
    InUse = 0x5553'4521,
    Free = 0x4652'4545,
};

// Sits right before every object; max_align_t alignment keeps the object after it aligned as
// malloc would have.
struct alignas(std::max_align_t) ObjHeader
{
    le_mem_Pool* pool;
    ObjState state;
};

void* ObjectOf(ObjHeader* h)
{
    return reinterpret_cast<char*>(h) + sizeof(ObjHeader);
}
ObjHeader* HeaderOf(void* obj)
{
    return reinterpret_cast<ObjHeader*>(static_cast<char*>(obj) - sizeof(ObjHeader));
}

}  // namespace

// name and objSize are set once in le_mem_CreatePool and read without the lock afterwards.
struct le_mem_Pool
{
    std::string name;
    size_t objSize;
    std::mutex mutex;
    std::vector<ObjHeader*> freeList;
    le_mem_PoolStats stats{};
};

namespace
{

// Pools are never deleted; keeping them listed also keeps their free objects reachable for
// leak checkers.
std::vector<le_mem_Pool*>& AllPools()
{
    static auto* pools = new std::vector<le_mem_Pool*>;
    return *pools;
}
std::mutex& AllPoolsMutex()
{
    static auto* mutex = new std::mutex;
    return *mutex;
}

}  // namespace

le_mem_PoolRef_t le_mem_CreatePool(const char* name, size_t objSize)
{
    // Keeps sizeof(ObjHeader) + objSize in le_mem_ForceAlloc from wrapping round to a small
    // malloc.
    if (objSize > SIZE_MAX - sizeof(ObjHeader))
    {
        LE_FATAL("Pool '%s': object size %zu too large", name ? name : "", objSize);
    }
    auto* pool = new le_mem_Pool;
    pool->name = name ? name : "";
    pool->objSize = objSize;
    std::lock_guard lock(AllPoolsMutex());
    AllPools().push_back(pool);
    return pool;
}

void* le_mem_ForceAlloc(le_mem_PoolRef_t pool)
{
    LE_ASSERT(pool != nullptr);
    ObjHeader* h = nullptr;
    {
        std::lock_guard lock(pool->mutex);
        if (!pool->freeList.empty())
        {
            h = pool->freeList.back();
            pool->freeList.pop_back();
        }
        else
        {
            h = static_cast<ObjHeader*>(std::malloc(sizeof(ObjHeader) + pool->objSize));
            if (!h)
            {
                LE_FATAL("Pool '%s': out of memory for an object of %zu bytes", pool->name.c_str(),
                         pool->objSize);
            }
            h->pool = pool;
            pool->stats.total++;
        }
        h->state = ObjState::InUse;
        // Three allocations, one release and one more allocation give total 3, inUse 3, numAllocs
        // 4 and maxInUse 3.
        auto& s = pool->stats;
        s.inUse++;
        s.numAllocs++;
        if (s.inUse > s.maxInUse) s.maxInUse = s.inUse;
    }
    void* obj = ObjectOf(h);
    // The object is off the free list, so clearing it needs no lock; a reused one must be
    // unpoisoned before memset touches it.
    POOL_UNPOISON(obj, pool->objSize);
    std::memset(obj, 0, pool->objSize);
    return obj;
}

void le_mem_Release(void* objPtr)
{
    if (!objPtr) return;
    ObjHeader* h = HeaderOf(objPtr);
    le_mem_Pool* pool = h->pool;
    std::lock_guard lock(pool->mutex);
    // The header is not poisoned, so it can still be read when the object was already released.
    if (h->state != ObjState::InUse)
    {
        LE_FATAL("Pool '%s': object %p released twice", pool->name.c_str(), objPtr);
    }
    h->state = ObjState::Free;
    // Done before the lock is dropped, since another thread may take the object right after.
    POOL_POISON(objPtr, pool->objSize);
    pool->freeList.push_back(h);
    pool->stats.inUse--;
}

le_mem_PoolStats le_mem_GetStats(le_mem_PoolRef_t pool)
{
    LE_ASSERT(pool != nullptr);
    std::lock_guard lock(pool->mutex);
    return pool->stats;
}

const char* le_mem_GetName(le_mem_PoolRef_t pool)
{
    LE_ASSERT(pool != nullptr);
    return pool->name.c_str();
}

size_t le_mem_GetObjectSize(le_mem_PoolRef_t pool)
{
    LE_ASSERT(pool != nullptr);
    return pool->objSize;
}
