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

// A request waiting for the line, or on it until answered or dropped.
struct ModbusMsg
{
    uint8_t data[MODBUS_REQUEST_MAX];  // sealed with its CRC when it is sent
    uint32_t length;                   // bytes written
    const void* owner;                 // the client that queued it; null for the gateway's own
    bool own;                          // the gateway's own (the board's poll and writes)
    bool heardBytes;                   // bytes came while it was on the line
    bool retried;                      // sent again after it drew no answer (logged once)
};

// A receive handler; its address is the reference handed to the registrant.
struct ModbusHandler
{
    le_EModbus_ReceiveHandlerFunc_t handler;  // null once removed during a walk of the list
    void* context;
    ModbusHandler* next;
};
using le_EModbus_ReceiveHandlerRef_t = ModbusHandler*;

// Opens the port at the stored speed and starts the anti-lock timer. Nothing when started. A
// port that is not there (a USB adapter not enumerated yet) leaves the link started, waiting
// for it: it is looked for every second and opened once it appears.
void le_EModbus_Start();
// Drops every queued request, closes the port. Receive handlers and the speed stay.
void le_EModbus_Stop();
// Queues a client's request behind the other clients' requests. LE_OK queued; LE_FAULT the link is
// not started (never, or stopped since); LE_OVERFLOW over MODBUS_REQUEST_MAX bytes; LE_BUSY with
// MODBUS_QUEUE_MAX client requests waiting already. The link seals it with its CRC as
// ModbusSealRequest does: into bytes 6 and 7 of a request of up to 8 bytes, into the last two of a
// longer one.
le_result_t le_EModbus_SendRequest(const uint8_t* data, size_t length);
// The same for the client owner, whose waiting requests ModbusDropRequestsOf takes back.
le_result_t ModbusSendRequestOf(const void* owner, const uint8_t* data, size_t length);
// A client went away: its reads (functions 1 to 4) that wait leave the queue; its writes, asked
// for whether or not it stays for their echo, and a request on the line stay.
void ModbusDropRequestsOf(const void* owner);
// Queues a request of the gateway's own (the board's), in a queue apart from the clients' that
// the link serves in turn with theirs; never refused for a full queue. A request for the same
// slave, function and address as one that waits replaces it (the newest value is the one to
// write, and a poll waits at most once); one the same as the request on the line is not queued
// again. Writes go before reads. A write that draws no answer at all (a silent slave, a port that
// is gone) is logged and sent again until it is answered or replaced; one answered with anything
// but its echo (an exception) is logged and dropped. LE_FAULT when the link is not started.
le_result_t ModbusSendOwnRequest(const uint8_t* data, size_t length);
// Stores the speed for the next start: LE_OK; LE_DUPLICATE the speed already stored;
// LE_BAD_PARAMETER a rate the port does not have. The open port keeps its speed, also when it
// is opened again after it was gone.
le_result_t le_EModbus_SetBaudRate(uint32_t baud);
// Appends a handler that every accepted answer reaches, with the whole frame, address to CRC.
// Null before the first start. Handlers may add and remove handlers from inside their call.
le_EModbus_ReceiveHandlerRef_t le_EModbus_AddOnReceiveHandler(
    le_EModbus_ReceiveHandlerFunc_t handler, void* contextPtr);
// An unknown reference changes nothing.
void le_EModbus_RemoveOnReceiveHandler(le_EModbus_ReceiveHandlerRef_t ref);

// What the link counted since the process started, for the gateway's status.
struct ModbusCounters
{
    uint64_t requests;    // requests written to the line
    uint64_t answers;     // whole answers with a good CRC (exceptions among them)
    uint64_t timeouts;    // requests the anti-lock timer dropped without an answer
    uint64_t crcErrors;   // answers that failed their CRC
    uint64_t exceptions;  // exception answers (function code with its high bit set)
    uint32_t queueDepth;  // requests waiting or on the line now
    uint32_t queueHigh;   // the most there ever were
};
ModbusCounters ModbusStatus();

constexpr size_t MODBUS_QUEUE_MAX = 256;
constexpr uint32_t MODBUS_ANTI_LOCK_MS = 1500;
// After a broadcast request is written, the next one waits this long: the slaves act on it and
// none answers.
constexpr uint32_t MODBUS_TURNAROUND_MS = 100;
// 3.5 characters of 10 bits at the speed of the open port, in whole milliseconds rounded up;
// above 19200 baud the fixed 1.75 ms of the RTU framing. After an answer or a drop the line stays
// quiet this long before the next request, and bytes after such a quiet begin a new frame.
uint32_t ModbusInterFrameMs(int baudCode);

// ---- for tests and benchmarks

// Takes bytes as if one read of the port returned them.
void ModbusReceiveBytes(const uint8_t* bytes, size_t length);
bool ModbusStarted();
// Started, and the port is open (not waiting for it to come back).
bool ModbusPortOpen();
// Requests on the line and waiting, of every client and the gateway's own.
size_t ModbusPendingRequests();
// The speed code used at the next start (le_tty codes, 13 for 9600 baud).
int ModbusBaudCode();
// The receive buffer as it stands.
const ModbusReceiver& ModbusReceiveBuffer();
