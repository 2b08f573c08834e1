// The pin services le_gpioPinN (le_gpio_wire.h) over the device's pin models.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "le_msg.h"
#include "le_ref.h"
#include "pin.h"

namespace sim
{

class GpioService
{
  public:
    explicit GpioService(Pin& pin) : pin_(pin) {}
    GpioService(const GpioService&) = delete;
    GpioService& operator=(const GpioService&) = delete;
    ~GpioService() { Hide(); }

    void Advertise();
    // Closes every session (their handlers go) and removes the socket.
    void Hide();

  private:
    // A change handler that a client added; it lives as long as the client's session.
    struct Registration
    {
        GpioService* service;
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

}  // namespace sim
