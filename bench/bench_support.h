// What the benchmarks share: a device root with the transceiver's port, and programs of the
// build started in the background.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

// Milliseconds of the steady clock, for latencies.
inline double NowMs()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// The sequence number a benchmark pushed as a numeric value, read back from the Data Hub's JSON
// text of it, which is the number's shortest form: 100000 comes back as 1e+05.
inline long SequenceNumber(const char* json)
{
    return std::lround(strtod(json, nullptr));
}

// A loopback TCP port that was free a moment ago.
inline int FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// The value below which the fraction p (0 to 1) of v lies.
inline double Percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A temporary device root, made QUENMIRA_ROOT, with dev/ttyHS0 a pty whose other end (master)
// the benchmark holds.
struct BenchDevice
{
    BenchDevice()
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
    ~BenchDevice()
    {
        close(master);
        close(slave);
        std::filesystem::remove_all(root);
    }
    std::string root;
    int master = -1, slave = -1;
};

[[noreturn]] inline void CannotStart(const std::string& name, int error)
{
    fprintf(stderr, "cannot start %s: %s\n", name.c_str(), strerror(error));
    abort();
}

// A program of the build (bin/NAME, or an absolute path) with its output thrown away, or with its
// standard output on a pipe (out) when captureOutput is set; stopped when this goes.
struct BenchProgram
{
    BenchProgram(const std::string& name, std::vector<std::string> args, bool captureOutput = false)
    {
        // An absolute path is a program of the system (the MQTT broker).
        args.insert(args.begin(),
                    name[0] == '/' ? name : std::string(QUENMIRA_BIN_DIR) + "/" + name);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int pipeFds[2] = {-1, -1};
        if (captureOutput)
        {
            if (pipe2(pipeFds, O_CLOEXEC) != 0) CannotStart(name, errno);
            posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
            out = pipeFds[0];
        }
        else
        {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (int e = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ))
            CannotStart(name, e);
        posix_spawn_file_actions_destroy(&actions);
        if (pipeFds[1] >= 0) close(pipeFds[1]);
    }
    // Reads the captured output up to and including the next line; false at its end.
    bool ReadLine(std::string* line)
    {
        line->clear();
        char c;
        while (read(out, &c, 1) == 1)
        {
            if (c == '\n') return true;
            *line += c;
        }
        return false;
    }
    // Waits for a program that ends by itself.
    void Wait()
    {
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~BenchProgram()
    {
        if (out >= 0) close(out);
        if (pid < 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    pid_t pid = -1;
    int out = -1;
};

// Runs a program of the build to its end with its standard output in out (when given) and its
// standard error thrown away; returns its exit code, -1 when a signal ended it.
inline int RunBenchProgram(const std::string& name, const std::vector<std::string>& args,
                           std::string* out = nullptr)
{
    BenchProgram p(name, args, true);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(p.out, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    {
        if (n > 0) text.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    waitpid(p.pid, &status, 0);
    p.pid = -1;
    if (out) *out = std::move(text);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Time on a CPU of all threads of a process, in ms (the scheduler's count, to the nanosecond).
inline double CpuMs(pid_t pid)
{
    double ns = 0;
    std::error_code ec;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec))
    {
        std::ifstream stat(task.path() / "schedstat");
        unsigned long long onCpu = 0;
        if (stat >> onCpu) ns += static_cast<double>(onCpu);
    }
    return ns / 1e6;
}

// Resident memory of a process in kB; -1 when it is gone.
inline long ResidentKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long kb = 0;
    while (status >> key)
    {
        if (key == "VmRSS:") return (status >> kb, kb);
    }
    return -1;
}

// Descriptors a process holds open; -1 when it is gone.
inline long OpenFds(pid_t pid)
{
    std::error_code ec;
    long n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    {
        n++;
    }
    return ec ? -1 : n;
}

// Thrown to end a run early; every program it started is stopped on the way out.
struct BenchFailure
{
};

[[noreturn]] inline void BenchFail(const char* program, const std::string& what)
{
    fprintf(stderr, "%s: %s\n", program, what.c_str());
    throw BenchFailure{};
}

// Runs body with a fresh folder (prefix followed by six random characters, removed afterwards)
// and returns what body returns, or 1 when it ended with BenchFailure.
inline int RunInTempFolder(const std::string& prefix,
                           const std::function<int(const std::string&)>& body)
{
    std::string tmpl = prefix + "XXXXXX";
    const std::string folder = mkdtemp(tmpl.data());
    int code = 1;
    try
    {
        code = body(folder);
    }
    catch (const BenchFailure&)
    {
    }
    std::filesystem::remove_all(folder);
    return code;
}
