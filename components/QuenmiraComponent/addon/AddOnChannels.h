// The add-on channel table: the eight channels the add-on cards publish under "addon/", with
// their Data Hub paths, last states and handler references. The cards fill it; the add-on
// selection tears it down. Both include this file, and it includes neither.
#pragma once

#include <cstdint>

#include "io.h"
#include "le_gpio.h"

struct AddOnChannel
{
    uint8_t Number;
    char Path[50];
    uint8_t State;
    le_gpio_ChangeEventHandlerRef_t ChangeHandlerRef;
    io_BooleanPushHandlerRef_t PushHandlerRef;
};

// Entries 1 to 8 are channels 1 to 8; entry 0 is not used.
extern AddOnChannel GPIOS[9];
// The expander cards' "addon/i2c_address" handler, removed with the channels.
extern io_NumericPushHandlerRef_t AddressHandlerGPIO_I2C;

// The module pin wired to add-on channels 1 to 4 (index 0 is not used).
inline constexpr int ADDON_CHANNEL_PIN[5] = {0, 42, 33, 13, 8};

// Entry n (1 to 8) as channel n: its Number, and as Path "addon/" kind n, kind being "input" or
// "output".
AddOnChannel& NameChannel(uint8_t n, const char* kind);
// The channel's Boolean input, defaulted to false when it could be created; otherwise failure
// is logged and no default is set.
void CreateChannelInput(const AddOnChannel& channel, const char* failure);
// The channel's Boolean output: failure is logged when it cannot be created, the default false
// is set either way, and handler is added with the entry as context (PushHandlerRef).
void CreateChannelOutput(AddOnChannel& channel, io_BooleanPushHandlerFunc_t handler,
                         const char* failure);
