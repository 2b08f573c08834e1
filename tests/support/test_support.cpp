#include "test_support.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>

#include "le_event.h"

LogCapture::LogCapture()
{
    le_log_SetSink(
        [this](const le_log_Line& line)
        {
            std::lock_guard<std::mutex> guard(lock_);
            lines_.push_back(line);
        });
}

LogCapture::~LogCapture()
{
    le_log_SetSink(nullptr);
}

std::vector<le_log_Line> LogCapture::Lines() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
}

std::vector<std::string> LogCapture::Texts(le_log_Level_t level) const
{
    std::vector<std::string> out;
    for (const auto& l : Lines())
    {
        if (l.level == level) out.push_back(l.text);
    }
    return out;
}

std::vector<std::string> LogCapture::Texts() const
{
    std::vector<std::string> out;
    for (const auto& l : Lines())
        out.push_back(l.text);
    return out;
}

bool LogCapture::Contains(const std::string& text) const
{
    for (const auto& l : Lines())
    {
        if (l.text == text) return true;
    }
    return false;
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> guard(lock_);
    lines_.clear();
}

TempRoot::TempRoot()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "qmr-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) abort();
    dir_ = buf.data();
    const char* old = getenv("QUENMIRA_ROOT");
    hadRoot_ = old != nullptr;
    if (old) oldRoot_ = old;
    setenv("QUENMIRA_ROOT", dir_.c_str(), 1);
}

TempRoot::~TempRoot()
{
    if (hadRoot_)
        setenv("QUENMIRA_ROOT", oldRoot_.c_str(), 1);
    else
        unsetenv("QUENMIRA_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

namespace
{
int ChildReadyFd = -1;
}

ChildProcess::ChildProcess(std::function<int()> body)
{
    int fds[2];
    if (pipe(fds) != 0) abort();
    pid_ = fork();
    if (pid_ < 0) abort();
    if (pid_ == 0)
    {
        close(fds[0]);
        ChildReadyFd = fds[1];
        int code = body();
        _exit(code);
    }
    close(fds[1]);
    readyFd_ = fds[0];
}

ChildProcess::~ChildProcess()
{
    if (!reaped_)
    {
        kill(pid_, SIGTERM);
        // A child stuck past its term handler still goes.
        for (int i = 0; i < 200 && waitpid(pid_, &status_, WNOHANG) == 0; i++)
            usleep(10000);
        if (waitpid(pid_, &status_, WNOHANG) == 0)
        {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
        }
    }
    close(readyFd_);
}

bool ChildProcess::WaitReady(int timeoutMs)
{
    struct pollfd p = {readyFd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char c;
    return read(readyFd_, &c, 1) == 1;
}

int ChildProcess::Wait()
{
    if (!reaped_)
    {
        waitpid(pid_, &status_, 0);
        reaped_ = true;
    }
    return status_;
}

void ChildProcess::Kill(int sig)
{
    kill(pid_, sig);
}

void ChildProcess::SignalReady()
{
    char c = 'r';
    if (write(ChildReadyFd, &c, 1) != 1) _exit(99);
}

bool RunLoopUntil(const std::function<bool()>& pred, int timeoutMs)
{
    auto call = [](void* ctx) { return (*static_cast<const std::function<bool()>*>(ctx))(); };
    return le_event_RunUntil(call, const_cast<std::function<bool()>*>(&pred), timeoutMs);
}

std::string ProgramPath(const std::string& name)
{
    return std::string(QUENMIRA_BIN_DIR) + "/" + name;
}

namespace
{
pid_t Spawn(const std::string& name, const std::vector<std::string>& args, int outFd, int errFd,
            int inFd)
{
    std::vector<std::string> all{ProgramPath(name)};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0)
    {
        if (inFd >= 0) dup2(inFd, 0);
        if (outFd >= 0) dup2(outFd, 1);
        if (errFd >= 0) dup2(errFd, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

std::string ReadAll(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    return s;
}
}  // namespace

Program::Program(const std::string& name, const std::vector<std::string>& args, bool mergeStderr)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) abort();
    pid_ = Spawn(name, args, fds[1], mergeStderr ? fds[1] : -1, -1);
    close(fds[1]);
    outFd_ = fds[0];
}

Program::~Program()
{
    if (!reaped_)
    {
        kill(pid_, SIGTERM);
        if (Wait(5000) == -1 && !reaped_)
        {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
        }
    }
    close(outFd_);
}

void Program::Drain(int timeoutMs)
{
    struct pollfd p = {outFd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return;
    char buf[4096];
    ssize_t n = read(outFd_, buf, sizeof buf);
    if (n > 0) out_.append(buf, static_cast<size_t>(n));
}

bool Program::WaitForLine(const std::string& line, int timeoutMs)
{
    for (int waited = 0; waited <= timeoutMs; waited += 10)
    {
        if (("\n" + out_).find("\n" + line + "\n") != std::string::npos) return true;
        Drain(10);
    }
    return false;
}

std::string Program::Output()
{
    Drain(0);
    return out_;
}

int Program::Wait(int timeoutMs)
{
    for (int waited = 0; !reaped_ && waited <= timeoutMs; waited += 5)
    {
        if (waitpid(pid_, &status_, WNOHANG) == pid_)
        {
            reaped_ = true;
            break;
        }
        Drain(5);
    }
    if (!reaped_) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void Program::Kill(int sig)
{
    kill(pid_, sig);
}

int RunProgram(const std::string& name, const std::vector<std::string>& args, std::string* out,
               std::string* err, const std::string& input)
{
    char outPath[] = "/tmp/qmr-out-XXXXXX";
    char errPath[] = "/tmp/qmr-err-XXXXXX";
    char inPath[] = "/tmp/qmr-in-XXXXXX";
    int outFd = mkstemp(outPath), errFd = mkstemp(errPath), inFd = mkstemp(inPath);
    if (write(inFd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) abort();
    lseek(inFd, 0, SEEK_SET);
    pid_t pid = Spawn(name, args, outFd, errFd, inFd);
    int status = 0;
    waitpid(pid, &status, 0);
    lseek(outFd, 0, SEEK_SET);
    lseek(errFd, 0, SEEK_SET);
    if (out) *out = ReadAll(outFd);
    if (err) *err = ReadAll(errFd);
    close(outFd);
    close(errFd);
    close(inFd);
    unlink(outPath);
    unlink(errPath);
    unlink(inPath);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
