// The le_EModbus service of the gateway: clients start and stop the Modbus link, set its speed,
// queue requests and receive every accepted answer.
#pragma once

#include <cstddef>

#include "le_msg.h"

// Receive handlers one client may hold: every handler hears every answer, so a client that
// registers without end would make each answer cost without end. Past it a registration is
// refused with reference 0, as before the link's first start.
constexpr size_t LE_EMODBUS_HANDLERS_PER_CLIENT = 16;

// Advertises the service under instanceName. Once per process.
le_msg_ServiceRef_t le_EModbus_AdvertiseService(const char* instanceName);
// Closes every client session (their handlers go) and removes the socket.
void le_EModbus_HideService();
