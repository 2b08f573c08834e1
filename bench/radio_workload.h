// The radio workload of the EnOcean benchmarks: frames alternating a 4BS telegram (RORG A5,
// four data bytes, sender, status) and an RPS telegram (RORG F6, one data byte, sender,
// status), each with the usual seven bytes of optional data, as one byte stream.
#pragma once

#include <cstdint>
#include <vector>

#include "esp3.h"

constexpr uint8_t SENDER_4BS[4] = {0x01, 0x02, 0x03, 0x04};
constexpr uint8_t SENDER_RPS[4] = {0x0a, 0x0b, 0x0c, 0x0d};
constexpr const char* SENSOR_4BS = "E01020304";  // profile A50401
constexpr const char* SENSOR_RPS = "E0a0b0c0d";  // profile F60203
// Bytes handed over at once, as a port read of a busy line gives them.
constexpr size_t WORKLOAD_CHUNK = 64;

inline std::vector<uint8_t> RadioWorkload(int frames)
{
    const std::vector<uint8_t> optional = {0x01, 0xff, 0xff, 0xff, 0xff, 0x2d, 0x00};
    std::vector<uint8_t> stream;
    for (int i = 0; i < frames; i++)
    {
        std::vector<uint8_t> data;
        if (i % 2 == 0)
        {
            // Humidity and temperature that move, temperature present.
            data = {0xa5, 0x00, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0x0a};
            data.insert(data.end(), SENDER_4BS, SENDER_4BS + 4);
        }
        else
        {
            data = {0xf6, static_cast<uint8_t>(i % 4 == 1 ? 0x30 : 0x00)};
            data.insert(data.end(), SENDER_RPS, SENDER_RPS + 4);
        }
        data.push_back(0x00);
        std::vector<uint8_t> frame = sim::esp3::Encode({1, data, optional});
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}
