// Safe references: opaque numbers handed to clients in place of addresses. A reference that was
// never created, or was deleted, looks up to null; numbers are not reused within a map.
#pragma once

#include <cstddef>
#include <cstdint>

struct le_ref_Map;
using le_ref_MapRef_t = le_ref_Map*;
using le_ref_Ref_t = uint64_t;  // never 0

le_ref_MapRef_t le_ref_CreateMap(const char* name);
le_ref_Ref_t le_ref_CreateRef(le_ref_MapRef_t map, void* ptr);
void* le_ref_Lookup(le_ref_MapRef_t map, le_ref_Ref_t ref);
void le_ref_DeleteRef(le_ref_MapRef_t map, le_ref_Ref_t ref);
size_t le_ref_Count(le_ref_MapRef_t map);
