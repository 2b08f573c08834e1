// Crash loop of the gateway with the real programs: kill -9 at a random moment while it learns
// sensors (learn mode opened through the Data Hub, teach-in telegrams written to its port by the
// benchmark, which takes the transceiver's place) and deletes them (two pushes of their delete
// trigger through the Data Hub), start it again, and check after every round that the sensor
// list is whole and equal to the list before or after one of the changes asked for since the
// last check, and that the learning history is whole. Every other kill comes the moment the
// gateway touches a file in its writable folder, so that many land inside a write. Prints
// rounds, failures, the kills that left a new file unrenamed, and the time.
//   build/bin/bench_crash_gateway [ROUNDS]
#include <poll.h>
#include <sys/inotify.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "esp3.h"

namespace
{
using Clock = std::chrono::steady_clock;
using Table = std::array<std::string, 256>;

constexpr int SEEDED = 48;
constexpr size_t FEWEST = 24, MOST = 72;
constexpr int KILL_WITHIN_MS = 1200;
// A learn touches the folder about six times: the list's new file made, written and renamed,
// and the same for the history.
constexpr int FILE_EVENTS = 12;
const std::vector<uint8_t> LEARN_COMMAND = {0x17, 0x01, 0x00, 0x00, 0x00, 0x00};

void Fail(const std::string& what)
{
    BenchFail("bench_crash_gateway", what);
}

std::string IdText(uint32_t id)
{
    char text[16];
    snprintf(text, sizeof text, "E%08x", id);
    return text;
}

// An RPS telegram of the sender: in learn mode any telegram teaches its sender in.
std::vector<uint8_t> TeachIn(uint32_t id)
{
    std::vector<uint8_t> data = {0xf6,
                                 0x10,
                                 static_cast<uint8_t>(id >> 24),
                                 static_cast<uint8_t>(id >> 16),
                                 static_cast<uint8_t>(id >> 8),
                                 static_cast<uint8_t>(id),
                                 0x30};
    return sim::esp3::Encode({1, data, {0x01, 0xff, 0xff, 0xff, 0xff, 0x2d, 0x00}});
}

// The list as the gateway writes it: the stored sensors in table order, a new one last.
std::string ListOf(const Table& table, const std::string& added = "")
{
    std::string text;
    for (const auto& id : table)
    {
        if (!id.empty()) text += id + "\n";
    }
    if (!added.empty()) text += added + "\n";
    return text;
}

size_t Count(const Table& table)
{
    return static_cast<size_t>(
        std::count_if(table.begin(), table.end(), [](const auto& id) { return !id.empty(); }));
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The lines of a file of identifiers, or false when any line is not one whole identifier.
bool WholeLines(const std::string& text, std::vector<std::string>* lines)
{
    lines->clear();
    size_t at = 0;
    while (at < text.size())
    {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) return false;
        std::string line = text.substr(at, end - at);
        if (line.size() != 9 || line[0] != 'E' ||
            line.find_first_not_of("0123456789abcdef", 1) != std::string::npos)
        {
            return false;
        }
        lines->push_back(line);
        at = end + 1;
    }
    return true;
}

class Run
{
  public:
    explicit Run(const std::string& root) : root_(root), rng_(std::random_device{}()) {}

    int Go(int rounds)
    {
        setenv("QUENMIRA_ROOT", root_.c_str(), 1);
        std::filesystem::create_directories(root_ + "/mnt/userrw");
        for (int i = 0; i < SEEDED; i++)
            table_[static_cast<size_t>(i)] = IdText(0x10000000u + static_cast<uint32_t>(i));
        std::ofstream(root_ + "/mnt/userrw/EnOcean.txt") << ListOf(table_);
        std::ofstream(root_ + "/mnt/userrw/EnOceanBackup.txt") << ListOf(table_);
        inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_ < 0 || inotify_add_watch(inotify_, (root_ + "/mnt/userrw").c_str(),
                                              IN_CREATE | IN_MODIFY | IN_MOVED_TO) < 0)
        {
            Fail("cannot watch the writable folder");
        }

        std::string line;
        BenchProgram hub("datahubd", {}, true);
        if (!hub.ReadLine(&line) || line != "ready") Fail("datahubd did not start");
        BenchProgram sim("quenmira-sim", {"--root", root_, "--card", "enocean"}, true);
        if (!sim.ReadLine(&line) || line != "ready") Fail("quenmira-sim did not start");
        // The benchmark is the transceiver: it writes the teach-in telegrams and sees the
        // learn-mode command.
        char name[128];
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) Fail("no pty");
        fcntl(master_, F_SETFL, O_NONBLOCK);
        std::filesystem::remove(root_ + "/dev/ttyHS0");
        std::filesystem::create_symlink(name, root_ + "/dev/ttyHS0");
        setenv("QUENMIRA_LOG_LEVEL", "WARN", 1);

        const auto start = Clock::now();
        int failures = 0;
        states_ = {ListOf(table_)};
        for (int round = 1; round <= rounds; round++)
        {
            RunRound();
            if (!Check(round)) failures++;
            if (round % 50 == 0)
            {
                fprintf(stderr, "round %d: %d failures, %ld changes, %.0f s\n", round, failures,
                        changes_, Seconds(start));
            }
        }
        double seconds = Seconds(start);
        printf("rounds done      %d\n", rounds);
        printf("failures         %d\n", failures);
        printf("changes asked    %ld (%ld learns, %ld deletes), %ld seen done before a kill\n",
               changes_, learns_, deletes_, changesDone_);
        printf("killed mid-write %ld (a new file made, not yet renamed)\n", midWrite_);
        printf("time             %.0f s (%.2f s a round, the gateway's start included)\n", seconds,
               seconds / rounds);
        close(master_);
        close(slave_);
        close(inotify_);
        return failures == 0 ? 0 : 1;
    }

  private:
    static double Seconds(Clock::time_point since)
    {
        return std::chrono::duration<double>(Clock::now() - since).count();
    }

    int Dhub(const std::vector<std::string>& args) { return RunBenchProgram("dhub", args); }
    bool Exists(const std::string& path) { return Dhub({"get", path}) != 1; }

    int StartsSeen()
    {
        std::string log;
        RunBenchProgram("quenmira-sim", {"--root", root_, "ctl", "gpio-log", "25"}, &log);
        int n = 0;
        for (size_t at = 0; (at = log.find("Deactivate\n", at)) != std::string::npos; at++)
            n++;
        return n;
    }

    // What the gateway wrote to its port since the last look, kept until searched.
    void ReadPort()
    {
        uint8_t buf[4096];
        ssize_t n;
        while ((n = read(master_, buf, sizeof buf)) > 0)
            port_.insert(port_.end(), buf, buf + n);
    }

    // Waits for cond, as long as the gateway lives; false once it was killed.
    template <typename Cond>
    bool Until(const std::string& what, Cond cond, int timeoutMs = 20000)
    {
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!killed_)
        {
            if (cond()) return true;
            if (Clock::now() > end)
            {
                int status = 0;
                if (waitpid(gatewayPid_, &status, WNOHANG) == gatewayPid_)
                    Fail("the gateway ended by itself (status " + std::to_string(status) + ")");
                Fail("the gateway did not " + what);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    void RunRound()
    {
        int before = StartsSeen();
        killed_ = false;
        BenchProgram gateway("quenmira", {});
        gatewayPid_ = gateway.pid;
        auto end = Clock::now() + std::chrono::seconds(60);
        while (StartsSeen() <= before)
        {
            if (Clock::now() > end) Fail("the gateway did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ReadPort();
        port_.clear();
        Dhub({"push", "settings/learn"});
        Dhub({"push", "settings/learn"});
        Until("switch learn mode on",
              [&]
              {
                  ReadPort();
                  return std::search(port_.begin(), port_.end(), LEARN_COMMAND.begin(),
                                     LEARN_COMMAND.end()) != port_.end();
              });

        // Odd rounds: a kill at a random moment. Even rounds: a kill the moment the gateway
        // touches a file in the writable folder for the Nth time, which lands inside a write.
        std::uniform_int_distribution<int> delay(0, KILL_WITHIN_MS);
        std::uniform_int_distribution<int> nth(1, FILE_EVENTS);
        const bool atWrite = ++round_ % 2 == 0;
        DrainFileEvents();
        const pid_t pid = gateway.pid;
        std::jthread killer(
            [this, pid, atWrite, ms = delay(rng_), n = nth(rng_)]
            {
                if (atWrite)
                    WaitForFileEvents(n);
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                kill(pid, SIGKILL);
                killed_ = true;
            });
        while (!killed_)
        {
            size_t n = Count(table_);
            bool learn = n <= FEWEST || (n < MOST && rng_() % 2 == 0);
            if (learn ? Learn() : Delete()) changesDone_++;
            ReadPort();
            port_.clear();
        }
        killer.join();
        waitpid(gateway.pid, nullptr, 0);
        gateway.pid = -1;
        const std::string folder = root_ + "/mnt/userrw/";
        if (std::filesystem::exists(folder + "EnOcean.txt.new") ||
            std::filesystem::exists(folder + "EnOceanBackup.txt.new"))
        {
            midWrite_++;
        }
    }

    void DrainFileEvents()
    {
        alignas(inotify_event) char buf[4096];
        while (read(inotify_, buf, sizeof buf) > 0)
        {
        }
    }

    // Returns at the nth event in the writable folder, or after two seconds without one.
    void WaitForFileEvents(int n)
    {
        alignas(inotify_event) char buf[4096];
        for (int seen = 0; seen < n;)
        {
            pollfd p{inotify_, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) return;
            ssize_t len = read(inotify_, buf, sizeof buf);
            for (ssize_t at = 0; at < len;)
            {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                seen++;
            }
        }
    }

    bool Learn()
    {
        std::string id = IdText(nextId_++);
        // The state is possible from the moment it is asked for.
        states_.push_back(ListOf(table_, id));
        *std::find(table_.begin(), table_.end(), std::string()) = id;
        changes_++, learns_++;
        std::vector<uint8_t> t =
            TeachIn(static_cast<uint32_t>(std::stoul(id.substr(1), nullptr, 16)));
        if (write(master_, t.data(), t.size()) != static_cast<ssize_t>(t.size())) Fail("write");
        return Until("learn " + id, [&] { return Exists("sensors/" + id + "/data"); });
    }

    bool Delete()
    {
        std::vector<size_t> used;
        for (size_t i = 0; i < table_.size(); i++)
        {
            if (!table_[i].empty()) used.push_back(i);
        }
        size_t slot = used[rng_() % used.size()];
        std::string id = table_[slot];
        changes_++, deletes_++;
        // The first push only arms the delete, and writes the list again: in table order, which
        // puts a sensor learned into a freed record where its record is.
        states_.push_back(ListOf(table_));
        Dhub({"push", "sensors/" + id + "/delete"});
        table_[slot].clear();
        states_.push_back(ListOf(table_));
        Dhub({"push", "sensors/" + id + "/delete"});
        return Until("delete " + id, [&] { return !Exists("sensors/" + id + "/data"); });
    }

    bool Check(int round)
    {
        bool ok = true;
        std::vector<std::string> lines;
        const std::string list = ReadFile(root_ + "/mnt/userrw/EnOcean.txt");
        if (!WholeLines(list, &lines))
        {
            fprintf(stderr, "round %d: the sensor list is not whole (%zu bytes)\n", round,
                    list.size());
            ok = false;
        }
        else if (std::find(states_.begin(), states_.end(), list) == states_.end())
        {
            fprintf(stderr,
                    "round %d: the sensor list (%zu lines) is none of the %zu lists asked for "
                    "since the last check\n",
                    round, lines.size(), states_.size());
            if (getenv("BENCH_VERBOSE"))
            {
                fprintf(stderr, "file:\n%s", list.c_str());
                for (const auto& s : states_)
                    fprintf(stderr, "candidate:\n%s", s.c_str());
            }
            ok = false;
        }
        std::vector<std::string> history;
        if (!WholeLines(ReadFile(root_ + "/mnt/userrw/EnOceanBackup.txt"), &history) ||
            std::set<std::string>(history.begin(), history.end()).size() != history.size())
        {
            fprintf(stderr, "round %d: the learning history is not whole\n", round);
            ok = false;
        }
        // The gateway starts again from what the file says.
        table_.fill("");
        std::vector<std::string> loaded;
        WholeLines(list.substr(0, list.rfind('\n') + 1), &loaded);
        for (size_t i = 0; i < loaded.size() && i < table_.size(); i++)
            table_[i] = loaded[i];
        states_ = {ListOf(table_)};
        return ok;
    }

    std::string root_;
    std::mt19937 rng_;
    int master_ = -1, slave_ = -1;
    pid_t gatewayPid_ = -1;
    int inotify_ = -1;
    int round_ = 0;
    long midWrite_ = 0;
    std::vector<uint8_t> port_;
    std::atomic<bool> killed_{false};
    Table table_;
    std::vector<std::string> states_;
    uint32_t nextId_ = 0x20000000;
    long changes_ = 0, learns_ = 0, deletes_ = 0, changesDone_ = 0;
};
}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (rounds < 1)
    {
        fprintf(stderr, "usage: bench_crash_gateway [ROUNDS]   (default 1000)\n");
        return 2;
    }
    return RunInTempFolder("/tmp/qmr-crash-gateway-",
                           [&](const std::string& root) { return Run(root).Go(rounds); });
}
