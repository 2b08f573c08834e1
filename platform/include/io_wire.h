// The io service on the wire (docs/ipc.md has the table): message ids and the protocol.
// Values travel as: uint32 type, then nothing (trigger), a Boolean, a double, or a text.
#pragma once

#include <cstdint>

#include "le_msg.h"

namespace io_wire
{
inline constexpr const char* ServiceName = "io";
inline constexpr le_msg_Protocol Protocol = {"quenmira-io-1", 65536};

enum MsgId : uint32_t
{
    CreateInput = 0,
    CreateOutput = 1,
    DeleteResource = 2,
    MarkOptional = 3,
    SetDefault = 4,
    Push = 5,  // one-way: no reply
    AddPushHandler = 6,
    RemovePushHandler = 7,
    // One-way: pushes one after another to the end of the message, each as Push carries it
    // (path, timestamp, value). A client's pushes of one turn of its loop travel together.
    PushBatch = 8,
};
// Event: uint64 client context, double timestamp, value.
inline constexpr uint32_t PushEvent = 0;
}  // namespace io_wire
