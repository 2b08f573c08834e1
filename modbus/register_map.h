// A register map of the Modbus devices on the RS-485 line, as a user writes it in YAML: the
// line's speed, each device's slave address and poll interval, and its points (register kind,
// address, data type, byte order, scaling, unit). Read by quenmira-modbus; plain records, no I/O
// but the file read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace modbus_map
{

// Where a point lives in the slave.
enum class Kind : uint8_t
{
    Holding,   // holding registers: read with function 3, written with function 6 or 16
    Input,     // input registers: function 4
    Coil,      // coils: function 1, written with function 5
    Discrete,  // discrete inputs: function 2
};

enum class Type : uint8_t
{
    Bool,
    Int16,
    Uint16,
    Int32,
    Uint32,
    Float32,
    Int64,
    Float64,
    Text,
};

// The byte order of a value, named by its bytes from the first register's high byte on
// (abcd: big-endian). wordSwap reverses the order of the registers, byteSwap the two bytes in
// each register; 16-bit values only know the latter.
struct Order
{
    bool wordSwap = false;
    bool byteSwap = false;
};

struct Point
{
    std::string name;
    Kind kind = Kind::Holding;
    uint16_t address = 0;
    // Registers (or bits) it takes: 1 for bits and 16-bit types, 2 for 32-bit, 4 for 64-bit; a
    // text's as given.
    uint16_t count = 1;
    Type type = Type::Uint16;
    Order order;
    double scale = 1;
    double offset = 0;
    std::string unit;
    bool writable = false;
    // The map marks a gap: no read spans the registers before this point and it.
    bool newBlock = false;
    int line = 0;  // in the map, from 1
};

struct Device
{
    std::string name;
    uint8_t address = 1;
    uint32_t intervalMs = 10000;
    // How long an answer is waited for once the line is free for the request.
    uint32_t timeoutMs = 4000;
    std::vector<Point> points;
    int line = 0;
};

struct Map
{
    uint32_t baud = 9600;
    std::vector<Device> devices;
};

// The protocol's limits on one read.
constexpr uint16_t MAX_READ_REGISTERS = 125;
constexpr uint16_t MAX_READ_BITS = 2000;

// Reads a map from YAML text. On a fault false, with *error naming the line ("line 12: point
// 'energy': unknown type 'uint33'"). Refused: YAML that does not parse, unknown keys, kinds or
// types, a count that does not fit the type or passes a read's limit, an address past 65535,
// points of one kind that overlap, names used twice in one scope, names that are no path level.
bool Parse(const std::string& yaml, Map* map, std::string* error);
// The same for a file; a file that cannot be read is an error without a line.
bool Load(const std::string& path, Map* map, std::string* error);

const char* KindName(Kind kind);
const char* TypeName(Type type);
// Registers a type takes (0 for text, whose count is given).
uint16_t TypeWidth(Type type);
bool IsBitKind(Kind kind);

}  // namespace modbus_map
