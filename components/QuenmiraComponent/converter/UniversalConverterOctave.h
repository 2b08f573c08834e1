// The four-input universal converter in the Data Hub: per input a value in percent and its
// settings, plus the converter-wide bus address, resolution and add-on type. Set up by the
// component start in the converter modes.
#pragma once

#include <cstdint>

#include "io.h"
#include "le_timer.h"

struct UCInput
{
    uint8_t Enable;
    double Period;  // seconds; 0 while none is in force
    le_timer_Ref_t UpdateTimer;
    char ValuePath[52];
    int32_t Channel;  // channel bit for the driver: 1, 2, 4, 8
    int32_t Interface;
    int32_t GainCode;
    io_TriggerPushHandlerRef_t TriggerHandlerRef;
    io_NumericPushHandlerRef_t InterfaceHandlerRef;
    io_BooleanPushHandlerRef_t EnableHandlerRef;
    io_NumericPushHandlerRef_t PeriodHandlerRef;
    io_NumericPushHandlerRef_t GainHandlerRef;
    // Readings on their way (UniversalConverterPublish.h); Generation counts the resources'
    // lives.
    uint8_t Readings;
    uint32_t Generation;
};

struct SettingsUCType
{
    uint8_t AddOnType;  // first byte: the add-on selection writes it
    char DevicePath[51];
    int32_t I2cAddress;
    uint8_t HighResolution;
    io_NumericPushHandlerRef_t AddOnTypeHandlerRef;
    io_NumericPushHandlerRef_t I2cAddressHandlerRef;
    io_BooleanPushHandlerRef_t HighResolutionHandlerRef;
};

extern UCInput Input1, Input2, Input3, Input4;
extern SettingsUCType SettingsUC;

// Mode 2 creates every resource; any other mode only "settings/addon_type".
void InitUC(uint8_t mode);
// Removes the handlers and deletes the resources; mode 0 also removes "settings/addon_type".
void DeleteMainResourcesUC(uint8_t mode);
void DeleteSettingsEventsUC(uint8_t mode);
