// The EnOcean gateway in process: telegrams per second through the ESP3 receiver, the sensor
// table and the decoder into the Data Hub. The gateway starts once per process, so each
// benchmark of this kind has a program of its own (enocean_memory_bench.cpp).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "EnOcean.h"
#include "EnOceanOctave.h"
#include "Esp3.h"
#include "bench_support.h"
#include "esp3.h"
#include "hub.h"
#include "io.h"
#include "le_clock.h"
#include "le_event.h"
#include "le_log.h"

namespace
{
using Bytes = std::vector<uint8_t>;

int Published = 0;
void CountPush(const hub_PushEvent&, void*)
{
    Published++;
}

void BM_TelegramsThroughTheGateway(benchmark::State& state)
{
    le_log_SetFilterLevel(LE_LOG_WARN);
    le_clock_UseManual();
    BenchDevice device;
    std::ofstream(device.root + "/mnt/userrw/EnOcean.txt") << "E01020304\n";
    io_UseInProcessHub(":memory:");
    io_ConnectService();
    InitEO();
    StartEO();
    io_Value eep;
    eep.type = IO_DATA_TYPE_STRING;
    eep.text = "A50401";
    hub_Push("sensors/E01020304/eep", 0, eep);
    hub_AddWatch("sensors/E01020304/data", CountPush, nullptr);

    // A burst of four-byte telegrams as the transceiver sends them.
    Bytes burst;
    const int perBurst = 100;
    for (int i = 0; i < perBurst; i++)
    {
        Bytes data = {0xa5, 0x00, static_cast<uint8_t>(i), 0x80, 0x0a, 0x01, 0x02, 0x03,
                      0x04, 0x00};
        Bytes frame =
            sim::esp3::Encode({ESP3_RADIO_ERP1, data, {0x01, 0xff, 0xff, 0xff, 0xff, 0x2d, 0x00}});
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    for (auto _ : state)
    {
        int target = Published + perBurst;
        if (write(device.master, burst.data(), burst.size()) != static_cast<ssize_t>(burst.size()))
        {
            state.SkipWithError("write failed");
            break;
        }
        while (Published < target)
            le_event_ServiceLoop(-1);
    }
    state.SetItemsProcessed(state.iterations() * perBurst);
    hub_Close();
}
// One run per process: the gateway starts once.
BENCHMARK(BM_TelegramsThroughTheGateway)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
