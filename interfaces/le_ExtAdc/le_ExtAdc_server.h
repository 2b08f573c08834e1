// The converter services of the gateway: le_ExtAdc serves the four-input converter card's
// driver, le_ExtAdcAddON the two-input add-on converter's, with one dispatch.
#pragma once

#include "le_msg.h"

// Each advertises its service under instanceName. Once per process.
le_msg_ServiceRef_t le_ExtAdc_AdvertiseService(const char* instanceName);
le_msg_ServiceRef_t le_ExtAdcAddON_AdvertiseService(const char* instanceName);
// Each closes its clients' sessions (their handlers and locks go) and removes the socket.
void le_ExtAdc_HideService();
void le_ExtAdcAddON_HideService();
