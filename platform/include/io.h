// The Data Hub client. All calls are made on the loop's thread and handlers are called on it.
// Handlers added on an output are called before the add returns with the output's current
// value, or its default when nothing was pushed (never for triggers).
//
// A path over 79 characters, units over 23, a text value over 50000, or a Data Hub that stops
// answering end the process: callers never see these as result codes.
#pragma once

#include <cstdint>

#include "le_result.h"

enum io_DataType_t : uint32_t
{
    IO_DATA_TYPE_TRIGGER = 0,
    IO_DATA_TYPE_BOOLEAN = 1,
    IO_DATA_TYPE_NUMERIC = 2,
    IO_DATA_TYPE_STRING = 3,
    IO_DATA_TYPE_JSON = 4,
};

constexpr uint32_t IO_MAX_RESOURCE_PATH_LEN = 79;
constexpr uint32_t IO_MAX_UNITS_NAME_LEN = 23;
constexpr uint32_t IO_MAX_STRING_VALUE_LEN = 50000;

// Blocks until the Data Hub answers. Once connected, a Data Hub that does not answer a call
// within QUENMIRA_DATAHUB_TIMEOUT_MS (default 10000) milliseconds ends the process (exit code
// 1), as one that went away does: a supervisor starts it again. A client that only pushes waits
// for no answer, so the client also makes a round trip every IO_ALIVE_CHECK_MS (or at the reply
// limit, when that is shorter) while its event loop runs: a Data Hub that stopped reading ends it
// within the two together.
void io_ConnectService();
// LE_OK, or LE_UNAVAILABLE when the Data Hub is not there.
le_result_t io_TryConnectService();
constexpr int IO_ALIVE_CHECK_MS = 5000;
// The period of that round trip: IO_ALIVE_CHECK_MS, or the reply limit when that is shorter.
uint32_t io_AliveCheckMs();
// The median and the longest of those round trips, in ms, since the last call took them; false
// (nothing written) when none was made meanwhile, or with the Data Hub in the process.
bool io_TakeRoundTrips(double* p50MsPtr, double* maxMsPtr);

// The reply limit of every Data Hub client in ms: QUENMIRA_DATAHUB_TIMEOUT_MS, or 10000 when it
// is unset or empty. A value that is not a whole number from 1 to INT_MAX is refused with a
// warning (once a process) and 10000 taken, so a mistyped setting never means "no time at all".
int io_ReplyTimeoutMs();
// The same rule for a given text (null: unset); *valid tells whether the text was taken.
int io_ParseReplyTimeoutMs(const char* text, bool* valid);
void io_DisconnectService();

// 0 on success; an existing resource of the same kind, type and units is a success and keeps
// its value; another one gives LE_DUPLICATE.
le_result_t io_CreateInput(const char* path, io_DataType_t dataType, const char* units);
le_result_t io_CreateOutput(const char* path, io_DataType_t dataType, const char* units);
void io_DeleteResource(const char* path);
void io_MarkOptional(const char* path);

void io_SetBooleanDefault(const char* path, bool value);
void io_SetNumericDefault(const char* path, double value);
void io_SetStringDefault(const char* path, const char* value);
void io_SetJsonDefault(const char* path, const char* value);

// Timestamp 0: the Data Hub stamps the sample. Pushes do not wait for the Data Hub: they reach
// it in order with every other call. A value of the wrong type, or for a path that does not
// exist, is refused by the Data Hub (logged there) and never stored.
void io_PushTrigger(const char* path, double timestamp);
void io_PushBoolean(const char* path, double timestamp, bool value);
void io_PushNumeric(const char* path, double timestamp, double value);
void io_PushString(const char* path, double timestamp, const char* value);
void io_PushJson(const char* path, double timestamp, const char* value);

using io_TriggerPushHandlerFunc_t = void (*)(double timestamp, void* contextPtr);
using io_BooleanPushHandlerFunc_t = void (*)(double timestamp, bool value, void* contextPtr);
using io_NumericPushHandlerFunc_t = void (*)(double timestamp, double value, void* contextPtr);
using io_StringPushHandlerFunc_t = void (*)(double timestamp, const char* value, void* contextPtr);
using io_JsonPushHandlerFunc_t = void (*)(double timestamp, const char* value, void* contextPtr);

using io_TriggerPushHandlerRef_t = struct io_TriggerPushHandler*;
using io_BooleanPushHandlerRef_t = struct io_BooleanPushHandler*;
using io_NumericPushHandlerRef_t = struct io_NumericPushHandler*;
using io_StringPushHandlerRef_t = struct io_StringPushHandler*;
using io_JsonPushHandlerRef_t = struct io_JsonPushHandler*;

// References are never null.
io_TriggerPushHandlerRef_t io_AddTriggerPushHandler(const char* path,
                                                    io_TriggerPushHandlerFunc_t handler,
                                                    void* contextPtr);
io_BooleanPushHandlerRef_t io_AddBooleanPushHandler(const char* path,
                                                    io_BooleanPushHandlerFunc_t handler,
                                                    void* contextPtr);
io_NumericPushHandlerRef_t io_AddNumericPushHandler(const char* path,
                                                    io_NumericPushHandlerFunc_t handler,
                                                    void* contextPtr);
io_StringPushHandlerRef_t io_AddStringPushHandler(const char* path,
                                                  io_StringPushHandlerFunc_t handler,
                                                  void* contextPtr);
io_JsonPushHandlerRef_t io_AddJsonPushHandler(const char* path, io_JsonPushHandlerFunc_t handler,
                                              void* contextPtr);
void io_RemoveTriggerPushHandler(io_TriggerPushHandlerRef_t ref);
void io_RemoveBooleanPushHandler(io_BooleanPushHandlerRef_t ref);
void io_RemoveNumericPushHandler(io_NumericPushHandlerRef_t ref);
void io_RemoveStringPushHandler(io_StringPushHandlerRef_t ref);
void io_RemoveJsonPushHandler(io_JsonPushHandlerRef_t ref);

// For unit tests (defined by the Data Hub's in-process library): serve the client from a Data
// Hub inside this process (database at dbPath, ":memory:" for none) instead of datahubd. Call
// before io_ConnectService. Handlers are then called synchronously from within the push.
void io_UseInProcessHub(const char* dbPath);
