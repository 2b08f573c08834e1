// How every subsystem reads a numeric Data Hub value that stands for a code (an add-on type, an
// input kind, an address choice). Used by the add-on selection and the converters' resources;
// includes nothing of the component, so any subsystem may use it.
#pragma once

#include <cstdint>

// A numeric Data Hub value used as a code: to an unsigned 32-bit integer (fraction dropped,
// negatives and NaN to 0, saturating), then its low 8 bits.
inline uint8_t NumericToCode(double value)
{
    if (!(value > 0)) return 0;
    if (value >= 4294967295.0) return 0xff;
    return static_cast<uint8_t>(static_cast<uint32_t>(value) & 0xff);
}
