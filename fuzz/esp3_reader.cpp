// The ESP3 receiver fed any byte stream in any chunks. It must take every byte, hand out only
// packets whose sizes fit its bounds and whose CRCs hold, count each drop once, and see the
// same packets and drops however the stream is cut. With a gap before every chunk it must hand
// out only checked packets as well, count each frame a gap cut off once, and read again every
// byte such a frame took.
#include <cstring>
#include <vector>

#include "enocean/Esp3Codec.h"
#include "fuzz_support.h"

namespace
{
struct Seen
{
    std::vector<uint8_t> events;
    std::vector<uint8_t> packets;  // each packet's header and payload, one after another
    Esp3Drops drops;
};

uint8_t Crc(const uint8_t* bytes, size_t length)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < length; i++)
        crc = proc_crc8(crc, bytes[i]);
    return crc;
}

void CheckPacket(const Esp3Reader& r)
{
    size_t data = Esp3_DataLength(r);
    size_t optional = Esp3_OptionalLength(r);
    size_t total = Esp3_PayloadLength(r);
    FUZZ_CHECK(total > 0 && total <= ESP3_PAYLOAD_MAX);
    FUZZ_CHECK(data <= ESP3_DATA_MAX && optional <= ESP3_OPTIONAL_MAX);

    // Framed again, the packet reads back the same from a fresh reader.
    static std::vector<uint8_t> frame(ESP3_PAYLOAD_MAX + ESP3_FRAME_OVERHEAD);
    size_t size = Esp3_WriteFrame(Esp3_PacketType(r), r.payload, data, r.payload + data, optional,
                                  frame.data(), frame.size());
    if (data == 0)
    {
        FUZZ_CHECK(size == 0);  // the writer refuses an empty data part
        return;
    }
    FUZZ_CHECK(size == total + ESP3_FRAME_OVERHEAD);
    FUZZ_CHECK(Crc(frame.data() + 1, ESP3_HEADER_LEN) == frame[5]);
    FUZZ_CHECK(Crc(r.payload, total) == frame[size - 1]);
    static Esp3Reader again;
    Esp3Reader_Init(&again);
    size_t at = 0;
    Esp3Event e = Esp3Event::None;
    while (at < size)
    {
        size_t taken = 0;
        e = Esp3Reader_Take(&again, frame.data() + at, size - at, &taken);
        at += taken;
        if (e == Esp3Event::Packet) break;
    }
    FUZZ_CHECK(e == Esp3Event::Packet && at == size);
    FUZZ_CHECK(memcmp(again.header, r.header, ESP3_HEADER_LEN) == 0);
    FUZZ_CHECK(memcmp(again.payload, r.payload, total) == 0);
}

// Feeds one chunk, checking every call; returns false on a broken invariant (never: it aborts).
void Feed(Esp3Reader& r, const uint8_t* bytes, size_t length, Seen& seen)
{
    size_t at = 0;
    while (at < length)
    {
        Esp3Drops before = r.drops;
        size_t taken = 0;
        Esp3Event e = Esp3Reader_Take(&r, bytes + at, length - at, &taken);
        // Progress on every call, and every byte taken unless something happened.
        FUZZ_CHECK(taken >= 1 && taken <= length - at);
        FUZZ_CHECK(e != Esp3Event::None || taken == length - at);
        at += taken;
        FUZZ_CHECK(r.state <= ESP3_DATA_CRC);
        FUZZ_CHECK(r.state != ESP3_HEADER || r.count < ESP3_HEADER_LEN);
        FUZZ_CHECK(r.state != ESP3_PAYLOAD || r.count < Esp3_PayloadLength(r));
        // Each drop is counted once, by the event that reports it.
        FUZZ_CHECK(r.drops.headerCrc == before.headerCrc + (e == Esp3Event::WrongHeaderCrc));
        FUZZ_CHECK(r.drops.dataCrc == before.dataCrc + (e == Esp3Event::WrongDataCrc));
        FUZZ_CHECK(r.drops.empty == before.empty + (e == Esp3Event::EmptyPacket));
        FUZZ_CHECK(r.drops.tooLong == before.tooLong + (e == Esp3Event::TooLong));
        FUZZ_CHECK(r.drops.noiseBytes - before.noiseBytes <= taken);
        FUZZ_CHECK(r.drops.cutOff == before.cutOff);
        if (e == Esp3Event::None) continue;
        seen.events.push_back(static_cast<uint8_t>(e));
        if (e == Esp3Event::Packet)
        {
            CheckPacket(r);
            seen.packets.insert(seen.packets.end(), r.header, r.header + ESP3_HEADER_LEN);
            seen.packets.insert(seen.packets.end(), r.payload, r.payload + Esp3_PayloadLength(r));
        }
    }
}

// Feeds one chunk after a gap; bytes read again come out with no new ones.
void FeedAfterGap(Esp3Reader& r, const uint8_t* bytes, size_t length, size_t* packets)
{
    Esp3Reader_Gap(&r);
    size_t at = 0;
    while (at < length || Esp3Reader_Replaying(r))
    {
        Esp3Drops before = r.drops;
        size_t taken = 0;
        Esp3Event e = Esp3Reader_Take(&r, bytes + at, length - at, &taken);
        FUZZ_CHECK(taken <= length - at);
        FUZZ_CHECK(e != Esp3Event::None || (taken == length - at && !Esp3Reader_Replaying(r)));
        at += taken;
        FUZZ_CHECK(r.state <= ESP3_DATA_CRC);
        FUZZ_CHECK(r.drops.cutOff == before.cutOff + (e == Esp3Event::CutOff));
        FUZZ_CHECK(e != Esp3Event::CutOff || r.state == ESP3_WAIT_SYNC);
        if (e == Esp3Event::Packet)
        {
            CheckPacket(r);
            (*packets)++;
        }
    }
}

bool SameDrops(const Esp3Drops& a, const Esp3Drops& b)
{
    return a.noiseBytes == b.noiseBytes && a.headerCrc == b.headerCrc && a.dataCrc == b.dataCrc &&
           a.empty == b.empty && a.tooLong == b.tooLong && a.cutOff == b.cutOff;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Esp3Reader chunked, whole;
    Chunks chunks(data, size);

    Seen a;
    Esp3Reader_Init(&chunked);
    const uint8_t* chunk;
    size_t length;
    while (chunks.Next(&chunk, &length))
        Feed(chunked, chunk, length, a);
    FUZZ_CHECK(chunked.drops.noiseBytes <= chunks.StreamLength());

    Seen b;
    Esp3Reader_Init(&whole);
    Feed(whole, chunks.Stream(), chunks.StreamLength(), b);

    FUZZ_CHECK(a.events == b.events);
    FUZZ_CHECK(a.packets == b.packets);
    FUZZ_CHECK(SameDrops(chunked.drops, whole.drops));
    FUZZ_CHECK(chunked.state == whole.state);

    // A gap before every chunk: the frames' checks decide what it drops.
    static Esp3Reader gapped;
    Esp3Reader_Init(&gapped);
    size_t kept = 0;
    Chunks again(data, size);
    while (again.Next(&chunk, &length))
        FeedAfterGap(gapped, chunk, length, &kept);
    FUZZ_CHECK(!Esp3Reader_Replaying(gapped));
    FUZZ_CHECK(kept + gapped.drops.cutOff <= again.StreamLength());

    // A line pause in the middle of a frame drops it once.
    bool inFrame = chunked.state != ESP3_WAIT_SYNC;
    Esp3Reader_Restart(&chunked);
    FUZZ_CHECK(chunked.drops.cutOff == (inFrame ? 1u : 0u));
    FUZZ_CHECK(chunked.state == ESP3_WAIT_SYNC);
    return 0;
}
