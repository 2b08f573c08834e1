// The simulator's I2C bus on the wire: a Unix SOCK_SEQPACKET socket at the bus path
// (dev/i2c-4 under the device root), no handshake. One packet per transfer:
//   request:  uint8 op (1 write, 2 read), uint8 7-bit address, uint16 length, data (writes)
//   answer:   int32 bytes transferred or a negative errno, then the data (reads)
// Little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace le_i2c_wire
{
enum Op : uint8_t
{
    Write = 1,
    Read = 2,
};
inline constexpr size_t MaxTransfer = 4096;
inline constexpr size_t HeaderSize = 4;
}  // namespace le_i2c_wire
