// Module pins as services: each pin N is reached through the client le_gpioPinN, which connects
// to the service of that name (the simulator's pin, or a pin service on a real board).
// Every call is made on the loop's thread; change handlers are called on it.
#pragma once

#include <cstdint>

#include "le_result.h"

// Offers the same pin operations in two forms: generic calls that take the pin number, and inline
// per-pin functions stamped out by a macro, each passing its arguments unchanged to the generic
// call with its own number filled in. Both forms therefore act on the same pin and give the same
// results, and can be mixed. A pin is connected first, then set up as input or output with a
// polarity, and only then read, driven or watched for changes. The polarity ties the logical state
// that callers use to the electrical level.
enum le_gpio_Polarity_t : uint32_t
{
    // A high level counts as active, so le_gpio_Activate drives the pin high.
    LE_GPIO_ACTIVE_HIGH = 0,
    // A low level counts as active: le_gpio_Activate drives the pin low, and a line at rest on a
    // pull-up is inactive.
    LE_GPIO_ACTIVE_LOW = 1,
};

// The values combine as bits: rising 1 | falling 2 = both 3. With the fixed uint32_t base the type
// can hold other numbers too, so a switch over a value from outside needs a default.
enum le_gpio_Edge_t : uint32_t
{
    LE_GPIO_EDGE_NONE = 0,
    LE_GPIO_EDGE_RISING = 1,
    LE_GPIO_EDGE_FALLING = 2,
    LE_GPIO_EDGE_BOTH = 3,
};

using le_gpio_ChangeCallbackFunc_t = void (*)(bool state, void* contextPtr);
// Left incomplete here: callers can only keep the pointer and hand it back for removal, not look
// inside or create one.
struct le_gpio_ChangeEventHandler;
using le_gpio_ChangeEventHandlerRef_t = le_gpio_ChangeEventHandler*;

// The generic form, by pin number (8, 13, 25, 33, 42). A call on a pin whose client is not
// connected returns LE_NOT_POSSIBLE (Read: false; Add: null) and is logged.
le_result_t le_gpio_TryConnectService(int pin);
// Gives no result. Afterwards the pin counts as not connected, so further calls on it need a new
// le_gpio_TryConnectService.
void le_gpio_DisconnectService(int pin);
le_result_t le_gpio_SetInput(int pin, le_gpio_Polarity_t polarity);
// The first output value goes in with the switch to output, so no separate Activate or Deactivate
// is needed to set it.
le_result_t le_gpio_SetPushPullOutput(int pin, le_gpio_Polarity_t polarity, bool value);
// The pull acts on the electrical level, whatever the polarity. Example: a button to ground with a
// pull-up and LE_GPIO_ACTIVE_LOW is high and inactive when released, low and active when pressed.
le_result_t le_gpio_EnablePullUp(int pin);
le_result_t le_gpio_EnablePullDown(int pin);
// One call for either pull direction; an input that nothing drives then has no defined level.
le_result_t le_gpio_DisableResistors(int pin);
le_result_t le_gpio_Activate(int pin);
le_result_t le_gpio_Deactivate(int pin);
// The bare bool has no room for an error: false from an unconnected pin looks like a real false,
// so check the connect result beforehand.
bool le_gpio_Read(int pin);
// The handler is a plain function pointer, so a capturing lambda does not fit: state goes through
// contextPtr, which must stay valid while the handler can still be called. Keep the returned
// reference, as removal needs it, and check it for null.
le_gpio_ChangeEventHandlerRef_t le_gpio_AddChangeEventHandler(int pin, le_gpio_Edge_t trigger,
                                                              le_gpio_ChangeCallbackFunc_t handler,
                                                              void* contextPtr, int32_t sampleMs);
// Needs the pin as well as the reference, so code that watches several pins must store each
// reference with its pin.
void le_gpio_RemoveChangeEventHandler(int pin, le_gpio_ChangeEventHandlerRef_t ref);
// Takes no handler reference: it applies to the pin, not to one registration.
le_result_t le_gpio_DisableEdgeSense(int pin);

// The per-pin clients, le_gpioPin8_SetInput(...) and so on.
#define LE_GPIO_PIN_CLIENT(N)                                                               \
    inline le_result_t le_gpioPin##N##_TryConnectService()                                  \
    {                                                                                       \
        return le_gpio_TryConnectService(N);                                                \
    }                                                                                       \
    inline void le_gpioPin##N##_DisconnectService()                                         \
    {                                                                                       \
        le_gpio_DisconnectService(N);                                                       \
    }                                                                                       \
    inline le_result_t le_gpioPin##N##_SetInput(le_gpio_Polarity_t p)                       \
    {                                                                                       \
        return le_gpio_SetInput(N, p);                                                      \
    }                                                                                       \
    inline le_result_t le_gpioPin##N##_SetPushPullOutput(le_gpio_Polarity_t p, bool v)      \
    {                                                                                       \
        return le_gpio_SetPushPullOutput(N, p, v);                                          \
    }                                                                                       \
    inline le_result_t le_gpioPin##N##_EnablePullUp()                                       \
    {                                                                                       \
        return le_gpio_EnablePullUp(N);                                                     \
    }                                                                                       \
    inline le_result_t le_gpioPin##N##_EnablePullDown()                                     \
    {                                                                                       \
        return le_gpio_EnablePullDown(N);                                                   \
    }                                                                                       \
    inline le_result_t le_gpioPin##N##_DisableResistors()                                   \
    {                                                                                       \
        return le_gpio_DisableResistors(N);                                                 \
    }                                                                                       \
    inline le_result_t le_gpioPin##N##_Activate()                                           \
    {                                                                                       \
        return le_gpio_Activate(N);                                                         \
    }                                                                                       \
    inline le_result_t le_gpioPin##N##_Deactivate()                                         \
    {                                                                                       \
        return le_gpio_Deactivate(N);                                                       \
    }                                                                                       \
    inline bool le_gpioPin##N##_Read()                                                      \
    {                                                                                       \
        return le_gpio_Read(N);                                                             \
    }                                                                                       \
    inline le_gpio_ChangeEventHandlerRef_t le_gpioPin##N##_AddChangeEventHandler(           \
        le_gpio_Edge_t t, le_gpio_ChangeCallbackFunc_t h, void* c, int32_t s)               \
    {                                                                                       \
        return le_gpio_AddChangeEventHandler(N, t, h, c, s);                                \
    }                                                                                       \
    inline void le_gpioPin##N##_RemoveChangeEventHandler(le_gpio_ChangeEventHandlerRef_t r) \
    {                                                                                       \
        le_gpio_RemoveChangeEventHandler(N, r);                                             \
    }                                                                                       \
    inline le_result_t le_gpioPin##N##_DisableEdgeSense()                                   \
    {                                                                                       \
        return le_gpio_DisableEdgeSense(N);                                                 \
    }

// Each use defines one pin's full set: with 8, le_gpioPin8_Read() returns le_gpio_Read(8). The
// argument must be the bare number, because ## pastes it unexpanded and a named constant would end
// up in the function names. Using a number twice would define the same functions twice. No
// semicolon is needed, since the expansion is whole function definitions; they are inline so that
// several source files can include this header.
LE_GPIO_PIN_CLIENT(8)
LE_GPIO_PIN_CLIENT(13)
LE_GPIO_PIN_CLIENT(25)
LE_GPIO_PIN_CLIENT(33)
LE_GPIO_PIN_CLIENT(42)
