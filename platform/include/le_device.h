// Device services that live inside the process here: the AT command client, the real-time clock,
// power management and application control. Their ConnectService calls exist so that start-up
// reads as on the module; they always succeed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "le_result.h"

// ---- AT commands over a serial port

struct le_atClient_Device;
using le_atClient_DeviceRef_t = le_atClient_Device*;
struct le_atClient_Cmd;
using le_atClient_CmdRef_t = le_atClient_Cmd*;

void le_atClient_ConnectService();
le_result_t le_atClient_TryConnectService();
void le_atClient_DisconnectService();

// A device on an open descriptor (the caller keeps and closes it).
le_atClient_DeviceRef_t le_atClient_Start(int fd);
le_result_t le_atClient_Stop(le_atClient_DeviceRef_t device);
le_atClient_CmdRef_t le_atClient_Create();
le_result_t le_atClient_Delete(le_atClient_CmdRef_t cmd);
le_result_t le_atClient_SetDevice(le_atClient_CmdRef_t cmd, le_atClient_DeviceRef_t device);
le_result_t le_atClient_SetCommand(le_atClient_CmdRef_t cmd, const char* command);
le_result_t le_atClient_SetTimeout(le_atClient_CmdRef_t cmd, uint32_t timeoutMs);
// Lines that end the exchange, several separated by '|' ("OK"); "ERROR", "+CME ERROR" and
// "+CMS ERROR" always end it too.
le_result_t le_atClient_SetFinalResponse(le_atClient_CmdRef_t cmd, const char* responses);
// Prefixes of the lines kept as intermediate responses, separated by '|'; "" keeps every line.
le_result_t le_atClient_SetIntermediateResponse(le_atClient_CmdRef_t cmd, const char* prefixes);
// Sends the command and collects lines until a final response or the time-out (real time: the
// modem answers at its own pace). LE_OK with a final response, LE_TIMEOUT without one,
// LE_FAULT when the device cannot be written.
le_result_t le_atClient_Send(le_atClient_CmdRef_t cmd);
// Copy a response, NUL-terminated and cut to size-1. LE_OK when there was one, LE_NOT_FOUND
// otherwise.
le_result_t le_atClient_GetFirstIntermediateResponse(le_atClient_CmdRef_t cmd, char* buf,
                                                     size_t size);
le_result_t le_atClient_GetNextIntermediateResponse(le_atClient_CmdRef_t cmd, char* buf,
                                                    size_t size);
le_result_t le_atClient_GetFinalResponse(le_atClient_CmdRef_t cmd, char* buf, size_t size);

// ---- real-time clock

void le_rtc_ConnectService();
le_result_t le_rtc_TryConnectService();
// Milliseconds of the platform clock, for differences only.
le_result_t le_rtc_GetUserTime(uint64_t* millisecondsPtr);

// ---- power management

struct le_pm_WakeupSource;
using le_pm_WakeupSourceRef_t = le_pm_WakeupSource*;

void le_pm_ConnectService();
le_result_t le_pm_TryConnectService();
le_pm_WakeupSourceRef_t le_pm_NewWakeupSource(uint32_t options, const char* tag);
le_result_t le_pm_StayAwake(le_pm_WakeupSourceRef_t source);
le_result_t le_pm_Relax(le_pm_WakeupSourceRef_t source);
// How many wake-up sources hold the system awake now.
int le_pm_AwakeCount();

// ---- application control

void le_appCtrl_ConnectService();
le_result_t le_appCtrl_TryConnectService();
void le_appCtrl_DisconnectService();
// Names this process's application (the launcher does).
void le_appCtrl_SetThisApp(const char* appName);
// Stopping this process's application ends the process in order, exit code 0, once the running
// handler returns. LE_NOT_FOUND for any other name: no other application runs here.
le_result_t le_appCtrl_Stop(const char* appName);
