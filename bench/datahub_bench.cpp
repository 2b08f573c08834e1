// The Data Hub: durable pushes per second from one client through datahubd into SQLite, and the
// time from a cloud push to the gateway's handler call.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "dhub_wire.h"
#include "io.h"
#include "le_event.h"
#include "le_msg.h"

namespace
{
// datahubd under a temporary root, and this process connected as the gateway.
struct Hub
{
    Hub()
    {
        char tmpl[] = "/tmp/qmr-bench-XXXXXX";
        root = mkdtemp(tmpl);
        setenv("QUENMIRA_ROOT", root.c_str(), 1);
        daemon =
            std::make_unique<BenchProgram>("datahubd", std::vector<std::string>{"--root", root});
        io_ConnectService();
    }
    ~Hub()
    {
        io_DisconnectService();
        daemon.reset();
        std::filesystem::remove_all(root);
    }
    std::string root;
    std::unique_ptr<BenchProgram> daemon;
};

void BM_DurablePush(benchmark::State& state)
{
    Hub hub;
    io_CreateInput("bench/value", IO_DATA_TYPE_NUMERIC, "percent");
    // Pushes do not wait; the create after them returns once the daemon has committed them all,
    // each in a transaction of its own.
    const int batch = 1000;
    double v = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < batch; i++)
            io_PushNumeric("bench/value", 0, v++);
        io_CreateInput("bench/value", IO_DATA_TYPE_NUMERIC, "percent");
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_DurablePush)->UseRealTime()->Unit(benchmark::kMicrosecond);

int Calls = 0;
void OnPeriod(double, double, void*)
{
    Calls++;
}

// A cloud push over the Data Hub's own wire, as dhub sends it, until the gateway's handler runs.
void BM_CloudPushToHandler(benchmark::State& state)
{
    Hub hub;
    io_CreateOutput("settings/period", IO_DATA_TYPE_NUMERIC, "s");
    io_AddNumericPushHandler("settings/period", OnPeriod, nullptr);
    le_msg_SessionRef_t cloud = le_msg_Connect(dhub_wire::ServiceName, dhub_wire::Protocol);
    std::vector<uint8_t> reply;
    int n = 0;
    for (auto _ : state)
    {
        int before = Calls;
        le_pack_Writer w = le_msg_NewRequest(cloud, dhub_wire::Push);
        w.String("settings/period", 1024);
        w.Bool(true);
        w.String(std::to_string(++n), 100);
        le_msg_RequestSync(cloud, w, reply, nullptr);
        while (Calls == before)
            le_event_ServiceLoop(-1);
    }
    le_msg_CloseSession(cloud);
}
BENCHMARK(BM_CloudPushToHandler)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same through the dhub command, process start included, as a person or a script sees it.
void BM_DhubCommandToHandler(benchmark::State& state)
{
    Hub hub;
    io_CreateOutput("settings/period", IO_DATA_TYPE_NUMERIC, "s");
    io_AddNumericPushHandler("settings/period", OnPeriod, nullptr);
    int n = 0;
    for (auto _ : state)
    {
        int before = Calls;
        BenchProgram push("dhub",
                          {"--root", hub.root, "push", "settings/period", std::to_string(++n)});
        while (Calls == before)
            le_event_ServiceLoop(-1);
        state.PauseTiming();
        push.Wait();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DhubCommandToHandler)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(50);
}  // namespace

BENCHMARK_MAIN();
