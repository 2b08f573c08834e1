#include "le_sys.h"

#include <vector>

#include "le_log.h"
#include "le_msg.h"
#include "le_sim_wire.h"

void le_sys_ForceReboot(const char* reason)
{
    const char* why = reason ? reason : "";
    // Nothing here may ever reboot the machine it runs on: tests run as root on shared hosts.
    LE_WARN("Forced reboot requested (%s); not executed here", why);
    le_msg_SessionRef_t sim = nullptr;
    if (le_msg_TryConnect(le_sim_wire::ServiceName, le_sim_wire::Protocol, &sim) != LE_OK) return;
    le_pack_Writer w = le_msg_NewRequest(sim, le_sim_wire::RebootRequest);
    w.String(why, le_sim_wire::MaxArg);
    std::vector<uint8_t> reply;
    le_msg_RequestSync(sim, w, reply, nullptr);
    le_msg_CloseSession(sim);
}
