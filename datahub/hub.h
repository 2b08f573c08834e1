// The Data Hub's resource tree: inputs and outputs with a data type, units, an optional default,
// a current value and an optional mark, kept in SQLite so that they survive restarts; push
// handlers per path and watchers per path prefix, called synchronously on every push.
// Single-threaded: call everything from one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "io_backend.h"
#include "le_result.h"

enum hub_Kind_t : uint8_t
{
    HUB_INPUT = 0,
    HUB_OUTPUT = 1,
};

using hub_Value = io_Value;

struct hub_Resource
{
    std::string path;
    hub_Kind_t kind;
    io_DataType_t type;
    std::string units;
    bool optional = false;
    bool hasDefault = false;
    hub_Value defaultValue;
    bool hasValue = false;
    hub_Value value;
    double timestamp = 0;  // of the current value
};

// A push as handlers and watchers see it.
struct hub_PushEvent
{
    const std::string& path;
    hub_Kind_t kind;
    double timestamp;
    const hub_Value& value;  // type IO_DATA_TYPE_TRIGGER carries nothing
};

using hub_PushFunc_t = void (*)(const hub_PushEvent& push, void* contextPtr);

// Opens (creating when needed) the database at dbPath; ":memory:" keeps nothing on disk.
le_result_t hub_Open(const std::string& dbPath);
void hub_Close();

// 0 on success; an existing resource of the same kind, type and units is a success and keeps its
// value. LE_DUPLICATE for one that differs; LE_BAD_PARAMETER for a path, type or units that is
// not valid; LE_FAULT when the database fails.
le_result_t hub_Create(hub_Kind_t kind, std::string_view path, io_DataType_t type,
                       std::string_view units);
// Deleting an absent path is routine (LE_OK).
le_result_t hub_Delete(std::string_view path);
le_result_t hub_MarkOptional(std::string_view path);
// LE_NOT_FOUND without the resource; LE_FORMAT_ERROR when the value's type is not the
// resource's (triggers have no default).
le_result_t hub_SetDefault(std::string_view path, const hub_Value& value);
// Stores the value (stamped now when timestamp is 0) and calls the path's handlers and the
// watchers. LE_NOT_FOUND without the resource; LE_FORMAT_ERROR for a value of another type,
// or one that is not valid (JSON that does not parse, a number that is not finite);
// LE_OVERFLOW for a text over the limit.
le_result_t hub_Push(std::string_view path, double timestamp, const hub_Value& value);
// Changes between these two calls are written to the disk together, at hub_EndBatch. LE_FAULT
// when they could not be: then none of them is on the disk, and the resources pushed in the
// batch hold again what they held before it (their handlers did hear the pushes).
void hub_BeginBatch();
le_result_t hub_EndBatch();

le_result_t hub_Get(std::string_view path, hub_Resource* resourcePtr);
// Every resource whose path starts with prefix, sorted by path.
std::vector<hub_Resource> hub_List(std::string_view prefix);

// A handler on a path, for pushes of its type; the path need not exist yet.
uint64_t hub_AddHandler(std::string_view path, io_DataType_t type, hub_PushFunc_t func,
                        void* contextPtr);
void hub_RemoveHandler(uint64_t handlerId);
// The value a handler added now would be handed at once: the current value or else the
// default of an output of the handler's type. False when there is none (and for triggers).
bool hub_InitialValue(std::string_view path, io_DataType_t type, hub_Value* valuePtr,
                      double* timestampPtr);
// Every push under prefix ("" for all).
uint64_t hub_AddWatch(std::string_view prefix, hub_PushFunc_t func, void* contextPtr);
// Removes a watch and the resource changes it hears.
void hub_RemoveWatch(uint64_t watchId);

enum hub_Change_t : uint8_t
{
    HUB_CREATED = 0,  // a new resource (not one created again with the same kind, type and units)
    HUB_DELETED = 1,  // a resource that existed is gone
    HUB_UPDATED = 2,  // its default or optional mark changed
};
using hub_ChangeFunc_t = void (*)(hub_Change_t change, const hub_Resource& resource,
                                  void* contextPtr);
// The watch also hears resources under its prefix being created, deleted and updated, with the
// resource as it is after the change (as it was, for a deletion). Its context is the watch's.
void hub_WatchChanges(uint64_t watchId, hub_ChangeFunc_t func);

// The value's JSON text: true, 21.5, "text", the JSON as pushed; "" for a trigger.
std::string hub_ValueJson(const hub_Value& value);
// Reads text as a value of the type (true/false, a number, any text, JSON text).
// LE_FORMAT_ERROR when it is not one.
le_result_t hub_ParseValue(io_DataType_t type, std::string_view text, hub_Value* valuePtr);
// "trigger", "boolean", "numeric", "string", "json"; nullptr for an unknown code.
const char* hub_TypeName(io_DataType_t type);
bool hub_TypeFromName(std::string_view name, io_DataType_t* typePtr);
