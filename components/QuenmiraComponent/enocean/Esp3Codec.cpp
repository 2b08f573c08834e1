#include "Esp3Codec.h"

#include <cstring>

namespace
{
void StartHeader(Esp3Reader* r)
{
    r->state = ESP3_HEADER;
    r->count = 0;
    r->crc = 0;
}

// After a header CRC error the 0x55 that really started the frame may stand inside the header:
// the bytes after it, and the byte that failed as CRC, become the start of the next header.
void Resynchronise(Esp3Reader* r, uint8_t byte)
{
    const uint8_t* found =
        static_cast<const uint8_t*>(memchr(r->header, ESP3_SYNC, ESP3_HEADER_LEN));
    if (found == nullptr)
    {
        if (byte == ESP3_SYNC)
            StartHeader(r);
        else
            r->state = ESP3_WAIT_SYNC;
        return;
    }
    uint32_t count = 0;
    r->crc = 0;
    for (const uint8_t* p = found + 1; p < r->header + ESP3_HEADER_LEN; p++)
    {
        r->header[count++] = *p;
        r->crc = proc_crc8(r->crc, *p);
    }
    r->header[count++] = byte;
    r->crc = proc_crc8(r->crc, byte);
    r->count = count;
    // With the sync as first header byte the header is whole again: the next byte is its CRC.
    r->state = count < ESP3_HEADER_LEN ? ESP3_HEADER : ESP3_HEADER_CRC;
}

uint8_t HeaderCrc(const Esp3Reader* r)
{
    uint8_t crc = 0;
    for (uint8_t b : r->header)
        crc = proc_crc8(crc, b);
    return crc;
}

// The frame on trial failed at byte: it is dropped, and the bytes it took since the gap (rebuilt
// from where they went: the header, its CRC, the payload) and byte are read again from sync.
Esp3Event DropOnTrial(Esp3Reader* r, uint8_t byte, bool headerPassed)
{
    std::vector<uint8_t> again;
    if (r->gapState == ESP3_HEADER)
        again.insert(again.end(), r->header + r->gapCount, r->header + ESP3_HEADER_LEN);
    if (headerPassed)
    {
        if (r->gapState <= ESP3_HEADER_CRC) again.push_back(HeaderCrc(r));
        uint32_t from = r->gapState <= ESP3_HEADER_CRC ? 0
                        : r->gapState == ESP3_PAYLOAD  ? r->gapCount
                                                       : r->count;
        again.insert(again.end(), r->payload + from, r->payload + r->count);
    }
    again.push_back(byte);
    r->drops.cutOff++;
    r->onTrial = false;
    r->state = ESP3_WAIT_SYNC;
    r->replay = std::move(again);
    r->replayAt = 0;
    return Esp3Event::CutOff;
}

Esp3Event CheckHeader(Esp3Reader* r, uint8_t byte)
{
    if (r->onTrial && (byte != r->crc || Esp3_PayloadLength(*r) == 0 ||
                       Esp3_PayloadLength(*r) > ESP3_PAYLOAD_MAX))
    {
        return DropOnTrial(r, byte, false);
    }
    if (byte != r->crc)
    {
        r->drops.headerCrc++;
        Resynchronise(r, byte);
        return Esp3Event::WrongHeaderCrc;
    }
    size_t total = Esp3_PayloadLength(*r);
    if (total == 0)
    {
        r->drops.empty++;
        if (byte == ESP3_SYNC)
            StartHeader(r);
        else
            r->state = ESP3_WAIT_SYNC;
        return Esp3Event::EmptyPacket;
    }
    if (total > ESP3_PAYLOAD_MAX)
    {
        // A header can announce up to 65790 bytes; more than a packet holds is dropped and the
        // stream searched for the next frame.
        r->drops.tooLong++;
        r->state = ESP3_WAIT_SYNC;
        return Esp3Event::TooLong;
    }
    r->state = ESP3_PAYLOAD;
    r->count = 0;
    r->crc = 0;
    return Esp3Event::None;
}
// Acts on bytes[*at] onwards until something happens or they run out.
Esp3Event Step(Esp3Reader* r, const uint8_t* bytes, size_t length, size_t* at)
{
    size_t i = *at;
    Esp3Event event = Esp3Event::None;
    while (i < length && event == Esp3Event::None)
    {
        switch (r->state)
        {
            case ESP3_WAIT_SYNC:
            {
                const void* sync = memchr(bytes + i, ESP3_SYNC, length - i);
                size_t skip =
                    sync ? static_cast<size_t>(static_cast<const uint8_t*>(sync) - (bytes + i))
                         : length - i;
                r->drops.noiseBytes += skip;
                i += skip;
                if (sync == nullptr) break;
                i++;
                StartHeader(r);
                event = Esp3Event::SyncByte;
                break;
            }
            case ESP3_HEADER:
            {
                uint8_t byte = bytes[i++];
                r->header[r->count++] = byte;
                r->crc = proc_crc8(r->crc, byte);
                if (r->count == ESP3_HEADER_LEN) r->state = ESP3_HEADER_CRC;
                break;
            }
            case ESP3_HEADER_CRC:
                event = CheckHeader(r, bytes[i++]);
                break;
            case ESP3_PAYLOAD:
            {
                size_t total = Esp3_PayloadLength(*r);
                size_t n = total - r->count;
                if (n > length - i) n = length - i;
                uint8_t* to = r->payload + r->count;
                memcpy(to, bytes + i, n);
                uint8_t crc = r->crc;
                for (size_t k = 0; k < n; k++)
                    crc = proc_crc8(crc, to[k]);
                r->crc = crc;
                r->count += static_cast<uint32_t>(n);
                i += n;
                if (r->count == total)
                {
                    r->state = ESP3_DATA_CRC;
                    event = Esp3Event::PayloadComplete;
                }
                break;
            }
            case ESP3_DATA_CRC:
            {
                uint8_t byte = bytes[i++];
                if (byte == r->crc)
                {
                    r->state = ESP3_WAIT_SYNC;
                    r->onTrial = false;
                    event = Esp3Event::Packet;
                    break;
                }
                if (r->onTrial)
                {
                    event = DropOnTrial(r, byte, true);
                    break;
                }
                r->state = ESP3_WAIT_SYNC;
                r->drops.dataCrc++;
                if (byte == ESP3_SYNC) StartHeader(r);
                event = Esp3Event::WrongDataCrc;
                break;
            }
            default:
                r->state = ESP3_WAIT_SYNC;
                break;
        }
    }
    *at = i;
    return event;
}

}  // namespace

void Esp3Reader_Init(Esp3Reader* reader)
{
    reader->state = ESP3_WAIT_SYNC;
    reader->count = 0;
    reader->crc = 0;
    memset(reader->header, 0, sizeof reader->header);
    reader->drops = {};
    reader->onTrial = false;
    reader->gapState = ESP3_WAIT_SYNC;
    reader->gapCount = 0;
    reader->replay.clear();
    reader->replayAt = 0;
}

void Esp3Reader_Restart(Esp3Reader* reader)
{
    if (reader->state != ESP3_WAIT_SYNC) reader->drops.cutOff++;
    reader->state = ESP3_WAIT_SYNC;
    reader->onTrial = false;
}

void Esp3Reader_Gap(Esp3Reader* reader)
{
    // A second gap in the same frame keeps the first mark: every byte since then is read again
    // if the frame fails. Bytes waiting to be read again came before the gap: they are read
    // first, so the frame they may start is not on trial.
    if (reader->state == ESP3_WAIT_SYNC || reader->onTrial || Esp3Reader_Replaying(*reader)) return;
    reader->onTrial = true;
    reader->gapState = reader->state;
    reader->gapCount = reader->count;
}

Esp3Event Esp3Reader_Take(Esp3Reader* r, const uint8_t* bytes, size_t length, size_t* taken)
{
    size_t i = 0;
    Esp3Event event = Esp3Event::None;
    while (event == Esp3Event::None)
    {
        if (Esp3Reader_Replaying(*r))
        {
            // No frame is on trial while bytes are read again (a gap waits for the replay), so
            // the step leaves the replay buffer alone.
            event = Step(r, r->replay.data(), r->replay.size(), &r->replayAt);
            if (!Esp3Reader_Replaying(*r))
            {
                r->replay.clear();
                r->replay.shrink_to_fit();
                r->replayAt = 0;
            }
            continue;
        }
        if (i >= length) break;
        event = Step(r, bytes, length, &i);
    }
    *taken = i;
    return event;
}

size_t Esp3_WriteFrame(uint8_t packetType, const uint8_t* data, size_t dataLength,
                       const uint8_t* optionalData, size_t optionalLength, uint8_t* out,
                       size_t outSize)
{
    if (data == nullptr || dataLength == 0 || dataLength > ESP3_DATA_MAX ||
        optionalLength > ESP3_OPTIONAL_MAX || dataLength + optionalLength > ESP3_PAYLOAD_MAX)
    {
        return 0;
    }
    if (optionalLength > 0 && optionalData == nullptr) return 0;
    size_t size = ESP3_FRAME_OVERHEAD + dataLength + optionalLength;
    if (out == nullptr || outSize < size) return 0;
    out[0] = ESP3_SYNC;
    out[1] = static_cast<uint8_t>(dataLength >> 8);
    out[2] = static_cast<uint8_t>(dataLength);
    out[3] = static_cast<uint8_t>(optionalLength);
    out[4] = packetType;
    uint8_t crc = 0;
    for (size_t i = 1; i <= ESP3_HEADER_LEN; i++)
        crc = proc_crc8(crc, out[i]);
    out[5] = crc;
    uint8_t* payload = out + 6;
    memcpy(payload, data, dataLength);
    if (optionalLength > 0) memcpy(payload + dataLength, optionalData, optionalLength);
    crc = 0;
    for (size_t i = 0; i < dataLength + optionalLength; i++)
        crc = proc_crc8(crc, payload[i]);
    out[size - 1] = crc;
    return size;
}
