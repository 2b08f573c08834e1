/*
 * Publishes the four converter inputs and their settings in the Data Hub and turns pushed values
 * into driver calls. InitUC creates the resources and adds handlers whose context is the UCInput
 * or SettingsUC that keeps the value. Readings leave through UpdateData, called by an input's
 * repeating timer or by a trigger push. The timer runs only while the input is enabled and its
 * period is above 0.9 s. Adding a handler can run it at once, so the driver has to be started
 * before InitUC. DeleteMainResourcesUC takes handlers and resources away again.
 */
#include "UniversalConverterOctave.h"

#include <cstdio>
#include <string>

#include "ServiceOctaveGPIO.h"
#include "UniversalConverter.h"
#include "le_log.h"

UCInput Input1, Input2, Input3, Input4;
SettingsUCType SettingsUC;

namespace
{
UCInput* const Inputs[] = {&Input1, &Input2, &Input3, &Input4};
// Has to match the paths InitInput creates: a suffix left out here would stay in the Data Hub
// after the clean-up.
constexpr const char* const INPUT_SUFFIXES[] = {"/value",   "/enable",    "/period",
                                                "/trigger", "/interface", "/gain"};
constexpr const char* BUS = "/dev/i2c-4";
constexpr const char* ADDON_TYPE = "settings/addon_type";
constexpr const char* I2C_ADDRESS = "settings/i2c_address";
constexpr const char* HIGH_RESOLUTION = "settings/i2c_high_resolution";
// A period at or below this publishes nothing.
constexpr double PERIOD_MIN_S = 0.9;
constexpr double PERIOD_MAX_S = 2147483647;

// Takes the reference by address so that the caller's copy becomes null; a second removal then
// skips it.
template <typename Ref, typename Remove>
void RemoveHandler(Ref& ref, Remove remove)
{
    if (ref) remove(ref);
    ref = nullptr;
}

std::string InputPath(int number, const char* suffix)
{
    return "uc_input" + std::to_string(number) + suffix;
}

uint32_t PeriodMs(double seconds)
{
    double ms = seconds * 1000;
    // The limit is tested before the cast, since converting a double too large for uint32_t is
    // undefined. 2.5 s gives 2500 ms, while PERIOD_MAX_S exceeds the range and is cut to
    // 4294967295 ms, about 49.7 days.
    return ms >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(ms);
}

void UpdateData(UCInput* input)
{
    // Starts at 0 so that a defined number is published even if the driver writes none.
    double percent = 0;
    le_ExtAdc_GetValue(static_cast<uint32_t>(input->Channel), nullptr, &percent, nullptr);
    // Under- and overflow are published too: 0 %, or how far beyond the range.
    io_PushNumeric(input->ValuePath, 0, percent);
    LE_INFO("Value Pushed.");
}

void Timer(le_timer_Ref_t timer)
{
    for (UCInput* in : Inputs)
    {
        // One handler serves all four timers; the reference tells which input is due.
        if (in->UpdateTimer != timer) continue;
        UpdateData(in);
        return;
    }
}

void HandleEnablePush(double, bool value, void* context)
{
    auto* in = static_cast<UCInput*>(context);
    in->Enable = value;
    if (!value)
    {
        le_timer_Stop(in->UpdateTimer);
        return;
    }
    // Without a usable period only the flag is kept, and HandleIntervalPush starts the timer once
    // a valid period arrives.
    if (in->Period > PERIOD_MIN_S)
    {
        le_timer_SetMsInterval(in->UpdateTimer, PeriodMs(in->Period));
        le_timer_Start(in->UpdateTimer);
    }
}

void HandleIntervalPush(double, double value, void* context)
{
    auto* in = static_cast<UCInput*>(context);
    // An unchanged period leaves a running timer alone.
    if (value == in->Period) return;
    // Written as a negation so that NaN, which fails every comparison, is rejected too. Exactly
    // 0.9 stops the timer; 1 is accepted.
    if (!(value > PERIOD_MIN_S) || value > PERIOD_MAX_S)
    {
        le_timer_Stop(in->UpdateTimer);
        // Zero marks the timer as stopped by its period. After 5, 0.5 and 5 again, the last push
        // differs from 0 and so restarts the timer.
        in->Period = 0;
        return;
    }
    le_timer_SetMsInterval(in->UpdateTimer, PeriodMs(value));
    // Reads the old period, so it must come before the assignment below. Going from 0 to 10 starts
    // an enabled input; going from 5 to 10 only changes the interval of a timer already started.
    if (in->Period <= PERIOD_MIN_S && in->Enable) le_timer_Start(in->UpdateTimer);
    in->Period = value;
}

void HandleTriggerPush(double, void* context)
{
    auto* in = static_cast<UCInput*>(context);
    // The period plays no part here, so an enabled input with period 0 is read on demand only.
    if (!in->Enable) return;
    UpdateData(in);
    LE_INFO("Trigger fired.");
}

void HandleInterfacePush(double, double value, void* context)
{
    auto* in = static_cast<UCInput*>(context);
    in->Interface = NumericToCode(value);
    le_ExtAdc_SetInterface(static_cast<uint32_t>(in->Channel),
                           static_cast<uint32_t>(in->Interface));
}

void HandleGainPush(double, double value, void* context)
{
    auto* in = static_cast<UCInput*>(context);
    uint8_t code = NumericToCode(value);
    // A code beyond the four gains is ignored: the one in force is sent again.
    if (code <= GAIN3) in->GainCode = code;
    le_ExtAdc_SetGain(static_cast<uint32_t>(in->Channel), static_cast<uint32_t>(in->GainCode));
}

void HandleSettingsAddressPush(double, double value, void* context)
{
    auto* settings = static_cast<SettingsUCType*>(context);
    settings->I2cAddress = NumericToCode(value);
    le_ExtAdc_SetDeviceAddress(static_cast<uint32_t>(settings->I2cAddress));
}

void HandleSettingsHighResolutionPush(double, bool value, void* context)
{
    auto* settings = static_cast<SettingsUCType*>(context);
    settings->HighResolution = value;
    le_ExtAdc_SetConversionSpeed(value ? RESOLUTION_16_BIT : RESOLUTION_12_BIT);
    LE_INFO(value ? "High precision" : "Low precision");
}

// Creates a numeric output with default 0, or logs failure; the handler is added either way.
io_NumericPushHandlerRef_t NumericOutput(const std::string& path, const char* units,
                                         io_NumericPushHandlerFunc_t handler, void* context,
                                         const std::string& failure, bool logPath = false)
{
    if (io_CreateOutput(path.c_str(), IO_DATA_TYPE_NUMERIC, units) == LE_OK)
    {
        io_SetNumericDefault(path.c_str(), 0);
    }
    else
    {
        if (logPath) LE_INFO("%s", path.c_str());
        LE_INFO("%s", failure.c_str());
    }
    // Added last, so the resource and its default exist when the Data Hub hands the handler its
    // first value, possibly before this call returns.
    return io_AddNumericPushHandler(path.c_str(), handler, context);
}

// Works like NumericOutput, but the caller picks the default: false keeps a new input silent until
// it is enabled, true selects high resolution.
io_BooleanPushHandlerRef_t BooleanOutput(const std::string& path, bool defaultValue,
                                         io_BooleanPushHandlerFunc_t handler, void* context,
                                         const std::string& failure)
{
    if (io_CreateOutput(path.c_str(), IO_DATA_TYPE_BOOLEAN, "") == LE_OK)
        io_SetBooleanDefault(path.c_str(), defaultValue);
    else
        LE_INFO("%s", failure.c_str());
    return io_AddBooleanPushHandler(path.c_str(), handler, context);
}

void InitInput(UCInput* in, int number)
{
    std::string n = std::to_string(number);
    // One bit per input, as the driver calls expect: inputs 1 to 4 become 1, 2, 4 and 8.
    in->Channel = 1 << (number - 1);
    // Channel and timer are set before any handler is added, because the enable and period
    // handlers use the timer and the interface and gain handlers use the channel. A repeat count
    // of 0 means the timer repeats until stopped.
    in->UpdateTimer = le_timer_Create(("uc_input" + n).c_str());
    le_timer_SetRepeat(in->UpdateTimer, 0);
    le_timer_SetHandler(in->UpdateTimer, Timer);

    std::string value = InputPath(number, "/value");
    // Copied into the entry because UpdateData needs the path long after this local string is
    // gone.
    snprintf(in->ValuePath, sizeof in->ValuePath, "%s", value.c_str());
    if (io_CreateInput(value.c_str(), IO_DATA_TYPE_NUMERIC, "percent") != LE_OK)
        LE_INFO("Failed to create Data Hub Input %s", n.c_str());

    // Either order of enable and period works. If enable arrives as true while Period is 0,
    // nothing starts; a period of 10 handed over next then sets the interval and starts the timer.
    in->EnableHandlerRef = BooleanOutput(InputPath(number, "/enable"), false, HandleEnablePush, in,
                                         "Failed to create Data Hub Output " + n);
    in->PeriodHandlerRef = NumericOutput(InputPath(number, "/period"), "s", HandleIntervalPush, in,
                                         "Failed to create Data Hub Output Numeric " + n, true);

    std::string trigger = InputPath(number, "/trigger");
    // Optional, so that a trigger nobody has pushed does not count as a missing setting.
    if (io_CreateOutput(trigger.c_str(), IO_DATA_TYPE_TRIGGER, "") == LE_OK)
        io_MarkOptional(trigger.c_str());
    else
        LE_INFO("Failed to create Data Hub Output Duplicate Trigger %s", n.c_str());
    in->TriggerHandlerRef = io_AddTriggerPushHandler(trigger.c_str(), HandleTriggerPush, in);

    in->InterfaceHandlerRef =
        NumericOutput(InputPath(number, "/interface"), "", HandleInterfacePush, in,
                      "Failed to create Data Hub Output Numeric " + n);
    in->GainHandlerRef = NumericOutput(InputPath(number, "/gain"), "", HandleGainPush, in,
                                       "Failed to create Data Hub Output Numeric " + n);
}
}  // namespace

void InitUC(uint8_t mode)
{
    snprintf(SettingsUC.DevicePath, sizeof SettingsUC.DevicePath, "%s", BUS);
    // HandleSettingsAddOnPush writes the pushed code through this context as a uint8_t, so it
    // lands in the first byte of SettingsUC; the layout of that type matters here.
    SettingsUC.AddOnTypeHandlerRef =
        NumericOutput(ADDON_TYPE, "", HandleSettingsAddOnPush, &SettingsUC,
                      "Failed to create Settings AddOn Type");
    // Mode 1 stops here with the add-on selection alone; the inputs and converter settings belong
    // to mode 2.
    if (mode != 2) return;
    SettingsUC.I2cAddressHandlerRef =
        NumericOutput(I2C_ADDRESS, "", HandleSettingsAddressPush, &SettingsUC,
                      "Failed to create Settings I2C Address");
    SettingsUC.HighResolutionHandlerRef =
        BooleanOutput(HIGH_RESOLUTION, true, HandleSettingsHighResolutionPush, &SettingsUC,
                      "Failed to create Settings Resolution");
    for (int n = 1; n <= 4; n++)
        InitInput(Inputs[n - 1], n);
}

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
    // The add-on selection outlives the converter's own handlers and goes only when no usable card
    // is present.
    if (mode == 0) RemoveHandler(SettingsUC.AddOnTypeHandlerRef, io_RemoveNumericPushHandler);
}

// Has to run before InitUC, as ReadEEPROM does in mode 1; afterwards it would remove what InitUC
// had just set up, apart from the add-on selection that a nonzero mode keeps.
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
            io_DeleteResource(InputPath(n, suffix).c_str());
        }
    }
}
