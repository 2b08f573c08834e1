// Whole-device actions.
#pragma once

#include <cstdint>
#include <string>

// The forced reboot that the module does with "/sbin/reboot -f" when its I2C bus fails its check
// or its identification memory is missing. Whether the request reboots the device is the
// setting QUENMIRA_REBOOT (le_sys_RebootExecutes); the request is always logged at WARN and,
// when a simulator serves the device root, reported to it (its "reboots" count). A reboot runs
// once a process: later requests are logged and reported only. Returns at once; the caller
// carries on, as on the module, where the reboot takes a moment to take effect.
void le_sys_ForceReboot(const char* reason);
// The requests made since the process started, whether or not they rebooted.
uint64_t le_sys_RebootRequests();

// Whether a request reboots the device, for QUENMIRA_REBOOT's text (null: unset) and the device
// root (le_root_Dir(): "" for "/"): "on" always, "off" never, unset, empty or "auto" only on the
// device itself (root "/"), so that a test, the simulator or a demo under a root of its own never
// reboots the machine it runs on. Any other text is taken as "off".
bool le_sys_RebootExecutes(const char* setting, const std::string& rootDir);

// For tests: requests that reboot call action (with the reason) in place of the reboot, whatever
// QUENMIRA_REBOOT says; null gives the real reboot back.
void le_sys_SetRebootAction(void (*action)(const char* reason));
