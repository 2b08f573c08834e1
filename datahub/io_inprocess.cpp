// The io client served by a Data Hub in the same process, for unit tests.
#include "hub.h"
#include "io_backend.h"
#include "le_log.h"

namespace
{
le_result_t Create(bool isOutput, const char* path, io_DataType_t type, const char* units)
{
    return hub_Create(isOutput ? HUB_OUTPUT : HUB_INPUT, path, type, units);
}

void Delete(const char* path)
{
    hub_Delete(path);
}

void MarkOptional(const char* path)
{
    hub_MarkOptional(path);
}

le_result_t SetDefault(const char* path, const io_Value& value)
{
    return hub_SetDefault(path, value);
}

le_result_t Push(const char* path, double timestamp, const io_Value& value)
{
    return hub_Push(path, timestamp, value);
}

// Undoes the cast made in AddHandler: contextPtr carries the client id itself, not an address, so
// it must never be dereferenced.
void Deliver(const hub_PushEvent& push, void* contextPtr)
{
    io_DeliverPush(reinterpret_cast<uintptr_t>(contextPtr), push.timestamp, push.value);
}

// The initial value goes back through the out parameters, and hasInitial tells whether there is
// one; pushes reach the client through Deliver.
uint64_t AddHandler(const char* path, io_DataType_t type, uint64_t clientId, bool* hasInitial,
                    io_Value* initial, double* timestamp)
{
    *hasInitial = hub_InitialValue(path, type, initial, timestamp);
    // The id travels inside the pointer, so it must fit in uintptr_t.
    return hub_AddHandler(path, type, Deliver,
                          reinterpret_cast<void*>(static_cast<uintptr_t>(clientId)));
}

void RemoveHandler(uint64_t ref)
{
    hub_RemoveHandler(ref);
}

// Filled by position, so the order must follow io_Backend's members.
const io_Backend InProcess = {Create, Delete,     MarkOptional, SetDefault,
                              Push,   AddHandler, RemoveHandler};
}  // namespace

// Opens the tree before installing the backend, so that io calls routed here find it open.
void io_UseInProcessHub(const char* dbPath)
{
    if (hub_Open(dbPath) != LE_OK) LE_FATAL("Cannot open the in-process Data Hub");
    io_SetBackend(&InProcess);
}
