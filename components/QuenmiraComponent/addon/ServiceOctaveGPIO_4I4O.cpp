#include "ServiceOctaveGPIO_4I4O.h"

#include <iterator>

#include "AddOnChannels.h"
#include "Mcp23008.h"
#include "ServiceOctaveGPIO_Expander.h"
#include "le_log.h"

uint8_t Address4I4O_I2C = MCP23008_BASE_ADDRESS;

namespace
{
constexpr uint8_t INPUT_PINS = 0x0F;

// Pins 4 to 7 drive outputs 5 to 8; an input held low reads 1.
// clang-format off
constexpr ExpanderSetupWrite SETUP[] = {
    {MCP23008_IODIR, INPUT_PINS},
    {MCP23008_IPOL, INPUT_PINS},
    {MCP23008_GPINTEN, INPUT_PINS},
    {MCP23008_IOCON, MCP23008_IOCON_SEQOP | MCP23008_IOCON_ODR},
    {MCP23008_GPPU, 0x00},
};
// clang-format on

void OnStateChanege4I4O(bool state, void* contextPtr);
void HandleSettingsAddressPush4I4O(double timestamp, double value, void* contextPtr);

const ExpanderCard CARD = {.Address = &Address4I4O_I2C,
                           .Setup = SETUP,
                           .SetupCount = static_cast<int>(std::size(SETUP)),
                           .Inputs = 4,
                           .OnChange = OnStateChanege4I4O,
                           .OnAddressPush = HandleSettingsAddressPush4I4O};

void OnStateChanege4I4O(bool state, void* contextPtr)
{
    ExpanderInterrupt(CARD);
}

void HandleSettingsAddressPush4I4O(double timestamp, double value, void* contextPtr)
{
    SelectExpanderAddress(CARD, value);
}

// Every push rewrites all four outputs: bit 4 for output 5 up to bit 7 for output 8.
void HandleGPIO4I4OPush(double timestamp, bool value, void* contextPtr)
{
    static_cast<AddOnChannel*>(contextPtr)->State = value;
    LE_INFO("GPIO Output State Changed.");
    uint8_t latch = 0;
    for (int k = 5; k <= 8; k++)
    {
        if (GPIOS[k].State != 0) latch |= static_cast<uint8_t>(1u << (k - 1));
    }
    ExpanderWrite(Address4I4O_I2C, MCP23008_OLAT, latch);
}
}  // namespace

void Init_4I4O()
{
    StartExpanderCard(CARD);
    // The entries may hold input levels of the eight-input card or outputs of an earlier run,
    // and every handler writes the latch from all four: each output starts off until its own
    // value arrives.
    for (int k = 5; k <= 8; k++)
        GPIOS[k].State = 0;
    for (uint8_t k = 5; k <= 8; k++)
        CreateChannelOutput(NameChannel(k, "output"), HandleGPIO4I4OPush,
                            "Failed to create Output 4");
}
