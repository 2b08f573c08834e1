// quenmira: the launcher. Loads the component library, which holds all of the gateway, and runs
// the event loop for the life of the process.
#include <dlfcn.h>

#include <CLI/CLI.hpp>
#include <cstdio>

#include "le_args.h"
#include "le_device.h"
#include "le_event.h"
#include "le_log.h"
#include "le_signals.h"
#include "quenmira_version.h"

le_log_SessionRef_t quenmira_exe_LogSession = nullptr;

// Service instance names; the component library reads them when it loads.
extern "C"
{
    const char* _QuenmiraComponent_le_ExtAdc_ServiceInstanceName = "le_ExtAdc";
    const char* _QuenmiraComponent_le_ExtAdcAddON_ServiceInstanceName =
        "quenmira.QuenmiraComponent.le_ExtAdcAddON";
    const char* _QuenmiraComponent_le_EnOcean_ServiceInstanceName = "le_EnOcean";
    const char* _QuenmiraComponent_le_EModbus_ServiceInstanceName = "le_EModbus";
    const char* _QuenmiraComponent_le_atClient_ServiceInstanceName =
        "quenmira.QuenmiraComponent.le_atClient";
    const char* _QuenmiraComponent_io_ServiceInstanceName = "quenmira.QuenmiraComponent.io";
    const char* _QuenmiraComponent_le_rtc_ServiceInstanceName = "quenmira.QuenmiraComponent.le_rtc";
    const char* _QuenmiraComponent_le_appCtrl_ServiceInstanceName =
        "quenmira.QuenmiraComponent.le_appCtrl";
    const char* _QuenmiraComponent_le_pm_ServiceInstanceName = "quenmira.QuenmiraComponent.le_pm";
    const char* _QuenmiraComponent_le_gpioPin8_ServiceInstanceName =
        "quenmira.QuenmiraComponent.le_gpioPin8";
    const char* _QuenmiraComponent_le_gpioPin25_ServiceInstanceName =
        "quenmira.QuenmiraComponent.le_gpioPin25";
    const char* _QuenmiraComponent_le_gpioPin33_ServiceInstanceName =
        "quenmira.QuenmiraComponent.le_gpioPin33";
    const char* _QuenmiraComponent_le_gpioPin13_ServiceInstanceName =
        "quenmira.QuenmiraComponent.le_gpioPin13";
    const char* _QuenmiraComponent_le_gpioPin42_ServiceInstanceName =
        "quenmira.QuenmiraComponent.le_gpioPin42";
}

namespace
{
constexpr const char* COMPONENT_LIBRARY = "libComponent_QuenmiraComponent.so";

// Returns only when the library is loaded. The launcher is linked against it, so the dynamic
// loader brought it in (and ran its load-time set-up) before main: this confirms it is there.
void LoadLib(const char* fileName)
{
    if (dlopen(fileName, RTLD_LAZY | RTLD_GLOBAL) == nullptr)
    {
        LE_FATAL("Failed to load library '%s' (%s)", fileName, dlerror());
    }
}
}  // namespace

int main(int argc, char** argv)
{
    // Every other argument is the component's (le_arg). Asked for help or the version, the
    // component library left its set-up out when it loaded (_QuenmiraComponent_Init).
    CLI::App app{
        "quenmira: the Quenmira gateway; runs until the application stops itself or gets "
        "SIGTERM or SIGINT"};
    app.footer(
        "Environment:\n"
        "  QUENMIRA_ROOT       device root (default /)\n"
        "  QUENMIRA_LOG_LEVEL  DEBUG, INFO, WARN, ERROR, CRIT or EMERG (default INFO)");
    app.set_version_flag("--version", "quenmira " QUENMIRA_VERSION);
    app.allow_extras();
    CLI11_PARSE(app, argc, argv);

    le_arg_SetArgs(static_cast<size_t>(argc), argv);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    quenmira_exe_LogSession = le_log_RegComponent("quenmira_exe", nullptr);
    le_log_ConnectToControlDaemon();
    le_appCtrl_SetThisApp("Quenmira");

    LoadLib(COMPONENT_LIBRARY);

    le_sig_InstallShowStackHandler();
    le_sig_InstallDefaultTermHandler();
    LE_DEBUG("== Starting Event Processing Loop ==");
    le_event_RunLoop();
}
