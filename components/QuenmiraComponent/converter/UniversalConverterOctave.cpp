/*
 * Binds the shared uc_publish templates to the le_ExtAdc driver for four inputs. After InitUC has
 * made the resources, a timer expiry or trigger push asks the driver for a reading, which
 * PushReading publishes later, while interface, gain, address and resolution pushes go straight to
 * the driver. The global records are the handlers' contexts and hold the references that teardown
 * uses to detach them.
 */
#include "UniversalConverterOctave.h"

#include <cstdio>
#include <string>

#include "UniversalConverterPublish.h"
#include "addon/ServiceOctaveGPIO.h"

UCInput Input1, Input2, Input3, Input4;
SettingsUCType SettingsUC;

template <>
const ConverterDriver& DriverOf<UCInput>()
{
    // Filled by position, so the order must follow ConverterDriver: the last two functions have
    // the same type, and swapping them would still compile.
    static const ConverterDriver driver = {le_ExtAdc_RequestValue, le_ExtAdc_SetInterface,
                                           le_ExtAdc_SetGain, le_ExtAdc_SetDeviceAddress,
                                           le_ExtAdc_SetConversionSpeed};
    return driver;
}

namespace
{
using namespace uc_publish;

UCInput* const Inputs[] = {&Input1, &Input2, &Input3, &Input4};
// Must name what InitInputResources creates plus "/gain", since teardown deletes just these paths.
constexpr const char* const INPUT_SUFFIXES[] = {"/value",   "/enable",    "/period",
                                                "/trigger", "/interface", "/gain"};
constexpr const char* BUS = "/dev/i2c-4";
constexpr const char* ADDON_TYPE = "settings/addon_type";
constexpr const char* I2C_ADDRESS = "settings/i2c_address";
constexpr const char* HIGH_RESOLUTION = "settings/i2c_high_resolution";

std::string InputPrefix(int number)
{
    return "uc_input" + std::to_string(number);
}

void Timer(le_timer_Ref_t timer)
{
    // The expiry handler receives only the timer, so the input is found by comparing references.
    for (UCInput* in : Inputs)
    {
        if (in->UpdateTimer != timer) continue;
        UpdateData(in);
        return;
    }
}

void HandleGainPush(double, double value, void* context)
{
    auto* in = static_cast<UCInput*>(context);
    uint8_t code = NumericToCode(value);
    // A code beyond the four gains is ignored: the one in force is sent again.
    if (code <= GAIN3) in->GainCode = code;
    le_ExtAdc_SetGain(static_cast<uint32_t>(in->Channel), static_cast<uint32_t>(in->GainCode));
}
}  // namespace

void InitUC(uint8_t mode)
{
    snprintf(SettingsUC.DevicePath, sizeof SettingsUC.DevicePath, "%s", BUS);
    CreateNumericOutput(ADDON_TYPE, "", "Failed to create Settings AddOn Type");
    SettingsUC.AddOnTypeHandlerRef = AddSettingsAddOnHandler(&SettingsUC);
    if (mode != 2) return;
    SettingsUC.I2cAddressHandlerRef =
        NumericOutput(I2C_ADDRESS, "", HandleSettingsAddressPush<UCInput, SettingsUCType>,
                      &SettingsUC, "Failed to create Settings I2C Address");
    SettingsUC.HighResolutionHandlerRef = BooleanOutput(
        HIGH_RESOLUTION, true, HandleSettingsHighResolutionPush<UCInput, SettingsUCType>,
        &SettingsUC, "Failed to create Settings Resolution");
    // InitInputResources comes first because it sets Channel, which HandleGainPush passes as the
    // driver's mask: input 3 gets 1 << 2 = 4. Gain is added here because the shared setup leaves
    // it out.
    for (int n = 1; n <= 4; n++)
    {
        UCInput* in = Inputs[n - 1];
        InitInputResources(in, InputPrefix(n), n, Timer);
        in->GainHandlerRef =
            NumericOutput(InputPrefix(n) + "/gain", "", HandleGainPush, in,
                          "Failed to create Data Hub Output Numeric " + std::to_string(n));
    }
}

void DeleteSettingsEventsUC(uint8_t mode)
{
    for (UCInput* in : Inputs)
    {
        // Raises Generation, so a reading still on its way is dropped by PushReading instead of
        // being published to a deleted resource.
        ForgetReading(in);
        // RemoveHandler skips null references and clears the others, so inputs that were never set
        // up, or a second call, do no harm.
        RemoveHandler(in->InterfaceHandlerRef, io_RemoveNumericPushHandler);
        RemoveHandler(in->GainHandlerRef, io_RemoveNumericPushHandler);
        RemoveHandler(in->PeriodHandlerRef, io_RemoveNumericPushHandler);
        RemoveHandler(in->EnableHandlerRef, io_RemoveBooleanPushHandler);
        RemoveHandler(in->TriggerHandlerRef, io_RemoveTriggerPushHandler);
    }
    RemoveHandler(SettingsUC.HighResolutionHandlerRef, io_RemoveBooleanPushHandler);
    RemoveHandler(SettingsUC.I2cAddressHandlerRef, io_RemoveNumericPushHandler);
    // In other modes the add-on type handler stays attached, so the selection can still be
    // changed.
    if (mode == 0) RemoveHandler(SettingsUC.AddOnTypeHandlerRef, io_RemoveNumericPushHandler);
}

void DeleteMainResourcesUC(uint8_t mode)
{
    LE_INFO("Clear Main Resources.");
    DeleteSettingsEventsUC(mode);
    if (mode == 0) io_DeleteResource(ADDON_TYPE);
    io_DeleteResource(I2C_ADDRESS);
    io_DeleteResource(HIGH_RESOLUTION);
    for (int n = 1; n <= 4; n++)
    {
        for (const char* suffix : INPUT_SUFFIXES)
        {
            io_DeleteResource((InputPrefix(n) + suffix).c_str());
        }
    }
}
