/*
 * Turns a device's points into Modbus RTU frames and judges what comes back. GroupBlocks joins
 * neighbouring points into reads, and ReadRequest and WriteRequests build the frames. AnswerLength
 * works out from a request how long its answer has to be; Answers and ExceptionCode compare a
 * frame with the request to tell whether it belongs there. AnswerRegisters and AnswerBit then
 * unpack a read answer that Answers has accepted. No state is kept between calls.
 */
#include "poll_plan.h"

#include <algorithm>

namespace modbus_plan
{

using modbus_map::Kind;

namespace
{
constexpr uint8_t FN_READ_COILS = 1;
constexpr uint8_t FN_READ_DISCRETE = 2;
constexpr uint8_t FN_READ_HOLDING = 3;
constexpr uint8_t FN_READ_INPUT = 4;
constexpr uint8_t FN_WRITE_COIL = 5;
constexpr uint8_t FN_WRITE_REGISTER = 6;
constexpr uint8_t FN_WRITE_COILS = 15;
constexpr uint8_t FN_WRITE_REGISTERS = 16;
// A refused function 3 comes back as 0x83.
constexpr uint8_t EXCEPTION_BIT = 0x80;
// Slave, function and byte count before a read answer's data, the CRC after it.
constexpr size_t READ_OVERHEAD = 5;
// Slave, function, two 16-bit fields and the CRC.
constexpr size_t WRITE_ANSWER = 8;
constexpr size_t EXCEPTION_ANSWER = 5;

bool IsWrite(uint8_t fn)
{
    return fn == FN_WRITE_COIL || fn == FN_WRITE_REGISTER || fn == FN_WRITE_COILS ||
           fn == FN_WRITE_REGISTERS;
}

// Both fields go high byte first: address 300 is 0x012C and becomes 01 2C.
Frame Request(uint8_t slave, uint8_t function, uint16_t a, uint16_t b)
{
    return {slave,
            function,
            static_cast<uint8_t>(a >> 8),
            static_cast<uint8_t>(a & 0xFF),
            static_cast<uint8_t>(b >> 8),
            static_cast<uint8_t>(b & 0xFF),
            0,
            0};
}
}  // namespace

uint8_t ReadFunction(Kind kind)
{
    switch (kind)
    {
        case Kind::Holding:
            return FN_READ_HOLDING;
        case Kind::Input:
            return FN_READ_INPUT;
        case Kind::Coil:
            return FN_READ_COILS;
        case Kind::Discrete:
            return FN_READ_DISCRETE;
    }
    return FN_READ_HOLDING;
}

std::vector<Block> GroupBlocks(const modbus_map::Device& device)
{
    // Indexes are sorted, not points, because callers look points up by their place in the map.
    std::vector<size_t> order(device.points.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b)
                     {
                         const auto& pa = device.points[a];
                         const auto& pb = device.points[b];
                         if (pa.kind != pb.kind) return pa.kind < pb.kind;
                         return pa.address < pb.address;
                     });
    std::vector<Block> blocks;
    for (size_t i : order)
    {
        const modbus_map::Point& p = device.points[i];
        const uint16_t limit = modbus_map::IsBitKind(p.kind) ? modbus_map::MAX_READ_BITS
                                                             : modbus_map::MAX_READ_REGISTERS;
        if (!blocks.empty())
        {
            Block& b = blocks.back();
            // 32 bits wide: a point at address 65535 ends at 65536, which 16 bits would turn into
            // 0.
            const uint32_t end = static_cast<uint32_t>(b.start) + b.count;
            // Holding points at 0 (2 registers), 2 (1) and 5 (1) give blocks 0 to 2 and 5 to 5. A
            // gap, another kind, a full block or a newBlock mark starts a new one.
            if (b.kind == p.kind && !p.newBlock && p.address == end &&
                static_cast<uint32_t>(b.count) + p.count <= limit)
            {
                b.count = static_cast<uint16_t>(b.count + p.count);
                b.points.push_back(i);
                continue;
            }
        }
        blocks.push_back({p.kind, p.address, p.count, {i}});
    }
    return blocks;
}

Frame ReadRequest(uint8_t slave, const Block& block)
{
    return Request(slave, ReadFunction(block.kind), block.start, block.count);
}

std::vector<Frame> WriteRequests(uint8_t slave, const modbus_map::Point& point,
                                 const std::vector<uint16_t>& registers, bool coil)
{
    std::vector<Frame> frames;
    if (coil)
    {
        // A first register other than 0 means on, which function 5 writes as 0xFF00.
        const bool on = !registers.empty() && registers[0] != 0;
        frames.push_back(Request(slave, FN_WRITE_COIL, point.address, on ? 0xFF00 : 0x0000));
        return frames;
    }
    if (registers.size() == 1)
    {
        frames.push_back(Request(slave, FN_WRITE_REGISTER, point.address, registers[0]));
        return frames;
    }
    // A text of 125 registers becomes a write of 123 at the point's address and one of 2 at
    // address + 123. The byte count, at most 246, fits its single byte. An empty list gives no
    // request.
    for (size_t first = 0; first < registers.size(); first += MAX_WRITE_REGISTERS)
    {
        const size_t n = std::min<size_t>(MAX_WRITE_REGISTERS, registers.size() - first);
        Frame f = Request(slave, FN_WRITE_REGISTERS, static_cast<uint16_t>(point.address + first),
                          static_cast<uint16_t>(n));
        // The byte count and the data go where the CRC of a short request would.
        f.resize(6);
        f.push_back(static_cast<uint8_t>(2 * n));
        for (size_t i = first; i < first + n; i++)
        {
            f.push_back(static_cast<uint8_t>(registers[i] >> 8));
            f.push_back(static_cast<uint8_t>(registers[i] & 0xFF));
        }
        f.insert(f.end(), {0, 0});
        frames.push_back(std::move(f));
    }
    return frames;
}

size_t AnswerLength(const Frame& request)
{
    if (request.size() < 6) return 0;
    const uint8_t fn = request[1];
    // Ten registers make 5 + 20 = 25 bytes, ten coils 5 + 2 = 7, as bits fill whole bytes. A
    // function not listed gives 0, which Answers takes as no match.
    const size_t quantity = static_cast<size_t>(request[4]) << 8 | request[5];
    switch (fn)
    {
        case FN_READ_HOLDING:
        case FN_READ_INPUT:
            return READ_OVERHEAD + 2 * quantity;
        case FN_READ_COILS:
        case FN_READ_DISCRETE:
            return READ_OVERHEAD + (quantity + 7) / 8;
        case FN_WRITE_COIL:
        case FN_WRITE_REGISTER:
        case FN_WRITE_COILS:
        case FN_WRITE_REGISTERS:
            return WRITE_ANSWER;
        default:
            return 0;
    }
}

bool Answers(const Frame& request, const uint8_t* frame, size_t length)
{
    const size_t want = AnswerLength(request);
    if (want == 0 || length != want || frame[0] != request[0] || frame[1] != request[1])
        return false;
    // A write's answer repeats bytes 2 to 5 of the request. A read's answer names no address, so
    // its byte count is what is left to compare.
    if (IsWrite(request[1])) return std::equal(request.begin() + 2, request.begin() + 6, frame + 2);
    return frame[2] == want - READ_OVERHEAD;
}

int ExceptionCode(const Frame& request, const uint8_t* frame, size_t length)
{
    // A read answer with even one data byte has 6 bytes, so 5 cannot be a normal one. For function
    // 3 to slave 1, the frame 01 83 02 and its CRC gives 2.
    if (request.size() < 2 || length != EXCEPTION_ANSWER || frame[0] != request[0] ||
        frame[1] != (request[1] | EXCEPTION_BIT))
        return -1;
    return frame[2];
}

const char* ExceptionName(int code)
{
    switch (code)
    {
        case 1:
            return "illegal function";
        case 2:
            return "illegal data address";
        case 3:
            return "illegal data value";
        case 4:
            return "server device failure";
        case 5:
            return "acknowledge";
        case 6:
            return "server device busy";
        case 8:
            return "memory parity error";
        case 10:
            return "gateway path unavailable";
        case 11:
            return "gateway target device failed to respond";
        default:
            return "";
    }
}

std::vector<uint16_t> AnswerRegisters(const uint8_t* frame, size_t length)
{
    std::vector<uint16_t> regs;
    if (length < READ_OVERHEAD) return regs;
    const size_t n = frame[2] / 2;
    // The length bound keeps the CRC out even if the byte count claims more: 9 bytes give at most
    // two registers, whatever frame[2] says.
    for (size_t i = 0; i < n && 3 + 2 * i + 1 < length - 2; i++)
        regs.push_back(static_cast<uint16_t>(frame[3 + 2 * i] << 8 | frame[4 + 2 * i]));
    return regs;
}

bool AnswerBit(const uint8_t* frame, size_t length, size_t bit)
{
    // Bits come lowest first: bit 9 is bit 1 of the second data byte, frame[4]. A bit past the
    // data reads as false.
    const size_t at = 3 + bit / 8;
    return at < length - 2 && (frame[at] >> (bit % 8) & 1) != 0;
}

}  // namespace modbus_plan
