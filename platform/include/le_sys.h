// Whole-device actions.
#pragma once

// The forced reboot that the module would do with "/sbin/reboot -f". Here it never reboots the
// machine: the request is logged at WARN and, when a simulator serves the device root, reported
// to it (its "reboots" count). Returns at once; the caller carries on as on the module, where the
// reboot takes a moment to take effect.
void le_sys_ForceReboot(const char* reason);
