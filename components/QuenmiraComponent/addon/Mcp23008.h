// MCP23008 8-bit I/O expander on the wire: a write is [register, value], a read of a register
// is a write of [register] and then the byte. One bit per pin, bit 0 for GP0. Used by the
// expander cards.
#pragma once

#include <cstdint>

// 0x20 with A2..A0 low; the cards strap A1 and A0 only.
constexpr uint8_t MCP23008_BASE_ADDRESS = 0x20;

constexpr uint8_t MCP23008_IODIR = 0x00;    // 1: input
constexpr uint8_t MCP23008_IPOL = 0x01;     // 1: GPIO reads the input inverted
constexpr uint8_t MCP23008_GPINTEN = 0x02;  // 1: interrupt on change
constexpr uint8_t MCP23008_DEFVAL = 0x03;
constexpr uint8_t MCP23008_INTCON = 0x04;
constexpr uint8_t MCP23008_IOCON = 0x05;
constexpr uint8_t MCP23008_GPPU = 0x06;    // 1: 100 kOhm pull-up
constexpr uint8_t MCP23008_INTF = 0x07;    // pins that raised the pending interrupt
constexpr uint8_t MCP23008_INTCAP = 0x08;  // the port when it was raised
constexpr uint8_t MCP23008_GPIO = 0x09;    // reading it clears the interrupt
constexpr uint8_t MCP23008_OLAT = 0x0A;

// IOCON
constexpr uint8_t MCP23008_IOCON_SEQOP = 0x20;  // 1: the register pointer does not advance
constexpr uint8_t MCP23008_IOCON_ODR = 0x04;    // 1: INT is an open-drain output
