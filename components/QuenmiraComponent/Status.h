// The gateway's own state under "status/" in the Data Hub, beside the resources of its modes:
// that it runs (its mode, version, start time, a running flag and a heartbeat), and what its
// links counted (radio, Modbus, converters, bus checks, the Data Hub's round trip), and until
// when learn mode lasts (pushed as it starts and ends). Counters
// are published at most once a period and only when they changed, and the heartbeat is a
// trigger, which the Data Hub hands to its watchers without writing it to its disk: an idle
// gateway writes nothing there. Started by the component's start once the mode runs.
#pragma once

#include <cstdint>
#include <string>

// The period of the heartbeat and of the counters' publication: 60 s, or
// QUENMIRA_STATUS_PERIOD_MS (whole milliseconds, at least 1000) for a demo or a test.
constexpr uint32_t STATUS_PERIOD_MS = 60000;
uint32_t StatusPeriodMs();

// Creates the status resources for the mode (MODE_*), publishes the start and every counter
// once, and publishes again every period. At a clean end of the process (the loop stopped)
// "status/running" goes false.
void StartStatus(uint8_t mode);
// One period's publication now: the heartbeat, the counters that changed, the service status.
void PublishStatus();
// The one line systemctl status shows: the mode, the telegrams, the last problem logged.
std::string StatusLine();
