#include "le_log.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <string_view>

#include "le_clock.h"
#include "loop_internal.h"

struct le_log_Session
{
    std::string name;
    le_log_Level_t level;
};

namespace
{
std::mutex Lock;
// A list keeps session addresses stable for the level-filter pointers handed out.
std::list<le_log_Session> Sessions;
std::function<void(const le_log_Line&)> Sink;
std::function<void(const le_log_Line&)> FatalHook;
bool LevelFromEnvRead = false;
le_log_Level_t DefaultLevel = LE_LOG_INFO;

// Indexed by level, so the order must follow le_log_Level_t from LE_LOG_DEBUG to LE_LOG_EMERG.
const char* const LevelNames[] = {"DEBUG", "INFO", "WARN", "ERROR", "CRIT", "EMERG"};

// Case does not matter. "err" and "warning" are taken besides the table's ERROR and WARN; null or
// unknown text gives the fallback.
le_log_Level_t ParseLevel(const char* text, le_log_Level_t fallback)
{
    if (text == nullptr) return fallback;
    for (int i = 0; i <= LE_LOG_EMERG; i++)
    {
        if (strcasecmp(text, LevelNames[i]) == 0) return static_cast<le_log_Level_t>(i);
    }
    if (strcasecmp(text, "ERR") == 0) return LE_LOG_ERR;
    if (strcasecmp(text, "WARNING") == 0) return LE_LOG_WARN;
    return fallback;
}

// Lock held.
le_log_Level_t DefaultLevelLocked()
{
    // The environment is read once, on first need; a later change to it has no effect.
    if (!LevelFromEnvRead)
    {
        DefaultLevel = ParseLevel(getenv("QUENMIRA_LOG_LEVEL"), LE_LOG_INFO);
        LevelFromEnvRead = true;
    }
    return DefaultLevel;
}

const char* BaseName(const char* file)
{
    const char* slash = strrchr(file, '/');
    return slash ? slash + 1 : file;
}

std::string LastProblem;

// Lines for standard error wait here while a turn of the event loop runs on the thread that logs
// them, and go out in one write at the turn's end (or once the buffer is full, or the first of
// them waited PENDING_MAX_MS): a write per line cost more than the line. Lines at WARN and
// above, and lines of other threads, are written at once, after what waits; a crash writes what
// waits before its stack.
char Pending[16384];
size_t PendingLength = 0;
// When the first line that waits was made, on the loop's clock: a turn that runs long (a
// handler that retries a bus) does not hold its lines back for longer than PENDING_MAX_MS.
uint64_t PendingSinceMs = 0;
constexpr uint64_t PENDING_MAX_MS = 100;
thread_local int TurnDepth = 0;
bool FlushAtExitSet = false;
// The line being written; kept, so that its memory is not asked for again at every line.
std::string LineText;

void WriteOut(const char* data, size_t length)
{
    while (length > 0)
    {
        ssize_t n = write(STDERR_FILENO, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere to write: the line is lost as fprintf would lose it
        data += n;
        length -= static_cast<size_t>(n);
    }
}

// Lock held.
void FlushLocked()
{
    if (PendingLength == 0) return;
    WriteOut(Pending, PendingLength);
    PendingLength = 0;
}

void FlushAtExit()
{
    // A thread that holds the lock at exit may be in the middle of a line.
    std::unique_lock<std::mutex> guard(Lock, std::try_to_lock);
    if (guard.owns_lock()) FlushLocked();
}

// The date and time to the second. The local time is worked out once a minute (zones change
// their offset on the minute): on a quiet line every telegram's first line falls in a second of
// its own, and localtime_r with strftime took a third of that line's time.
const char* Stamp(time_t seconds)
{
    static time_t minuteStart = 0;
    static time_t minuteEnd = 0;  // past the cached minute; 0: nothing cached
    static char stamp[32];
    static size_t secondsAt = 0;
    if (seconds < minuteStart || seconds >= minuteEnd)
    {
        struct tm tmv;
        localtime_r(&seconds, &tmv);
        size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmv);
        if (n < 2) return stamp;
        secondsAt = n - 2;
        minuteStart = seconds - tmv.tm_sec;
        // A leap second (tm_sec 60) ends its minute's cache: the next second is worked out again.
        minuteEnd = tmv.tm_sec < 60 ? minuteStart + 60 : seconds + 1;
    }
    const auto second = static_cast<int>(seconds - minuteStart);
    stamp[secondsAt] = static_cast<char>('0' + second / 10);
    stamp[secondsAt + 1] = static_cast<char>('0' + second % 10);
    return stamp;
}

void AppendNumber(std::string& out, unsigned long value, int width)
{
    char digits[24];
    int n = 0;
    do
    {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 || n < width);
    while (n > 0)
        out += digits[--n];
}

// Values pushed from the cloud (descriptions, profiles, paths) reach log lines through %s: a
// line break or a terminal escape among them would forge lines or rewrite the screen. Control
// bytes are written as \xNN; other bytes, UTF-8 included, stay as they are.
void AppendEscaped(std::string& out, const char* text, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    const char* end = text + length;
    while (text < end)
    {
        const char* run = text;
        while (run < end && static_cast<unsigned char>(*run) >= 0x20 && *run != 0x7f)
            run++;
        out.append(text, static_cast<size_t>(run - text));
        if (run == end) break;
        const auto c = static_cast<unsigned char>(*run);
        out += "\\x";
        out += digits[c >> 4];
        out += digits[c & 0x0f];
        text = run + 1;
    }
}

// Lock held: lines from several threads never interleave.
void WriteLine(const char* component, le_log_Level_t level, const char* file, int lineNo,
               const char* text, size_t length)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    std::string& out = LineText;
    out.clear();
    out += Stamp(ts.tv_sec);
    out += '.';
    AppendNumber(out, static_cast<unsigned long>(ts.tv_nsec / 1000000), 3);
    out += ' ';
    out += le_log_LevelName(level);
    out += ' ';
    out += component;
    out += ' ';
    out += BaseName(file);
    out += ':';
    AppendNumber(out, static_cast<unsigned long>(lineNo < 0 ? 0 : lineNo), 1);
    out += " | ";
    const size_t textAt = out.size();
    AppendEscaped(out, text, length);
    if (level >= LE_LOG_WARN) LastProblem.assign(out, textAt, std::string::npos);
    out += '\n';
    if (TurnDepth > 0 && level < LE_LOG_WARN && out.size() <= sizeof Pending)
    {
        const uint64_t nowMs = le_clock_NowMs();
        if (PendingLength + out.size() > sizeof Pending ||
            (PendingLength > 0 && nowMs - PendingSinceMs >= PENDING_MAX_MS))
            FlushLocked();
        if (PendingLength == 0) PendingSinceMs = nowMs;
        memcpy(Pending + PendingLength, out.data(), out.size());
        PendingLength += out.size();
        if (!FlushAtExitSet)
        {
            // A child of fork writes only its own lines.
            pthread_atfork(nullptr, nullptr, [] { PendingLength = 0; });
            FlushAtExitSet = atexit(FlushAtExit) == 0;
        }
        return;
    }
    FlushLocked();
    WriteOut(out.data(), out.size());
}

// Lock held.
void Emit(const le_log_Line& line)
{
    if (Sink)
    {
        if (line.level >= LE_LOG_WARN) LastProblem = line.text;
        Sink(line);
        return;
    }
    WriteLine(line.component.c_str(), line.level, line.file.c_str(), line.line, line.text.data(),
              line.text.size());
}

const char* ComponentOf(le_log_SessionRef_t session)
{
    return session ? session->name.c_str() : program_invocation_short_name;
}

// The formatted text: in small (SMALL_TEXT bytes) when it fits, else in *longText.
constexpr size_t SMALL_TEXT = 512;
__attribute__((format(printf, 1, 0))) std::string_view Format(const char* format, va_list args,
                                                              char* small, std::string* longText)
{
    const int savedErrno = errno;  // for a %m in the second pass
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(small, SMALL_TEXT, format, copy);
    va_end(copy);
    if (n < 0) return *longText = std::string("(bad log format) ") + format;
    if (static_cast<size_t>(n) < SMALL_TEXT) return {small, static_cast<size_t>(n)};
    longText->assign(static_cast<size_t>(n), '\0');
    errno = savedErrno;
    vsnprintf(longText->data(), longText->size() + 1, format, args);
    return *longText;
}

le_log_Line MakeLine(le_log_SessionRef_t session, le_log_Level_t level, const char* file,
                     int lineNo, std::string text)
{
    std::string escaped;
    AppendEscaped(escaped, text.data(), text.size());
    return le_log_Line{level, ComponentOf(session), BaseName(file), lineNo, std::move(escaped)};
}
}  // namespace

// A name already registered gives the same session with its level unchanged. The level pointer
// leads into the session itself, so writing through it changes what le_log_Send lets through.
le_log_SessionRef_t le_log_RegComponent(const char* componentName,
                                        le_log_Level_t** levelFilterPtrPtr)
{
    std::lock_guard<std::mutex> guard(Lock);
    le_log_Session* session = nullptr;
    for (auto& s : Sessions)
    {
        if (s.name == componentName) session = &s;
    }
    if (session == nullptr)
    {
        Sessions.push_back(le_log_Session{componentName, DefaultLevelLocked()});
        session = &Sessions.back();
    }
    if (levelFilterPtrPtr) *levelFilterPtrPtr = &session->level;
    return session;
}

void le_log_ConnectToControlDaemon() {}

void le_log_Send(le_log_SessionRef_t session, le_log_Level_t level, const char* file, int line,
                 const char* format, ...)
{
    std::lock_guard<std::mutex> guard(Lock);
    le_log_Level_t filter = session ? session->level : DefaultLevelLocked();
    if (level < filter) return;
    // errno is part of what callers log with %m; keep it for them and for their callers.
    int savedErrno = errno;
    // Most lines are a fixed text: nothing to format, and a text of its own ("%s", as a hex dump
    // or a sender's ID are logged) is taken as it is. The others are formatted on the stack; only
    // a text too long for it is formatted again into memory of its own. printf's code is the
    // costliest of a line on a loop woken from a long wait.
    char small[SMALL_TEXT];
    std::string longText;
    std::string_view text = format;
    if (strcmp(format, "%s") == 0)
    {
        va_list args;
        va_start(args, format);
        const char* given = va_arg(args, const char*);
        va_end(args);
        text = given != nullptr ? given : "(null)";
    }
    else if (strchr(format, '%') != nullptr)
    {
        va_list args;
        va_start(args, format);
        text = Format(format, args, small, &longText);
        va_end(args);
    }
    if (Sink)
        Emit(MakeLine(session, level, file, line, std::string(text)));
    else
        WriteLine(ComponentOf(session), level, BaseName(file), line, text.data(), text.size());
    errno = savedErrno;
}

void le_log_Fatal(le_log_SessionRef_t session, const char* file, int line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char small[SMALL_TEXT];
    std::string longText;
    std::string text(Format(format, args, small, &longText));
    va_end(args);
    le_log_Line entry = MakeLine(session, LE_LOG_EMERG, file, line, std::move(text));
    std::function<void(const le_log_Line&)> hook;
    {
        std::lock_guard<std::mutex> guard(Lock);
        Emit(entry);
        hook = FatalHook;
    }
    if (hook) hook(entry);
    fflush(stdout);
    fflush(stderr);
    _exit(EXIT_FAILURE);
}

void le_log_SetFilterLevel(le_log_Level_t level)
{
    std::lock_guard<std::mutex> guard(Lock);
    // Marks the environment as read, or the first later use of the default would overwrite this
    // level. Existing sessions lose their own levels too.
    LevelFromEnvRead = true;
    DefaultLevel = level;
    for (auto& s : Sessions)
        s.level = level;
}

le_log_Level_t le_log_GetFilterLevel()
{
    std::lock_guard<std::mutex> guard(Lock);
    return DefaultLevelLocked();
}

const char* le_log_LevelName(le_log_Level_t level)
{
    if (level < LE_LOG_DEBUG || level > LE_LOG_EMERG) return "?";
    return LevelNames[level];
}

std::string le_log_Stamp(time_t seconds)
{
    std::lock_guard<std::mutex> guard(Lock);
    return Stamp(seconds);
}

std::string le_log_LastProblem()
{
    std::lock_guard<std::mutex> guard(Lock);
    return LastProblem;
}

void le_log_SetSink(std::function<void(const le_log_Line&)> sink)
{
    std::lock_guard<std::mutex> guard(Lock);
    FlushLocked();
    Sink = std::move(sink);
}

void le_log_SetFatalHook(std::function<void(const le_log_Line&)> hook)
{
    std::lock_guard<std::mutex> guard(Lock);
    FatalHook = std::move(hook);
}

// Reads up to maxLen bytes or the first zero, so the data need not be terminated. Unlike
// EscapeControls it also escapes bytes from 0x7f up: 41 0a c3 becomes A\x0a\xc3.
std::string le_log_SafeText(const void* data, size_t maxLen)
{
    const auto* p = static_cast<const unsigned char*>(data);
    std::string out;
    for (size_t i = 0; i < maxLen && p[i] != '\0'; i++)
    {
        if (p[i] >= 0x20 && p[i] < 0x7f)
        {
            out += static_cast<char>(p[i]);
            continue;
        }
        char esc[5];
        snprintf(esc, sizeof esc, "\\x%02x", p[i]);
        out += esc;
    }
    return out;
}

void le_log_Flush()
{
    std::lock_guard<std::mutex> guard(Lock);
    FlushLocked();
}

void le_log_WritePendingAfterCrash()
{
    // No lock: the crashed thread may hold it. At worst the last line is cut short.
    if (PendingLength <= sizeof Pending) WriteOut(Pending, PendingLength);
    PendingLength = 0;
}

void le_log_BeginTurn()
{
    TurnDepth++;
}

void le_log_EndTurn()
{
    if (TurnDepth > 0) TurnDepth--;
    le_log_Flush();
}
