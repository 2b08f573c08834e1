/*
 * Drives module pins from Data Hub outputs: each pin is configured before its output is created,
 * so a value reaching the push handler finds the pin ready.
 */
#include "ServiceOctaveGPIO_OO.h"

#include <string>

#include "AddOnChannels.h"
#include "le_log.h"

namespace
{
void HandleGPIOPush(double timestamp, bool value, void* contextPtr)
{
    LE_INFO("GPIO Output State Changed.");
    const auto* channel = static_cast<const AddOnChannel*>(contextPtr);
    // Number indexes the pin table, so a channel outside 1 to 4 is dropped here, after the log
    // line, and moves no pin.
    if (channel->Number < 1 || channel->Number > 4) return;
    const int pin = ADDON_CHANNEL_PIN[channel->Number];
    if (value)
        le_gpio_Activate(pin);
    else
        le_gpio_Deactivate(pin);
}

void InitOutput(uint8_t n)
{
    const int pin = ADDON_CHANNEL_PIN[n];
    le_gpio_TryConnectService(pin);
    le_gpio_EnablePullUp(pin);
    le_gpio_SetPushPullOutput(pin, LE_GPIO_ACTIVE_HIGH, false);
    AddOnChannel& channel = NameChannel(n, "output");
    CreateChannelOutput(channel, HandleGPIOPush,
                        ("Failed to create Output " + std::to_string(n)).c_str());
}
}  // namespace

void Init1_O()
{
    InitOutput(1);
    InitOutput(2);
}

void Init2_O()
{
    InitOutput(3);
    InitOutput(4);
}
