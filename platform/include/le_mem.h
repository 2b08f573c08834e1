// Fixed-size object pools. Objects come zeroed; released objects are kept for reuse.
#pragma once

#include <cstddef>

struct le_mem_Pool;
using le_mem_PoolRef_t = le_mem_Pool*;

le_mem_PoolRef_t le_mem_CreatePool(const char* name, size_t objSize);
// Never returns null: the pool grows, and running out of memory ends the process.
void* le_mem_ForceAlloc(le_mem_PoolRef_t pool);
// Gives an object back to its pool. Releasing null does nothing.
void le_mem_Release(void* objPtr);

struct le_mem_PoolStats
{
    size_t inUse;      // objects allocated and not released
    size_t total;      // objects the pool holds, in use or free
    size_t maxInUse;   // most in use at once
    size_t numAllocs;  // allocations since creation
};
le_mem_PoolStats le_mem_GetStats(le_mem_PoolRef_t pool);
const char* le_mem_GetName(le_mem_PoolRef_t pool);
size_t le_mem_GetObjectSize(le_mem_PoolRef_t pool);
