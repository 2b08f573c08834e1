// The gateway's resident memory as it runs on the device, against datahubd, with a full
// sensor table (256 branches created, their handlers added) and a full transmit queue.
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
#include "io.h"
#include "le_clock.h"
#include "le_event.h"
#include "le_log.h"

extern char** environ;

namespace
{
using Bytes = std::vector<uint8_t>;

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
    Device device;
    std::string sensors;
    for (int i = 0; i < SENSOR_COUNT; i++)
    {
        char id[16];
        snprintf(id, sizeof id, "E%08x\n", 0x01000000 + i);
        sensors += id;
    }
    std::ofstream(device.root + "/mnt/userrw/EnOcean.txt") << sensors;
    std::string daemon = std::string(QUENMIRA_BIN_DIR) + "/datahubd";
    char* argv[] = {daemon.data(), nullptr};
    pid_t pid;
    posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ);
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
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_ResidentMemory)->Iterations(1);
}  // namespace

BENCHMARK_MAIN();
