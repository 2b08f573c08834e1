// Modbus RTU on the wire: slave address | function | two 16-bit fields, high byte first | CRC
// low | CRC high. CRC-16/MODBUS: reflected polynomial 0xA001, initial 0xFFFF, no final XOR.
// Used by the codec, the link and the board.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

constexpr size_t MODBUS_REQUEST_LEN = 8;
// Bytes 0 to 5 of a request of up to 8 bytes are its own; the link fills the CRC into 6 and 7.
// A longer one (function 15 or 16 with its data) gets the CRC in its last two bytes.
constexpr size_t MODBUS_REQUEST_BODY_LEN = 6;
// A request record holds this much; callers send 8.
constexpr size_t MODBUS_REQUEST_MAX = 256;
// The receive buffer; an answer may fill it up to MODBUS_ANSWER_MAX bytes.
constexpr size_t MODBUS_RECEIVE_BUFFER = 255;
constexpr size_t MODBUS_ANSWER_MAX = 254;
// A write answer echoes the request: address, function, two fields, CRC.
constexpr size_t MODBUS_WRITE_ANSWER_LEN = 8;
// Address, function and byte count before the data of a read answer, CRC after it.
constexpr size_t MODBUS_READ_ANSWER_OVERHEAD = 5;
// An exception answer: address, function with bit 7 set, exception code, CRC.
constexpr size_t MODBUS_EXCEPTION_ANSWER_LEN = 5;
constexpr uint8_t MODBUS_EXCEPTION_BIT = 0x80;

constexpr uint8_t MODBUS_BROADCAST = 0;

// Function codes.
constexpr uint8_t MB_READ_COILS = 1;
constexpr uint8_t MB_READ_DISCRETE_INPUTS = 2;
constexpr uint8_t MB_READ_HOLDING_REGISTERS = 3;
constexpr uint8_t MB_READ_INPUT_REGISTERS = 4;
constexpr uint8_t MB_WRITE_SINGLE_COIL = 5;
constexpr uint8_t MB_WRITE_SINGLE_REGISTER = 6;
constexpr uint8_t MB_WRITE_MULTIPLE_COILS = 15;
constexpr uint8_t MB_WRITE_MULTIPLE_REGISTERS = 16;
constexpr uint16_t MB_COIL_ON = 0xFF00;
constexpr uint16_t MB_COIL_OFF = 0x0000;

// The 8-input/8-output board: one poll reads registers 47 to 56; 47's low byte holds the digital
// inputs, 48 is unused, 48 + N is analog input N. Coils 0 to 7 are the outputs; each channel N
// has its high-to-low threshold in register 2N + 10 and its low-to-high one in 2N + 11.
constexpr uint16_t B8I8O_REG_FIRST_POLLED = 47;
constexpr uint16_t B8I8O_POLL_COUNT = 10;
constexpr uint16_t B8I8O_REG_DIGITAL_INPUTS = 47;
constexpr uint16_t B8I8O_REG_ANALOG_BASE = 48;
constexpr uint16_t B8I8O_REG_HTOL_BASE = 10;
constexpr uint16_t B8I8O_REG_LTOH_BASE = 11;
constexpr size_t B8I8O_POLL_ANSWER_LEN = MODBUS_READ_ANSWER_OVERHEAD + 2 * B8I8O_POLL_COUNT;

// Functions 1 to 4 read; their answers carry a byte count.
constexpr bool ModbusIsRead(uint8_t function)
{
    return function >= MB_READ_COILS && function <= MB_READ_INPUT_REGISTERS;
}

constexpr std::array<uint16_t, 256> MakeModbusCrcTable()
{
    std::array<uint16_t, 256> table{};
    for (int i = 0; i < 256; i++)
    {
        auto c = static_cast<uint16_t>(i);
        for (int bit = 0; bit < 8; bit++)
        {
            c = static_cast<uint16_t>((c & 1) ? (c >> 1) ^ 0xA001 : c >> 1);
        }
        table[static_cast<size_t>(i)] = c;
    }
    return table;
}

inline constexpr std::array<uint16_t, 256> ModbusCrcTable = MakeModbusCrcTable();

constexpr uint16_t ModbusCrcStep(uint16_t crc, uint8_t byte)
{
    return static_cast<uint16_t>((crc >> 8) ^ ModbusCrcTable[(crc ^ byte) & 0xFF]);
}

constexpr uint16_t ModbusCrcOf(const char* text, uint16_t crc = 0xFFFF)
{
    return *text == '\0' ? crc
                         : ModbusCrcOf(text + 1, ModbusCrcStep(crc, static_cast<uint8_t>(*text)));
}

// The published check value of CRC-16/MODBUS.
static_assert(ModbusCrcOf("123456789") == 0x4B37);
