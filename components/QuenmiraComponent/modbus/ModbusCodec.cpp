#include "ModbusCodec.h"

#include <algorithm>
#include <cstring>

uint16_t ModbusCrc16(const uint8_t* bytes, size_t length)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; i++)
        crc = ModbusCrcStep(crc, bytes[i]);
    return crc;
}

void ModbusSealRequest(uint8_t* request, size_t length)
{
    const size_t body = length > MODBUS_REQUEST_LEN ? length - 2 : MODBUS_REQUEST_BODY_LEN;
    uint16_t crc = ModbusCrc16(request, body);
    request[body] = static_cast<uint8_t>(crc & 0xFF);
    request[body + 1] = static_cast<uint8_t>(crc >> 8);
}

size_t ModbusAnswerLength(const uint8_t* frame, size_t length)
{
    if (length < 2) return 0;
    if (frame[1] & MODBUS_EXCEPTION_BIT) return MODBUS_EXCEPTION_ANSWER_LEN;
    if (ModbusIsRead(frame[1])) return length < 3 ? 0 : frame[2] + MODBUS_READ_ANSWER_OVERHEAD;
    switch (frame[1])
    {
        case MB_WRITE_SINGLE_COIL:
        case MB_WRITE_SINGLE_REGISTER:
        case MB_WRITE_MULTIPLE_COILS:
        case MB_WRITE_MULTIPLE_REGISTERS:
            return MODBUS_WRITE_ANSWER_LEN;
        default:
            return 0;
    }
}

bool ModbusAnswerComplete(const uint8_t* frame, size_t length)
{
    // Address, function and byte count come before anything can be judged.
    if (length <= 3) return false;
    // The length must match exactly: a whole answer with one byte more behind it is not complete
    // here.
    return ModbusAnswerLength(frame, length) == length;
}

namespace
{
// The fewest bytes the frame that begins at frame can have once whole, from its first length
// bytes; 0 when it can never be an answer (a function that never completes).
size_t ShortestAnswer(const uint8_t* frame, size_t length)
{
    if (size_t known = ModbusAnswerLength(frame, length)) return known;
    const bool open = length < 2 || (length == 2 && ModbusIsRead(frame[1]));
    return open ? MODBUS_EXCEPTION_ANSWER_LEN : 0;
}

bool CrcMatches(const uint8_t* frame, size_t n)
{
    // n must be at least 2 or the subtraction wraps; ModbusReceiver_Take passes only lengths above
    // 3.
    uint16_t crc = ModbusCrc16(frame, n - 2);
    return frame[n - 2] == (crc & 0xFF) && frame[n - 1] == (crc >> 8);
}
}  // namespace

ModbusRx ModbusReceiver_Take(ModbusReceiver* rx, const uint8_t* bytes, size_t length)
{
    // Refused before the copy, so DataRead cannot overflow and the count still fits its uint8_t.
    if (rx->DataReceived + length > MODBUS_ANSWER_MAX) return ModbusRx::TooLong;
    const size_t before = rx->DataReceived;
    memcpy(rx->DataRead + before, bytes, length);
    const size_t n = before + length;
    rx->DataReceived = static_cast<uint8_t>(n);
    bool crcError = false;
    // At least four bytes must remain, so the byte count at offset 2 is there to read. With one
    // stray byte before a 25-byte poll answer, n is 26 and the frame is found at start 1, where 1
    // + 25 does not pass n.
    for (size_t start = 0; start + 3 < n; start++)
    {
        size_t need = ModbusAnswerLength(rx->DataRead + start, n - start);
        // Only frames these bytes completed: those that ended before were judged by an earlier
        // call.
        if (need <= 3 || start + need > n || start + need <= before) continue;
        if (!CrcMatches(rx->DataRead + start, need))
        {
            // Only a mismatch at the first byte is an error. Further in, data bytes can look like
            // a function code by chance, so the search just goes on.
            crcError = crcError || start == 0;
            continue;
        }
        memmove(rx->DataRead, rx->DataRead + start, need);
        rx->DataReceived = static_cast<uint8_t>(need);
        return ModbusRx::Answer;
    }
    if (!crcError) return ModbusRx::Waiting;
    rx->DataReceived = static_cast<uint8_t>(ModbusAnswerLength(rx->DataRead, n));
    return ModbusRx::CrcError;
}

bool ModbusReceiver_Quiet(ModbusReceiver* rx)
{
    const size_t n = rx->DataReceived;
    if (n == 0) return false;
    // One byte may be an answer's address; more must name a function that completes, and not
    // be past the length it announces.
    bool unfinished = n == 1 || (ModbusAnswerLength(rx->DataRead, n) == 0
                                     ? n == 2 && ModbusIsRead(rx->DataRead[1])
                                     : ModbusAnswerLength(rx->DataRead, n) > n);
    if (unfinished) return false;
    rx->DataReceived = 0;
    return true;
}

size_t ModbusReceiver_Awaited(const ModbusReceiver* rx, uint8_t slave)
{
    const size_t n = rx->DataReceived;
    // Past the collected bytes the next answer may begin with the next byte.
    size_t end = n + MODBUS_EXCEPTION_ANSWER_LEN;
    bool begun = false;
    for (size_t start = 0; start < n; start++)
    {
        if (begun && rx->DataRead[start] != slave) continue;
        const size_t shortest = ShortestAnswer(rx->DataRead + start, n - start);
        // Frames that ended within the collected bytes were judged already.
        if (shortest == 0 || start + shortest <= n) continue;
        end = begun ? std::min(end, start + shortest) : start + shortest;
        begun = true;
    }
    return std::clamp<size_t>(end - n, 1, MODBUS_ANSWER_MAX + 1 - n);
}
