// quenmira-modbus polling a map of 3 devices and 60 points at 9600 baud, with the real programs:
// the Data Hub, the simulator's three generic slaves on the line, the gateway's le_EModbus
// service. The time of one full poll of every device (all three start on the same tick; the
// last one's end closes it) is set against the line's own time for the same requests: each
// request's 8 bytes, the 3.5 quiet characters that end it, the answer's bytes, at 10 bits a
// byte, and the master's quiet (3.5 characters in whole milliseconds) before the next request.
// The three devices' requests wait in the link's queue together, so the line is never idle.
// Also quenmira-modbus's CPU time per poll of all three.
//   build/bin/bench_modbus_devices [ROUNDS]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace
{
constexpr unsigned BAUD = 9600;
constexpr int INTERVAL_S = 2;
const char* const SLAVES[] = {"7", "8", "9"};

// Per device: ten float32 in registers 0 to 19, a gap, ten uint16 in 100 to 109.
std::string Map()
{
    std::string map = "baud: 9600\ndevices:\n";
    for (const char* s : SLAVES)
    {
        map += std::string("  - name: d") + s + "\n    address: " + s +
               "\n    interval: " + std::to_string(INTERVAL_S) + "\n    points:\n";
        for (int i = 0; i < 10; i++)
            map += "      - {name: f" + std::to_string(i) +
                   ", kind: holding, address: " + std::to_string(2 * i) +
                   ", type: float32, unit: V}\n";
        for (int i = 0; i < 10; i++)
            map += "      - {name: u" + std::to_string(i) +
                   ", kind: holding, address: " + std::to_string(100 + i) +
                   ", type: uint16, scale: 0.1, unit: A}\n";
    }
    return map;
}

double LineMs(unsigned registers)
{
    const double chars = 8 + 3.5 + 5 + 2.0 * registers;
    return chars * 10 * 1e3 / BAUD + std::ceil(35.0 * 1e3 / BAUD);
}

void WaitReady(BenchProgram& p, const char* name)
{
    std::string line;
    while (p.ReadLine(&line))
    {
        if (line == "ready") return;
    }
    BenchFail("bench_modbus_devices", std::string(name) + " did not start");
}

int Run(const std::string& root, int rounds)
{
    setenv("QUENMIRA_ROOT", root.c_str(), 1);
    BenchProgram hub("datahubd", {"--root", root}, true);
    WaitReady(hub, "datahubd");
    std::vector<std::string> simArgs = {"--root", root, "--card", "terminal"};
    for (const char* s : SLAVES)
        simArgs.insert(simArgs.end(), {"--modbus-slave", s});
    BenchProgram sim("quenmira-sim", simArgs, true);
    WaitReady(sim, "quenmira-sim");
    BenchProgram gateway("quenmira", {});
    // The gateway offers le_EModbus once its socket is there.
    for (int i = 0; i < 3000 && !std::filesystem::exists(root + "/run/quenmira/le_EModbus.sock");
         i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string mapPath = root + "/map.yaml", logPath = root + "/modbus.log";
    std::ofstream(mapPath) << Map();
    setenv("QUENMIRA_LOG_LEVEL", "DEBUG", 1);
    BenchProgram modbus("/bin/sh",
                        {"-c", "exec " + std::string(QUENMIRA_BIN_DIR) + "/quenmira-modbus --map " +
                                   mapPath + " 2>" + logPath},
                        true);
    WaitReady(modbus, "quenmira-modbus");
    // Polls, by device, in the order they ended.
    auto polls = [&]
    {
        std::map<std::string, std::vector<double>> out;
        std::ifstream log(logPath);
        for (std::string line; std::getline(log, line);)
        {
            size_t at = line.find(": poll of ");
            size_t bar = line.rfind("| ", at);
            size_t in = line.find(" reads in ", at);
            if (at == std::string::npos || bar == std::string::npos || in == std::string::npos)
                continue;
            out[line.substr(bar + 2, at - bar - 2)].push_back(std::stod(line.substr(in + 10)));
        }
        return out;
    };
    auto done = [&]
    {
        auto p = polls();
        if (p.size() < std::size(SLAVES)) return size_t{0};
        size_t n = SIZE_MAX;
        for (auto& [name, v] : p)
            n = std::min(n, v.size());
        return n;
    };
    // The first poll pays for the start (connections, the resources' creation).
    while (done() < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double cpuBefore = CpuMs(modbus.pid);
    const size_t first = done();
    while (done() < first + static_cast<size_t>(rounds))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double cpu = CpuMs(modbus.pid) - cpuBefore;
    auto p = polls();
    std::vector<double> cycles;
    for (size_t r = first; r < first + static_cast<size_t>(rounds); r++)
    {
        double longest = 0;
        for (auto& [name, v] : p)
            longest = std::max(longest, v[r]);
        cycles.push_back(longest);
    }
    // The quiet after the last answer is no part of the poll.
    const double line =
        std::size(SLAVES) * (LineMs(20) + LineMs(10)) - std::ceil(35.0 * 1e3 / BAUD);
    const double median = Percentile(cycles, 0.5);
    printf(
        "%u baud, 3 devices, 60 points, 6 reads a poll: line %.1f ms; full poll median %.1f ms "
        "(%.3fx), p90 %.1f ms (%.3fx), max %.1f ms; quenmira-modbus CPU %.2f ms per poll "
        "(%d polls)\n",
        BAUD, line, median, median / line, Percentile(cycles, 0.9), Percentile(cycles, 0.9) / line,
        Percentile(cycles, 1.0), cpu / rounds, rounds);
    return 0;
}
}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(3, atoi(argv[1])) : 15;
    return RunInTempFolder("/tmp/qmr-bench-",
                           [&](const std::string& root) { return Run(root, rounds); });
}
