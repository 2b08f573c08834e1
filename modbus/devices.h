// quenmira-modbus's work: the Data Hub resources of a register map's devices, their polls
// through the le_EModbus service, the answers matched to them, the online states and the writes
// of the outputs. Runs on the event loop's thread.
#pragma once

#include "register_map.h"

// Connects to the Data Hub and the le_EModbus service (waiting for both), starts the link at
// the map's speed when nobody has, creates the resources and polls every device until the loop
// is stopped. The exit code: 0 stopped, 1 the service went away or refused the link.
int modbus_RunDevices(const modbus_map::Map& map);
