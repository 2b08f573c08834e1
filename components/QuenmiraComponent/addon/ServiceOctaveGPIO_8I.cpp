#include "ServiceOctaveGPIO_8I.h"

#include <iterator>

#include "Mcp23008.h"
#include "ServiceOctaveGPIO_Expander.h"

uint8_t Address_I2C = MCP23008_BASE_ADDRESS;

namespace
{
// All pins are inputs; an input held low reads 1. IODIR is written, not left at its power-on
// 0xFF: the four-input/four-output card may have set pins 4 to 7 as outputs on the same chip.
constexpr ExpanderSetupWrite SETUP[] = {
    {MCP23008_IODIR, 0xFF},   {MCP23008_IPOL, 0xFF},
    {MCP23008_GPINTEN, 0xFF}, {MCP23008_IOCON, MCP23008_IOCON_SEQOP | MCP23008_IOCON_ODR},
    {MCP23008_GPPU, 0x00},
};

void OnStateChanege8I(bool state, void* contextPtr);
void HandleSettingsAddressPush(double timestamp, double value, void* contextPtr);

const ExpanderCard CARD = {.Address = &Address_I2C,
                           .Setup = SETUP,
                           .SetupCount = static_cast<int>(std::size(SETUP)),
                           .Inputs = 8,
                           .OnChange = OnStateChanege8I,
                           .OnAddressPush = HandleSettingsAddressPush};

void OnStateChanege8I(bool state, void* contextPtr)
{
    ExpanderInterrupt(CARD);
}

void HandleSettingsAddressPush(double timestamp, double value, void* contextPtr)
{
    SelectExpanderAddress(CARD, value);
}
}  // namespace

void Init_8Inputs()
{
    StartExpanderCard(CARD);
}
