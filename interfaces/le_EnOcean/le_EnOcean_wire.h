// The le_EnOcean service on the wire (docs/ipc.md has the table). The gateway serves it under
// the instance name the launcher gives it; clients on a device find it as "le_EnOcean".
#pragma once

#include <cstddef>
#include <cstdint>

#include "le_msg.h"

namespace le_EnOcean_wire
{
inline constexpr const char* ServiceName = "le_EnOcean";
// Both values must match what clients built for the original framework send.
inline constexpr le_msg_Protocol Protocol = {"5a176ca4fe0e5d2f2463d5cc2f76b745", 131120};

enum MsgId : uint32_t
{
    SendData = 0,                // uint8 packet type, bytes data, bytes optional -> int32 result
    DeleteSensor = 1,            // text sensor id -> nothing
    LearnModeON = 2,             // -> nothing
    AddOnReceiveHandler = 3,     // uint64 client context -> uint64 reference (0: refused)
    RemoveOnReceiveHandler = 4,  // uint64 reference -> nothing
};
// Event: uint64 client context, uint8 packet type, bytes payload (data then optional data),
// text unit id, text EEP, text JSON, Boolean secure.
inline constexpr uint32_t ReceiveEvent = 3;

inline constexpr size_t MaxData = 65536;
inline constexpr size_t MaxOptionalData = 256;
inline constexpr size_t MaxSensorId = 10;
inline constexpr size_t MaxUnitId = 10;
inline constexpr size_t MaxEep = 8;
inline constexpr size_t MaxJson = 65536;
}  // namespace le_EnOcean_wire
