// The two-input add-on converter in the Data Hub: per input a value in percent and its
// settings under "addon/", plus the converter's bus address and resolution. Started and torn
// down by the add-on selection.
#pragma once

#include <cstdint>

#include "io.h"
#include "le_timer.h"

struct UCAddONInput
{
    uint8_t Enable;
    double Period;  // seconds; 0 while none is in force
    le_timer_Ref_t UpdateTimer;
    char ValuePath[52];
    int32_t Channel;  // channel bit for the driver: 1 or 2
    int32_t Interface;
    io_TriggerPushHandlerRef_t TriggerHandlerRef;
    io_NumericPushHandlerRef_t InterfaceHandlerRef;
    io_BooleanPushHandlerRef_t EnableHandlerRef;
    io_NumericPushHandlerRef_t PeriodHandlerRef;
    // Readings on their way (UniversalConverterPublish.h); Generation counts the resources'
    // lives.
    uint8_t Readings;
    uint32_t Generation;
};

struct SettingsAddONUCType
{
    char DevicePath[52];
    int32_t I2cAddress;
    uint8_t HighResolution;
    io_NumericPushHandlerRef_t I2cAddressHandlerRef;
    io_BooleanPushHandlerRef_t HighResolutionHandlerRef;
};

extern UCAddONInput InputAddON1, InputAddON2;
extern SettingsAddONUCType SettingsAddONUC;

// Creates the resources; a new pair of publication timers on every call.
void InitAddONUC();
// Removes the handlers and stops the publication timers.
void DeleteSettingsEventsAddONUC();
// Removes the handlers and deletes the resources; logs nothing.
void DeleteMainResourcesAddONUC();
