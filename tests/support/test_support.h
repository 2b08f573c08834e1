// Helpers shared by the tests: captured log lines, a temporary device root, child processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "le_log.h"

// How long a test waits for something another process or thread does (start, answer, print,
// end) before it calls that a failure. Generous on purpose: the sanitizer build runs on a busy
// two-core machine, and only a fault ever makes a test wait this long.
constexpr int WaitLimitMs = 30000;

// A point in real (steady) time, so that a wait lasts as long as it says however busy the
// machine is and however many turns its loop takes.
class Deadline
{
  public:
    explicit Deadline(int timeoutMs)
        : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs))
    {
    }
    bool Passed() const { return std::chrono::steady_clock::now() >= end_; }
    // Milliseconds left, rounded up, at least 0: fit for poll().
    int LeftMs() const;

  private:
    std::chrono::steady_clock::time_point end_;
};

// Checks cond every pollMs of real time until it holds (true) or timeoutMs passed (false).
bool Eventually(const std::function<bool()>& cond, int timeoutMs = WaitLimitMs, int pollMs = 10);

// With the manual clock: runs the loop and moves the clock through the waits of another thread
// (a converter driver's sleeps on the clock) until pending() is false or 30 s of real time
// passed. *sleepSeq is the caller's count of the waits seen so far. False when still pending.
bool SettleOtherThread(const std::function<bool()>& pending, uint64_t* sleepSeq);

// Captures every emitted log line while alive.
class LogCapture
{
  public:
    LogCapture();
    ~LogCapture();
    std::vector<le_log_Line> Lines() const;
    // The texts of the lines at a level, in order.
    std::vector<std::string> Texts(le_log_Level_t level) const;
    std::vector<std::string> Texts() const;
    bool Contains(const std::string& text) const;
    void Clear();

  private:
    mutable std::mutex lock_;
    std::vector<le_log_Line> lines_;
};

// A fresh directory used as QUENMIRA_ROOT while alive; removed afterwards.
class TempRoot
{
  public:
    TempRoot();
    ~TempRoot();
    const std::string& Dir() const { return dir_; }
    std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }

  private:
    std::string dir_;
    std::string oldRoot_;
    bool hadRoot_;
};

// A forked child running body(); it is sent SIGTERM and reaped when this object goes.
// body's return value is the child's exit code. WaitReady() blocks until the child called
// ChildProcess::SignalReady() (false when it exited first or the time ran out).
class ChildProcess
{
  public:
    explicit ChildProcess(std::function<int()> body);
    ~ChildProcess();
    bool WaitReady(int timeoutMs = WaitLimitMs);
    // Waits for the child to end and returns its exit status (as from waitpid). A child still
    // running after timeoutMs is killed (SIGKILL), which the status then shows.
    int Wait(int timeoutMs = WaitLimitMs);
    void Kill(int sig);
    pid_t Pid() const { return pid_; }
    // In the child: tells the parent it is ready.
    static void SignalReady();

  private:
    pid_t pid_ = -1;
    int readyFd_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// Runs the loop until pred holds or timeoutMs of real time passed.
bool RunLoopUntil(const std::function<bool()>& pred, int timeoutMs = WaitLimitMs);

// A program of the build (bin/NAME) started with args; standard output is kept for Output().
// It is sent SIGTERM and reaped when this object goes. The output goes to an unlinked file, not
// a pipe: a program that logs much while the test looks elsewhere never blocks on a full pipe.
class Program
{
  public:
    // mergeStderr: standard error goes to the same place as standard output (logs).
    Program(const std::string& name, const std::vector<std::string>& args,
            bool mergeStderr = false);
    ~Program();
    // Waits until the program printed a line equal to line (true), or timeoutMs passed or its
    // output ended without it (false).
    bool WaitForLine(const std::string& line, int timeoutMs = WaitLimitMs);
    // Everything printed so far.
    std::string Output();
    // Waits for the end (at most timeoutMs) and returns the exit code; -1 on a signal or timeout.
    int Wait(int timeoutMs = WaitLimitMs);
    void Kill(int sig);
    pid_t Pid() const { return pid_; }

  private:
    // Appends what the program wrote since the last read.
    void ReadNew();
    // Reaps the program when it has ended; true once it is reaped.
    bool Ended();
    pid_t pid_ = -1;
    int readFd_ = -1;
    std::string out_;
    bool reaped_ = false;
    int status_ = 0;
};

// Runs a program of the build to its end; returns the exit code and fills out and err. A
// program still running after timeoutMs is killed and -1 returned.
int RunProgram(const std::string& name, const std::vector<std::string>& args, std::string* out,
               std::string* err = nullptr, const std::string& input = "",
               int timeoutMs = WaitLimitMs);

// Path of a program of the build; an absolute path (a program of the system) as it is.
std::string ProgramPath(const std::string& name);

// "threadsafe": a death test executes the test program again, with nothing inherited from the
// test's process. Under a cross build's emulator a program cannot execute another, so there
// the death test only forks ("fast").
const char* DeathTestStyle();
// What runs the project's programs in a cross build ("qemu-arm"), or "" in a native one.
const char* TestEmulator();

// The words of a text, as a shell splits a line without quotes (a program's output, flags).
std::vector<std::string> Words(const std::string& text);
