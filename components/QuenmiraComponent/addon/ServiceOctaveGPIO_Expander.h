// What the two expander cards share: an MCP23008 on "/dev/i2c-4" with its interrupt output on
// module pin 8. Each card (8I, 4I4O) describes itself in an ExpanderCard; the code here does
// the rest, and the add-on selection stops it.
// Everything runs on the event loop; every register access opens and closes the bus.
#pragma once

#include <cstdint>

#include "io.h"
#include "le_gpio.h"

struct ExpanderSetupWrite
{
    uint8_t Register;
    uint8_t Value;
};

struct ExpanderCard
{
    // The card's expander address, 0x20 to 0x23.
    uint8_t* Address;
    // The card's setup writes, in order.
    const ExpanderSetupWrite* Setup;
    int SetupCount;
    // Channels 1 to Inputs are the card's inputs, port bits 0 to Inputs - 1.
    uint8_t Inputs;
    le_gpio_ChangeCallbackFunc_t OnChange;
    io_NumericPushHandlerFunc_t OnAddressPush;
};

// Writes [reg, value] after the bus check; true when the expander took both bytes. A bus that
// cannot be opened or fails its check asks for a reboot.
bool ExpanderWrite(uint8_t address, uint8_t reg, uint8_t value);
// The register's byte after the bus check, or 0 when none was read.
uint8_t ExpanderRead(uint8_t address, uint8_t reg);

// The card's setup writes at its address, each logged as set up or failed; a failure does not
// stop the rest.
void SetupExpander(const ExpanderCard& card);
// The card's start up to its inputs: pin 8 as the interrupt input, the expander at 0x20 set up,
// "addon/i2c_address" and the input channels with their first levels.
void StartExpanderCard(const ExpanderCard& card);
// The card's pin-8 change handler: publishes every input that changed until the expander has
// no interrupt pending. A port that cannot be read publishes nothing and is read again a second
// later.
void ExpanderInterrupt(const ExpanderCard& card);
// The card is torn down: no read is retried for it any more.
void StopExpanderCard();
// The card's "addon/i2c_address" handler: 0 to 3 choose 0x20 to 0x23, anything else keeps the
// address; then the setup runs again.
void SelectExpanderAddress(const ExpanderCard& card, double value);
