// When the MQTT bridge talks to its broker. What the bridge queues during a turn of the loop goes
// out at the turn's end, together (one write, one TCP segment, for a whole packet of Data Hub
// events), or, with a hold, at most that many milliseconds after the first of it: fewer, larger
// writes for a little latency. While batches flow, the broker's socket is read along with each
// one (the acknowledgements of the batch before, any set message) instead of waking the loop for
// every acknowledgement; a while after the last batch it is read once more and watched again.
// Used by the bridge (mqtt_bridge.cpp), which does the talking in its hooks.
#pragma once

#include <cstdint>

struct mqtt_BatchHooks
{
    void (*send)() = nullptr;  // sends what waits
    // Reads what the broker sent, without waiting; false when there is no connection (any more).
    bool (*read)() = nullptr;
    void (*watchReads)(bool on) = nullptr;  // the loop wakes up for the broker's data, or not
};

// How long the socket's reading rides along with the batches after the last one, at least (twice
// the hold when that is longer).
inline constexpr uint32_t mqtt_ReadHoldMs = 5;
// The longest hold that mqtt_BatchStart takes.
inline constexpr uint32_t mqtt_MaxBatchHoldMs = 10;

// Sets the hooks and the hold (0: none, the end of the turn; at most mqtt_MaxBatchHoldMs), on the
// loop's thread before the first batch.
void mqtt_BatchStart(const mqtt_BatchHooks& hooks, uint32_t holdMs = 0);
// Something waits to be sent: it goes at the end of this turn of the loop, with whatever else the
// turn queued, or once the hold since the first thing waiting has passed.
void mqtt_BatchWanted();
// The connection went: nothing more is read for it, and the next one is watched from the start.
void mqtt_BatchStop();
