#include "mqtt_batch.h"

#include <algorithm>

#include "le_event.h"
#include "le_timer.h"

namespace
{
mqtt_BatchHooks Hooks;
uint32_t HoldMs = 0;
bool Waiting = false;  // a batch is due: at the turn's end or on the send timer
le_timer_Ref_t SendTimer = nullptr;
// The socket is not watched for reading: each batch reads it, and the read timer at the latest.
bool Holding = false;
bool SentSinceTimer = false;
le_timer_Ref_t ReadTimer = nullptr;

void OnReadTimer(le_timer_Ref_t)
{
    if (!Hooks.read()) return;
    if (SentSinceTimer)
    {
        SentSinceTimer = false;
        le_timer_Start(ReadTimer);
        return;
    }
    Holding = false;
    Hooks.watchReads(true);
}

void Send()
{
    Waiting = false;
    if (SendTimer) le_timer_Stop(SendTimer);
    Hooks.send();
    // After the write, whose segment acknowledged what the broker had sent meanwhile.
    if (!Hooks.read()) return;
    if (Holding)
    {
        SentSinceTimer = true;
        return;
    }
    Holding = true;
    SentSinceTimer = false;
    Hooks.watchReads(false);
    le_timer_Start(ReadTimer);
}

void SendQueued(void*, void*)
{
    if (Waiting) Send();
}

void OnSendTimer(le_timer_Ref_t)
{
    if (Waiting) Send();
}
}  // namespace

void mqtt_BatchStart(const mqtt_BatchHooks& hooks, uint32_t holdMs)
{
    Hooks = hooks;
    HoldMs = std::min(holdMs, mqtt_MaxBatchHoldMs);
    if (ReadTimer == nullptr)
    {
        ReadTimer = le_timer_Create("mqtt read hold");
        le_timer_SetHandler(ReadTimer, OnReadTimer);
        SendTimer = le_timer_Create("mqtt batch hold");
        le_timer_SetHandler(SendTimer, OnSendTimer);
    }
    Waiting = false;
    le_timer_Stop(SendTimer);
    mqtt_BatchStop();
    le_timer_SetMsInterval(ReadTimer, std::max(mqtt_ReadHoldMs, 2 * HoldMs));
    le_timer_SetMsInterval(SendTimer, std::max<uint32_t>(HoldMs, 1));
}

void mqtt_BatchWanted()
{
    if (Waiting) return;
    Waiting = true;
    if (HoldMs == 0)
        le_event_QueueFunction(SendQueued, nullptr, nullptr);
    else
        le_timer_Start(SendTimer);
}

void mqtt_BatchStop()
{
    Holding = false;
    SentSinceTimer = false;
    if (ReadTimer) le_timer_Stop(ReadTimer);
}
