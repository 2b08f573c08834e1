// The ESP3 frame codec: a reader that takes bytes in any chunks and hands out checked packets,
// and a writer that frames a packet. No I/O and no module state: the link, the tests, the fuzz
// target and the benchmarks each drive a reader of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Esp3.h"

// Sync, four header bytes, header CRC and data CRC.
constexpr size_t ESP3_FRAME_OVERHEAD = 7;

// What the reader met. Each is reported once, when it happens; the reader carries on after
// every one of them.
enum class Esp3Event : uint8_t
{
    None,             // every byte given was taken
    SyncByte,         // a sync byte outside a frame started a header
    WrongHeaderCrc,   // the header failed its CRC; a sync byte inside it, if any, starts anew
    EmptyPacket,      // a checked header announced no payload: nothing to hand out
    TooLong,          // a checked header announced more than a packet holds: dropped
    PayloadComplete,  // every payload byte is in; the data CRC comes next
    WrongDataCrc,     // the packet failed its data CRC: dropped
    Packet,           // a checked packet: Esp3Reader's header and payload hold it
    CutOff,           // a frame a gap interrupted was not completed right: dropped, and the
                      // bytes given since the gap are read again from sync
};

// Receive states, in the order a frame passes them.
enum Esp3State : uint8_t
{
    ESP3_WAIT_SYNC = 0,
    ESP3_HEADER = 1,
    ESP3_HEADER_CRC = 2,
    ESP3_PAYLOAD = 3,
    ESP3_DATA_CRC = 4,
};

// What the reader threw away since it was set up, by reason.
struct Esp3Drops
{
    uint64_t noiseBytes;  // bytes outside any frame
    uint64_t headerCrc;   // headers that failed their CRC
    uint64_t dataCrc;     // packets that failed their data CRC
    uint64_t empty;       // headers that announced no payload
    uint64_t tooLong;     // headers that announced more than a packet holds
    uint64_t cutOff;      // frames dropped half-way by Esp3Reader_Restart or after a gap
};

struct Esp3Reader
{
    uint8_t state;
    uint32_t count;  // header bytes, then payload bytes collected
    uint8_t crc;
    uint8_t header[ESP3_HEADER_LEN];  // data length (MSB first), optional length, packet type
    Esp3Drops drops;
    // A frame a gap interrupted is on trial (Esp3Reader_Gap): where it stood at the gap.
    bool onTrial;
    uint8_t gapState;
    uint32_t gapCount;
    // Bytes to read again before new ones, after a frame on trial failed.
    std::vector<uint8_t> replay;
    size_t replayAt;
    uint8_t payload[ESP3_PAYLOAD_MAX];  // data, then optional data
};

// Sets a reader up: waiting for sync, nothing dropped yet.
void Esp3Reader_Init(Esp3Reader* reader);
// Drops a frame being collected (the line paused in the middle of it) and waits for sync.
void Esp3Reader_Restart(Esp3Reader* reader);
// The bytes stopped for a while in the middle of a frame. A late read looks the same as a pause
// of the line, so the frame's own checks decide: when the bytes that follow complete it with
// both CRCs right it is handed out; anything else drops it (Esp3Event::CutOff, counted as cut
// off) and the bytes given since the gap are read again from sync, so that a frame starting
// after the gap is still read. Outside a frame nothing changes.
void Esp3Reader_Gap(Esp3Reader* reader);
// Takes bytes until something happens or they run out; *taken tells how many it took. Call
// again with the rest, and, while Esp3Reader_Replaying, also with none: bytes given before are
// then read again first. After Esp3Event::Packet the packet stays readable until the next call.
Esp3Event Esp3Reader_Take(Esp3Reader* reader, const uint8_t* bytes, size_t length, size_t* taken);
inline bool Esp3Reader_Replaying(const Esp3Reader& r)
{
    return r.replayAt < r.replay.size();
}

inline size_t Esp3_DataLength(const Esp3Reader& r)
{
    return static_cast<size_t>(r.header[0]) << 8 | r.header[1];
}
inline size_t Esp3_OptionalLength(const Esp3Reader& r)
{
    return r.header[2];
}
inline uint8_t Esp3_PacketType(const Esp3Reader& r)
{
    return r.header[3];
}
inline size_t Esp3_PayloadLength(const Esp3Reader& r)
{
    return Esp3_DataLength(r) + Esp3_OptionalLength(r);
}

// Frames a packet into out. Returns the frame's size, or 0 when the data is empty, the sizes do
// not fit the header's fields or a packet, or out is too small.
size_t Esp3_WriteFrame(uint8_t packetType, const uint8_t* data, size_t dataLength,
                       const uint8_t* optionalData, size_t optionalLength, uint8_t* out,
                       size_t outSize);
