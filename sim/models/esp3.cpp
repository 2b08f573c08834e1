/*
 * Turns packets into ESP3 frames and a byte stream back into frames, with a table-driven CRC-8 in
 * both directions. Decoder keeps the partial frame between calls, so Feed can be given the stream
 * in slices of any length. Bytes go one by one through Step, which checks the header CRC before it
 * relies on the lengths, and the data CRC before it fills in the packet. Frames that fail are
 * still handed out, with ok false and their raw bytes. The hex helpers share no state with the
 * decoder.
 */
#include "esp3.h"

#include <algorithm>
#include <array>

namespace sim::esp3
{

namespace
{
// Entry i is the CRC register after the byte i has been shifted through it. For i = 1, seven
// shifts give 0x80 and the eighth pushes the bit out and XORs in the polynomial, so entry 1 is
// 0x07.
constexpr std::array<uint8_t, 256> MakeCrcTable()
{
    std::array<uint8_t, 256> table{};
    for (int i = 0; i < 256; i++)
    {
        uint8_t crc = static_cast<uint8_t>(i);
        for (int bit = 0; bit < 8; bit++)
            crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
        table[static_cast<size_t>(i)] = crc;
    }
    return table;
}
constexpr std::array<uint8_t, 256> CrcTable = MakeCrcTable();

// Sync and header, with the header CRC.
constexpr size_t HeadSize = 1 + HeaderSize + 1;

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// An earlier result passed as crc carries the sum on, so data in two pieces gives the same value
// as in one.
uint8_t Crc8(const uint8_t* data, size_t len, uint8_t crc)
{
    for (size_t i = 0; i < len; i++)
        crc = CrcTable[crc ^ data[i]];
    return crc;
}

Bytes Encode(const Packet& packet)
{
    const size_t dataLen = std::min<size_t>(packet.data.size(), 0xFFFF);
    const size_t optLen = std::min<size_t>(packet.optional.size(), 0xFF);
    Bytes frame = {Sync, static_cast<uint8_t>(dataLen >> 8), static_cast<uint8_t>(dataLen),
                   static_cast<uint8_t>(optLen), packet.type};
    // The header CRC leaves out the sync byte, hence the + 1; it must be pushed before the data,
    // as HeadSize counts it.
    frame.push_back(Crc8(frame.data() + 1, HeaderSize));
    frame.insert(frame.end(), packet.data.begin(), packet.data.begin() + dataLen);
    frame.insert(frame.end(), packet.optional.begin(), packet.optional.begin() + optLen);
    frame.push_back(Crc8(frame.data() + HeadSize, dataLen + optLen));
    return frame;
}

bool ParseHex(std::string_view text, Bytes* out)
{
    out->clear();
    // The first digit of an unfinished pair, or -1 between pairs. A space or the end of the text
    // is accepted only at -1, so "5 5" and "550" fail. Empty text succeeds with no bytes; after a
    // failure out keeps the pairs read so far.
    int high = -1;
    for (char c : text)
    {
        if (c == ' ')
        {
            if (high >= 0) return false;
            continue;
        }
        int d = HexDigit(c);
        if (d < 0) return false;
        if (high < 0)
        {
            high = d;
        }
        else
        {
            out->push_back(static_cast<uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    return high < 0;
}

std::string ToHex(const Bytes& bytes)
{
    static const char Digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes)
    {
        out += Digits[b >> 4];
        out += Digits[b & 0x0F];
    }
    return out;
}

std::vector<Decoder::Frame> Decoder::Feed(const uint8_t* data, size_t len, uint64_t nowMs)
{
    std::vector<Frame> done;
    // An empty call leaves lastMs_ alone, so it neither closes a stale frame nor prolongs its gap.
    if (len == 0) return done;
    // The sender gave up on the frame: what came of it is kept, and the next sync starts anew.
    if (InFrame() && nowMs - lastMs_ > GapMs) FinishBad(&done);
    lastMs_ = nowMs;
    for (size_t i = 0; i < len; i++)
        Step(data[i], &done);
    return done;
}

void Decoder::FinishBad(std::vector<Frame>* done)
{
    done->push_back({std::move(frame_), false, {}});
    // A moved-from vector has no guaranteed content, and InFrame and Step both rely on an empty
    // frame_ meaning that no frame is open.
    frame_.clear();
    expected_ = 0;
}

void Decoder::Step(uint8_t byte, std::vector<Frame>* done)
{
    if (frame_.empty())
    {
        if (byte == Sync) frame_.push_back(byte);
        return;
    }
    frame_.push_back(byte);
    if (frame_.size() < HeadSize) return;
    if (frame_.size() == HeadSize)
    {
        if (Crc8(frame_.data() + 1, HeaderSize) != frame_[HeadSize - 1])
        {
            // The lengths cannot be trusted: a sync inside the header may begin the real frame.
            auto next = std::find(frame_.begin() + 1, frame_.end(), Sync);
            // The tail is copied out before FinishBad gives frame_ away, then replayed. It holds
            // at most five bytes, one short of HeadSize, so the replay cannot get back to this
            // check and the recursion stays one level deep. With no further sync, rest is empty.
            Bytes rest(next, frame_.end());
            frame_.erase(next, frame_.end());
            FinishBad(done);
            for (uint8_t b : rest)
                Step(b, done);
            return;
        }
        const size_t payload = (size_t{frame_[1]} << 8 | frame_[2]) + frame_[3];
        if (payload == 0)
        {
            // Nothing to carry, so no data CRC follows either.
            FinishBad(done);
            return;
        }
        // Length bytes 01 2C and optional length 7 give a payload of 307, so the frame is complete
        // at 6 + 307 + 1 = 314 bytes.
        expected_ = HeadSize + payload + 1;
        return;
    }
    if (frame_.size() < expected_) return;

    const size_t dataLen = size_t{frame_[1]} << 8 | frame_[2];
    const size_t optLen = frame_[3];
    Frame f;
    f.ok = Crc8(frame_.data() + HeadSize, dataLen + optLen) == frame_.back();
    if (f.ok)
    {
        // The packet's parts are copied out through iterators into frame_, so this has to come
        // before frame_ is moved into f.bytes.
        const auto data = frame_.begin() + HeadSize;
        f.packet.type = frame_[4];
        f.packet.data.assign(data, data + static_cast<std::ptrdiff_t>(dataLen));
        f.packet.optional.assign(data + static_cast<std::ptrdiff_t>(dataLen),
                                 data + static_cast<std::ptrdiff_t>(dataLen + optLen));
    }
    f.bytes = std::move(frame_);
    frame_.clear();
    expected_ = 0;
    done->push_back(std::move(f));
}

}  // namespace sim::esp3
