#include "PortWatch.h"

#include <unistd.h>

#include "le_clock.h"
#include "le_log.h"
#include "le_root.h"

namespace
{
void Look(le_timer_Ref_t timer)
{
    auto* watch = static_cast<PortWatch*>(le_timer_GetContextPtr(timer));
    // Opening a device that is not there (or not ours yet: udev sets its group a moment after
    // it appears) would log an error every second; only a device that can be opened is.
    if (access(le_root_Path(watch->path).c_str(), R_OK | W_OK) == 0 && watch->reopen())
    {
        le_timer_Stop(watch->timer);
        LE_INFO("%s port %s is back.", watch->link, watch->path);
        return;
    }
    uint64_t now = le_clock_NowMs();
    if (now - watch->remindedAtMs < PORT_WATCH_REMINDER_MS) return;
    watch->remindedAtMs = now;
    LE_WARN("%s port %s still gone after %llu s.", watch->link, watch->path,
            static_cast<unsigned long long>((now - watch->lostAtMs) / 1000));
}
}  // namespace

void PortWatch_Lost(PortWatch* watch, const char* path, const char* why)
{
    if (PortWatch_Waiting(watch)) return;
    watch->path = path;
    LE_WARN("%s port %s %s; waiting for it to come back.", watch->link, path, why);
    watch->lostAtMs = le_clock_NowMs();
    watch->remindedAtMs = watch->lostAtMs;
    if (watch->timer == nullptr)
    {
        watch->timer = le_timer_Create(watch->timerName);
        le_timer_SetMsInterval(watch->timer, PORT_WATCH_LOOK_MS);
        le_timer_SetRepeat(watch->timer, 0);
        le_timer_SetHandler(watch->timer, Look);
        le_timer_SetContextPtr(watch->timer, watch);
    }
    le_timer_Restart(watch->timer);
}

void PortWatch_Stop(PortWatch* watch)
{
    if (watch->timer) le_timer_Stop(watch->timer);
}

bool PortWatch_Waiting(const PortWatch* watch)
{
    return watch->timer != nullptr && le_timer_IsRunning(watch->timer);
}
