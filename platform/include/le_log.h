// Logging with components and levels. Lines go to standard error as
//   time LEVEL component file:line | text
// and, when a sink is set, to the sink instead (tests read exact lines through it). Control
// bytes in the text (line breaks, terminal escapes) are written as \xNN, so that one call
// makes one line whatever its arguments hold.
// The level filter starts from QUENMIRA_LOG_LEVEL (DEBUG, INFO, WARN, ERROR, CRIT, EMERG;
// default INFO). Safe to call from any thread.
#pragma once

#include <ctime>
#include <functional>
#include <string>

enum le_log_Level_t : int
{
    LE_LOG_DEBUG = 0,
    LE_LOG_INFO = 1,
    LE_LOG_WARN = 2,
    LE_LOG_ERR = 3,
    LE_LOG_CRIT = 4,
    LE_LOG_EMERG = 5,
};

struct le_log_Session;
using le_log_SessionRef_t = le_log_Session*;

// Registers a log component. *levelFilterPtrPtr, when given, receives a pointer to the
// component's level filter; messages below it are dropped. Registering a name twice gives the
// same session.
le_log_SessionRef_t le_log_RegComponent(const char* componentName,
                                        le_log_Level_t** levelFilterPtrPtr);

// The log control daemon of the module does not exist here: the filter comes from the
// environment. Kept so that start-up reads as on the module.
void le_log_ConnectToControlDaemon();

// A null session logs under the program's name.
void le_log_Send(le_log_SessionRef_t session, le_log_Level_t level, const char* file, int line,
                 const char* format, ...) __attribute__((format(printf, 5, 6)));

// Logs at EMERG, then ends the process with exit code 1 (or calls the fatal hook, in tests).
[[noreturn]] void le_log_Fatal(le_log_SessionRef_t session, const char* file, int line,
                               const char* format, ...) __attribute__((format(printf, 4, 5)));

// Text from a device or a file, fit for a log line: up to the first NUL or maxLen bytes,
// with bytes outside printable ASCII written as \xNN.
std::string le_log_SafeText(const void* data, size_t maxLen);

// Sets the filter of every registered component and of components registered later.
void le_log_SetFilterLevel(le_log_Level_t level);
le_log_Level_t le_log_GetFilterLevel();

// "DEBUG", "INFO", "WARN", "ERROR", "CRIT", "EMERG".
const char* le_log_LevelName(le_log_Level_t level);

// The date and time a line made at seconds since the epoch begins with, in local time:
// "YYYY-MM-DD HH:MM:SS".
std::string le_log_Stamp(time_t seconds);

struct le_log_Line
{
    le_log_Level_t level;
    std::string component;
    std::string file;  // base name
    int line;
    std::string text;
};

// The text of the last line at WARN or above that was emitted; empty before the first. For a
// program's one-line status (what systemctl status shows).
std::string le_log_LastProblem();

// Every emitted line goes to the sink, on the logging thread, instead of standard error.
// An empty function restores standard error.
void le_log_SetSink(std::function<void(const le_log_Line&)> sink);

// Replaces the process exit of le_log_Fatal (the hook must not return: it throws or jumps).
void le_log_SetFatalHook(std::function<void(const le_log_Line&)> hook);

// A component's sources are compiled with LE_COMPONENT_NAME set to its name; its session
// variable <name>_LogSession is set from le_log_RegComponent when the component starts.
#define LE_LOG_CAT2(a, b) a##b
#define LE_LOG_CAT(a, b) LE_LOG_CAT2(a, b)
#ifdef LE_COMPONENT_NAME
extern le_log_SessionRef_t LE_LOG_CAT(LE_COMPONENT_NAME, _LogSession);
#define LE_LOG_SESSION LE_LOG_CAT(LE_COMPONENT_NAME, _LogSession)
#else
#define LE_LOG_SESSION nullptr
#endif

#define LE_DEBUG(...) le_log_Send(LE_LOG_SESSION, LE_LOG_DEBUG, __FILE__, __LINE__, __VA_ARGS__)
#define LE_INFO(...) le_log_Send(LE_LOG_SESSION, LE_LOG_INFO, __FILE__, __LINE__, __VA_ARGS__)
#define LE_WARN(...) le_log_Send(LE_LOG_SESSION, LE_LOG_WARN, __FILE__, __LINE__, __VA_ARGS__)
#define LE_ERROR(...) le_log_Send(LE_LOG_SESSION, LE_LOG_ERR, __FILE__, __LINE__, __VA_ARGS__)
#define LE_CRIT(...) le_log_Send(LE_LOG_SESSION, LE_LOG_CRIT, __FILE__, __LINE__, __VA_ARGS__)
#define LE_EMERG(...) le_log_Send(LE_LOG_SESSION, LE_LOG_EMERG, __FILE__, __LINE__, __VA_ARGS__)
#define LE_FATAL(...) le_log_Fatal(LE_LOG_SESSION, __FILE__, __LINE__, __VA_ARGS__)
#define LE_ASSERT(cond)                                      \
    do                                                       \
    {                                                        \
        if (!(cond)) LE_FATAL("Assert Failed: '%s'", #cond); \
    } while (0)
