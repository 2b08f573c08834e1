/*
 * Serves AT commands over a descriptor, the user time, wake-up sources and the stopping of the
 * application, all inside the process, so the connect functions have nothing to do. For AT
 * commands the caller fills a command object, le_atClient_Send writes it and blocks until a final
 * response or the timeout, and the getters then read the lines it stored in the same object.
 * Wake-up sources share one count of those held awake, and stopping the application asks the event
 * loop to end.
 */
#include "le_device.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "le_clock.h"
#include "le_event.h"
#include "le_log.h"

// ---------------------------------------------------------------- AT commands

struct le_atClient_Device
{
    int fd;
};

// Settings and results of one command. A send replaces just the results, so the same object can be
// sent again without setting it up anew.
struct le_atClient_Cmd
{
    le_atClient_Device* device = nullptr;
    std::string command;
    uint32_t timeoutMs = 30000;
    std::vector<std::string> finals{"OK"};
    // The empty prefix matches any line, so without a call to le_atClient_SetIntermediateResponse
    // no response line is filtered out.
    std::vector<std::string> prefixes{""};
    std::vector<std::string> intermediates;
    // Index of the intermediate response that the next read returns.
    size_t next = 0;
    std::string final;
    bool hasFinal = false;
};

namespace
{
// Splits at '|' and gives at least one element: "OK|NO CARRIER" becomes two strings, a null or
// empty text becomes one empty string.
std::vector<std::string> Split(const char* text)
{
    std::vector<std::string> out;
    std::string s = text ? text : "";
    size_t start = 0;
    for (;;)
    {
        size_t bar = s.find('|', start);
        // For the last part bar is npos, and npos - start is still no shorter than the rest, so
        // substr takes everything up to the end.
        out.push_back(s.substr(start, bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return out;
}

bool StartsWith(const std::string& s, const std::string& prefix)
{
    // compare stops at the end of s, so a line shorter than the prefix is simply unequal.
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool IsFinal(const le_atClient_Cmd* cmd, const std::string& line)
{
    for (const auto& f : cmd->finals)
    {
        // Finals match by prefix, so "CONNECT" also accepts "CONNECT 115200". An empty entry is
        // skipped because it would match any line and end the command at the first one.
        if (!f.empty() && StartsWith(line, f)) return true;
    }
    // Errors end a command whatever finals were set; otherwise a refused command would wait for
    // its whole timeout. The two longer forms are matched as prefixes since an error code follows
    // them.
    return line == "ERROR" || StartsWith(line, "+CME ERROR") || StartsWith(line, "+CMS ERROR");
}

// Real time even while le_clock is manual, because poll waits for the device in real time.
uint64_t RealMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

le_result_t Copy(const std::string& s, char* buf, size_t size)
{
    if (buf == nullptr || size == 0) return LE_BAD_PARAMETER;
    // Leaves room for the terminator and cuts what does not fit: "+CSQ: 5" into 4 bytes gives
    // "+CS", still with LE_OK.
    size_t n = std::min(s.size(), size - 1);
    memcpy(buf, s.data(), n);
    buf[n] = '\0';
    return LE_OK;
}

le_atClient_Cmd* Check(le_atClient_CmdRef_t cmd)
{
    if (cmd == nullptr) LE_FATAL("Null AT command reference");
    return cmd;
}
}  // namespace

void le_atClient_ConnectService() {}
le_result_t le_atClient_TryConnectService()
{
    return LE_OK;
}
void le_atClient_DisconnectService() {}

le_atClient_DeviceRef_t le_atClient_Start(int fd)
{
    if (fd < 0) return nullptr;
    return new le_atClient_Device{fd};
}

le_result_t le_atClient_Stop(le_atClient_DeviceRef_t device)
{
    if (device == nullptr) return LE_BAD_PARAMETER;
    // Just the record goes: the descriptor stays open and remains the caller's to close. A command
    // that still refers to this device must not be sent any more.
    delete device;
    return LE_OK;
}

le_atClient_CmdRef_t le_atClient_Create()
{
    return new le_atClient_Cmd;
}

le_result_t le_atClient_Delete(le_atClient_CmdRef_t cmd)
{
    delete Check(cmd);
    return LE_OK;
}

le_result_t le_atClient_SetDevice(le_atClient_CmdRef_t cmd, le_atClient_DeviceRef_t device)
{
    if (device == nullptr) return LE_BAD_PARAMETER;
    Check(cmd)->device = device;
    return LE_OK;
}

le_result_t le_atClient_SetCommand(le_atClient_CmdRef_t cmd, const char* command)
{
    Check(cmd)->command = command ? command : "";
    return LE_OK;
}

le_result_t le_atClient_SetTimeout(le_atClient_CmdRef_t cmd, uint32_t timeoutMs)
{
    Check(cmd)->timeoutMs = timeoutMs;
    return LE_OK;
}

le_result_t le_atClient_SetFinalResponse(le_atClient_CmdRef_t cmd, const char* responses)
{
    Check(cmd)->finals = Split(responses);
    return LE_OK;
}

le_result_t le_atClient_SetIntermediateResponse(le_atClient_CmdRef_t cmd, const char* prefixes)
{
    Check(cmd)->prefixes = Split(prefixes);
    return LE_OK;
}

le_result_t le_atClient_Send(le_atClient_CmdRef_t cmdRef)
{
    le_atClient_Cmd* cmd = Check(cmdRef);
    if (cmd->device == nullptr) return LE_BAD_PARAMETER;
    // The old results go before the first write, so a send that fails from here on cannot leave
    // the previous final response to be read as its own.
    cmd->intermediates.clear();
    cmd->next = 0;
    cmd->final.clear();
    cmd->hasFinal = false;
    int fd = cmd->device->fd;

    std::string out = cmd->command + "\r";
    size_t sent = 0;
    while (sent < out.size())
    {
        ssize_t n = write(fd, out.data() + sent, out.size() - sent);
        if (n < 0 && errno == EAGAIN)
        {
            // A full output buffer on a non-blocking descriptor: wait up to 100 ms for room, then
            // go on from the first unsent byte.
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, 100);
            continue;
        }
        if (n <= 0)
        {
            LE_ERROR("Cannot write AT command: %m");
            return LE_FAULT;
        }
        sent += static_cast<size_t>(n);
    }

    // Counted from the moment the whole command is written, so timeoutMs covers the wait for the
    // answer.
    uint64_t deadline = RealMs() + cmd->timeoutMs;
    std::string line;
    while (!cmd->hasFinal)
    {
        uint64_t now = RealMs();
        if (now >= deadline) return LE_TIMEOUT;
        struct pollfd p = {fd, POLLIN, 0};
        // Waits just for what is left, so a stream of other lines cannot stretch the timeout: with
        // 30000 ms and data after 12000, the next wait is at most 18000.
        int r = poll(&p, 1, static_cast<int>(deadline - now));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return LE_TIMEOUT;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // End of file and other read errors are reported as LE_TIMEOUT too.
        if (n <= 0) return LE_TIMEOUT;
        for (ssize_t i = 0; i < n && !cmd->hasFinal; i++)
        {
            char c = buf[i];
            // line outlives a single read, so "+CS" followed by "Q: 5\r\n" still becomes one
            // response. Either character ends a line; the second one of a "\r\n" pair then meets
            // an empty line, which is dropped.
            if (c != '\r' && c != '\n')
            {
                line += c;
                continue;
            }
            // Blank lines and the modem's echo of the command are not responses.
            if (line.empty() || line == cmd->command)
            {
                line.clear();
                continue;
            }
            if (IsFinal(cmd, line))
            {
                cmd->final = line;
                cmd->hasFinal = true;
            }
            else
            {
                // One matching prefix is enough, and the break keeps a line that fits two of them
                // from being stored twice. Lines that fit none are dropped.
                for (const auto& prefix : cmd->prefixes)
                {
                    if (StartsWith(line, prefix))
                    {
                        cmd->intermediates.push_back(line);
                        break;
                    }
                }
            }
            line.clear();
        }
    }
    return LE_OK;
}

le_result_t le_atClient_GetFirstIntermediateResponse(le_atClient_CmdRef_t cmdRef, char* buf,
                                                     size_t size)
{
    le_atClient_Cmd* cmd = Check(cmdRef);
    // Rewinds, so the stored responses can be read through again without another send.
    cmd->next = 0;
    return le_atClient_GetNextIntermediateResponse(cmd, buf, size);
}

le_result_t le_atClient_GetNextIntermediateResponse(le_atClient_CmdRef_t cmdRef, char* buf,
                                                    size_t size)
{
    le_atClient_Cmd* cmd = Check(cmdRef);
    if (cmd->next >= cmd->intermediates.size()) return LE_NOT_FOUND;
    return Copy(cmd->intermediates[cmd->next++], buf, size);
}

le_result_t le_atClient_GetFinalResponse(le_atClient_CmdRef_t cmdRef, char* buf, size_t size)
{
    le_atClient_Cmd* cmd = Check(cmdRef);
    // So it is after a timeout, though intermediate responses that came before it can still be
    // read.
    if (!cmd->hasFinal) return LE_NOT_FOUND;
    return Copy(cmd->final, buf, size);
}

// ---------------------------------------------------------------- real-time clock

void le_rtc_ConnectService() {}
le_result_t le_rtc_TryConnectService()
{
    return LE_OK;
}

le_result_t le_rtc_GetUserTime(uint64_t* millisecondsPtr)
{
    // The time comes from le_clock and so follows the manual clock when that is in use.
    if (millisecondsPtr == nullptr) return LE_BAD_PARAMETER;
    *millisecondsPtr = le_clock_NowMs();
    return LE_OK;
}

// ---------------------------------------------------------------- power management

struct le_pm_WakeupSource
{
    std::string tag;
    bool awake = false;
};

namespace
{
// Equals the number of sources whose awake flag is set; the flag and the count have to change
// together.
int AwakeCount = 0;
// Sources live as long as the process; the list owns them.
std::vector<std::unique_ptr<le_pm_WakeupSource>> WakeupSources;
}  // namespace

void le_pm_ConnectService() {}
le_result_t le_pm_TryConnectService()
{
    return LE_OK;
}

le_pm_WakeupSourceRef_t le_pm_NewWakeupSource(uint32_t options, const char* tag)
{
    // The list holds pointers, so the references handed out stay valid when it grows.
    WakeupSources.push_back(
        std::make_unique<le_pm_WakeupSource>(le_pm_WakeupSource{tag ? tag : "", false}));
    return WakeupSources.back().get();
}

le_result_t le_pm_StayAwake(le_pm_WakeupSourceRef_t source)
{
    if (source == nullptr) return LE_BAD_PARAMETER;
    // Holds do not nest: two calls on one source count once, and a single le_pm_Relax ends them.
    if (!source->awake) AwakeCount++;
    source->awake = true;
    LE_DEBUG("Wake-up source '%s' holds the system awake", source->tag.c_str());
    return LE_OK;
}

le_result_t le_pm_Relax(le_pm_WakeupSourceRef_t source)
{
    if (source == nullptr) return LE_BAD_PARAMETER;
    // Relaxing a source that is not awake leaves the count alone, which keeps it from going below
    // zero.
    if (source->awake) AwakeCount--;
    source->awake = false;
    return LE_OK;
}

int le_pm_AwakeCount()
{
    return AwakeCount;
}

// ---------------------------------------------------------------- application control

namespace
{
std::string ThisApp;
}

void le_appCtrl_ConnectService() {}
le_result_t le_appCtrl_TryConnectService()
{
    return LE_OK;
}
void le_appCtrl_DisconnectService() {}

void le_appCtrl_SetThisApp(const char* appName)
{
    ThisApp = appName ? appName : "";
}

le_result_t le_appCtrl_Stop(const char* appName)
{
    // Until le_appCtrl_SetThisApp gives a name, any non-null name is accepted; afterwards just
    // that one.
    if (appName == nullptr || (!ThisApp.empty() && ThisApp != appName)) return LE_NOT_FOUND;
    LE_INFO("Stopping application '%s'", appName);
    // This only requests the stop: the caller gets its LE_OK first, and the loop ends once control
    // is back in it.
    le_event_StopLoop(0);
    return LE_OK;
}
