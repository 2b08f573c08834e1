// The component's start and card identification: which expansion card is plugged in decides
// the operating mode, whose clean-up and start run from here. Queued by the library's load
// (ComponentLoad.cpp); the top of the component, above every subsystem folder.
#pragma once

#include <cstdint>

// Operating modes.
constexpr uint8_t MODE_NONE = 0;        // no usable card: everything removed, application stops
constexpr uint8_t MODE_ADDON_ONLY = 1;  // only the add-on selection is offered
constexpr uint8_t MODE_CONVERTER = 2;   // four-input universal converter
constexpr uint8_t MODE_ENOCEAN = 3;     // EnOcean radio gateway

// The component's start function: powers the identification pin, identifies the card, starts
// the chosen mode; with no usable card it asks the framework to stop the application.
// Runs once, on the loop, and blocks it for the whole start of the mode.
void _QuenmiraComponent_COMPONENT_INIT();
void _QuenmiraComponent_COMPONENT_INIT_ONCE();

// Reads the card's identification memory, cleans up what other modes left in the Data Hub and
// starts the mode. Returns the operating mode.
uint8_t ReadEEPROM();

// The application's own name, by which it stops itself.
constexpr const char* APP_NAME = "Quenmira";
