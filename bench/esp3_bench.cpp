// The ESP3 receive path without the event loop, the port or the Data Hub: frames per second
// through the frame reader alone, and through the reader, the sender look-up in a full sensor
// table and the decoding to JSON.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "enocean/EnOcean.h"
#include "enocean/EnOceanEEP.h"
#include "enocean/Esp3Codec.h"
#include "radio_workload.h"

namespace
{
constexpr int FRAMES = 10000;

// Feeds the stream in chunks; calls onPacket for every packet. Returns the packets.
template <typename OnPacket>
size_t ReadStream(Esp3Reader* reader, const std::vector<uint8_t>& stream, OnPacket onPacket)
{
    size_t packets = 0;
    for (size_t at = 0; at < stream.size(); at += WORKLOAD_CHUNK)
    {
        const uint8_t* bytes = stream.data() + at;
        size_t len = std::min(WORKLOAD_CHUNK, stream.size() - at);
        while (len > 0)
        {
            size_t taken = 0;
            if (Esp3Reader_Take(reader, bytes, len, &taken) == Esp3Event::Packet)
            {
                packets++;
                onPacket(*reader);
            }
            bytes += taken;
            len -= taken;
        }
    }
    return packets;
}

void BM_ReaderAlone(benchmark::State& state)
{
    const std::vector<uint8_t> stream = RadioWorkload(FRAMES);
    auto reader = std::make_unique<Esp3Reader>();
    Esp3Reader_Init(reader.get());
    for (auto _ : state)
    {
        size_t n = ReadStream(reader.get(), stream,
                              [](const Esp3Reader& r) { benchmark::DoNotOptimize(r.payload[0]); });
        if (n != FRAMES) state.SkipWithError("frames lost");
    }
    state.SetItemsProcessed(state.iterations() * FRAMES);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_ReaderAlone)->Unit(benchmark::kMicrosecond);

// The table is full; the two senders of the workload stand last, the longest search.
void FillTable()
{
    for (int i = 0; i < SENSOR_COUNT; i++)
    {
        snprintf(Sensor[i].SensorID, sizeof Sensor[i].SensorID, "E%08x", 0x10000000 + i);
        Sensor[i].Enabled = 1;
    }
    snprintf(Sensor[SENSOR_COUNT - 2].SensorID, sizeof Sensor[0].SensorID, "%s", SENSOR_4BS);
    snprintf(Sensor[SENSOR_COUNT - 2].Profile, sizeof Sensor[0].Profile, "A50401");
    snprintf(Sensor[SENSOR_COUNT - 1].SensorID, sizeof Sensor[0].SensorID, "%s", SENSOR_RPS);
    snprintf(Sensor[SENSOR_COUNT - 1].Profile, sizeof Sensor[0].Profile, "F60203");
}

void BM_ReaderLookupDecode(benchmark::State& state)
{
    FillTable();
    const std::vector<uint8_t> stream = RadioWorkload(FRAMES);
    auto reader = std::make_unique<Esp3Reader>();
    Esp3Reader_Init(reader.get());
    size_t decoded = 0;
    for (auto _ : state)
    {
        ReadStream(reader.get(), stream,
                   [&](const Esp3Reader& r)
                   {
                       char id[SENSOR_ID_LEN + 1];
                       char eep[PROFILE_LEN + 1];
                       if (!TelegramSender(r.payload, Esp3_DataLength(r), id, eep)) return;
                       int i = FindEnabledSensor(id);
                       if (i < 0) return;
                       std::string json;
                       if (DecodeEEP(Sensor[i].Profile, r.payload, Esp3_DataLength(r), &json))
                           decoded++;
                       benchmark::DoNotOptimize(json.data());
                   });
    }
    // Every telegram of the workload has a text of its profile.
    if (decoded != static_cast<size_t>(state.iterations()) * FRAMES)
        state.SkipWithError("telegrams not decoded");
    state.SetItemsProcessed(state.iterations() * FRAMES);
}
BENCHMARK(BM_ReaderLookupDecode)->Unit(benchmark::kMicrosecond);
}  // namespace

BENCHMARK_MAIN();
