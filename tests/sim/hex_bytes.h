// Bytes written as hex in the tests, kept apart from the code under test.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace hex_bytes
{
using Bytes = std::vector<uint8_t>;

// Hex text to bytes; spaces are for the reader.
inline Bytes H(std::string_view hex)
{
    Bytes out;
    std::string digits;
    for (char c : hex)
    {
        if (c != ' ') digits += c;
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Bytes as "55 00 01 ", for failure messages.
inline std::string Hex(const Bytes& b)
{
    std::string s;
    char buf[4];
    for (uint8_t x : b)
    {
        snprintf(buf, sizeof buf, "%02X ", x);
        s += buf;
    }
    return s;
}

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
}  // namespace hex_bytes
