// End to end at the radio's line rate, with the real programs: the benchmark is the
// transceiver. It writes COUNT four-byte telegrams of one learned sensor (among 256 stored ones)
// paced as 460800 baud carries them, and a Data Hub watch tells when each one arrived. Reports
// telegrams lost, the CPU of the gateway and of the Data Hub daemon during the burst, and the
// time from a telegram's write to its arrival in the Data Hub.
//   build/bin/bench_enocean_line_rate [COUNT] [--log-level LEVEL] [--gap MS]
// The gateway logs at WARN unless --log-level names another level (INFO is the installed
// units'). --gap MS writes a telegram every MS milliseconds instead of at the line rate: the
// latency of a telegram on a quiet line.
#include <pty.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "line_rate.h"

namespace
{
using Clock = std::chrono::steady_clock;

// The text of errno is read here, so call this straight after the failing call, before anything
// else can change errno.
void Fail(const char* what)
{
    BenchFail("bench_enocean_line_rate", std::string(what) + " (" + strerror(errno) + ")");
}

}  // namespace

struct Options
{
    int count = 5000;
    std::string logLevel = "WARN";
    int gapMs = 0;  // 0: the line rate
};

int Run(const Options& options, const std::string& root)
{
    const int count = options.count;
    setenv("QUENMIRA_ROOT", root.c_str(), 1);
    std::filesystem::create_directories(root + "/mnt/userrw");
    {
        std::ofstream list(root + "/mnt/userrw/EnOcean.txt");
        list << "E" << LINE_SENSOR << "\n";
        for (int i = 1; i < 256; i++)
        {
            char id[16];
            snprintf(id, sizeof id, "E%08x\n", 0x10000000 + i);
            list << id;
        }
    }

    std::string line;
    BenchProgram hub("datahubd", {}, true);
    if (!hub.ReadLine(&line) || line != "ready") Fail("datahubd did not start");
    BenchProgram sim("quenmira-sim", {"--root", root, "--card", "enocean"}, true);
    if (!sim.ReadLine(&line) || line != "ready") Fail("quenmira-sim did not start");
    // The benchmark takes the transceiver's place on the port.
    int master = -1, slave = -1;
    if (!TakeOverRadioPort(root, &master, &slave)) Fail("no pty");

    setenv("QUENMIRA_LOG_LEVEL", options.logLevel.c_str(), 1);
    // Its log lines are formatted and written (to /dev/null) as a unit's are to the journal.
    BenchProgram gateway("quenmira", {});
    if (!GatewayTalks(master, 60000)) Fail("the gateway did not start");
    BenchProgram("dhub", {"push", std::string("sensors/E") + LINE_SENSOR + "/eep", "A50401"})
        .Wait();

    std::vector<Clock::time_point> sent(static_cast<size_t>(count));
    std::vector<Clock::time_point> arrived(static_cast<size_t>(count));
    std::atomic<int> heard{0}, probes{0};
    BenchProgram watch("dhub",
                       {"watch", std::string("sensors/E") + LINE_SENSOR + "/data", "--count",
                        std::to_string(count + 1000), "--timeout", "300"},
                       true);
    std::jthread listener(
        [&]
        {
            std::string l;
            while (watch.ReadLine(&l))
            {
                auto now = Clock::now();
                int n = TelegramNumber(l);
                if (n == LINE_PROBE)
                    probes++;
                else if (n >= 0 && n < count &&
                         arrived[static_cast<size_t>(n)] == Clock::time_point{})
                    arrived[static_cast<size_t>(n)] = now, heard++;
            }
        });
    StopWatch stopWatch{watch.pid};
    if (!ProbeUntilHeard(master, probes)) Fail("the watch heard nothing");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < count; i++)
        frames.push_back(NumberedTelegram(i));
    const auto slot = options.gapMs > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::milliseconds(options.gapMs))
                                        : LineTime(frames[0].size());
    fprintf(stderr, "burst: gateway %d, datahubd %d\n", gateway.pid, hub.pid);
    double gatewayBefore = CpuMs(gateway.pid), hubBefore = CpuMs(hub.pid);
    const auto start = Clock::now();
    for (int i = 0; i < count; i++)
    {
        auto due = start + slot * i;
        std::this_thread::sleep_until(due);
        const auto& f = frames[static_cast<size_t>(i)];
        if (write(master, f.data(), f.size()) != static_cast<ssize_t>(f.size()))
            Fail("write failed");
        sent[static_cast<size_t>(i)] = Clock::now();
    }
    const auto burstEnd = Clock::now();
    auto end = burstEnd + std::chrono::seconds(10);
    while (heard < count && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    double gatewayCpu = CpuMs(gateway.pid) - gatewayBefore;
    double hubCpu = CpuMs(hub.pid) - hubBefore;
    long rss = ResidentKb(gateway.pid);
    kill(watch.pid, SIGTERM);
    listener.join();

    std::vector<double> latency;
    for (int i = 0; i < count; i++)
    {
        if (arrived[static_cast<size_t>(i)] == Clock::time_point{}) continue;
        latency.push_back(std::chrono::duration<double, std::milli>(
                              arrived[static_cast<size_t>(i)] - sent[static_cast<size_t>(i)])
                              .count());
    }
    std::sort(latency.begin(), latency.end());
    auto pct = [&](double p)
    {
        return latency.empty()
                   ? 0.0
                   : latency[std::min(latency.size() - 1, static_cast<size_t>(p * latency.size()))];
    };
    double burstMs = std::chrono::duration<double, std::milli>(burstEnd - start).count();
    int lost = count - heard;
    printf("gateway log level   %s\n", options.logLevel.c_str());
    printf("telegrams sent      %d in %.0f ms (%.0f per second)\n", count, burstMs,
           count * 1000.0 / burstMs);
    printf("telegrams published %d (lost %d)\n", heard.load(), lost);
    printf("gateway CPU         %.1f ms, %.1f us per telegram, %.2f %% of one core\n", gatewayCpu,
           gatewayCpu * 1000 / count, gatewayCpu * 100 / burstMs);
    printf("datahubd CPU        %.1f ms, %.1f us per telegram, %.2f %% of one core\n", hubCpu,
           hubCpu * 1000 / count, hubCpu * 100 / burstMs);
    printf("write to Data Hub   p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", pct(0.5), pct(0.99),
           latency.empty() ? 0.0 : latency.back());
    printf("gateway resident    %ld kB with 256 stored sensors\n", rss);

    close(master);
    close(slave);
    return lost == 0 ? 0 : 1;
}

int main(int argc, char** argv)
{
    Options options;
    bool ok = true;
    for (int i = 1; i < argc && ok; i++)
    {
        std::string arg = argv[i];
        if (arg == "--log-level" && i + 1 < argc)
            options.logLevel = argv[++i];
        else if (arg == "--gap" && i + 1 < argc)
            ok = (options.gapMs = std::atoi(argv[++i])) > 0;
        else if (!arg.empty() && arg[0] != '-')
            options.count = std::atoi(arg.c_str());
        else
            ok = false;
    }
    if (!ok || options.count < 1 || options.count >= LINE_PROBE)
    {
        fprintf(stderr,
                "usage: bench_enocean_line_rate [COUNT] [--log-level LEVEL] [--gap MS]   (COUNT 1 "
                "to 65534)\n");
        return 2;
    }
    return RunInTempFolder("/tmp/qmr-line-rate-",
                           [&](const std::string& root) { return Run(options, root); });
}
