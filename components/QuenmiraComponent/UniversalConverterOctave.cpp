#include "UniversalConverterOctave.h"

#include <string>

#include "le_log.h"

UCInput Input1, Input2, Input3, Input4;
SettingsUCType SettingsUC;

namespace
{
UCInput* const Inputs[] = {&Input1, &Input2, &Input3, &Input4};
constexpr const char* const INPUT_SUFFIXES[] = {"/value",   "/enable",    "/period",
                                                "/trigger", "/interface", "/gain"};

template <typename Ref, typename Remove>
void RemoveHandler(Ref& ref, Remove remove)
{
    if (ref) remove(ref);
    ref = nullptr;
}
}  // namespace

void InitUC(uint8_t mode) {}

void DeleteSettingsEventsUC(uint8_t mode)
{
    for (UCInput* in : Inputs)
    {
        RemoveHandler(in->InterfaceHandlerRef, io_RemoveNumericPushHandler);
        RemoveHandler(in->GainHandlerRef, io_RemoveNumericPushHandler);
        RemoveHandler(in->PeriodHandlerRef, io_RemoveNumericPushHandler);
        RemoveHandler(in->EnableHandlerRef, io_RemoveBooleanPushHandler);
        RemoveHandler(in->TriggerHandlerRef, io_RemoveTriggerPushHandler);
    }
    RemoveHandler(SettingsUC.HighResolutionHandlerRef, io_RemoveBooleanPushHandler);
    RemoveHandler(SettingsUC.I2cAddressHandlerRef, io_RemoveNumericPushHandler);
    if (mode == 0) RemoveHandler(SettingsUC.AddOnTypeHandlerRef, io_RemoveNumericPushHandler);
}

void DeleteMainResourcesUC(uint8_t mode)
{
    LE_INFO("Clear Main Resources.");
    DeleteSettingsEventsUC(mode);
    if (mode == 0) io_DeleteResource("settings/addon_type");
    io_DeleteResource("settings/i2c_address");
    io_DeleteResource("settings/i2c_high_resolution");
    for (int n = 1; n <= 4; n++)
    {
        for (const char* suffix : INPUT_SUFFIXES)
        {
            io_DeleteResource(("uc_input" + std::to_string(n) + suffix).c_str());
        }
    }
}
