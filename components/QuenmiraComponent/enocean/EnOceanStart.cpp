// The gateway's start: the AT port mapping, the stored sensors, the ESP3 port and the 2 s timer.
#include <fcntl.h>

#include "EnOceanStart.h"

#include "EnOcean.h"
#include "EnOceanEEP.h"
#include "EnOceanOctave.h"
#include "EnOceanOctaveSensors.h"
#include "EnOceanProfiles.h"
#include "le_clock.h"
#include "le_device.h"
#include "le_fdMonitor.h"
#include "le_gpio.h"
#include "le_log.h"
#include "le_timer.h"
#include "le_tty.h"

namespace
{
constexpr const char* AT_PORT = "/dev/ttyAT";
constexpr size_t AT_RESPONSE_LEN = 521;
constexpr uint32_t AT_TIMEOUT_MS = 2000;
// The wait blocks the calling thread, so StartEO takes at least these 3 s to return.
constexpr uint64_t START_PAUSE_MS = 3000;
constexpr uint32_t GATEWAY_TIMER_MS = 2000;
const char* const RULE = "-----------------------------------------";

le_timer_Ref_t GatewayTimer = nullptr;
le_pm_WakeupSourceRef_t WakeupSource = nullptr;

// Each call opens the port and starts an AT client of its own, then takes both down again. The
// answer goes to the log alone: the caller is not told whether the command succeeded.
void ATSend(const char* command)
{
    int fd = le_tty_Open(AT_PORT, O_RDWR | O_NOCTTY | O_NONBLOCK);
    le_atClient_DeviceRef_t device = le_atClient_Start(fd);
    le_atClient_CmdRef_t cmd = le_atClient_Create();
    if (le_atClient_SetDevice(cmd, device) == LE_OK)
    {
        le_atClient_SetTimeout(cmd, AT_TIMEOUT_MS);
        le_atClient_SetFinalResponse(cmd, "OK");
        le_atClient_SetIntermediateResponse(cmd, "");
        le_atClient_SetCommand(cmd, command);
        le_atClient_Send(cmd);
        char response[AT_RESPONSE_LEN];
        if (le_atClient_GetFirstIntermediateResponse(cmd, response, sizeof response) == LE_OK)
        {
            do
            {
                LE_INFO("%s", le_log_SafeText(response, sizeof response).c_str());
            } while (le_atClient_GetNextIntermediateResponse(cmd, response, sizeof response) ==
                     LE_OK);
        }
        if (le_atClient_GetFinalResponse(cmd, response, sizeof response) == LE_OK)
        {
            LE_INFO("%s", le_log_SafeText(response, sizeof response).c_str());
        }
    }
    // The client works on fd, so it is stopped before the descriptor is closed.
    if (device) le_atClient_Stop(device);
    le_atClient_Delete(cmd);
    if (fd >= 0) le_tty_Close(fd);
}

void TimerHandler(le_timer_Ref_t)
{
    CheckLearnWindow();
    // The descriptor is asked for at each tick, as the port may be missing at start and open
    // later. TCION has the line send a START character, which lets a paused sender go on.
    if (UartFd() >= 0) le_tty_FlowRequest(UartFd(), TCION);
}
}  // namespace

void StartEO()
{
    LE_INFO("%s", RULE);
    if (le_atClient_TryConnectService() == LE_OK)
    {
        // The query logs the mapping as it stood before the next command sets it.
        ATSend("AT!MAPUART?");
        ATSend("AT!MAPUART=17,2");
    }
    else
    {
        LE_INFO("No AT");
    }
    LE_INFO("%s", RULE);

    ResetLearnTrigger();
    // The right side is built before the assignment, so a LearnChanged callback registered earlier
    // survives the refill.
    Uplinks = {&SettingsEO.Enable, &SettingsEO.Secure, &SettingsEO.TeachInProfile, CreateSensor,
               SendOctave,         PushSignalSensor,   Uplinks.LearnChanged};
    Eep_LoadUserProfiles();

    le_gpioPin8_TryConnectService();
    le_gpioPin8_EnablePullUp();
    le_gpioPin8_SetPushPullOutput(LE_GPIO_ACTIVE_HIGH, false);

    le_rtc_TryConnectService();

    // An empty SensorID marks the end of the list for the loop below. The references are
    // overwritten without removing their handlers, so the table must not hold live ones here.
    for (SensorEntry& s : Sensor)
    {
        s.SensorID[0] = '\0';
        s.ProfileHandlerRef = nullptr;
        s.EnabledHandlerRef = nullptr;
        s.DeleteHandlerRef = nullptr;
        s.DeleteTime = 0;
    }

    le_clock_SleepMs(START_PAUSE_MS);

    ReadSensors();
    for (SensorEntry& s : Sensor)
    {
        // Entries are used from the front without holes: with IDs in entries 0 and 1 and none in
        // 2, two sensors are created and entry 3 is not looked at.
        if (s.SensorID[0] == '\0') break;
        CreateSensor(s.SensorID, "");
        LE_INFO("%s", s.SensorID);
    }

    FDescription = "/dev/ttyHS0";
    // Without a port the start still goes on: WaitForUart takes over, and the wakeup source and
    // timer are set up all the same.
    if (OpenUart() > 0)
        le_fdMonitor_Enable(UartMonitor(), POLLOUT);
    else
        WaitForUart();
    le_pm_TryConnectService();
    WakeupSource = le_pm_NewWakeupSource(0, "Tag");
    le_pm_StayAwake(WakeupSource);
    // There may be no monitor yet when the port did not open.
    if (UartMonitor()) le_fdMonitor_SetDeferrable(UartMonitor(), true);
    GatewayTimer = le_timer_Create("UartKeepsAwake");
    le_timer_SetMsInterval(GatewayTimer, GATEWAY_TIMER_MS);
    // A repeat count of 0 means without end; 1 would fire a single time.
    le_timer_SetRepeat(GatewayTimer, 0);
    le_timer_SetHandler(GatewayTimer, TimerHandler);
    le_timer_Start(GatewayTimer);

    CreateReceiveHandlerPool();
}
