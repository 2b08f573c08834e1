// Waiting for a serial port that is gone (a USB adapter not yet enumerated at start, or pulled
// out): looks for its device every second and calls the owner's open function once it is there,
// and logs the loss, a reminder at most once a minute while it stays away, and the return.
// Used by the Modbus link and the ESP3 link; touched on the event loop's thread only.
#pragma once

#include <cstdint>

#include "le_timer.h"

struct PortWatch
{
    const char* link;       // how the log names the link: "Modbus", "ESP3"
    const char* timerName;  // of the look-up timer
    // Opens the port when its device is there; true when it is open again.
    bool (*reopen)();
    const char* path;  // of the port waited for, as the link names it
    le_timer_Ref_t timer;
    uint64_t lostAtMs;
    uint64_t remindedAtMs;
};

constexpr uint32_t PORT_WATCH_LOOK_MS = 1000;
constexpr uint64_t PORT_WATCH_REMINDER_MS = 60000;

// The port at path is gone (why: "hung up", "lost", "missing"): one WARN line, then a look every
// second. A watch that waits already keeps its first loss.
void PortWatch_Lost(PortWatch* watch, const char* path, const char* why);
// Stops looking (the link stopped).
void PortWatch_Stop(PortWatch* watch);
bool PortWatch_Waiting(const PortWatch* watch);
