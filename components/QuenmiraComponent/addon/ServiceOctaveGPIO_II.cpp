/*
 * Ties module pins to Data Hub inputs: each channel's entry in GPIOS is the change handler's
 * context, so an edge is published under the path stored in that entry.
 */
#include "ServiceOctaveGPIO_II.h"

#include <string>

#include "AddOnChannels.h"
#include "le_log.h"

namespace
{
void OnStateChanege(bool state, void* contextPtr)
{
    LE_INFO("GPIO Input State Changed.");
    io_PushBoolean(static_cast<const AddOnChannel*>(contextPtr)->Path, 0, state);
}

void InitInput(uint8_t n)
{
    const int pin = ADDON_CHANNEL_PIN[n];
    le_gpio_TryConnectService(pin);
    le_gpio_SetInput(pin, LE_GPIO_ACTIVE_HIGH);
    AddOnChannel& channel = GPIOS[n];
    channel.ChangeHandlerRef =
        le_gpio_AddChangeEventHandler(pin, LE_GPIO_EDGE_BOTH, OnStateChanege, &channel, 0);
    NameChannel(n, "input");
    CreateChannelInput(channel,
                       ("Failed to create Data Hub Input GPIO " + std::to_string(n)).c_str());
    // The handler reports edges only, so the level found at the start is published here, after the
    // input was created.
    io_PushBoolean(channel.Path, 0, le_gpio_Read(pin));
}
}  // namespace

void Init1_I()
{
    InitInput(1);
    InitInput(2);
}

void Init2_I()
{
    InitInput(3);
    InitInput(4);
}
