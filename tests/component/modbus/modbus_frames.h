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
// Answers to the other reads: coils 0 to 7 (0x05), discrete inputs (0x0a), one input register
// (42).
inline const Bytes COILS_ANSWER = FromHex("01010105918b");
inline const Bytes DISCRETES_ANSWER = FromHex("0102010a218f");
inline const Bytes INPUT_ANSWER = FromHex("010402002a38ef");
// Writes of several: 8 coils from 0, 2 registers from 12.
inline const Bytes MULTIPLE_COILS_ANSWER = FromHex("010f00000008540d");
inline const Bytes MULTIPLE_WRITE_ANSWER = FromHex("0110000c000281cb");
// Exceptions: a read's (02, illegal data address), a coil write's (04, device failure), a read
// of input registers (02) and a write of registers (03).
inline const Bytes EXCEPTION_ANSWER = FromHex("018302c0f1");
inline const Bytes COIL_EXCEPTION = FromHex("0185044353");
inline const Bytes INPUT_EXCEPTION = FromHex("018402c2c1");
inline const Bytes MULTIPLE_WRITE_EXCEPTION = FromHex("0190030c01");
// A function the master does not complete: diagnostics (8).
inline const Bytes DIAGNOSTIC_ANSWER = FromHex("010800000000e00b");
}  // namespace modbus_frames
