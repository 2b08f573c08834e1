// The add-on board selection: the handler of "settings/addon_type" that tears the running
// add-on down and starts the chosen card, add-on converter or Modbus board. Used by the modes
// that offer the choice (the EnOcean gateway's and the converter card's settings).
#pragma once

#include <cstdint>

#include "io.h"

// The push handler of "settings/addon_type": tears down the running add-on and starts the
// chosen one. The context record's first byte receives the type code.
void HandleSettingsAddOnPush(double timestamp, double value, void* contextPtr);

// Tears the running add-on card down; with disableEdges set the four module pins also lose
// edge detection.
void DeleteAddOnResources(uint8_t disableEdges);

// Adds the handler of "settings/addon_type" for a mode's settings (after the output exists).
// The value the Data Hub hands it at once rebuilds the add-on that ran before this start with
// the settings and output levels the Data Hub kept for it; every later push tears the running
// add-on down, its resources included, and starts the chosen one afresh.
io_NumericPushHandlerRef_t AddSettingsAddOnHandler(void* contextPtr);
