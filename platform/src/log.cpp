#include "le_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>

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

const char* const LevelNames[] = {"DEBUG", "INFO", "WARN", "ERROR", "CRIT", "EMERG"};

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

void Emit(const le_log_Line& line)
{
    // Lock held: lines from several threads never interleave.
    if (line.level >= LE_LOG_WARN) LastProblem = line.text;
    if (Sink)
    {
        Sink(line);
        return;
    }
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tmv;
    localtime_r(&ts.tv_sec, &tmv);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmv);
    fprintf(stderr, "%s.%03ld %s %s %s:%d | %s\n", stamp, ts.tv_nsec / 1000000,
            le_log_LevelName(line.level), line.component.c_str(), line.file.c_str(), line.line,
            line.text.c_str());
}

__attribute__((format(printf, 1, 0))) std::string Format(const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    char small[512];
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return std::string("(bad log format) ") + format;
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
    std::string text(static_cast<size_t>(n), '\0');
    vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

// Values pushed from the cloud (descriptions, profiles, paths) reach log lines through %s: a
// line break or a terminal escape among them would forge lines or rewrite the screen. Control
// bytes are written as \xNN; other bytes, UTF-8 included, stay as they are.
void EscapeControls(std::string& text)
{
    size_t at = 0;
    while (at < text.size())
    {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c >= 0x20 && c != 0x7f)
        {
            at++;
            continue;
        }
        char esc[5];
        snprintf(esc, sizeof esc, "\\x%02x", c);
        text.replace(at, 1, esc);
        at += 4;
    }
}

le_log_Line MakeLine(le_log_SessionRef_t session, le_log_Level_t level, const char* file,
                     int lineNo, std::string text)
{
    EscapeControls(text);
    return le_log_Line{level, session ? session->name : std::string(program_invocation_short_name),
                       BaseName(file), lineNo, std::move(text)};
}
}  // namespace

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
    va_list args;
    va_start(args, format);
    std::string text = Format(format, args);
    va_end(args);
    Emit(MakeLine(session, level, file, line, std::move(text)));
    errno = savedErrno;
}

void le_log_Fatal(le_log_SessionRef_t session, const char* file, int line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = Format(format, args);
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

std::string le_log_LastProblem()
{
    std::lock_guard<std::mutex> guard(Lock);
    return LastProblem;
}

void le_log_SetSink(std::function<void(const le_log_Line&)> sink)
{
    std::lock_guard<std::mutex> guard(Lock);
    Sink = std::move(sink);
}

void le_log_SetFatalHook(std::function<void(const le_log_Line&)> hook)
{
    std::lock_guard<std::mutex> guard(Lock);
    FatalHook = std::move(hook);
}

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
