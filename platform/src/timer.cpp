#include "le_timer.h"

#include <algorithm>
#include <climits>
#include <set>
#include <string>
#include <tuple>

#include "le_clock.h"
#include "le_log.h"
#include "loop_internal.h"

struct le_timer;
namespace
{
// Deadline order; timers with equal deadlines fire in the order they were armed.
using Key = std::tuple<uint64_t, uint64_t, le_timer*>;
}  // namespace

struct le_timer
{
    std::string name;
    uint32_t intervalMs = 0;
    uint32_t repeat = 1;
    le_timer_ExpiryHandler_t handler = nullptr;
    void* context = nullptr;
    bool running = false;
    bool firing = false;
    bool deleted = false;
    uint32_t expiries = 0;
    uint64_t deadline = 0;
    uint64_t seq = 0;
    // The schedule's entry while the timer is not armed, kept for the next arming: a timer armed
    // again and again (at every request, at every tick) does not ask for memory each time.
    std::set<Key>::node_type entry;
};

namespace
{
std::set<Key> Schedule;
uint64_t Seq = 0;
// Timers live until deleted, stopped or not, and may outlive the static destructors at exit;
// this set, never destroyed, keeps them owned.
std::set<le_timer*>& Timers = *new std::set<le_timer*>;

void Arm(le_timer* t, uint64_t deadline)
{
    t->deadline = deadline;
    t->seq = ++Seq;
    t->running = true;
    if (t->entry.empty())
    {
        Schedule.insert(Key{t->deadline, t->seq, t});
        return;
    }
    t->entry.value() = Key{t->deadline, t->seq, t};
    Schedule.insert(std::move(t->entry));
}

void Disarm(le_timer* t)
{
    if (!t->running) return;
    t->entry = Schedule.extract(Key{t->deadline, t->seq, t});
    t->running = false;
}
}  // namespace

le_timer_Ref_t le_timer_Create(const char* name)
{
    auto* t = new le_timer;
    t->name = name;
    Timers.insert(t);
    return t;
}

void le_timer_Delete(le_timer_Ref_t timerRef)
{
    if (timerRef == nullptr) return;
    Disarm(timerRef);
    Timers.erase(timerRef);
    // A handler may delete its own timer. le_timer_FireDue still uses the record after the handler
    // returns, so it frees it then.
    if (timerRef->firing)
        timerRef->deleted = true;
    else
        delete timerRef;
}

le_result_t le_timer_SetMsInterval(le_timer_Ref_t timerRef, uint32_t ms)
{
    timerRef->intervalMs = ms;
    if (timerRef->running)
    {
        Disarm(timerRef);
        // The new interval counts in full from now; time already waited is dropped, while the
        // expiry count is kept.
        Arm(timerRef, le_clock_NowMs() + ms);
    }
    return LE_OK;
}

uint32_t le_timer_GetMsInterval(le_timer_Ref_t timerRef)
{
    return timerRef->intervalMs;
}

le_result_t le_timer_SetRepeat(le_timer_Ref_t timerRef, uint32_t repeatCount)
{
    timerRef->repeat = repeatCount;
    return LE_OK;
}

le_result_t le_timer_SetHandler(le_timer_Ref_t timerRef, le_timer_ExpiryHandler_t handler)
{
    timerRef->handler = handler;
    return LE_OK;
}

le_result_t le_timer_SetContextPtr(le_timer_Ref_t timerRef, void* contextPtr)
{
    timerRef->context = contextPtr;
    return LE_OK;
}

void* le_timer_GetContextPtr(le_timer_Ref_t timerRef)
{
    return timerRef->context;
}

le_result_t le_timer_Start(le_timer_Ref_t timerRef)
{
    // A running timer keeps its deadline; le_timer_Restart is the call that moves it.
    if (timerRef->running) return LE_BUSY;
    timerRef->expiries = 0;
    Arm(timerRef, le_clock_NowMs() + timerRef->intervalMs);
    return LE_OK;
}

le_result_t le_timer_Stop(le_timer_Ref_t timerRef)
{
    // A one-shot timer that has fired is no longer running, so stopping it ends here too.
    if (!timerRef->running) return LE_FAULT;
    Disarm(timerRef);
    return LE_OK;
}

le_result_t le_timer_Restart(le_timer_Ref_t timerRef)
{
    Disarm(timerRef);
    return le_timer_Start(timerRef);
}

bool le_timer_IsRunning(le_timer_Ref_t timerRef)
{
    return timerRef->running;
}

uint32_t le_timer_GetExpiryCount(le_timer_Ref_t timerRef)
{
    return timerRef->expiries;
}

uint64_t le_timer_NextDeadline()
{
    // The largest value stands for no deadline at all.
    return Schedule.empty() ? UINT64_MAX : std::get<0>(*Schedule.begin());
}

void le_timer_FireDue(uint64_t nowMs, bool setClock)
{
    while (!Schedule.empty())
    {
        auto [deadline, seq, t] = *Schedule.begin();
        if (deadline > nowMs) break;
        t->entry = Schedule.extract(Schedule.begin());
        t->running = false;
        t->expiries++;

        uint64_t clockNow = le_clock_NowMs();
        if (setClock && clockNow < deadline)
        {
            le_clock_SetManualNow(deadline);
            clockNow = deadline;
        }
        if (t->repeat == 0 || t->expiries < t->repeat)
        {
            // A repeating timer keeps its rhythm; ticks missed while the loop was blocked are
            // skipped rather than fired in a burst. An interval of 0 would never let the loop go.
            uint64_t step = std::max<uint64_t>(t->intervalMs, 1);
            uint64_t next = deadline + step;
            if (next <= clockNow) next = clockNow + step;
            Arm(t, next);
        }

        if (t->handler)
        {
            t->firing = true;
            t->handler(t);
            t->firing = false;
        }
        if (t->deleted) delete t;
    }
}
