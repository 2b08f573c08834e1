// The platform's hot paths: an IPC round trip between two processes, and timer dispatch.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "le_clock.h"
#include "le_event.h"
#include "le_msg.h"
#include "le_timer.h"

namespace
{
// Measures request and reply against an echo service in a forked child, and timer expiries inside
// this process. The IPC benchmark builds its server before the timed loop and tears it down after
// it, so neither is timed. The timer benchmark drives a manual clock, so no real waiting enters
// its figures.
const le_msg_Protocol Proto = {"bench-echo", 65536};

void Echo(le_msg_Request& req, void*)
{
    std::vector<uint8_t> data;
    req.params.Bytes(data, 65536);
    req.reply.Bytes(data.data(), data.size(), 65536);
    le_msg_Respond(req);
}

// An echo service in a child process, under a temporary device root.
struct EchoServer
{
    EchoServer()
    {
        char tmpl[] = "/tmp/qmr-bench-XXXXXX";
        root = mkdtemp(tmpl);
        // Set before the fork, so that parent and child share the same device root.
        setenv("QUENMIRA_ROOT", root.c_str(), 1);
        int fds[2];
        if (pipe(fds) != 0) abort();
        pid = fork();
        if (pid == 0)
        {
            // Advertised before the byte is written: once the parent's read returns, the service
            // is there to connect to.
            le_msg_AdvertiseService("bench.echo", Proto, Echo, nullptr);
            char c = 'r';
            if (write(fds[1], &c, 1) != 1) _exit(1);
            // _exit keeps the child from running the parent's exit handlers and flushing its
            // copied stdio buffers.
            _exit(le_event_RunLoopUntilStopped());
        }
        char c;
        if (read(fds[0], &c, 1) != 1) abort();
        close(fds[0]);
        close(fds[1]);
        session = le_msg_Connect("bench.echo", Proto);
    }
    ~EchoServer()
    {
        le_msg_CloseSession(session);
        kill(pid, SIGTERM);
        // The child is reaped first, so it no longer uses the root when that is removed.
        waitpid(pid, nullptr, 0);
        std::filesystem::remove_all(root);
    }
    std::string root;
    pid_t pid;
    le_msg_SessionRef_t session;
};

void BM_IpcRoundTrip(benchmark::State& state)
{
    EchoServer server;
    std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x5a);
    std::vector<uint8_t> reply;
    for (auto _ : state)
    {
        le_pack_Writer w = le_msg_NewRequest(server.session, 0);
        w.Bytes(payload.data(), payload.size(), 65536);
        if (le_msg_RequestSync(server.session, w, reply, nullptr) != LE_OK)
        {
            state.SkipWithError("request failed");
            break;
        }
    }
    // The payload travels both ways: 1024 bytes count as 2048 per iteration.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()) * 2);
}
// Wall time, because the parent's CPU time would miss the child's work and the waiting.
BENCHMARK(BM_IpcRoundTrip)->Arg(16)->Arg(1024)->Arg(32768)->UseRealTime();

int Fired = 0;
void Count(le_timer_Ref_t)
{
    Fired++;
}

// Dispatch cost per expiry with many repeating timers in flight (the gateway runs one per
// converter input, the ESP3 pacing timer and the add-on polls).
void BM_TimerDispatch(benchmark::State& state)
{
    le_clock_UseManual();
    std::vector<le_timer_Ref_t> timers;
    for (int i = 0; i < state.range(0); i++)
    {
        le_timer_Ref_t t = le_timer_Create("bench");
        // Intervals run from 10 to 109 ms and repeat after 100 timers, so with 1024 timers 10 or
        // 11 share each interval.
        le_timer_SetMsInterval(t, static_cast<uint32_t>(10 + i % 100));
        le_timer_SetRepeat(t, 0);
        le_timer_SetHandler(t, Count);
        le_timer_Start(t);
        timers.push_back(t);
    }
    Fired = 0;
    for (auto _ : state)
        le_clock_Advance(10);
    // Counts expiries, not clock steps, as one step can fire many timers or few.
    state.SetItemsProcessed(Fired);
    // The function runs once per argument or more; timers left over would fire in the next run
    // too.
    for (auto t : timers)
        le_timer_Delete(t);
}
BENCHMARK(BM_TimerDispatch)->Arg(16)->Arg(256)->Arg(1024);
}  // namespace

BENCHMARK_MAIN();
