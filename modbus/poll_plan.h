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

// The link behind le_EModbus hands its clients the answers to function 3 (and to writes with
// functions 5 and 6) only: reads of the other kinds would never be answered, and each would
// hold the line for its whole time-out.
bool LinkReads(modbus_map::Kind kind);

// Requests as the link takes them: slave, function, two 16-bit fields, and two bytes the link
// fills with the CRC.
Frame ReadRequest(uint8_t slave, const Block& block);
// Writes a point takes: function 5 for a coil, function 6 for each of its registers (the link
// carries 8-byte requests only, so a value of several registers goes one register at a time,
// from its first register on).
std::vector<Frame> WriteRequests(uint8_t slave, const modbus_map::Point& point,
                                 const std::vector<uint16_t>& registers, bool coil);

// The answer a request draws, whole with its CRC: its length, and whether frame is it (slave,
// function and length; for a write the echo of the request's fields).
size_t AnswerLength(const Frame& request);
bool Answers(const Frame& request, const uint8_t* frame, size_t length);

// The registers of a read answer (function 3 or 4); the bits of one of coils or discretes.
std::vector<uint16_t> AnswerRegisters(const uint8_t* frame, size_t length);
bool AnswerBit(const uint8_t* frame, size_t length, size_t bit);

}  // namespace modbus_plan
