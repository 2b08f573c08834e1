// The component library's load-time set-up: runs when the library is loaded, before the
// launcher's main and before any event handling.
#include <string_view>

#include "QuenmiraComponent.h"
#include "io.h"
#include "le_EModbus_server.h"
#include "le_EnOcean_server.h"
#include "le_ExtAdc_server.h"
#include "le_device.h"
#include "le_event.h"
#include "le_log.h"

// Service instance names, defined by the launcher and resolved from it when the library loads.
extern "C"
{
    extern const char* _QuenmiraComponent_le_ExtAdc_ServiceInstanceName;
    extern const char* _QuenmiraComponent_le_ExtAdcAddON_ServiceInstanceName;
    extern const char* _QuenmiraComponent_le_EnOcean_ServiceInstanceName;
    extern const char* _QuenmiraComponent_le_EModbus_ServiceInstanceName;
}

namespace
{
void RunInitOnce(void*, void*)
{
    _QuenmiraComponent_COMPONENT_INIT_ONCE();
}

void RunInit(void*, void*)
{
    _QuenmiraComponent_COMPONENT_INIT();
}

// The launcher's command line asks only for its usage or version (as the launcher reads it:
// anywhere before a "--"). The launcher then answers and ends without running the loop.
bool AsksForHelpOrVersion(int argc, char** argv)
{
    for (int i = 1; i < argc && argv != nullptr && argv[i] != nullptr; i++)
    {
        const std::string_view arg = argv[i];
        if (arg == "--") break;
        if (arg == "--help" || arg == "-h" || arg == "--version") return true;
    }
    return false;
}
}  // namespace

// glibc hands every load-time function of a library the process's argc, argv and envp.
extern "C" __attribute__((constructor)) void _QuenmiraComponent_Init(int argc, char** argv, char**)
{
    // Nothing starts for a launcher that only answers: the clients below wait for their
    // services (the Data Hub daemon), which need not run for --help.
    if (AsksForHelpOrVersion(argc, argv)) return;

    LE_DEBUG("Initializing QuenmiraComponent component library.");

    // The services are advertised here, in this order, as their subsystems arrive:
    // le_ExtAdc, le_ExtAdcAddON, le_EnOcean, le_EModbus.
    le_ExtAdc_AdvertiseService(_QuenmiraComponent_le_ExtAdc_ServiceInstanceName);
    le_ExtAdcAddON_AdvertiseService(_QuenmiraComponent_le_ExtAdcAddON_ServiceInstanceName);
    le_EnOcean_AdvertiseService(_QuenmiraComponent_le_EnOcean_ServiceInstanceName);
    le_EModbus_AdvertiseService(_QuenmiraComponent_le_EModbus_ServiceInstanceName);

    le_atClient_ConnectService();
    io_ConnectService();
    le_rtc_ConnectService();
    le_appCtrl_ConnectService();
    le_pm_ConnectService();

    QuenmiraComponent_LogSession = le_log_RegComponent("QuenmiraComponent", nullptr);

    le_event_QueueFunction(RunInitOnce, nullptr, nullptr);
    le_event_QueueFunction(RunInit, nullptr, nullptr);
}
