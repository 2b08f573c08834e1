// The io service on the wire (docs/ipc.md has the table): message ids and the protocol.
// Values travel as: uint32 type, then nothing (trigger), a Boolean, a double, or a text.
#pragma once

#include <cstdint>

#include "io.h"
#include "le_msg.h"
#include "le_pack.h"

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
    // text path (empty), int32 result: a round trip that tells a client the daemon still reads.
    Ping = 9,
};
// Event: uint64 client context, double timestamp, value.
inline constexpr uint32_t PushEvent = 0;

inline void WriteValue(le_pack_Writer& w, const io_Value& v)
{
    w.U32(v.type);
    switch (v.type)
    {
        case IO_DATA_TYPE_BOOLEAN:
            w.Bool(v.boolean);
            break;
        case IO_DATA_TYPE_NUMERIC:
            w.Double(v.number);
            break;
        case IO_DATA_TYPE_STRING:
        case IO_DATA_TYPE_JSON:
            w.String(v.text, IO_MAX_STRING_VALUE_LEN);
            break;
        default:
            break;
    }
}

// False when the bytes do not hold a value of a known type.
inline bool ReadValue(le_pack_Reader& r, io_Value* v)
{
    uint32_t type;
    if (!r.U32(type)) return false;
    v->type = static_cast<io_DataType_t>(type);
    switch (type)
    {
        case IO_DATA_TYPE_TRIGGER:
            return true;
        case IO_DATA_TYPE_BOOLEAN:
            return r.Bool(v->boolean);
        case IO_DATA_TYPE_NUMERIC:
            return r.Double(v->number);
        case IO_DATA_TYPE_STRING:
        case IO_DATA_TYPE_JSON:
            return r.String(v->text, IO_MAX_STRING_VALUE_LEN);
        default:
            return false;
    }
}
}  // namespace io_wire
