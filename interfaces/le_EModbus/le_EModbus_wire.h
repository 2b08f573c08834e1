// The le_EModbus service on the wire (docs/ipc.md has the table). The gateway serves it under
// the instance name the launcher gives it; clients on a device find it as "le_EModbus".
#pragma once

#include <cstddef>
#include <cstdint>

#include "le_msg.h"

namespace le_EModbus_wire
{
inline constexpr const char* ServiceName = "le_EModbus";
// Both values must match what clients built for the original framework send.
inline constexpr le_msg_Protocol Protocol = {"1b7f08c638d26cd5fb4bacd321a055b9", 272};

enum MsgId : uint32_t
{
    Start = 0,                   // -> nothing
    Stop = 1,                    // -> nothing
    SendRequest = 2,             // bytes request -> int32 result
    SetBaudRate = 3,             // uint32 baud -> int32 result
    AddOnReceiveHandler = 4,     // uint64 client context -> uint64 reference (0: refused)
    RemoveOnReceiveHandler = 5,  // uint64 reference -> nothing
};
// Event: uint64 client context, bytes frame (address to CRC).
inline constexpr uint32_t ReceiveEvent = 4;

inline constexpr size_t MaxData = 256;
}  // namespace le_EModbus_wire
