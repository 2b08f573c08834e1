/*
 * Drives GPIO pins by messages to services, with a separate session for each pin. A pin has to be
 * connected with le_gpio_TryConnectService first; after that a call packs its parameters into a
 * request, sends it on the pin's session and waits for the reply. Changes travel the other way:
 * the service sends an event with the number of a handler, and OnEvent finds that handler in the
 * pin's table and calls its function. The table of pins, the counter and the reply buffer are
 * shared without a lock.
 */
#include "le_gpio.h"

#include <map>
#include <memory>
#include <vector>

#include "le_gpio_wire.h"
#include "le_log.h"
#include "le_msg.h"

// Carries two names for one registration: clientId is chosen here and comes back in events,
// serviceRef is the service's answer and is needed to remove the handler there.
struct le_gpio_ChangeEventHandler
{
    int pin;
    uint64_t clientId;
    uint64_t serviceRef;
    le_gpio_ChangeCallbackFunc_t func;
    void* context;
};

namespace
{
struct Pin
{
    // Null before connecting, after disconnecting and once the service is gone; the entry itself
    // stays in Pins.
    le_msg_SessionRef_t session = nullptr;
    // Owns the handlers. The references callers hold point into it and end with removal,
    // disconnection or loss of the service.
    std::map<uint64_t, std::unique_ptr<le_gpio_ChangeEventHandler>> handlers;
};

std::map<int, Pin> Pins;
uint64_t NextClientId = 1;
std::vector<uint8_t> ReplyBuf;

void OnEvent(le_msg_SessionRef_t, uint32_t msgId, le_pack_Reader& params, void* ctx)
{
    Pin& pin = Pins[static_cast<int>(reinterpret_cast<intptr_t>(ctx))];
    uint64_t clientId;
    bool state;
    // The reads follow the order of the message, number first and state second, and anything
    // incomplete or of another kind is ignored.
    if (msgId != le_gpio_wire::ChangeEvent || !params.U64(clientId) || !params.Bool(state)) return;
    auto it = pin.handlers.find(clientId);
    // An event may still be on its way when its handler is removed. As numbers are not reused, it
    // cannot hit a later handler.
    if (it == pin.handlers.end()) return;
    le_gpio_ChangeEventHandler* h = it->second.get();
    // The function may remove its own handler, which frees h, so nothing may use h after this
    // call.
    h->func(state, h->context);
}

void OnClosed(le_msg_SessionRef_t, void* ctx)
{
    int n = static_cast<int>(reinterpret_cast<intptr_t>(ctx));
    LE_ERROR("The service of pin %d went away", n);
    Pins[n].session = nullptr;
    // After a reconnection the pin starts without handlers, and callers have to add theirs again.
    Pins[n].handlers.clear();
}

le_msg_SessionRef_t SessionOf(int pin)
{
    // find rather than [], so that asking about an unknown pin does not create an entry for it.
    auto it = Pins.find(pin);
    if (it == Pins.end() || it->second.session == nullptr)
    {
        LE_ERROR("Pin %d is not connected", pin);
        return nullptr;
    }
    return it->second.session;
}

// Sends a request; false when the pin is not connected or its service is gone.
bool Call(int pin, le_pack_Writer& w, le_pack_Reader* reply)
{
    le_msg_SessionRef_t s = SessionOf(pin);
    return s != nullptr && le_msg_RequestSync(s, w, ReplyBuf, reply) == LE_OK;
}

// A request answered by a result code; fill adds its parameters.
template <typename Fill>
le_result_t ResultOf(int pin, uint32_t msgId, Fill fill)
{
    le_msg_SessionRef_t s = SessionOf(pin);
    // LE_NOT_POSSIBLE means no session, LE_FAULT a failed request or a reply without a result;
    // otherwise the service's own result is passed on.
    if (s == nullptr) return LE_NOT_POSSIBLE;
    le_pack_Writer w = le_msg_NewRequest(s, msgId);
    fill(w);
    le_pack_Reader r;
    int32_t result = LE_FAULT;
    if (!Call(pin, w, &r) || !r.I32(result)) return LE_FAULT;
    return static_cast<le_result_t>(result);
}

le_result_t Simple(int pin, uint32_t msgId)
{
    return ResultOf(pin, msgId, [](le_pack_Writer&) {});
}
}  // namespace

le_result_t le_gpio_TryConnectService(int pin)
{
    Pin& p = Pins[pin];
    // Connecting again is harmless: the existing session and its handlers stay.
    if (p.session) return LE_OK;
    le_msg_SessionRef_t s = nullptr;
    le_result_t r =
        le_msg_TryConnect(le_gpio_wire::ServiceName(pin).c_str(), le_gpio_wire::Protocol, &s);
    if (r != LE_OK) return r;
    // The pin number itself travels in the pointer, so there is no context object to keep alive or
    // free.
    void* ctx = reinterpret_cast<void*>(static_cast<intptr_t>(pin));
    le_msg_SetEventHandler(s, OnEvent, ctx);
    le_msg_SetSessionCloseHandler(s, OnClosed, ctx);
    p.session = s;
    return LE_OK;
}

void le_gpio_DisconnectService(int pin)
{
    auto it = Pins.find(pin);
    if (it == Pins.end() || it->second.session == nullptr) return;
    le_msg_CloseSession(it->second.session);
    // The empty session lets a later le_gpio_TryConnectService open a new one.
    it->second.session = nullptr;
    it->second.handlers.clear();
}

le_result_t le_gpio_SetInput(int pin, le_gpio_Polarity_t polarity)
{
    return ResultOf(pin, le_gpio_wire::SetInput, [&](le_pack_Writer& w) { w.U32(polarity); });
}

le_result_t le_gpio_SetPushPullOutput(int pin, le_gpio_Polarity_t polarity, bool value)
{
    return ResultOf(pin, le_gpio_wire::SetPushPullOutput,
                    [&](le_pack_Writer& w)
                    {
                        // The order of the writes is part of the message format: polarity before
                        // value.
                        w.U32(polarity);
                        w.Bool(value);
                    });
}

le_result_t le_gpio_EnablePullUp(int pin)
{
    return Simple(pin, le_gpio_wire::EnablePullUp);
}

le_result_t le_gpio_EnablePullDown(int pin)
{
    return Simple(pin, le_gpio_wire::EnablePullDown);
}

le_result_t le_gpio_DisableResistors(int pin)
{
    return Simple(pin, le_gpio_wire::DisableResistors);
}

le_result_t le_gpio_Activate(int pin)
{
    return Simple(pin, le_gpio_wire::Activate);
}

le_result_t le_gpio_Deactivate(int pin)
{
    return Simple(pin, le_gpio_wire::Deactivate);
}

le_result_t le_gpio_DisableEdgeSense(int pin)
{
    return Simple(pin, le_gpio_wire::DisableEdgeSense);
}

bool le_gpio_Read(int pin)
{
    le_msg_SessionRef_t s = SessionOf(pin);
    if (s == nullptr) return false;
    le_pack_Writer w = le_msg_NewRequest(s, le_gpio_wire::Read);
    le_pack_Reader r;
    bool active = false;
    // false also stands for a pin that is not connected or a request that failed, not just for an
    // inactive pin.
    if (!Call(pin, w, &r) || !r.Bool(active)) return false;
    return active;
}

le_gpio_ChangeEventHandlerRef_t le_gpio_AddChangeEventHandler(int pin, le_gpio_Edge_t trigger,
                                                              le_gpio_ChangeCallbackFunc_t handler,
                                                              void* contextPtr, int32_t sampleMs)
{
    le_msg_SessionRef_t s = SessionOf(pin);
    if (s == nullptr) return nullptr;
    // Owned locally until the service has answered, so a failed request frees it on return.
    auto h = std::make_unique<le_gpio_ChangeEventHandler>(
        le_gpio_ChangeEventHandler{pin, NextClientId++, 0, handler, contextPtr});
    le_pack_Writer w = le_msg_NewRequest(s, le_gpio_wire::AddChangeEventHandler);
    w.U32(trigger);
    w.U64(h->clientId);
    w.I32(sampleMs);
    le_pack_Reader r;
    if (!Call(pin, w, &r) || !r.U64(h->serviceRef)) return nullptr;
    // Taken before the move, which leaves h empty; the object keeps its address in the table.
    le_gpio_ChangeEventHandler* raw = h.get();
    Pins[pin].handlers[raw->clientId] = std::move(h);
    return raw;
}

void le_gpio_RemoveChangeEventHandler(int pin, le_gpio_ChangeEventHandlerRef_t ref)
{
    if (ref == nullptr) return;
    auto p = Pins.find(pin);
    if (p == Pins.end()) return;
    // Numbers are unique across pins, so a reference registered on another pin is not found here
    // and nothing happens.
    auto it = p->second.handlers.find(ref->clientId);
    if (it == p->second.handlers.end() || it->second.get() != ref) return;
    // Copied first, because erasing the entry frees ref.
    uint64_t serviceRef = ref->serviceRef;
    // Removed here before the service is asked, so a change reported in the meantime no longer
    // calls the function.
    p->second.handlers.erase(it);
    le_msg_SessionRef_t s = SessionOf(pin);
    if (s == nullptr) return;
    le_pack_Writer w = le_msg_NewRequest(s, le_gpio_wire::RemoveChangeEventHandler);
    w.U64(serviceRef);
    Call(pin, w, nullptr);
}
