// The gateway's resident memory as it runs on the device, against datahubd, with a full
// sensor table (256 branches created, their handlers added) and a full transmit queue.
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
#include "io.h"
#include "le_clock.h"
#include "le_event.h"
#include "le_log.h"

namespace
{
using Bytes = std::vector<uint8_t>;
long ResidentKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// The gateway as it runs on the device, against datahubd, with 256 stored sensors (their
// branches created and handlers added) and 512 packets waiting to be sent.
void BM_ResidentMemory(benchmark::State& state)
{
    le_log_SetFilterLevel(LE_LOG_WARN);
    le_clock_UseManual();
    BenchDevice device;
    std::string sensors;
    for (int i = 0; i < SENSOR_COUNT; i++)
    {
        char id[16];
        snprintf(id, sizeof id, "E%08x\n", 0x01000000 + i);
        sensors += id;
    }
    std::ofstream(device.root + "/mnt/userrw/EnOcean.txt") << sensors;
    BenchProgram daemon("datahubd", {});
    long before = ResidentKb();
    io_ConnectService();
    InitEO();
    StartEO();
    const Bytes command = {CO_WR_SECUREDEVICE_DEL, 0x01, 0x02, 0x03, 0x04};
    const Bytes optional = {0x00};
    while (PendingPackets() < 512)
    {
        le_EnOcean_SendData(ESP3_COMMON_COMMAND, command.data(), command.size(), optional.data(),
                            optional.size());
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(PendingPackets());
    state.counters["resident_kB"] = static_cast<double>(ResidentKb());
    state.counters["gateway_kB"] = static_cast<double>(ResidentKb() - before);
    io_DisconnectService();
}
BENCHMARK(BM_ResidentMemory)->Iterations(1);
}  // namespace

BENCHMARK_MAIN();
