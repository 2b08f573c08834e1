// The add-on board selection and the channel table that the add-on cards share.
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
extern io_NumericPushHandlerRef_t AddressHandlerGPIO_I2C;

// The module pin wired to add-on channels 1 to 4 (index 0 is not used).
inline constexpr int ADDON_CHANNEL_PIN[5] = {0, 42, 33, 13, 8};

// A numeric Data Hub value used as a code: to an unsigned 32-bit integer (fraction dropped,
// negatives and NaN to 0, saturating), then its low 8 bits.
uint8_t NumericToCode(double value);

// The push handler of "settings/addon_type": tears down the running add-on and starts the
// chosen one. The context record's first byte receives the type code.
void HandleSettingsAddOnPush(double timestamp, double value, void* contextPtr);

// Tears the running add-on card down; with disableEdges set the four module pins also lose
// edge detection.
void DeleteAddOnResources(uint8_t disableEdges);

// ---- for the cards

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
