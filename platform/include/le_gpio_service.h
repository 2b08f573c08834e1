// The server side of the pin services le_gpioPinN (le_gpio_wire.h). The protocol, the clients'
// change handlers and their references live here once; what stands behind a pin (the
// simulator's model, a line of a Linux GPIO chip) implements le_gpio_service::Pin.
// Everything runs on the loop's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "le_gpio.h"
#include "le_msg.h"
#include "le_ref.h"
#include "le_result.h"

namespace le_gpio_service
{

// The pins that the module has: 8, 13, 25, 33 and 42.
inline constexpr int ModulePins[] = {8, 13, 25, 33, 42};
bool IsModulePin(int number);
// "8, 13, 25, 33, 42", for messages.
std::string ModulePinList();

// Called with the pin's active state after an edge of its level.
using ChangeHandler = std::function<void(bool active)>;

// What a pin service asks of its pin. The result codes go to the client as they are.
class Pin
{
  public:
    virtual ~Pin() = default;
    virtual int Number() const = 0;
    virtual le_result_t SetInput(le_gpio_Polarity_t polarity) = 0;
    virtual le_result_t SetPushPullOutput(le_gpio_Polarity_t polarity, bool active) = 0;
    virtual le_result_t EnablePullUp() = 0;
    virtual le_result_t EnablePullDown() = 0;
    virtual le_result_t DisableResistors() = 0;
    // LE_FAULT on an input: only an output has a value to set.
    virtual le_result_t Activate() = 0;
    virtual le_result_t Deactivate() = 0;
    // The active state.
    virtual bool Read() = 0;
    // Sets the pin's edge sense, which every handler of the pin shares, as on the hardware.
    // The edge is one of the level as it is on the line (rising: low to high), whatever the
    // polarity. Returns a handler id, 0 when the edge does not exist or cannot be sensed.
    virtual uint64_t AddChangeEventHandler(le_gpio_Edge_t edge, ChangeHandler handler) = 0;
    // A client removed its handler. Removing the last handler also turns edge sensing off.
    virtual void RemoveChangeEventHandler(uint64_t id) = 0;
    // As RemoveChangeEventHandler, for a handler whose client went away.
    virtual void DropChangeEventHandler(uint64_t id) = 0;
    virtual le_result_t DisableEdgeSense() = 0;
};

// The change handlers of one pin, for its implementations.
class ChangeHandlers
{
  public:
    uint64_t Add(ChangeHandler handler);
    // True when id was the last handler.
    bool Drop(uint64_t id);
    // Calls every handler; a handler may drop handlers, its own included.
    void Call(bool active);
    size_t Count() const { return handlers_.size(); }

  private:
    std::map<uint64_t, ChangeHandler> handlers_;
    uint64_t nextId_ = 1;
};

// The service le_gpioPinN of one pin, with its clients' handlers. The pin outlives it.
class Service
{
  public:
    explicit Service(Pin& pin) : pin_(pin) {}
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    ~Service() { Hide(); }

    // Creates run/quenmira/le_gpioPinN.sock; ends the process when it cannot (le_msg).
    void Advertise();
    // Closes every session (their handlers go) and removes the socket.
    void Hide();

  private:
    // A change handler that a client added; it lives as long as the client's session.
    struct Registration
    {
        Service* service;
        le_msg_SessionRef_t session;
        uint64_t clientContext;
        uint64_t pinHandler;
        le_ref_Ref_t ref;
    };

    static void OnRequest(le_msg_Request& req, void* contextPtr);
    static void OnClose(le_msg_SessionRef_t session, void* contextPtr);
    void Handle(le_msg_Request& req);
    void Add(le_msg_Request& req, le_gpio_Edge_t edge, uint64_t clientContext);
    void Remove(le_msg_Request& req, le_ref_Ref_t ref);
    void Drop(Registration* reg);
    void Notify(const Registration& reg, bool active);

    Pin& pin_;
    le_msg_ServiceRef_t service_ = nullptr;
    std::vector<std::unique_ptr<Registration>> registrations_;
};

}  // namespace le_gpio_service
