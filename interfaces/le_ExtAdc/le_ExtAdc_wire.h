// The two converter services on the wire (docs/ipc.md has the table): le_ExtAdc for the
// four-input converter card, le_ExtAdcAddON for the two-input add-on converter. Both speak the
// same protocol; only the instance name and the converter behind it differ.
#pragma once

#include <cstddef>
#include <cstdint>

#include "le_msg.h"

namespace le_ExtAdc_wire
{
// The instance names the launcher gives the two services.
inline constexpr const char* ServiceName = "le_ExtAdc";
inline constexpr const char* AddOnServiceName = "quenmira.QuenmiraComponent.le_ExtAdcAddON";
// Both values must match what clients built for the original framework send.
inline constexpr le_msg_Protocol Protocol = {"9ac2e62566cb30db0a204ce2dd39d54f", 216};

// Enumerations and masks travel as uint32, except the handler masks (uint8).
enum MsgId : uint32_t
{
    SetDeviceAddress = 0,    // uint32 address selection -> int32 result
    SetGain = 1,             // uint32 input mask, uint32 gain -> int32 result
    SetConversionSpeed = 2,  // uint32 speed -> int32 result
    SetFileDescriptor = 3,   // text bus path -> int32 result
    GetValue = 4,            // uint32 wanted outputs, uint32 input -> int32 result, those outputs
    SetInterval = 5,         // uint32 ms -> int32 result
    MeasureNow = 6,          // -> nothing
    SetConverter = 7,        // uint32 mask, double min, double max -> int32 result
    SetInterface = 8,        // uint32 mask, uint32 interface type -> nothing
    SetEdges = 9,            // uint32 mask, double low, high, hysteresis -> int32 result
    MutexLock = 10,          // -> nothing
    MutexUnlock = 11,        // -> nothing
    AddOnValueHandler = 12,  // uint8 mask, uint64 context -> uint64 reference (0: refused)
    RemoveOnValueHandler = 13,  // uint64 reference -> nothing
    AddOnAlertHandler = 14,     // uint8 mask, uint64 context -> uint64 reference (0: refused)
    RemoveOnAlertHandler = 15,  // uint64 reference -> nothing
};

// Events: uint64 client context, uint32 input, [uint32 edge,] uint16 raw, double percentage,
// double converted value. The alert event carries the edge.
inline constexpr uint32_t ValueEvent = AddOnValueHandler;
inline constexpr uint32_t AlertEvent = AddOnAlertHandler;

// GetValue's wanted outputs; the reply carries those asked for, in this order. Other bits are
// ignored.
inline constexpr uint32_t WantRaw = 1;
inline constexpr uint32_t WantPercentage = 2;
inline constexpr uint32_t WantConvertedValue = 4;

inline constexpr size_t MaxPath = 200;
}  // namespace le_ExtAdc_wire
