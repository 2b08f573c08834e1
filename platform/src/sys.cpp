#include "le_sys.h"

#include <sys/reboot.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "le_event.h"
#include "le_log.h"
#include "le_msg.h"
#include "le_root.h"
#include "le_sim_wire.h"

namespace
{
// Set by tests in place of the reboot; read on any thread.
std::atomic<void (*)(const char*)> TestAction{nullptr};
// A reboot runs once: set by the first request that reboots.
std::atomic<bool> RebootStarted{false};
std::atomic<uint64_t> Requests{0};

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

bool le_sys_RebootExecutes(const char* setting, const std::string& rootDir)
{
    if (setting == nullptr || *setting == '\0' || strcmp(setting, "auto") == 0)
        return rootDir.empty();
    return strcmp(setting, "on") == 0;
}

void le_sys_SetRebootAction(void (*action)(const char* reason))
{
    TestAction.store(action);
}

uint64_t le_sys_RebootRequests()
{
    return Requests.load();
}

void le_sys_ForceReboot(const char* reason)
{
    Requests.fetch_add(1);
    const char* why = reason ? reason : "";
    void (*action)(const char*) = TestAction.load();
    const bool executes =
        action != nullptr || le_sys_RebootExecutes(getenv("QUENMIRA_REBOOT"), le_root_Dir());
    if (!executes)
    {
        LE_WARN("Forced reboot requested (%s); not executed here", why);
    }
    else if (RebootStarted.exchange(true))
    {
        LE_WARN("Forced reboot requested (%s); a reboot is under way", why);
    }
    else
    {
        LE_WARN("Forced reboot requested (%s); rebooting", why);
        if (action != nullptr)
        {
            action(why);
        }
        else
        {
            // What "/sbin/reboot -f" does on the module: the disks synced, then the kernel's
            // reboot at once, without the init system (which may be what hangs).
            sync();
            if (reboot(RB_AUTOBOOT) != 0)
            {
                LE_ERROR("The reboot was refused: %s", strerror(errno));
                RebootStarted.store(false);
            }
        }
    }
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
