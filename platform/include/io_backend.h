// What serves the io client: datahubd over IPC by default, or a Data Hub in the same process
// for unit tests (installed through io_SetBackend).
#pragma once

#include <cstdint>
#include <string>

#include "io.h"

struct io_Value
{
    io_DataType_t type = IO_DATA_TYPE_TRIGGER;
    bool boolean = false;
    double number = 0;
    std::string text;  // string or JSON text
};

struct io_Backend
{
    le_result_t (*create)(bool isOutput, const char* path, io_DataType_t type, const char* units);
    void (*deleteResource)(const char* path);
    void (*markOptional)(const char* path);
    le_result_t (*setDefault)(const char* path, const io_Value& value);
    le_result_t (*push)(const char* path, double timestamp, const io_Value& value);
    // Registers clientId's handler; *hasInitial tells whether *initial and *timestamp hold the
    // value to hand it at once. Returns the backend's reference for removal.
    uint64_t (*addHandler)(const char* path, io_DataType_t type, uint64_t clientId,
                           bool* hasInitial, io_Value* initial, double* timestamp);
    void (*removeHandler)(uint64_t backendRef);
};

void io_SetBackend(const io_Backend* backend);
// Called by a backend for each push that reaches a handler of this client.
void io_DeliverPush(uint64_t clientId, double timestamp, const io_Value& value);
