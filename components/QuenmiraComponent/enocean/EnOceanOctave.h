// The EnOcean gateway's settings in the Data Hub: description, enable, secure, the learn and
// clear triggers, and the add-on type. Created by the component start in the gateway mode.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io.h"

struct SettingsEOType
{
    uint8_t AddOnType;  // first byte: the add-on selection writes it
    char Description[50];
    bool Enable;
    bool Secure;
    io_StringPushHandlerRef_t DescHandlerRef;
    io_BooleanPushHandlerRef_t EnableHandlerRef;
    io_BooleanPushHandlerRef_t SecureHandlerRef;
    io_TriggerPushHandlerRef_t LearnHandlerRef;
    io_TriggerPushHandlerRef_t ClearHandlerRef;
    io_NumericPushHandlerRef_t AddOnTypeHandlerRef;
    // Learning a sensor by a 4BS teach-in telegram with its profile sets the sensor's eep.
    bool TeachInProfile;
    io_BooleanPushHandlerRef_t TeachInProfileHandlerRef;
};

extern SettingsEOType SettingsEO;

// Creates the seven settings and adds their handlers.
void InitEO();
// Removes the handlers and deletes the settings; "settings/addon_type" and its handler stay
// unless keepAddOnType is 0.
void DeleteMainResourcesEO(uint8_t keepAddOnType);
void DeleteSettingsEventsEO(uint8_t keepAddOnType);
// Forgets the time of the last learn push (at every gateway start).
void ResetLearnTrigger();
