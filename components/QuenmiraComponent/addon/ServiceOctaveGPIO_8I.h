// The eight-input expander card: the MCP23008's eight pins are inputs 1 to 8 in the Data Hub
// ("addon/input1" to "addon/input8"), published at the start and whenever its interrupt on
// module pin 8 moves. Started by the add-on selection (type 4).
#pragma once

#include <cstdint>

// The card's expander address: 0x20 at every start, moved by "addon/i2c_address".
extern uint8_t Address_I2C;

void Init_8Inputs();
