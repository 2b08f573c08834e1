// The Data Hub's services on the loop: io (io_wire.h) and datahub (dhub_wire.h), served from
// the resource tree that hub_Open opened. datahubd runs them; the fuzz targets drive them in
// process.
#pragma once

#include "le_msg.h"

struct hub_Services
{
    le_msg_ServiceRef_t io;
    le_msg_ServiceRef_t dhub;
};

// Advertises both services under the device root. Once per process.
hub_Services hub_AdvertiseServices();
// Closes every session (their handlers and watches go) and removes both sockets.
void hub_HideServices(const hub_Services& services);
