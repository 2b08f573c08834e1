// The rhythm of the bridge's writes and reads, on the loop with the manual clock: what one turn
// queues is sent once at its end, and the broker's socket is watched again once batches stop,
// later when batches come further apart.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "le_clock.h"
#include "le_event.h"
#include "mqtt_batch.h"

namespace
{
// What the hooks were asked, in order: "send", "read", "watch on", "watch off".
std::vector<std::string> Calls;
bool ConnectionUp = true;

void Send()
{
    Calls.push_back("send");
}
bool Read()
{
    Calls.push_back("read");
    return ConnectionUp;
}
void WatchReads(bool on)
{
    Calls.push_back(on ? "watch on" : "watch off");
}

using Steps = std::vector<std::string>;

class MqttBatchTest : public ::testing::Test
{
  protected:
    void Start(uint32_t batchMs)
    {
        le_clock_UseManual();
        mqtt_BatchHooks hooks;
        hooks.send = Send;
        hooks.read = Read;
        hooks.watchReads = WatchReads;
        mqtt_BatchStart(hooks, batchMs);
    }
    // A turn of the loop in which a handler queued n messages.
    static void Turn(int n)
    {
        for (int i = 0; i < n; i++)
            mqtt_BatchWanted();
        le_event_ServiceLoop(0);
    }
    static Steps Take()
    {
        Steps out;
        out.swap(Calls);
        return out;
    }
};

TEST_F(MqttBatchTest, WhatATurnQueuedGoesOnceAtItsEndAndReadsRideAlongUntilQuiet)
{
    Start(0);
    Turn(5);
    // Sent at once; the socket is read right after and no longer wakes the loop.
    EXPECT_EQ(Take(), (Steps{"send", "read", "watch off"}));
    le_clock_Advance(1);
    Turn(2);
    EXPECT_EQ(Take(), (Steps{"send", "read"}));
    // A batch came within the hold: the timer reads and holds on; the next quiet one lets go.
    le_clock_Advance(mqtt_ReadHoldMs - 1);
    EXPECT_EQ(Take(), (Steps{"read"}));
    le_clock_Advance(mqtt_ReadHoldMs - 1);
    EXPECT_TRUE(Take().empty());
    le_clock_Advance(1);
    EXPECT_EQ(Take(), (Steps{"read", "watch on"}));
    le_clock_Advance(10 * mqtt_ReadHoldMs);
    le_event_ServiceLoop(0);
    EXPECT_TRUE(Take().empty());
}

TEST_F(MqttBatchTest, BatchesFarApartKeepTheirReadsRidingAlongBetweenThem)
{
    // Batches every 8 ms (the Data Hub's events read that seldom): the reads ride along for
    // twice that, so the socket is not watched again between two batches.
    constexpr uint32_t batchMs = 8;
    ASSERT_GT(2 * batchMs, mqtt_ReadHoldMs);
    EXPECT_EQ(mqtt_BatchReadHoldMs(batchMs), 2 * batchMs);
    EXPECT_EQ(mqtt_BatchReadHoldMs(0), mqtt_ReadHoldMs);
    EXPECT_EQ(mqtt_BatchReadHoldMs(1000), 2 * mqtt_MaxBatchMs);
    Start(batchMs);
    Turn(3);
    EXPECT_EQ(Take(), (Steps{"send", "read", "watch off"}));
    le_clock_Advance(batchMs);
    Turn(3);
    EXPECT_EQ(Take(), (Steps{"send", "read"}));
    le_clock_Advance(2 * batchMs - 1);
    EXPECT_EQ(Take(), (Steps{"read"}));
    le_clock_Advance(2 * batchMs);
    EXPECT_EQ(Take(), (Steps{"read", "watch on"}));
}

TEST_F(MqttBatchTest, AConnectionThatWentHoldsNoReadsAndTheNextIsWatchedFromTheStart)
{
    Start(0);
    Turn(1);
    EXPECT_EQ(Take(), (Steps{"send", "read", "watch off"}));
    // It went while the reads were held: its socket is gone with it, the timer stops.
    mqtt_BatchStop();
    le_clock_Advance(10 * mqtt_ReadHoldMs);
    EXPECT_TRUE(Take().empty());
    // Without a connection the read says so and nothing is held.
    ConnectionUp = false;
    Turn(3);
    EXPECT_EQ(Take(), (Steps{"send", "read"}));
    // A new connection holds its reads again as batches come.
    ConnectionUp = true;
    Turn(1);
    EXPECT_EQ(Take(), (Steps{"send", "read", "watch off"}));
}
}  // namespace
