// How a device of a register map is polled: its points grouped into reads (blocks), the
// request frames for reads and writes, and the answers that belong to them. Pure functions,
// used by quenmira-modbus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "register_map.h"

namespace modbus_plan
{

using Frame = std::vector<uint8_t>;

// One read: adjacent points of one kind, at most 125 registers or 2000 bits, never across a
// gap the map marks.
struct Block
{
    modbus_map::Kind kind = modbus_map::Kind::Holding;
    uint16_t start = 0;
    uint16_t count = 0;
    std::vector<size_t> points;  // indexes into the device's points, by address
};

// The device's blocks, by kind (holding, input, coil, discrete), then address.
std::vector<Block> GroupBlocks(const modbus_map::Device& device);

uint8_t ReadFunction(modbus_map::Kind kind);

// The most registers one write of several (function 16) takes.
constexpr uint16_t MAX_WRITE_REGISTERS = 123;

// Requests as the link takes them, with two bytes at their end that the link fills with the CRC:
// slave, function and two 16-bit fields; a write of several registers adds the byte count and
// the data before the CRC.
Frame ReadRequest(uint8_t slave, const Block& block);
// Writes a point takes: function 5 for a coil (a point is one coil), function 6 for a value of
// one register, function 16 for a value of several in one request (a text past 123 registers
// in two).
std::vector<Frame> WriteRequests(uint8_t slave, const modbus_map::Point& point,
                                 const std::vector<uint16_t>& registers, bool coil);

// The answer a request draws, whole with its CRC: its length, and whether frame is it (slave,
// function and length; for a write the echo of the request's address and value or quantity).
size_t AnswerLength(const Frame& request);
bool Answers(const Frame& request, const uint8_t* frame, size_t length);
// The code of the exception the slave answered request with (slave, the function with bit 7
// set, the code: 5 bytes); -1 when frame is no exception answer to it.
int ExceptionCode(const Frame& request, const uint8_t* frame, size_t length);
// The standard's name of an exception code ("illegal data address"); "" for codes it lacks.
const char* ExceptionName(int code);

// The registers of a read answer (function 3 or 4); the bits of one of coils or discretes.
std::vector<uint16_t> AnswerRegisters(const uint8_t* frame, size_t length);
bool AnswerBit(const uint8_t* frame, size_t length, size_t bit);

}  // namespace modbus_plan
