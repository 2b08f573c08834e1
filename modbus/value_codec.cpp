/*
 * Converts between a point's registers and its value in two stages that meet at a big-endian byte
 * string. Decoding first undoes the point's word and byte order, then reads the bytes as a text,
 * an integer or a float and scales numbers. Encoding takes the scaling off, checks the range, lays
 * out the bytes and puts the point's order back. No state is kept between calls, and the encoders
 * write *registers only on success.
 */
#include "value_codec.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace modbus_codec
{

using modbus_map::Point;
using modbus_map::Type;

namespace
{
// The value's bytes, most significant first, from registers in the point's order.
void BigEndianBytes(const Point& p, const uint16_t* registers, size_t n, uint8_t* out)
{
    for (size_t i = 0; i < n; i++)
    {
        // With both swaps set, registers 0x7856, 0x3412 give the bytes 12 34 56 78: the last
        // register comes first, and each low byte goes ahead of its high byte.
        const uint16_t word = registers[p.order.wordSwap ? n - 1 - i : i];
        const auto hi = static_cast<uint8_t>(word >> 8), lo = static_cast<uint8_t>(word & 0xFF);
        out[2 * i] = p.order.byteSwap ? lo : hi;
        out[2 * i + 1] = p.order.byteSwap ? hi : lo;
    }
}

// The inverse: the registers that hold these bytes in the point's order.
std::vector<uint16_t> RegistersOf(const Point& p, const uint8_t* bytes, size_t n)
{
    std::vector<uint16_t> words(n);
    for (size_t i = 0; i < n; i++)
    {
        const uint8_t hi = p.order.byteSwap ? bytes[2 * i + 1] : bytes[2 * i];
        const uint8_t lo = p.order.byteSwap ? bytes[2 * i] : bytes[2 * i + 1];
        words[p.order.wordSwap ? n - 1 - i : i] = static_cast<uint16_t>(hi << 8 | lo);
    }
    return words;
}

uint64_t Unsigned(const uint8_t* bytes, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++)
        v = v << 8 | bytes[i];
    return v;
}

// Flipping the sign bit and subtracting it again carries it into the upper bits: for 16 bits,
// 0xFFFE becomes 0x7FFE, and less 0x8000 that is -2.
int64_t SignExtend(uint64_t v, size_t bits)
{
    if (bits == 64) return static_cast<int64_t>(v);
    const uint64_t sign = uint64_t{1} << (bits - 1);
    return static_cast<int64_t>((v ^ sign) - sign);
}

// Both bounds are inclusive. NaN fails both comparisons, so it is refused as well.
bool InRange(double raw, double lo, double hi, std::string* error)
{
    if (raw >= lo && raw <= hi) return true;
    *error = "out of the type's range";
    return false;
}
}  // namespace

Value DecodeRegisters(const Point& p, const uint16_t* registers)
{
    Value v;
    // Room for the 125 registers of the longest read; p.count must not exceed that, as it is not
    // checked here.
    uint8_t bytes[2 * modbus_map::MAX_READ_REGISTERS] = {};
    const size_t n = p.count;
    BigEndianBytes(p, registers, n, bytes);
    // A text can be longer than the eight bytes a uint64_t holds, so it is read from bytes
    // instead.
    const uint64_t u = p.type == Type::Text ? 0 : Unsigned(bytes, 2 * n);
    double raw = 0;
    switch (p.type)
    {
        case Type::Bool:
            v.boolean = u != 0;
            return v;
        case Type::Text:
            // A text that fills its registers has no NUL, hence the bound of 2 * n.
            for (size_t i = 0; i < 2 * n && bytes[i] != 0; i++)
                v.text += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '?';
            while (!v.text.empty() && v.text.back() == ' ')
                v.text.pop_back();
            return v;
        case Type::Int16:
        case Type::Int32:
        case Type::Int64:
            // The width follows from the count, not the type. An Int64 beyond 2^53 can lose its
            // lowest digits in the double.
            raw = static_cast<double>(SignExtend(u, 16 * n));
            break;
        case Type::Uint16:
        case Type::Uint32:
            raw = static_cast<double>(u);
            break;
        case Type::Float32:
            raw = std::bit_cast<float>(static_cast<uint32_t>(u));
            break;
        case Type::Float64:
            raw = std::bit_cast<double>(u);
            break;
    }
    v.number = raw * p.scale + p.offset;
    return v;
}

bool EncodeNumber(const Point& p, double value, std::vector<uint16_t>* registers,
                  std::string* error)
{
    if (!std::isfinite(value))
    {
        *error = "not a finite number";
        return false;
    }
    const double raw = (value - p.offset) / p.scale;
    uint8_t bytes[8] = {};
    const size_t n = p.count;
    // A point read as the map reader makes it has 1, 2 or 4 registers for a number.
    if (n == 0 || n > 4)
    {
        *error = "not a number's count of registers";
        return false;
    }
    uint64_t u = 0;
    switch (p.type)
    {
        case Type::Text:
            *error = "a text point takes a text";
            return false;
        case Type::Bool:
            // Takes value, not raw: scale and offset don't apply to a Boolean in either direction.
            u = value != 0;
            break;
        case Type::Int16:
        case Type::Int32:
        case Type::Int64:
        {
            // Rounded before the range test, so 32767.4 still fits an Int16.
            const double r = std::nearbyint(raw);
            const double lo = -std::ldexp(1.0, static_cast<int>(16 * n) - 1);
            // 2^63 itself is past int64; the doubles below it are whole.
            if (!InRange(r, lo, -lo - (n == 4 ? 1024 : 1), error)) return false;
            // The cast through int64_t gives two's complement; for one register, -2 leaves FF FE
            // in the low bytes that are kept.
            u = static_cast<uint64_t>(static_cast<int64_t>(r));
            break;
        }
        case Type::Uint16:
        case Type::Uint32:
        {
            const double r = std::nearbyint(raw);
            if (!InRange(r, 0, std::ldexp(1.0, static_cast<int>(16 * n)) - 1, error)) return false;
            u = static_cast<uint64_t>(r);
            break;
        }
        case Type::Float32:
        {
            // Tested before the cast, since converting a double beyond float's range is undefined.
            if (!InRange(std::fabs(raw), 0, std::numeric_limits<float>::max(), error)) return false;
            u = std::bit_cast<uint32_t>(static_cast<float>(raw));
            break;
        }
        case Type::Float64:
            u = std::bit_cast<uint64_t>(raw);
            break;
    }
    for (size_t i = 0; i < 2 * n; i++)
        bytes[i] = static_cast<uint8_t>(u >> (8 * (2 * n - 1 - i)));
    *registers = RegistersOf(p, bytes, n);
    return true;
}

bool EncodeText(const Point& p, const std::string& text, std::vector<uint16_t>* registers,
                std::string* error)
{
    if (p.type != Type::Text)
    {
        *error = "a number point takes a number";
        return false;
    }
    // Counts bytes, so a UTF-8 character outside ASCII takes more than one; 4 registers hold 8.
    if (text.size() > 2u * p.count)
    {
        *error = "longer than " + std::to_string(2 * p.count) + " characters";
        return false;
    }
    std::vector<uint8_t> bytes(2u * p.count, 0);
    memcpy(bytes.data(), text.data(), text.size());
    *registers = RegistersOf(p, bytes.data(), p.count);
    return true;
}

}  // namespace modbus_codec
