// The converter driver (MCP342x family on the I2C bus) with its sampling thread, under both
// converters' resources and the le_ExtAdc services: one implementation, two instances. The
// four-input card's converter answers to le_ExtAdc_*, the two-input add-on converter to
// le_ExtAdcAddON_*; each has its own state, lock and thread.
//
// Threads: every function may be called on the event loop's thread; value and alert handlers
// are called on the driver's one thread ("AppThread") with the driver's lock held, so a handler
// may call the locked functions. The lock is held only briefly, never across bus transactions:
// the loop never waits on a conversion unless it calls GetValue itself. The same thread takes
// the readings the loop asks for (RequestValue) and hands their results back to the loop. Until
// its start the driver has no lock and no pools: functions with a result answer LE_FAULT,
// handler registrations answer null, the others do nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "le_result.h"

// Converter inputs as channel bits; configuring calls take several OR-ed together.
enum IOT_ADC : uint32_t
{
    ADC1 = 1,
    ADC2 = 2,
    ADC3 = 4,
    ADC4 = 8,
};

// Alert edges: back inside the limits, below the lower limit, above the upper limit.
enum Edges : uint32_t
{
    EDGE_NONE = 0,
    EDGE_LOW = 1,
    EDGE_HIGH = 2,
};

// Bus address selections: 0x68, 0x6C, 0x6A, 0x6E.
enum Pins : uint32_t
{
    ADDR_68H = 0,
    ADDR_6CH = 1,
    ADDR_6AH = 2,
    ADDR_6EH = 3,
};

// Any other value behaves as ZERO_BASED.
enum InterfaceType : uint32_t
{
    ZERO_BASED = 0,
    LIVE_ZERO = 1,
};

enum Gain : uint32_t
{
    GAIN0 = 0,
    GAIN1 = 1,
    GAIN2 = 2,
    GAIN3 = 3,
};

// Any other value behaves as RESOLUTION_12_BIT.
enum ConversionSpeed : uint32_t
{
    RESOLUTION_12_BIT = 0,
    RESOLUTION_16_BIT = 1,
};

// A reading of one input: channel bit, raw code, percentage of the range, converted value.
using le_ExtAdc_ValueHandlerFunc_t = void (*)(uint32_t channel, uint16_t raw, double percent,
                                              double value, void* contextPtr);
using le_ExtAdc_AlertHandlerFunc_t = void (*)(uint32_t channel, uint32_t edge, uint16_t raw,
                                              double percent, double value, void* contextPtr);
struct AdcValueHandler;
struct AdcAlertHandler;
using le_ExtAdc_ValueHandlerRef_t = AdcValueHandler*;
using le_ExtAdc_AlertHandlerRef_t = AdcAlertHandler*;

// How long a conversion may keep the converter busy before the trial counts as failed: the
// slowest conversion the driver asks for (16 bits, 15 per second) takes 67 ms.
constexpr uint32_t ADC_READY_POLL_LIMIT_MS = 500;

// The shortest wait between two sampling cycles: a shorter interval (0 included) is taken as
// this, so that sampling never turns into a busy loop.
constexpr uint32_t ADC_INTERVAL_MIN_MS = 100;

// The result of a requested reading, on the event loop's thread: GetValue's result and its
// outputs (0 where GetValue writes none).
using le_ExtAdc_ReadingDoneFunc_t = void (*)(le_result_t result, uint16_t raw, double percent,
                                             double value, void* contextPtr);

// ---- the four-input converter

// Sets the driver up: ranges 4 to 20 live zero, limits 0 and 1000 with hysteresis 10, 16-bit
// conversions, gain 0, a cycle every 10 s, bus "/dev/i2c-4" at 0x6C.
void StartUC();

le_result_t le_ExtAdc_SetDeviceAddress(uint32_t address);
le_result_t le_ExtAdc_SetGain(uint32_t mask, uint32_t gainCode);
le_result_t le_ExtAdc_SetConversionSpeed(uint32_t speed);
le_result_t le_ExtAdc_SetFileDescriptor(const char* path);
// One filtered reading (median of five conversions; a failed conversion counts 0) of one
// channel bit, taken on the calling thread. Null outputs are not written. LE_OK, LE_OVERFLOW or
// LE_UNDERFLOW (the percentage written, the converted value not), LE_BAD_PARAMETER for anything
// but one channel bit, LE_COMM_ERROR when most of the five conversions failed (the converter
// does not answer: nothing written; one warning per outage in the log).
le_result_t le_ExtAdc_GetValue(uint32_t channel, uint16_t* rawPtr, double* percentPtr,
                               double* valuePtr);
// The same reading taken on the driver's thread; done gets its result on the event loop, in the
// order of the requests. LE_OK when asked for (done will run), LE_BAD_PARAMETER (not one channel
// bit, no done), LE_BUSY when 64 readings wait already, LE_NO_MEMORY when the thread cannot
// start; done does not run then.
le_result_t le_ExtAdc_RequestValue(uint32_t channel, le_ExtAdc_ReadingDoneFunc_t done,
                                   void* contextPtr);
// Milliseconds between sampling cycles, from the next wait on; at least ADC_INTERVAL_MIN_MS.
le_result_t le_ExtAdc_SetInterval(uint32_t intervalMs);
// Ends the sampling thread's current wait at its next one-second step.
void le_ExtAdc_MeasureNow();
le_result_t le_ExtAdc_SetConverter(uint32_t mask, double min, double max);
void le_ExtAdc_SetInterface(uint32_t mask, uint32_t interfaceType);
le_result_t le_ExtAdc_SetEdges(uint32_t mask, double low, double high, double hysteresis);
// A client lock, kept until le_ExtAdc_MutexUnlock: no sampling cycle starts while one is held
// (a cycle already reading finishes); every other call goes on. LE_OK when taken, LE_FAULT
// before the start (nothing taken, and nothing for an unlock to release). An unlock with no lock
// taken releases nothing.
le_result_t le_ExtAdc_MutexLock();
void le_ExtAdc_MutexUnlock();
le_ExtAdc_ValueHandlerRef_t le_ExtAdc_AddOnValueHandler(uint8_t mask,
                                                        le_ExtAdc_ValueHandlerFunc_t handler,
                                                        void* contextPtr);
void le_ExtAdc_RemoveOnValueHandler(le_ExtAdc_ValueHandlerRef_t ref);
le_ExtAdc_AlertHandlerRef_t le_ExtAdc_AddOnAlertHandler(uint8_t mask,
                                                        le_ExtAdc_AlertHandlerFunc_t handler,
                                                        void* contextPtr);
void le_ExtAdc_RemoveOnAlertHandler(le_ExtAdc_AlertHandlerRef_t ref);

// What a converter counted since the process started, for the gateway's status: readings
// taken (five conversions each; a cycle's reading a stop cut short is none) and conversions
// that failed among them. Safe on any thread.
struct ConverterCounters
{
    uint64_t readings;
    uint64_t failedTrials;
};
ConverterCounters le_ExtAdc_Counters();
ConverterCounters le_ExtAdcAddON_Counters();

// ---- the two-input add-on converter: the same, on inputs 1 and 2 only

// May run again while a sampling thread or a client holds the lock: a running thread is
// stopped (its handlers stay), the settings return to their start values, lock and pools stay.
void StartAddONUC();

le_result_t le_ExtAdcAddON_SetDeviceAddress(uint32_t address);
le_result_t le_ExtAdcAddON_SetGain(uint32_t mask, uint32_t gainCode);
le_result_t le_ExtAdcAddON_SetConversionSpeed(uint32_t speed);
le_result_t le_ExtAdcAddON_SetFileDescriptor(const char* path);
le_result_t le_ExtAdcAddON_GetValue(uint32_t channel, uint16_t* rawPtr, double* percentPtr,
                                    double* valuePtr);
le_result_t le_ExtAdcAddON_RequestValue(uint32_t channel, le_ExtAdc_ReadingDoneFunc_t done,
                                        void* contextPtr);
le_result_t le_ExtAdcAddON_SetInterval(uint32_t intervalMs);
void le_ExtAdcAddON_MeasureNow();
le_result_t le_ExtAdcAddON_SetConverter(uint32_t mask, double min, double max);
void le_ExtAdcAddON_SetInterface(uint32_t mask, uint32_t interfaceType);
le_result_t le_ExtAdcAddON_SetEdges(uint32_t mask, double low, double high, double hysteresis);
le_result_t le_ExtAdcAddON_MutexLock();
void le_ExtAdcAddON_MutexUnlock();
le_ExtAdc_ValueHandlerRef_t le_ExtAdcAddON_AddOnValueHandler(uint8_t mask,
                                                             le_ExtAdc_ValueHandlerFunc_t handler,
                                                             void* contextPtr);
void le_ExtAdcAddON_RemoveOnValueHandler(le_ExtAdc_ValueHandlerRef_t ref);
le_ExtAdc_AlertHandlerRef_t le_ExtAdcAddON_AddOnAlertHandler(uint8_t mask,
                                                             le_ExtAdc_AlertHandlerFunc_t handler,
                                                             void* contextPtr);
void le_ExtAdcAddON_RemoveOnAlertHandler(le_ExtAdc_AlertHandlerRef_t ref);
