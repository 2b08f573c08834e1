#include "le_sys.h"

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "le_event.h"
#include "le_log.h"
#include "le_msg.h"
#include "le_sim_wire.h"

namespace
{
// Tells the simulator under the device root, when there is one. On the loop's thread only: the
// reply to a session comes in through the loop.
void ReportToSimulator(const char* why)
{
    le_msg_SessionRef_t sim = nullptr;
    if (le_msg_TryConnect(le_sim_wire::ServiceName, le_sim_wire::Protocol, &sim) != LE_OK) return;
    le_pack_Writer w = le_msg_NewRequest(sim, le_sim_wire::RebootRequest);
    w.String(why, le_sim_wire::MaxArg);
    std::vector<uint8_t> reply;
    le_msg_RequestSync(sim, w, reply, nullptr);
    le_msg_CloseSession(sim);
}

// Reasons given on other threads, for the loop to report; kept here rather than with the
// queued function, so that none is lost as a leak when the process ends first.
struct PendingReports
{
    std::mutex lock;
    std::deque<std::string> reasons;
};

// Never destroyed: a sampling thread may still ask while the process exits.
PendingReports& Pending()
{
    static auto* pending = new PendingReports;
    return *pending;
}

void ReportQueued(void*, void*)
{
    PendingReports& p = Pending();
    for (;;)
    {
        std::string why;
        {
            std::lock_guard<std::mutex> hold(p.lock);
            if (p.reasons.empty()) return;
            why = std::move(p.reasons.front());
            p.reasons.pop_front();
        }
        ReportToSimulator(why.c_str());
    }
}
}  // namespace

void le_sys_ForceReboot(const char* reason)
{
    const char* why = reason ? reason : "";
    // Nothing here may ever reboot the machine it runs on: tests run as root on shared hosts.
    LE_WARN("Forced reboot requested (%s); not executed here", why);
    // A converter's sampling thread asks too: waiting there for a reply that the loop takes would
    // hang it, with the converter's lock held.
    if (le_event_IsLoopThread())
    {
        ReportToSimulator(why);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(Pending().lock);
        Pending().reasons.emplace_back(why);
    }
    le_event_QueueFunction(ReportQueued, nullptr, nullptr);
}
