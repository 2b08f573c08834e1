// The simulator's control service (le_sim_wire.h): ctl command lines and reboot reports.
#pragma once

#include "device.h"
#include "le_msg.h"

namespace sim
{

class ControlService
{
  public:
    explicit ControlService(Device& device) : device_(device) {}
    ControlService(const ControlService&) = delete;
    ControlService& operator=(const ControlService&) = delete;
    ~ControlService() { Hide(); }

    void Advertise();
    void Hide();

  private:
    static void OnRequest(le_msg_Request& req, void* contextPtr);
    void Handle(le_msg_Request& req);

    Device& device_;
    le_msg_ServiceRef_t service_ = nullptr;
};

// `quenmira-sim ctl`: sends words to the simulator under the device root, prints its answer and
// returns the exit code (4 when no simulator runs there).
int RunCtlClient(const std::vector<std::string>& words);

}  // namespace sim
