// Soak with the real programs: every subsystem at once for a given time, and the gateway's and
// the Data Hub daemon's resident memory, open descriptors and CPU at the start and at the end.
//
// A device carries one card and one add-on board, so two simulated devices run side by side,
// each with its own device root, Data Hub, simulator and gateway:
// - radio: the EnOcean card with the Modbus board (add-on 5). Telegrams of a learned sensor in
//   bursts at the radio's line rate, the board polled every 500 ms, its outputs pushed, its
//   inputs changed; quenmira-cli listening to the radio and the Modbus link, and sending.
// - converters: the converter card with the two-input converter (add-on 6, at 0x6C). All six
//   inputs published every second; their voltages changed; quenmira-cli reading and watching
//   both converters (a watch starts a sampling thread, its end stops it).
// On both, the add-on is chosen again every minute: torn down and built anew.
//   build/bin/bench_soak [SECONDS]   (default 600)
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace
{
using Clock = std::chrono::steady_clock;

constexpr const char* SENSOR = "0180a1b2";
constexpr int BURST = 2000;
constexpr int SAMPLE_S = 60;
constexpr int COUNT_S = 10;

void Fail(const std::string& what)
{
    BenchFail("bench_soak", what);
}

struct Device
{
    Device(const char* label, std::vector<std::string> simArgs,
           const std::vector<std::string>& stored)
        : name(label)
    {
        char tmpl[] = "/tmp/qmr-soak-XXXXXX";
        root = mkdtemp(tmpl);
        std::filesystem::create_directories(root + "/mnt/userrw");
        std::ofstream list(root + "/mnt/userrw/EnOcean.txt");
        for (const auto& id : stored)
            list << id << "\n";
        list.close();
        std::string line;
        hub = std::make_unique<BenchProgram>("datahubd", std::vector<std::string>{"--root", root},
                                             true);
        if (!hub->ReadLine(&line) || line != "ready") Fail(name + ": datahubd did not start");
        simArgs.insert(simArgs.begin(), {"--root", root});
        sim = std::make_unique<BenchProgram>("quenmira-sim", simArgs, true);
        if (!sim->ReadLine(&line) || line != "ready") Fail(name + ": quenmira-sim did not start");
        // The gateway finds its root in the environment only; set while no thread runs.
        setenv("QUENMIRA_ROOT", root.c_str(), 1);
        setenv("QUENMIRA_LOG_LEVEL", "WARN", 1);
        gateway = std::make_unique<BenchProgram>("quenmira", std::vector<std::string>{});
        auto end = Clock::now() + std::chrono::seconds(60);
        while (Ctl({"gpio-log", "25"}).find("Deactivate\n") == std::string::npos)
        {
            if (Clock::now() > end) Fail(name + ": the gateway did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~Device()
    {
        gateway.reset();
        sim.reset();
        hub.reset();
        std::filesystem::remove_all(root);
    }

    std::string Ctl(std::vector<std::string> args, int* code = nullptr)
    {
        args.insert(args.begin(), {"--root", root, "ctl"});
        std::string out;
        int c = RunBenchProgram("quenmira-sim", args, &out);
        if (code) *code = c;
        return out;
    }
    int Dhub(std::vector<std::string> args, std::string* out = nullptr)
    {
        args.insert(args.begin(), {"--root", root});
        return RunBenchProgram("dhub", args, out);
    }
    int Cli(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--root", root});
        return RunBenchProgram("quenmira-cli", args);
    }
    void Push(const std::string& path, const std::string& value)
    {
        if (Dhub({"push", path, value}) != 0) Fail(name + ": cannot push " + path);
    }
    // Pushes values into resources that the gateway may still be deleting and making again,
    // until each holds its value once things settled.
    void PushUntilHeld(const std::vector<std::pair<std::string, std::string>>& values)
    {
        auto end = Clock::now() + std::chrono::seconds(10);
        for (;;)
        {
            for (const auto& [path, value] : values)
                Dhub({"push", path, value});
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            bool held = true;
            for (const auto& [path, value] : values)
            {
                std::string out;
                held = held && Dhub({"get", path}, &out) == 0 && out == value + "\n";
            }
            if (held) return;
            if (Clock::now() > end) Fail(name + ": the add-on's settings do not hold");
        }
    }

    std::string name, root;
    std::unique_ptr<BenchProgram> hub, sim, gateway;
};

// The add-on of each device chosen (again) and set going.
void ChooseBoard(Device& d)
{
    d.Push("settings/addon_type", "5");
    // Address 0, the default, is the broadcast: the board acts on it but never answers.
    d.PushUntilHeld({{"addon/modbus_address", "1"}, {"addon/modbus_interval", "0.5"}});
}

void ChooseAddOnConverter(Device& d)
{
    d.Push("settings/addon_type", "6");
    d.PushUntilHeld({{"addon/settings/i2c_address", "1"},
                     {"addon/uc_input1/enable", "true"},
                     {"addon/uc_input1/period", "1"},
                     {"addon/uc_input2/enable", "true"},
                     {"addon/uc_input2/period", "1"}});
}

// Pushes under prefix in COUNT_S seconds, as a watch of the Data Hub sees them.
long CountPushes(Device& d, const std::string& prefix)
{
    std::string out;
    d.Dhub({"watch", prefix, "--count", "1000000", "--timeout", std::to_string(COUNT_S)}, &out);
    return static_cast<long>(std::count(out.begin(), out.end(), '\n'));
}

struct Figures
{
    long rssKb, fds;
    double cpuMs;
};

Figures Measure(pid_t pid)
{
    return {ResidentKb(pid), OpenFds(pid), CpuMs(pid)};
}

struct Watched
{
    const char* name;
    pid_t pid;
    Figures start, startLater, endEarlier, end;
};

double Percent(double cpuMs, double seconds)
{
    return cpuMs / (seconds * 10);
}
}  // namespace

int Soak(int seconds)
{
    std::vector<std::string> stored;
    stored.push_back(std::string("E") + SENSOR);
    for (int i = 1; i < 32; i++)
    {
        char id[16];
        snprintf(id, sizeof id, "E%08x", 0x10000000 + i);
        stored.push_back(id);
    }
    Device radio("radio", {"--card", "enocean", "--addon", "board8i8o"}, stored);
    Device conv("converters", {"--card", "converter", "--addon", "uc2i", "--addon-address", "0x6c"},
                {});

    if (!radio.Ctl({"sensor-add", "A50401", SENSOR}).empty()) Fail("cannot add the sensor");
    radio.Push(std::string("sensors/E") + SENSOR + "/eep", "A50401");
    ChooseBoard(radio);
    for (int i = 1; i <= 4; i++)
    {
        conv.Push("uc_input" + std::to_string(i) + "/enable", "true");
        conv.Push("uc_input" + std::to_string(i) + "/period", "1");
    }
    ChooseAddOnConverter(conv);

    std::atomic<bool> stop{false};
    std::atomic<long> telegrams{0}, bursts{0}, refusedBursts{0}, pushes{0}, clients{0},
        clientFailures{0}, reselections{0}, failedChoices{0};
    std::mutex failedLock;
    std::map<std::string, long> failedCommands;
    std::array<std::jthread, 3> workers;
    // Telegrams at the line rate, with a pause after each burst.
    workers[0] = std::jthread(
        [&]
        {
            while (!stop)
            {
                int code = 0;
                radio.Ctl({"sensor-burst", SENSOR, std::to_string(BURST)}, &code);
                if (code == 0)
                    telegrams += BURST, bursts++;
                else
                    refusedBursts++;
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        });
    // Add-on pushes and changing inputs; every minute both add-ons chosen anew.
    workers[1] = std::jthread(
        [&]
        {
            std::mt19937 rng(1);
            auto next = Clock::now() + std::chrono::seconds(60);
            for (int n = 0; !stop; n++)
            {
                std::string k = std::to_string(n % 8 + 1);
                radio.Dhub({"push", "addon/digital_output" + k, n % 3 ? "true" : "false"});
                radio.Ctl({"board8i8o", "ai", k, std::to_string(rng() % 65536)});
                radio.Ctl({"board8i8o", "di", std::to_string(rng() % 256)});
                conv.Ctl({"adc", "68", std::to_string(n % 4 + 1),
                          std::to_string(static_cast<double>(rng() % 2000) / 1000)});
                conv.Ctl({"adc", "6c", std::to_string(n % 2 + 1),
                          std::to_string(static_cast<double>(rng() % 2000) / 1000)});
                pushes++;
                if (Clock::now() > next)
                {
                    try
                    {
                        ChooseBoard(radio);
                        ChooseAddOnConverter(conv);
                        reselections++;
                    }
                    catch (const BenchFailure&)
                    {
                        failedChoices++;
                    }
                    next = Clock::now() + std::chrono::seconds(60);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        });
    // Other applications on the device: each command is a client that comes and goes.
    workers[2] = std::jthread(
        [&]
        {
            const std::vector<std::pair<Device*, std::vector<std::string>>> commands = {
                {&radio, {"enocean", "listen", "--count", "20", "--timeout", "5"}},
                {&radio, {"modbus", "listen", "--count", "1", "--timeout", "5"}},
                {&radio, {"enocean", "send", "05", "03"}},
                {&conv, {"adc", "get", "1"}},
                {&conv, {"adc", "watch", "--count", "3", "--timeout", "5"}},
                {&conv, {"adc", "--addon", "get", "2"}},
                {&conv, {"adc", "--addon", "watch", "--count", "2", "--timeout", "5"}},
            };
            for (size_t n = 0; !stop; n++)
            {
                auto& [device, args] = commands[n % commands.size()];
                clients++;
                if (device->Cli(args) != 0)
                {
                    clientFailures++;
                    std::string line;
                    for (const auto& a : args)
                        line += " " + a;
                    std::lock_guard<std::mutex> hold(failedLock);
                    failedCommands[line]++;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });

    std::vector<Watched> watched = {{"radio quenmira", radio.gateway->pid, {}, {}, {}, {}},
                                    {"radio datahubd", radio.hub->pid, {}, {}, {}, {}},
                                    {"converters quenmira", conv.gateway->pid, {}, {}, {}, {}},
                                    {"converters datahubd", conv.hub->pid, {}, {}, {}, {}}};
    const auto start = Clock::now();
    auto at = [&](int s) { return start + std::chrono::seconds(s); };
    for (auto& w : watched)
        w.start = Measure(w.pid);
    std::this_thread::sleep_until(at(SAMPLE_S));
    for (auto& w : watched)
        w.startLater = Measure(w.pid);
    fprintf(stderr, "%-20s %8s %5s\n", "minute", "RSS kB", "fds");
    for (int s = SAMPLE_S; s + SAMPLE_S <= seconds; s += SAMPLE_S)
    {
        std::this_thread::sleep_until(at(s + SAMPLE_S));
        for (auto& w : watched)
        {
            w.endEarlier = w.end;
            w.end = Measure(w.pid);
            fprintf(stderr, "%3d %-16s %8ld %5ld\n", (s + SAMPLE_S) / 60, w.name, w.end.rssKb,
                    w.end.fds);
        }
    }
    // What each subsystem published in the last seconds, while all of them still run.
    const std::vector<std::pair<Device*, const char*>> published = {
        {&radio, "sensors/"}, {&radio, "addon/"}, {&conv, "uc_input"}, {&conv, "addon/"}};
    std::array<std::jthread, 4> counters;
    std::vector<long> counts(published.size());
    for (size_t i = 0; i < published.size(); i++)
    {
        counters[i] = std::jthread(
            [&, i] { counts[i] = CountPushes(*published[i].first, published[i].second); });
    }
    for (auto& t : counters)
        t.join();
    stop = true;
    for (auto& t : workers)
        t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    printf(
        "soak of %.0f s: radio device (EnOcean card, Modbus board), converters device "
        "(converter card, two-input converter)\n",
        elapsed);
    printf(
        "telegrams %ld in %ld bursts of %d at the line rate (%ld refused), %ld rounds of "
        "add-on pushes, %ld add-on choices (%ld failed), %ld clients (%ld ended non-zero)\n",
        telegrams.load(), bursts.load(), BURST, refusedBursts.load(), pushes.load(),
        reselections.load(), failedChoices.load(), clients.load(), clientFailures.load());
    printf("%-20s %10s %10s %6s %6s %14s %14s\n", "process", "RSS start", "RSS end", "fds", "fds",
           "CPU % first", "CPU % last");
    printf("%-20s %10s %10s %6s %6s %14s %14s\n", "", "kB", "kB", "start", "end", "minute",
           "minute");
    bool alive = true;
    for (const auto& w : watched)
    {
        alive = alive && w.end.rssKb > 0;
        printf("%-20s %10ld %10ld %6ld %6ld %14.2f %14.2f\n", w.name, w.startLater.rssKb,
               w.end.rssKb, w.startLater.fds, w.end.fds,
               Percent(w.startLater.cpuMs - w.start.cpuMs, SAMPLE_S),
               Percent(w.end.cpuMs - w.endEarlier.cpuMs, SAMPLE_S));
    }
    printf("pushes into the Data Hub in the last %d s:", COUNT_S);
    for (size_t i = 0; i < published.size(); i++)
        printf(" %s %s %ld%s", published[i].first->name.c_str(), published[i].second, counts[i],
               i + 1 < published.size() ? "," : "\n");
    for (const auto& [command, n] : failedCommands)
        printf("quenmira-cli%s ended non-zero %ld times\n", command.c_str(), n);
    if (!alive) printf("a process ended during the soak\n");
    return alive ? 0 : 1;
}

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
    if (seconds < 3 * SAMPLE_S)
    {
        fprintf(stderr, "usage: bench_soak [SECONDS]   (at least %d, default 600)\n", 3 * SAMPLE_S);
        return 2;
    }
    try
    {
        return Soak(seconds);
    }
    catch (const BenchFailure&)
    {
        return 1;
    }
}
