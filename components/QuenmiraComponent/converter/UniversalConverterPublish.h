// What the four-input converter's resources and the add-on converter's share: publishing an
// input's percentage on its timer or trigger, and the push handlers that pass the cloud's
// settings to the driver. Each input record type names its driver through DriverOf.
//
// A publication's reading (five conversions: a third of a second at 16 bits) runs on the
// driver's thread, never on the event loop; its result is pushed from the loop, in the order
// the readings were asked for. An input has at most one reading waiting behind the one being
// taken: a timer or trigger while one waits asks for nothing more (the waiting one reads after
// it), so a slow converter grows no queue.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "UniversalConverter.h"
#include "common/DataHubCode.h"
#include "io.h"
#include "le_log.h"
#include "le_timer.h"

// The driver functions the resources call.
struct ConverterDriver
{
    le_result_t (*RequestValue)(uint32_t channel, le_ExtAdc_ReadingDoneFunc_t done, void* context);
    void (*SetInterface)(uint32_t mask, uint32_t interfaceType);
    le_result_t (*SetGain)(uint32_t mask, uint32_t gainCode);
    le_result_t (*SetDeviceAddress)(uint32_t address);
    le_result_t (*SetConversionSpeed)(uint32_t speed);
};

template <typename Input>
const ConverterDriver& DriverOf();

namespace uc_publish
{
// A period at or below this publishes nothing.
constexpr double PERIOD_MIN_S = 0.9;
constexpr double PERIOD_MAX_S = 2147483647;

inline uint32_t PeriodMs(double seconds)
{
    double ms = seconds * 1000;
    return ms >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(ms);
}

// Readings of one input on their way: the one being taken and one waiting.
constexpr uint8_t READINGS_MAX = 2;

// A reading on its way, with the generation of the input's resources that asked for it.
template <typename Input>
struct PendingReading
{
    Input* in;
    uint32_t generation;
};

template <typename Input>
void PushReading(le_result_t result, uint16_t, double percent, double, void* context)
{
    std::unique_ptr<PendingReading<Input>> pending(static_cast<PendingReading<Input>*>(context));
    Input* in = pending->in;
    // Resources deleted or made again meanwhile: this reading is no longer theirs.
    if (pending->generation != in->Generation) return;
    in->Readings--;
    // A converter that does not answer publishes nothing (the driver warns once per outage).
    // Under- and overflow are published: 0 %, or how far beyond the range.
    if (result != LE_OK && result != LE_UNDERFLOW && result != LE_OVERFLOW) return;
    io_PushNumeric(in->ValuePath, 0, percent);
    LE_INFO("Value Pushed.");
}

template <typename Input>
void UpdateData(Input* in)
{
    if (in->Readings >= READINGS_MAX) return;
    auto* pending = new PendingReading<Input>{in, in->Generation};
    le_result_t result = DriverOf<Input>().RequestValue(static_cast<uint32_t>(in->Channel),
                                                        PushReading<Input>, pending);
    if (result != LE_OK)
    {
        delete pending;
        LE_WARN("No reading of %s: %s", in->ValuePath, le_result_Txt(result));
        return;
    }
    in->Readings++;
}

// The input's resources are made or deleted: a reading on its way is dropped when it comes.
template <typename Input>
void ForgetReading(Input* in)
{
    in->Generation++;
    in->Readings = 0;
}

template <typename Input>
void HandleEnablePush(double, bool value, void* context)
{
    auto* in = static_cast<Input*>(context);
    in->Enable = value;
    if (!value)
    {
        le_timer_Stop(in->UpdateTimer);
        return;
    }
    if (in->Period > PERIOD_MIN_S)
    {
        le_timer_SetMsInterval(in->UpdateTimer, PeriodMs(in->Period));
        le_timer_Start(in->UpdateTimer);
    }
}

template <typename Input>
void HandleIntervalPush(double, double value, void* context)
{
    auto* in = static_cast<Input*>(context);
    if (value == in->Period) return;
    if (!(value > PERIOD_MIN_S) || value > PERIOD_MAX_S)
    {
        le_timer_Stop(in->UpdateTimer);
        in->Period = 0;
        return;
    }
    le_timer_SetMsInterval(in->UpdateTimer, PeriodMs(value));
    if (in->Period <= PERIOD_MIN_S && in->Enable) le_timer_Start(in->UpdateTimer);
    in->Period = value;
}

template <typename Input>
void HandleTriggerPush(double, void* context)
{
    auto* in = static_cast<Input*>(context);
    if (!in->Enable) return;
    UpdateData(in);
    LE_INFO("Trigger fired.");
}

template <typename Input>
void HandleInterfacePush(double, double value, void* context)
{
    auto* in = static_cast<Input*>(context);
    in->Interface = NumericToCode(value);
    DriverOf<Input>().SetInterface(static_cast<uint32_t>(in->Channel),
                                   static_cast<uint32_t>(in->Interface));
}

template <typename Input, typename Settings>
void HandleSettingsAddressPush(double, double value, void* context)
{
    auto* settings = static_cast<Settings*>(context);
    settings->I2cAddress = NumericToCode(value);
    DriverOf<Input>().SetDeviceAddress(static_cast<uint32_t>(settings->I2cAddress));
}

template <typename Input, typename Settings>
void HandleSettingsHighResolutionPush(double, bool value, void* context)
{
    auto* settings = static_cast<Settings*>(context);
    settings->HighResolution = value;
    DriverOf<Input>().SetConversionSpeed(value ? RESOLUTION_16_BIT : RESOLUTION_12_BIT);
    LE_INFO(value ? "High precision" : "Low precision");
}

// A numeric output with default 0, or its failure logged.
inline void CreateNumericOutput(const std::string& path, const char* units,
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
}

// As CreateNumericOutput, and the handler is added either way.
inline io_NumericPushHandlerRef_t NumericOutput(const std::string& path, const char* units,
                                                io_NumericPushHandlerFunc_t handler, void* context,
                                                const std::string& failure, bool logPath = false)
{
    CreateNumericOutput(path, units, failure, logPath);
    return io_AddNumericPushHandler(path.c_str(), handler, context);
}

inline io_BooleanPushHandlerRef_t BooleanOutput(const std::string& path, bool defaultValue,
                                                io_BooleanPushHandlerFunc_t handler, void* context,
                                                const std::string& failure)
{
    if (io_CreateOutput(path.c_str(), IO_DATA_TYPE_BOOLEAN, "") == LE_OK)
        io_SetBooleanDefault(path.c_str(), defaultValue);
    else
        LE_INFO("%s", failure.c_str());
    return io_AddBooleanPushHandler(path.c_str(), handler, context);
}

// The input's timer and its resources but gain: "/value", "/enable", "/period", "/trigger",
// "/interface" under prefix (such as "uc_input3").
template <typename Input>
void InitInputResources(Input* in, const std::string& prefix, int number,
                        le_timer_ExpiryHandler_t timerHandler)
{
    std::string n = std::to_string(number);
    ForgetReading(in);
    in->Channel = 1 << (number - 1);
    in->UpdateTimer = le_timer_Create(prefix.c_str());
    le_timer_SetRepeat(in->UpdateTimer, 0);
    le_timer_SetHandler(in->UpdateTimer, timerHandler);

    std::string value = prefix + "/value";
    snprintf(in->ValuePath, sizeof in->ValuePath, "%s", value.c_str());
    if (io_CreateInput(value.c_str(), IO_DATA_TYPE_NUMERIC, "percent") != LE_OK)
        LE_INFO("Failed to create Data Hub Input %s", n.c_str());

    in->EnableHandlerRef = BooleanOutput(prefix + "/enable", false, HandleEnablePush<Input>, in,
                                         "Failed to create Data Hub Output " + n);
    in->PeriodHandlerRef = NumericOutput(prefix + "/period", "s", HandleIntervalPush<Input>, in,
                                         "Failed to create Data Hub Output Numeric " + n, true);

    std::string trigger = prefix + "/trigger";
    if (io_CreateOutput(trigger.c_str(), IO_DATA_TYPE_TRIGGER, "") == LE_OK)
        io_MarkOptional(trigger.c_str());
    else
        LE_INFO("Failed to create Data Hub Output Duplicate Trigger %s", n.c_str());
    in->TriggerHandlerRef = io_AddTriggerPushHandler(trigger.c_str(), HandleTriggerPush<Input>, in);

    in->InterfaceHandlerRef = NumericOutput(prefix + "/interface", "", HandleInterfacePush<Input>,
                                            in, "Failed to create Data Hub Output Numeric " + n);
}

template <typename Ref, typename Remove>
void RemoveHandler(Ref& ref, Remove remove)
{
    if (ref) remove(ref);
    ref = nullptr;
}
}  // namespace uc_publish
