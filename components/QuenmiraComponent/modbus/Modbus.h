// The Modbus RTU master on the module's second serial port ("/dev/ttyHS1"): a first-in
// first-out list of requests, one on the line at a time, and the receive handlers that hear
// every whole answer with a good CRC. The functions behind the le_EModbus service; the
// 8-input/8-output board calls them directly. Everything runs on the event loop's thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ModbusCodec.h"
#include "le_fdMonitor.h"
#include "le_mem.h"
#include "le_result.h"
#include "le_timer.h"

using le_EModbus_ReceiveHandlerFunc_t = void (*)(const uint8_t* data, size_t length,
                                                 void* contextPtr);

// A request waiting for the line, or on it (the head of the list) until answered or dropped.
struct ModbusMsg
{
    uint8_t data[MODBUS_REQUEST_MAX];  // bytes 6 and 7 get the CRC when it is sent
    uint32_t length;                   // bytes written
    ModbusMsg* next;
};

// A receive handler; its address is the reference handed to the registrant.
struct ModbusHandler
{
    le_EModbus_ReceiveHandlerFunc_t handler;  // null once removed during a walk of the list
    void* context;
    ModbusHandler* next;
};
using le_EModbus_ReceiveHandlerRef_t = ModbusHandler*;

// Opens the port at the stored speed and starts the anti-lock timer. Nothing when started.
void le_EModbus_Start();
// Drops every queued request, closes the port. Receive handlers and the speed stay.
void le_EModbus_Stop();
// Queues a request (callers give 8 bytes, the link seals bytes 6 and 7 with the CRC).
// LE_OK queued; LE_FAULT the link is not started (never, or stopped since); LE_OVERFLOW over
// MODBUS_REQUEST_MAX bytes; LE_BUSY with MODBUS_QUEUE_MAX requests waiting already.
le_result_t le_EModbus_SendRequest(const uint8_t* data, size_t length);
// Stores the speed for the next start: LE_OK; LE_DUPLICATE the speed already stored;
// LE_BAD_PARAMETER a rate the port does not have. The open port keeps its speed.
le_result_t le_EModbus_SetBaudRate(uint32_t baud);
// Appends a handler that every accepted answer reaches, with the whole frame, address to CRC.
// Null before the first start. Handlers may add and remove handlers from inside their call.
le_EModbus_ReceiveHandlerRef_t le_EModbus_AddOnReceiveHandler(
    le_EModbus_ReceiveHandlerFunc_t handler, void* contextPtr);
// An unknown reference changes nothing.
void le_EModbus_RemoveOnReceiveHandler(le_EModbus_ReceiveHandlerRef_t ref);

constexpr size_t MODBUS_QUEUE_MAX = 256;
constexpr uint32_t MODBUS_ANTI_LOCK_MS = 1500;
// After a broadcast request is written, the next one waits this long: the slaves act on it and
// none answers.
constexpr uint32_t MODBUS_TURNAROUND_MS = 100;

// ---- for tests and benchmarks

// Takes bytes as if one read of the port returned them.
void ModbusReceiveBytes(const uint8_t* bytes, size_t length);
bool ModbusStarted();
size_t ModbusPendingRequests();
// The speed code used at the next start (le_tty codes, 13 for 9600 baud).
int ModbusBaudCode();
// The receive buffer as it stands.
const ModbusReceiver& ModbusReceiveBuffer();
