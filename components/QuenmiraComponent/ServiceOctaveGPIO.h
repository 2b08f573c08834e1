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

// Tears the running add-on card down; with disableEdges set the four module pins also lose
// edge detection.
void DeleteAddOnResources(uint8_t disableEdges);
