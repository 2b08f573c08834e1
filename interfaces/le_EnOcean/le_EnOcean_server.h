// The le_EnOcean service of the gateway: clients queue ESP3 packets and receive every packet
// from the transceiver.
#pragma once

#include "le_msg.h"

// Advertises the service under instanceName. Once per process.
le_msg_ServiceRef_t le_EnOcean_AdvertiseService(const char* instanceName);
// Closes every client session (their handlers go) and removes the socket.
void le_EnOcean_HideService();
