// Helpers shared by the tests: captured log lines, a temporary device root, child processes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "le_log.h"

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
// body's return value is the child's exit code. ready() blocks until the child called
// ChildProcess::SignalReady() (or exited).
class ChildProcess
{
  public:
    explicit ChildProcess(std::function<int()> body);
    ~ChildProcess();
    bool WaitReady(int timeoutMs = 10000);
    // Waits for the child to end and returns its exit status (as from waitpid).
    int Wait();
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
bool RunLoopUntil(const std::function<bool()>& pred, int timeoutMs = 5000);

// A program of the build (bin/NAME) started with args; standard output is kept for Output().
// It is sent SIGTERM and reaped when this object goes.
class Program
{
  public:
    // mergeStderr: standard error goes to the same place as standard output (logs).
    Program(const std::string& name, const std::vector<std::string>& args,
            bool mergeStderr = false);
    ~Program();
    // Waits until the program printed a line equal to line (true) or timeoutMs passed.
    bool WaitForLine(const std::string& line, int timeoutMs = 10000);
    // Everything printed so far.
    std::string Output();
    // Waits for the end (at most timeoutMs) and returns the exit code; -1 on a signal or timeout.
    int Wait(int timeoutMs = 10000);
    void Kill(int sig);
    pid_t Pid() const { return pid_; }

  private:
    void Drain(int timeoutMs);
    pid_t pid_ = -1;
    int outFd_ = -1;
    std::string out_;
    bool reaped_ = false;
    int status_ = 0;
};

// Runs a program of the build to its end; returns the exit code and fills out and err.
int RunProgram(const std::string& name, const std::vector<std::string>& args, std::string* out,
               std::string* err = nullptr, const std::string& input = "");

// Path of a program of the build.
std::string ProgramPath(const std::string& name);
