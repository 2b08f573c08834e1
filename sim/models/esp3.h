// ESP3 framing as the simulated EnOcean transceiver speaks it: 0x55, a header of data length
// (two bytes, most significant first), optional length and packet type with its CRC-8, then
// data and optional data with their CRC-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim::esp3
{

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t Sync = 0x55;
inline constexpr size_t HeaderSize = 4;

enum PacketType : uint8_t
{
    RadioPacket = 1,
    ResponsePacket = 2,
    CommonCommandPacket = 5,
};

// Polynomial 0x07, initial value 0, no reflection, no final XOR.
uint8_t Crc8(const uint8_t* data, size_t len, uint8_t crc = 0);
inline uint8_t Crc8(const Bytes& data, uint8_t crc = 0)
{
    return Crc8(data.data(), data.size(), crc);
}

struct Packet
{
    uint8_t type = 0;
    Bytes data;
    Bytes optional;
};

// The whole frame, sync and both CRCs included. Data is cut to 65535 bytes and optional data
// to 255, what the length fields can carry.
Bytes Encode(const Packet& packet);

// "55 00 01" or "550001" to bytes; false on anything but pairs of hex digits and spaces.
bool ParseHex(std::string_view text, Bytes* out);
std::string ToHex(const Bytes& bytes);

// Splits a byte stream into frames. Every byte from a sync on belongs to the frame it starts;
// bytes before a sync are skipped.
class Decoder
{
  public:
    struct Frame
    {
        Bytes bytes;  // as received
        // Both CRCs right; packet holds the content only then.
        bool ok = false;
        Packet packet;
    };

    // A frame left unfinished this long is closed as it is when the next byte comes.
    static constexpr uint64_t GapMs = 100;

    // The frames that the bytes complete; nowMs is when they arrived.
    std::vector<Frame> Feed(const uint8_t* data, size_t len, uint64_t nowMs);
    bool InFrame() const { return !frame_.empty(); }

  private:
    void Step(uint8_t byte, std::vector<Frame>* done);
    void FinishBad(std::vector<Frame>* done);

    Bytes frame_;
    size_t expected_ = 0;  // of the whole frame, once the header is known
    uint64_t lastMs_ = 0;
};

}  // namespace sim::esp3
