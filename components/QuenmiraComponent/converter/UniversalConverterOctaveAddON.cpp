/*
 * Runs the shared uc_publish templates for two inputs on the le_ExtAdcAddON driver, with records
 * and paths separate from the four-input converter's. InitAddONUC creates the resources and
 * attaches the handlers, timers and triggers then request readings that are published when the
 * driver reports back, and teardown detaches everything before the paths are deleted.
 */
#include "UniversalConverterOctaveAddON.h"

#include <cstdio>
#include <string>

#include "UniversalConverterPublish.h"

UCAddONInput InputAddON1, InputAddON2;
SettingsAddONUCType SettingsAddONUC;

// The templates find their driver by record type alone, so this specialization is what sends
// UCAddONInput calls to the add-on functions.
template <>
const ConverterDriver& DriverOf<UCAddONInput>()
{
    static const ConverterDriver driver = {le_ExtAdcAddON_RequestValue, le_ExtAdcAddON_SetInterface,
                                           le_ExtAdcAddON_SetGain, le_ExtAdcAddON_SetDeviceAddress,
                                           le_ExtAdcAddON_SetConversionSpeed};
    return driver;
}

namespace
{
using namespace uc_publish;

UCAddONInput* const Inputs[] = {&InputAddON1, &InputAddON2};
// No "/gain" here: UCAddONInput has no gain field and InitAddONUC creates no such resource.
constexpr const char* const INPUT_SUFFIXES[] = {"/value", "/enable", "/period", "/trigger",
                                                "/interface"};
constexpr const char* BUS = "/dev/i2c-4";
constexpr const char* I2C_ADDRESS = "addon/settings/i2c_address";
constexpr const char* HIGH_RESOLUTION = "addon/settings/i2c_high_resolution";

std::string InputPrefix(int number)
{
    // The prefix also names the input's timer and starts ValuePath: "addon/uc_input2/value" is 21
    // characters and fits its 52 bytes.
    return "addon/uc_input" + std::to_string(number);
}

void TimerAddON(le_timer_Ref_t timer)
{
    for (UCAddONInput* in : Inputs)
    {
        if (in->UpdateTimer != timer) continue;
        UpdateData(in);
        return;
    }
}
}  // namespace

void InitAddONUC()
{
    snprintf(SettingsAddONUC.DevicePath, sizeof SettingsAddONUC.DevicePath, "%s", BUS);
    SettingsAddONUC.I2cAddressHandlerRef =
        NumericOutput(I2C_ADDRESS, "", HandleSettingsAddressPush<UCAddONInput, SettingsAddONUCType>,
                      &SettingsAddONUC, "Failed to create Settings I2C Address");
    SettingsAddONUC.HighResolutionHandlerRef = BooleanOutput(
        HIGH_RESOLUTION, true, HandleSettingsHighResolutionPush<UCAddONInput, SettingsAddONUCType>,
        &SettingsAddONUC, "Failed to create Settings Resolution");
    for (int n = 1; n <= 2; n++)
        InitInputResources(Inputs[n - 1], InputPrefix(n), n, TimerAddON);
}

void DeleteSettingsEventsAddONUC()
{
    for (UCAddONInput* in : Inputs)
    {
        ForgetReading(in);
        // The timer is null until the first InitAddONUC. Stop it before the next one, which
        // overwrites the reference and leaves the old timer out of reach.
        if (in->UpdateTimer) le_timer_Stop(in->UpdateTimer);
        RemoveHandler(in->InterfaceHandlerRef, io_RemoveNumericPushHandler);
        RemoveHandler(in->PeriodHandlerRef, io_RemoveNumericPushHandler);
        RemoveHandler(in->EnableHandlerRef, io_RemoveBooleanPushHandler);
        RemoveHandler(in->TriggerHandlerRef, io_RemoveTriggerPushHandler);
    }
    RemoveHandler(SettingsAddONUC.HighResolutionHandlerRef, io_RemoveBooleanPushHandler);
    RemoveHandler(SettingsAddONUC.I2cAddressHandlerRef, io_RemoveNumericPushHandler);
}

void DeleteMainResourcesAddONUC()
{
    // Handlers go first, while the resources they are attached to still exist.
    DeleteSettingsEventsAddONUC();
    io_DeleteResource(I2C_ADDRESS);
    io_DeleteResource(HIGH_RESOLUTION);
    for (int n = 1; n <= 2; n++)
    {
        for (const char* suffix : INPUT_SUFFIXES)
        {
            io_DeleteResource((InputPrefix(n) + suffix).c_str());
        }
    }
}
