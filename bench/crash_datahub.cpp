// Crash loop of the Data Hub daemon: kill -9 of datahubd at a random moment under two streams of
// pushes, start it again, and check that every value acknowledged before the kill is there.
// - An io client (a child process, as the gateway is one) pushes rising numbers into inputs.
//   Its pushes are one-way; a value counts as acknowledged once a later call that waits for the
//   daemon's answer (a create of an existing input) returned.
// - dhub pushes rising numbers into outputs as the cloud does; its answer acknowledges each.
// A resource keeps its last value, so "there" means: the value read after the restart is the
// last acknowledged one or a later one. Prints rounds, values acknowledged and values lost.
//   build/bin/bench_crash_datahub [ROUNDS]
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "io.h"
#include "le_log.h"

namespace
{
using Clock = std::chrono::steady_clock;

constexpr int INPUTS = 8;
constexpr int OUTPUTS = 4;
constexpr int PUSHES_PER_CALL = 40;
constexpr int KILL_WITHIN_MS = 600;

void Fail(const std::string& what)
{
    BenchFail("bench_crash_datahub", what);
}

std::string InputPath(int i)
{
    return "crash/in" + std::to_string(i);
}

std::string OutputPath(int i)
{
    return "crash/out" + std::to_string(i);
}

// The io client, in a child: pushes value n into input n % INPUTS for n = first, first + 1, ...
// and after every PUSHES_PER_CALL pushes makes a waiting call, then writes the last value that
// call acknowledged to the pipe. It ends (the client's own fatal exit) when the daemon goes.
[[noreturn]] void IoClient(int64_t first, int pipeFd)
{
    le_log_SetFilterLevel(LE_LOG_CRIT);
    io_ConnectService();
    for (int i = 0; i < INPUTS; i++)
        io_CreateInput(InputPath(i).c_str(), IO_DATA_TYPE_NUMERIC, "");
    for (int64_t n = first;; n++)
    {
        io_PushNumeric(InputPath(static_cast<int>(n % INPUTS)).c_str(), 0, static_cast<double>(n));
        if ((n - first + 1) % PUSHES_PER_CALL != 0) continue;
        io_CreateInput(InputPath(0).c_str(), IO_DATA_TYPE_NUMERIC, "");
        if (write(pipeFd, &n, sizeof n) != sizeof n) _exit(3);
    }
}

// "path<TAB>kind<TAB>type<TAB>units<TAB>value" lines of dhub list: the numeric values by path.
std::map<std::string, double> Values(const std::string& listing)
{
    std::map<std::string, double> values;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line))
    {
        size_t tab = line.find('\t');
        size_t last = line.rfind('\t');
        if (tab == std::string::npos || last == tab) continue;
        std::string value = line.substr(last + 1);
        if (value == "-") continue;
        values[line.substr(0, tab)] = std::stod(value);
    }
    return values;
}

class Run
{
  public:
    explicit Run(const std::string& root) : root_(root), rng_(std::random_device{}()) {}

    int Go(int rounds)
    {
        setenv("QUENMIRA_ROOT", root_.c_str(), 1);
        setenv("QUENMIRA_LOG_LEVEL", "CRIT", 1);
        const auto start = Clock::now();
        for (int round = 1; round <= rounds; round++)
        {
            RunRound();
            if (round % 50 == 0)
            {
                fprintf(stderr, "round %d: %ld acknowledged, %ld lost\n", round, acknowledged_,
                        lost_);
            }
        }
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        printf("rounds            %d\n", rounds);
        printf(
            "acknowledged      %ld (%ld io pushes before a waiting call, %ld of %ld dhub "
            "pushes)\n",
            acknowledged_, ioAcknowledged_, dhubAcknowledged_, dhubPushed_);
        printf("values lost       %ld\n", lost_);
        printf("time              %.0f s\n", seconds);
        return lost_ == 0 ? 0 : 1;
    }

  private:
    void RunRound()
    {
        std::string line;
        BenchProgram hub("datahubd", {}, true);
        if (!hub.ReadLine(&line) || line != "ready") Fail("datahubd did not start");
        if (!created_)
        {
            for (int i = 0; i < OUTPUTS; i++)
            {
                if (RunBenchProgram("dhub", {"create", "output", OutputPath(i), "numeric"}) != 0)
                    Fail("cannot create the outputs");
            }
            created_ = true;
        }

        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) Fail("no pipe");
        const int64_t ioFirst = next_;
        pid_t client = fork();
        if (client == 0)
        {
            close(fds[0]);
            // Its last words, when the daemon goes, are expected.
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            IoClient(ioFirst, fds[1]);
        }
        close(fds[1]);

        // dhub pushes the same rising numbers into the outputs.
        std::atomic<bool> stop{false};
        std::map<std::string, double> dhubAcked;
        long dhubPushed = 0, dhubAcknowledged = 0;
        std::jthread cloud(
            [&]
            {
                for (int64_t n = next_; !stop; n++)
                {
                    std::string path = OutputPath(static_cast<int>(n % OUTPUTS));
                    dhubPushed++;
                    if (RunBenchProgram("dhub", {"push", path, std::to_string(n)}) != 0) break;
                    dhubAcked[path] = static_cast<double>(n);
                    dhubAcknowledged++;
                }
            });

        std::uniform_int_distribution<int> delay(50, 50 + KILL_WITHIN_MS);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng_)));
        kill(hub.pid, SIGKILL);
        waitpid(hub.pid, nullptr, 0);
        hub.pid = -1;
        stop = true;
        cloud.join();
        int status = 0;
        waitpid(client, &status, 0);

        int64_t ioAcked = ioFirst - 1;
        for (int64_t n; read(fds[0], &n, sizeof n) == sizeof n;)
            ioAcked = n;
        close(fds[0]);

        // What the daemon holds once it runs again.
        BenchProgram again("datahubd", {}, true);
        if (!again.ReadLine(&line) || line != "ready") Fail("datahubd did not start again");
        std::string listing;
        if (RunBenchProgram("dhub", {"list", "crash/"}, &listing) != 0) Fail("dhub list failed");
        std::map<std::string, double> stored = Values(listing);

        // Every io value up to ioAcked was acknowledged; of each input the last one must be there.
        long ioAcknowledged = static_cast<long>(ioAcked - ioFirst + 1);
        for (int i = 0; i < INPUTS && ioAcked >= ioFirst; i++)
        {
            int64_t last = ioAcked - ((ioAcked - i) % INPUTS + INPUTS) % INPUTS;
            if (last < ioFirst) continue;
            double held = stored.count(InputPath(i)) ? stored[InputPath(i)] : -1;
            if (held < static_cast<double>(last))
            {
                // Acknowledged values of this input newer than what is held are lost.
                long gone = static_cast<long>(
                    (last - std::max<int64_t>(ioFirst, static_cast<int64_t>(held) + 1)) / INPUTS +
                    1);
                fprintf(stderr, "%s holds %.0f, %lld was acknowledged\n", InputPath(i).c_str(),
                        held, static_cast<long long>(last));
                lost_ += gone;
            }
        }
        for (const auto& [path, value] : dhubAcked)
        {
            double held = stored.count(path) ? stored[path] : -1;
            if (held < value)
            {
                fprintf(stderr, "%s holds %.0f, %.0f was acknowledged\n", path.c_str(), held,
                        value);
                lost_++;
            }
        }
        ioAcknowledged_ += ioAcknowledged > 0 ? ioAcknowledged : 0;
        dhubPushed_ += dhubPushed;
        dhubAcknowledged_ += dhubAcknowledged;
        acknowledged_ = ioAcknowledged_ + dhubAcknowledged_;
        // Numbers rise over the whole run, so that an old value never passes for a new one.
        next_ = std::max<int64_t>(ioAcked, next_ + dhubPushed) + 1000000;
    }

    std::string root_;
    std::mt19937 rng_;
    bool created_ = false;
    int64_t next_ = 1;
    long ioAcknowledged_ = 0, dhubPushed_ = 0, dhubAcknowledged_ = 0;
    long acknowledged_ = 0, lost_ = 0;
};
}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    if (rounds < 1)
    {
        fprintf(stderr, "usage: bench_crash_datahub [ROUNDS]   (default 200)\n");
        return 2;
    }
    return RunInTempFolder("/tmp/qmr-crash-datahub-",
                           [&](const std::string& root) { return Run(root).Go(rounds); });
}
