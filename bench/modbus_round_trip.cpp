// One poll of the 8-input/8-output board through the simulated line, at 9600 and 115200 baud:
// the gateway's Modbus link in this process, quenmira-sim (the relay and the libmodbus board)
// in another. Each round trip, from the request queued to the answer at the receive handlers,
// is set against the line's own time: the request's 8 bytes, the 3.5 quiet characters that end
// it, and the answer's 25 bytes, at 10 bits a byte, and the master's quiet before the next poll.
// Also the CPU time of both sides per poll. The link logs nothing unless --log-level names a
// level (INFO is the installed units'); its lines then go to standard error.
//   build/bin/bench_modbus_round_trip [POLLS] [--log-level LEVEL]
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "bench_support.h"
#include "le_clock.h"
#include "le_event.h"
#include "le_log.h"
#include "modbus/Modbus.h"

namespace
{
bool Answered = false;

void OnAnswer(const uint8_t*, size_t length, void*)
{
    Answered = length == 25;
}

double CpuMsSelf()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// User and system time of another process, from /proc.
double CpuMsOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = text.rfind(')');
    std::vector<std::string> fields;
    std::string field;
    for (size_t i = at + 2; i < text.size(); i++)
    {
        if (text[i] == ' ')
        {
            fields.push_back(field);
            field.clear();
        }
        else
        {
            field += text[i];
        }
    }
    // utime and stime are the 14th and 15th fields; two are before the fields read here.
    double ticks = std::stod(fields[11]) + std::stod(fields[12]);
    return ticks * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void Ctl(const std::string& root, std::vector<std::string> args)
{
    args.insert(args.begin(), {"--root", root, "ctl"});
    BenchProgram ctl("quenmira-sim", args);
    ctl.Wait();
}

void Run(const std::string& root, pid_t sim, unsigned baud, int polls)
{
    Ctl(root, {"board8i8o", "baud", std::to_string(baud)});
    le_EModbus_SetBaudRate(baud);
    le_EModbus_Stop();
    le_EModbus_Start();
    const uint8_t poll[8] = {1, 3, 0, 0x2f, 0, 10, 0, 0};
    std::vector<double> ms;
    double selfBefore = CpuMsSelf(), simBefore = CpuMsOf(sim);
    for (int i = 0; i < polls + 1; i++)
    {
        Answered = false;
        auto start = std::chrono::steady_clock::now();
        le_EModbus_SendRequest(poll, sizeof poll);
        while (!Answered)
            le_event_ServiceLoop(1000);
        std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        // The first poll after a start pays for the port's first wake-ups.
        if (i > 0) ms.push_back(took.count());
    }
    double selfCpu = CpuMsSelf() - selfBefore, simCpu = CpuMsOf(sim) - simBefore;
    std::sort(ms.begin(), ms.end());
    // Back to back, each poll also waits for the quiet the master keeps after the last answer
    // (3.5 characters, in whole milliseconds).
    double wire = (8 + 3.5 + 25) * 10 * 1e3 / baud + ModbusInterFrameMs(ModbusBaudCode());
    double median = ms[ms.size() / 2];
    double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
    printf(
        "%6u baud  %4d polls  line %7.3f ms  round trip median %7.3f ms (%.3fx)  mean %7.3f "
        "ms  p90 %7.3f ms  max %7.3f ms  CPU per poll: link %.0f us, simulator %.0f us\n",
        baud, polls, wire, median, median / wire, mean, ms[ms.size() * 9 / 10], ms.back(),
        selfCpu * 1e3 / (polls + 1), simCpu * 1e3 / (polls + 1));
    fflush(stdout);
}
}  // namespace

int main(int argc, char** argv)
{
    int polls = 200;
    le_log_Level_t level = LE_LOG_EMERG;
    for (int i = 1; i < argc; i++)
    {
        std::string arg = argv[i];
        if (arg == "--log-level" && i + 1 < argc)
        {
            std::string name = argv[++i];
            int l = LE_LOG_DEBUG;
            while (l <= LE_LOG_EMERG && name != le_log_LevelName(static_cast<le_log_Level_t>(l)))
                l++;
            if (l > LE_LOG_EMERG)
            {
                fprintf(stderr, "bench_modbus_round_trip: unknown log level %s\n", name.c_str());
                return 2;
            }
            level = static_cast<le_log_Level_t>(l);
        }
        else
        {
            polls = std::max(10, atoi(argv[i]));
        }
    }
    le_log_SetFilterLevel(level);
    char tmpl[] = "/tmp/qmr-bench-XXXXXX";
    std::string root = mkdtemp(tmpl);
    setenv("QUENMIRA_ROOT", root.c_str(), 1);
    {
        BenchProgram sim("quenmira-sim",
                         {"--root", root, "--card", "terminal", "--addon", "board8i8o"}, true);
        std::string line;
        while (sim.ReadLine(&line) && line != "ready")
        {
        }
        le_EModbus_Start();
        le_EModbus_AddOnReceiveHandler(OnAnswer, nullptr);
        Run(root, sim.pid, 9600, std::max(10, polls / 4));
        Run(root, sim.pid, 115200, polls);
        le_EModbus_Stop();
        le_event_ServiceLoop(0);
    }
    std::filesystem::remove_all(root);
    return 0;
}
