// Modbus RTU frames the tests share, with CRCs worked out by hand (a bitwise CRC-16/MODBUS, not
// the gateway's table): slave 1, the board's poll and the answers to it and to its writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace modbus_frames
{
using Bytes = std::vector<uint8_t>;

inline Bytes FromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// 10 registers from 47: inputs 0x0005, 0, then 982, 100, 1023, 64528, 0, 0, 0, 0.
inline const Bytes POLL_ANSWER = FromHex("0103140005000003d6006403fffc100000000000000000c90f");
// Coil 7 on; register 17 (channel 3's low-to-high threshold) 589.
inline const Bytes COIL_ANSWER = FromHex("01050007ff003dfb");
inline const Bytes REGISTER_ANSWER = FromHex("01060011024d189a");
// Functions the master does not complete: write multiple registers, an exception.
inline const Bytes MULTIPLE_WRITE_ANSWER = FromHex("0110000c000281cb");
inline const Bytes EXCEPTION_ANSWER = FromHex("018302c0f1");
}  // namespace modbus_frames
