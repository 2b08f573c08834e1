/*
 * Hands out numbers that stand for pointers, so a deleted or foreign one is looked up and not
 * found rather than dereferenced. A map does not own what its pointers lead to.
 */
#include "le_ref.h"

#include <string>
#include <unordered_map>

struct le_ref_Map
{
    std::string name;
    uint64_t tag = 0;
    uint64_t next = 1;
    std::unordered_map<le_ref_Ref_t, void*> refs;
};

namespace
{
uint64_t NextMapTag = 1;
}

le_ref_MapRef_t le_ref_CreateMap(const char* name)
{
    // The map's tag in the top bits keeps a reference of one map from resolving in another.
    auto* map = new le_ref_Map;
    map->name = name;
    map->tag = (NextMapTag++ & 0xffff) << 48;
    return map;
}

le_ref_Ref_t le_ref_CreateRef(le_ref_MapRef_t map, void* ptr)
{
    // The low 48 bits count from 1: the first map's first reference is 0x0001000000000001.
    le_ref_Ref_t ref = map->tag | (map->next++ & 0xffffffffffffULL);
    map->refs[ref] = ptr;
    return ref;
}

void* le_ref_Lookup(le_ref_MapRef_t map, le_ref_Ref_t ref)
{
    // Null also comes back when null was what was stored.
    auto it = map->refs.find(ref);
    return it == map->refs.end() ? nullptr : it->second;
}

void le_ref_DeleteRef(le_ref_MapRef_t map, le_ref_Ref_t ref)
{
    map->refs.erase(ref);
}

size_t le_ref_Count(le_ref_MapRef_t map)
{
    return map->refs.size();
}
