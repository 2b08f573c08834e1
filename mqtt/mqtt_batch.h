// When the MQTT bridge talks to its broker. What the bridge queues during a turn of the loop goes
// out at the turn's end, together (one write, one TCP segment, for a whole packet of Data Hub
// events; with --batch-ms the bridge reads those events at most every so many milliseconds, so
// a packet holds that long's values). While batches flow, the broker's socket is read along
// with each one (the acknowledgements of the batch before, any set message) instead of waking
// the loop for every acknowledgement; a while after the last batch it is read once more and
// watched again. Used by the bridge (mqtt_bridge.cpp), which does the talking in its hooks.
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
// the time between batches when that is longer).
inline constexpr uint32_t mqtt_ReadHoldMs = 5;
// The longest time between batches, --batch-ms, that the bridge takes.
inline constexpr uint32_t mqtt_MaxBatchMs = 10;

// How long reads ride along after the last batch when batches come every batchMs.
uint32_t mqtt_BatchReadHoldMs(uint32_t batchMs);
// Sets the hooks and the time between batches (0: as values come; at most mqtt_MaxBatchMs), on
// the loop's thread before the first batch.
void mqtt_BatchStart(const mqtt_BatchHooks& hooks, uint32_t batchMs = 0);
// Something waits to be sent: it goes at the end of this turn of the loop, with whatever else the
// turn queued.
void mqtt_BatchWanted();
// The connection went: nothing more is read for it, and the next one is watched from the start.
void mqtt_BatchStop();
