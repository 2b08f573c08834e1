// A pin service on the wire (docs/ipc.md has the table). Service name "le_gpioPin<N>".
// Results are int32 result codes unless said otherwise.
#pragma once

#include <cstdint>
#include <string>

#include "le_msg.h"

namespace le_gpio_wire
{
inline constexpr le_msg_Protocol Protocol = {"quenmira-gpio-1", 256};

inline std::string ServiceName(int pin)
{
    return "le_gpioPin" + std::to_string(pin);
}

enum MsgId : uint32_t
{
    SetInput = 0,           // uint32 polarity
    SetPushPullOutput = 1,  // uint32 polarity, Boolean value (active or not)
    EnablePullUp = 2,
    EnablePullDown = 3,
    DisableResistors = 4,
    Activate = 5,
    Deactivate = 6,
    Read = 7,                      // -> Boolean: active
    AddChangeEventHandler = 8,     // uint32 edge, uint64 client context, int32 sample ms
                                   // -> uint64 reference
    RemoveChangeEventHandler = 9,  // uint64 reference -> nothing
    DisableEdgeSense = 10,
};
// Event: uint64 client context, Boolean state (active).
inline constexpr uint32_t ChangeEvent = 0;
}  // namespace le_gpio_wire
