// A failed check of the expansion card's I2C bus (the check device that does not answer, an
// address the bus refuses): logged, counted for the gateway's status, and a forced reboot asked
// for, as on the module ("/sbin/reboot -f"). Used by the converter driver and the expander
// cards; safe on any thread.
#pragma once

#include <cstdint>

// Logs why, counts it and asks for the reboot; returns at once and the caller carries on.
void BusCheckFailed(const char* why);
// The failed checks since the process started.
uint64_t BusChecksFailed();
