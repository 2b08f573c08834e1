/*
 * Gives tests bounded waits, captured log lines, a temporary root directory and child processes
 * that do not outlive them. A Deadline is the common clock: loops and polls ask it how long they
 * may still block. Forked bodies and spawned programs both go through DieWithParent first and are
 * collected through Reap, with SIGKILL as the last resort when they are torn down. TempRoot
 * publishes its directory in the environment, so it has to exist before the programs meant to
 * inherit it are started.
 */
#include "test_support.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
// glibc 2.36 declares pidfd_open without C linkage for C++.
extern "C"
{
#include <sys/prctl.h>
#include <sys/syscall.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <sstream>
#include <thread>

#include "le_clock.h"
#include "le_event.h"

int Deadline::LeftMs() const
{
    // Rounded up, so 0.3 ms left gives 1 and callers do not spin on zero waits. The clamp keeps a
    // passed deadline at 0, since poll takes a negative timeout as no limit.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<decltype(left.count())>(left.count(), 0, INT_MAX));
}

bool Eventually(const std::function<bool()>& cond, int timeoutMs, int pollMs)
{
    Deadline deadline(timeoutMs);
    for (;;)
    {
        // Asked before the deadline is, so the condition is tried at least once, and once more
        // after the last, shortened sleep.
        if (cond()) return true;
        if (deadline.Passed()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(pollMs, deadline.LeftMs())));
    }
}

namespace
{
// How long a process that was asked to stop (SIGTERM) gets before it is killed. A sanitizer
// build checks for leaks on the way out, which takes a while on a busy machine.
constexpr int StopLimitMs = 10000;

// Reaps pid once it ends, waiting at most until the deadline (false: it still runs).
bool Reap(pid_t pid, int* status, const Deadline& deadline)
{
    // The descriptor of the process becomes readable when it ends; without one (an old kernel),
    // short sleeps do.
    int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    bool reaped = false;
    for (;;)
    {
        pid_t r = waitpid(pid, status, WNOHANG);
        // An error other than EINTR, such as ECHILD, ends the wait as well, with false.
        if (r == pid || (r < 0 && errno != EINTR))
        {
            reaped = r == pid;
            break;
        }
        if (deadline.Passed()) break;
        struct pollfd p = {pidFd, POLLIN, 0};
        // Only waitpid decides whether the process ended; poll just passes the time. It ignores a
        // negative descriptor, so without a pidfd this is a plain sleep of at most 5 ms.
        poll(&p, 1, pidFd >= 0 ? deadline.LeftMs() : std::min(deadline.LeftMs(), 5));
    }
    if (pidFd >= 0) close(pidFd);
    return reaped;
}

// Asks pid to end, and kills it when it has not after StopLimitMs.
void Stop(pid_t pid, int* status)
{
    kill(pid, SIGTERM);
    if (Reap(pid, status, Deadline(StopLimitMs))) return;
    kill(pid, SIGKILL);
    // Waits without a limit, as SIGKILL cannot be caught, and leaves no zombie.
    waitpid(pid, status, 0);
}
}  // namespace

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
    // No earlier sink is put back, so captures do not nest.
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
    // Walks a copy that Lines() took under lock_. Holding lock_ here would deadlock, as the mutex
    // is not recursive.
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
        // The whole text has to match, not a part of it.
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
    // Copied before setenv, which may invalidate what getenv returned. hadRoot_ tells an unset
    // variable from an empty one.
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
    // The error_code form does not throw on a failed removal, which in a destructor would end the
    // test program.
    std::filesystem::remove_all(dir_, ec);
}

namespace
{
// Write end of the ready pipe; set only in a forked child, so it stays -1 in the test itself.
int ChildReadyFd = -1;

// In a child after fork: it dies with the test (a test killed on its time limit leaves no
// programs behind to disturb the tests after it). false when the test is gone already.
bool DieWithParent(pid_t parent)
{
    // Linux sends this signal when the thread that forked ends, so that thread has to outlive the
    // child. A parent gone before this call sends nothing, hence the getppid check after it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    return getppid() == parent;
}
}  // namespace

ChildProcess::ChildProcess(std::function<int()> body)
{
    int fds[2];
    if (pipe(fds) != 0) abort();
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) abort();
    if (pid_ == 0)
    {
        if (!DieWithParent(parent)) _exit(127);
        close(fds[0]);
        ChildReadyFd = fds[1];
        int code = body();
        // _exit skips the exit handlers and static destructors the child inherited from the test.
        _exit(code);
    }
    // With the parent's copy closed, a child that ends without signalling hangs up the pipe, and
    // WaitReady fails at once instead of at its deadline.
    close(fds[1]);
    readyFd_ = fds[0];
}

ChildProcess::~ChildProcess()
{
    if (!reaped_) Stop(pid_, &status_);
    close(readyFd_);
}

bool ChildProcess::WaitReady(int timeoutMs)
{
    Deadline deadline(timeoutMs);
    struct pollfd p = {readyFd_, POLLIN, 0};
    int n;
    while ((n = poll(&p, 1, deadline.LeftMs())) < 0 && errno == EINTR)
    {
    }
    if (n <= 0) return false;
    char c;
    // A hangup also wakes poll, but then read gives 0. The byte is consumed: each SignalReady
    // serves one successful wait.
    return read(readyFd_, &c, 1) == 1;
}

int ChildProcess::Wait(int timeoutMs)
{
    if (!reaped_ && !Reap(pid_, &status_, Deadline(timeoutMs)))
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
    reaped_ = true;
    // The raw wait status, to be read with WIFEXITED and the like; after a timeout it shows
    // SIGKILL.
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
    // Captures nothing, so it can become a plain function pointer; the predicate travels through
    // ctx.
    auto call = [](void* ctx) { return (*static_cast<const std::function<bool()>*>(ctx))(); };
    return le_event_RunUntil(call, const_cast<std::function<bool()>*>(&pred), timeoutMs);
}

std::string ProgramPath(const std::string& name)
{
    if (!name.empty() && name[0] == '/') return name;
    return std::string(QUENMIRA_BIN_DIR) + "/" + name;
}

std::vector<std::string> Words(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

const char* DeathTestStyle()
{
#ifdef QUENMIRA_TEST_EMULATOR
    return "fast";
#else
    return "threadsafe";
#endif
}

bool SettleOtherThread(const std::function<bool()>& pending, uint64_t* sleepSeq)
{
    Deadline deadline(WaitLimitMs);
    while (pending() && !deadline.Passed())
    {
        le_event_ServiceLoop(0);
        // A copy, so that the caller's sequence moves on only when a sleeper was seen.
        uint64_t seq = *sleepSeq, until = 0;
        if (!pending() || !le_clock_AwaitSleeper(&seq, &until, 20)) continue;
        *sleepSeq = seq;
        uint64_t now = le_clock_NowMs();
        // Moves the clock just to the sleeper's wake time: 1250 at 1000 advances 250. The test
        // before it keeps the unsigned difference from wrapping.
        if (until > now) le_clock_Advance(until - now);
    }
    return !pending();
}

const char* TestEmulator()
{
#ifdef QUENMIRA_TEST_EMULATOR
    return QUENMIRA_TEST_EMULATOR;
#else
    return "";
#endif
}

namespace
{
pid_t Spawn(const std::string& name, const std::vector<std::string>& args, int outFd, int errFd,
            int inFd)
{
    std::vector<std::string> all;
#ifdef QUENMIRA_TEST_EMULATOR
    // A cross build: the project's own programs run under the same emulator as the tests.
    if (name.empty() || name[0] != '/')
    {
        std::istringstream emulator(QUENMIRA_TEST_EMULATOR);
        for (std::string word; emulator >> word;)
            all.push_back(word);
    }
#endif
    all.push_back(ProgramPath(name));
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of all, which must not change from here on. Building both
    // before fork spares the child any allocation, which could hang on a lock held by another
    // thread.
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0)
    {
        if (!DieWithParent(parent)) _exit(127);
        if (inFd >= 0) dup2(inFd, 0);
        // A negative descriptor leaves the test's own stream in place. dup2 drops close-on-exec,
        // so the copy survives execvp.
        if (outFd >= 0) dup2(outFd, 1);
        if (errFd >= 0) dup2(errFd, 2);
        execvp(argv[0], argv.data());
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
    char path[] = "/tmp/qmr-output-XXXXXX";
    // Appending: standard output and error share the file without overwriting each other.
    int writeFd = mkostemp(path, O_CLOEXEC | O_APPEND);
    if (writeFd < 0) abort();
    // Opened separately for an offset of its own, so reading does not disturb the writer; it must
    // come before unlink removes the name.
    readFd_ = open(path, O_RDONLY | O_CLOEXEC);
    unlink(path);
    if (readFd_ < 0) abort();
    pid_ = Spawn(name, args, writeFd, mergeStderr ? writeFd : -1, -1);
    close(writeFd);
}

Program::~Program()
{
    if (!reaped_) Stop(pid_, &status_);
    close(readFd_);
}

void Program::ReadNew()
{
    char buf[4096];
    ssize_t n;
    // Reading stops at the file's present end, and the next call goes on from there.
    while ((n = read(readFd_, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    {
        if (n > 0) out_.append(buf, static_cast<size_t>(n));
    }
}

bool Program::Ended()
{
    if (!reaped_) reaped_ = waitpid(pid_, &status_, WNOHANG) == pid_;
    return reaped_;
}

bool Program::WaitForLine(const std::string& line, int timeoutMs)
{
    Deadline deadline(timeoutMs);
    for (;;)
    {
        // Whether it ended is asked before reading: what it wrote last is then read too.
        bool ended = Ended();
        ReadNew();
        // The added newlines make it match whole lines, the first included: "ready" is not found
        // in "already" or before its newline is written. Earlier output counts too.
        if (("\n" + out_).find("\n" + line + "\n") != std::string::npos) return true;
        if (ended || deadline.Passed()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(5, deadline.LeftMs())));
    }
}

std::string Program::Output()
{
    ReadNew();
    return out_;
}

int Program::Wait(int timeoutMs)
{
    if (!reaped_) reaped_ = Reap(pid_, &status_, Deadline(timeoutMs));
    // -1 means still running here and killed by a signal below; a timeout does not kill the
    // program.
    if (!reaped_) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void Program::Kill(int sig)
{
    // A reaped program's number may already be another's.
    if (!reaped_) kill(pid_, sig);
}

int RunProgram(const std::string& name, const std::vector<std::string>& args, std::string* out,
               std::string* err, const std::string& input, int timeoutMs)
{
    char outPath[] = "/tmp/qmr-out-XXXXXX";
    char errPath[] = "/tmp/qmr-err-XXXXXX";
    char inPath[] = "/tmp/qmr-in-XXXXXX";
    int outFd = mkstemp(outPath), errFd = mkstemp(errPath), inFd = mkstemp(inPath);
    if (write(inFd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) abort();
    // The child shares this offset and would otherwise start at the end of its input.
    lseek(inFd, 0, SEEK_SET);
    pid_t pid = Spawn(name, args, outFd, errFd, inFd);
    int status = 0;
    bool ended = Reap(pid, &status, Deadline(timeoutMs));
    if (!ended)
    {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // The child's writes moved the shared offsets, so both files are rewound before reading.
    // Output from before a timeout kill is returned too.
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
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
