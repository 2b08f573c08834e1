// The EnOcean gateway in process: frames per second through the ESP3 receiver, the sensor
// table and the decoders into the Data Hub. The gateway starts once per process, so each
// benchmark of this kind has a program of its own (enocean_memory_bench.cpp).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "enocean/EnOcean.h"
#include "enocean/EnOceanOctave.h"
#include "enocean/EnOceanStart.h"
#include "enocean/Esp3.h"
#include "hub.h"
#include "io.h"
#include "le_clock.h"
#include "le_event.h"
#include "le_log.h"
#include "radio_workload.h"

namespace
{
using Bytes = std::vector<uint8_t>;

int Published = 0;
void CountPush(const hub_PushEvent&, void*)
{
    Published++;
}

// The whole receive path into the Data Hub (in process, in memory): the link's receiver, the
// sensor table, the decoders and the publication, fed the workload in chunks as port reads
// give it.
void BM_TelegramsThroughTheGateway(benchmark::State& state)
{
    le_log_SetFilterLevel(LE_LOG_WARN);
    le_clock_UseManual();
    BenchDevice device;
    std::ofstream(device.root + "/mnt/userrw/EnOcean.txt") << SENSOR_4BS << "\n"
                                                           << SENSOR_RPS << "\n";
    io_UseInProcessHub(":memory:");
    io_ConnectService();
    InitEO();
    StartEO();
    for (auto [sensor, profile] : {std::pair{SENSOR_4BS, "A50401"}, {SENSOR_RPS, "F60203"}})
    {
        io_Value eep;
        eep.type = IO_DATA_TYPE_STRING;
        eep.text = profile;
        hub_Push(std::string("sensors/") + sensor + "/eep", 0, eep);
        hub_AddWatch(std::string("sensors/") + sensor + "/data", CountPush, nullptr);
    }

    const int frames = 1000;
    const std::vector<uint8_t> stream = RadioWorkload(frames);
    for (auto _ : state)
    {
        int target = Published + frames;
        for (size_t at = 0; at < stream.size(); at += WORKLOAD_CHUNK)
        {
            ReceiveBytes(stream.data() + at, std::min(WORKLOAD_CHUNK, stream.size() - at));
        }
        if (Published != target)
        {
            state.SkipWithError("telegrams not published");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * frames);
    hub_Close();
}
// One run per process: the gateway starts once.
BENCHMARK(BM_TelegramsThroughTheGateway)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
