// The four-input/four-output expander card: the MCP23008's pins 0 to 3 are inputs 1 to 4
// ("addon/input1" to "addon/input4"), published at the start and whenever its interrupt on
// module pin 8 moves; pins 4 to 7 are outputs 5 to 8, driven from the Boolean Data Hub outputs
// "addon/output5" to "addon/output8". Started by the add-on selection (type 7).
#pragma once

#include <cstdint>

// The card's expander address: 0x20 at every start, moved by "addon/i2c_address".
extern uint8_t Address4I4O_I2C;

void Init_4I4O();
