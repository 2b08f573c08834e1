// The le_EModbus service of the gateway: clients start and stop the Modbus link, set its speed,
// queue requests and receive every accepted answer.
#pragma once

#include "le_msg.h"

// Advertises the service under instanceName. Once per process.
le_msg_ServiceRef_t le_EModbus_AdvertiseService(const char* instanceName);
// Closes every client session (their handlers go) and removes the socket.
void le_EModbus_HideService();
