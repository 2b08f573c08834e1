// Values of a register map's points to and from the registers that hold them: the byte and
// word order, the data type, scaling and offset. Pure functions, used by quenmira-modbus.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "register_map.h"

namespace modbus_codec
{

// A point's value as it is published: a number (scaled), a Boolean or a text.
struct Value
{
    double number = 0;
    bool boolean = false;
    std::string text;
};

// The value of a point from its registers (point.count of them, as read). Text: the bytes up to
// the first NUL, trailing spaces dropped, bytes that are not printable ASCII as '?'.
Value DecodeRegisters(const modbus_map::Point& point, const uint16_t* registers);

// The registers that make value (unscaled: raw = (value - offset) / scale, integers rounded).
// False when it does not fit the type (out of range, not finite); *error tells why.
bool EncodeNumber(const modbus_map::Point& point, double value, std::vector<uint16_t>* registers,
                  std::string* error);
// A text, NUL-padded to the point's registers; false when longer.
bool EncodeText(const modbus_map::Point& point, const std::string& text,
                std::vector<uint16_t>* registers, std::string* error);

}  // namespace modbus_codec
