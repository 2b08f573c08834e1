#include "mqtt_batch.h"

#include <algorithm>

#include "le_event.h"
#include "le_timer.h"

namespace
{
mqtt_BatchHooks Hooks;
bool Waiting = false;  // a batch is due at the turn's end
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
}  // namespace

uint32_t mqtt_BatchReadHoldMs(uint32_t batchMs)
{
    return std::max(mqtt_ReadHoldMs, 2 * std::min(batchMs, mqtt_MaxBatchMs));
}

void mqtt_BatchStart(const mqtt_BatchHooks& hooks, uint32_t batchMs)
{
    Hooks = hooks;
    if (ReadTimer == nullptr)
    {
        ReadTimer = le_timer_Create("mqtt read hold");
        le_timer_SetHandler(ReadTimer, OnReadTimer);
    }
    Waiting = false;
    mqtt_BatchStop();
    le_timer_SetMsInterval(ReadTimer, mqtt_BatchReadHoldMs(batchMs));
}

void mqtt_BatchWanted()
{
    if (Waiting) return;
    Waiting = true;
    le_event_QueueFunction(SendQueued, nullptr, nullptr);
}

void mqtt_BatchStop()
{
    Holding = false;
    SentSinceTimer = false;
    if (ReadTimer) le_timer_Stop(ReadTimer);
}
