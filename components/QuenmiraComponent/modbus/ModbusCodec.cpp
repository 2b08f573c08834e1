#include "ModbusCodec.h"

#include <cstring>

uint16_t ModbusCrc16(const uint8_t* bytes, size_t length)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; i++)
        crc = ModbusCrcStep(crc, bytes[i]);
    return crc;
}

void ModbusSealRequest(uint8_t* request)
{
    uint16_t crc = ModbusCrc16(request, MODBUS_REQUEST_BODY_LEN);
    request[6] = static_cast<uint8_t>(crc & 0xFF);
    request[7] = static_cast<uint8_t>(crc >> 8);
}

bool ModbusAnswerComplete(const uint8_t* frame, size_t length)
{
    // Address, function and byte count come before anything can be judged.
    if (length <= 3) return false;
    switch (frame[1])
    {
        case MB_READ_HOLDING_REGISTERS:
            return frame[2] + MODBUS_READ_ANSWER_OVERHEAD == length;
        case MB_WRITE_SINGLE_COIL:
        case MB_WRITE_SINGLE_REGISTER:
            return length == MODBUS_WRITE_ANSWER_LEN;
        default:
            return false;
    }
}

ModbusRx ModbusReceiver_Take(ModbusReceiver* rx, const uint8_t* bytes, size_t length)
{
    if (rx->DataReceived + length > MODBUS_ANSWER_MAX) return ModbusRx::TooLong;
    memcpy(rx->DataRead + rx->DataReceived, bytes, length);
    rx->DataReceived = static_cast<uint8_t>(rx->DataReceived + length);
    if (!ModbusAnswerComplete(rx->DataRead, rx->DataReceived)) return ModbusRx::Waiting;
    size_t n = rx->DataReceived;
    uint16_t crc = ModbusCrc16(rx->DataRead, n - 2);
    bool match = rx->DataRead[n - 2] == (crc & 0xFF) && rx->DataRead[n - 1] == (crc >> 8);
    return match ? ModbusRx::Answer : ModbusRx::CrcError;
}
