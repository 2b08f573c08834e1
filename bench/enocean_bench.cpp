// The EnOcean gateway in process: telegrams per second through the ESP3 receiver, the sensor
// table and the decoder into the Data Hub. The gateway starts once per process, so each
// benchmark of this kind has a program of its own (enocean_memory_bench.cpp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "EnOcean.h"
#include "EnOceanOctave.h"
#include "Esp3.h"
#include "hub.h"
#include "io.h"
#include "le_clock.h"
#include "le_event.h"
#include "le_log.h"

extern char** environ;

namespace
{
using Bytes = std::vector<uint8_t>;

Bytes Frame(uint8_t type, const Bytes& data, const Bytes& optional)
{
    Bytes header = {static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size()),
                    static_cast<uint8_t>(optional.size()), type};
    Bytes frame = {ESP3_SYNC};
    uint8_t crc = 0;
    for (uint8_t b : header)
    {
        frame.push_back(b);
        crc = proc_crc8(crc, b);
    }
    frame.push_back(crc);
    crc = 0;
    for (const Bytes* part : {&data, &optional})
    {
        for (uint8_t b : *part)
        {
            frame.push_back(b);
            crc = proc_crc8(crc, b);
        }
    }
    frame.push_back(crc);
    return frame;
}

// A device root with the transceiver's port as a pty whose other end the benchmark holds.
struct Device
{
    Device()
    {
        char tmpl[] = "/tmp/qmr-bench-XXXXXX";
        root = mkdtemp(tmpl);
        setenv("QUENMIRA_ROOT", root.c_str(), 1);
        char name[128];
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) abort();
        std::filesystem::create_directories(root + "/dev");
        std::filesystem::create_directories(root + "/mnt/userrw");
        std::filesystem::create_directory_symlink(name, root + "/dev/ttyHS0");
    }
    ~Device()
    {
        close(master);
        close(slave);
        std::filesystem::remove_all(root);
    }
    std::string root;
    int master = -1, slave = -1;
};

int Published = 0;
void CountPush(const hub_PushEvent&, void*)
{
    Published++;
}

void BM_TelegramsThroughTheGateway(benchmark::State& state)
{
    le_log_SetFilterLevel(LE_LOG_WARN);
    le_clock_UseManual();
    Device device;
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
        Bytes frame = Frame(ESP3_RADIO_ERP1, data, {0x01, 0xff, 0xff, 0xff, 0xff, 0x2d, 0x00});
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
