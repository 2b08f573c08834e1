// ESP3 on the wire: 0x55 | data length (2, MSB first) | optional length | packet type |
// header CRC | data | optional data | data CRC. CRC-8: polynomial 0x07, initial 0, no
// reflection, no final XOR. Used by the codec, the link and the gateway's ESP3 commands.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

constexpr uint8_t ESP3_SYNC = 0x55;
constexpr size_t ESP3_HEADER_LEN = 4;
// Data and optional data of one packet held at most.
constexpr size_t ESP3_PAYLOAD_MAX = 65536;
constexpr size_t ESP3_DATA_MAX = 65535;
constexpr size_t ESP3_OPTIONAL_MAX = 255;

constexpr uint8_t ESP3_RADIO_ERP1 = 1;
constexpr uint8_t ESP3_RESPONSE = 2;
constexpr uint8_t ESP3_COMMON_COMMAND = 5;

// Common commands.
constexpr uint8_t CO_WR_LEARNMODE = 0x17;
constexpr uint8_t CO_WR_SECUREDEVICE_DEL = 0x1A;

constexpr std::array<uint8_t, 256> MakeCrc8Table()
{
    std::array<uint8_t, 256> table{};
    for (int i = 0; i < 256; i++)
    {
        auto c = static_cast<uint8_t>(i);
        for (int bit = 0; bit < 8; bit++)
        {
            c = static_cast<uint8_t>((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
        }
        table[static_cast<size_t>(i)] = c;
    }
    return table;
}

inline constexpr std::array<uint8_t, 256> u8CRC8Table = MakeCrc8Table();

constexpr uint8_t proc_crc8(uint8_t crc, uint8_t byte)
{
    return u8CRC8Table[crc ^ byte];
}

// The check value of this CRC-8.
static_assert(proc_crc8(proc_crc8(proc_crc8(0, 'a'), 'b'), 'c') == 0x5F);
