// The bridge between the Data Hub and an MQTT broker, on the event loop: it watches every
// resource through the datahub service, publishes values, status and discovery configs, and
// pushes the set messages it receives into outputs as the cloud does. libmosquitto runs on the
// loop too (its socket in a descriptor monitor, its housekeeping on a timer): no threads.
#pragma once

#include <cstddef>
#include <string>

#include "mqtt_map.h"

struct mqtt_Options
{
    mqtt_Names names;
    std::string host = "localhost";
    int port = 1883;
    std::string cafile;    // TLS with this CA when not empty
    std::string user;      // a user name when not empty
    std::string password;  // read from the password file; never logged
    int qos = 1;
    // Values waiting for the broker's acknowledgement, at most; the oldest go first past it.
    size_t queueLimit = 100000;
    // Values are sent together at most this many ms after the first of them (fewer writes, for
    // that much latency); 0: at the end of the loop's turn that brought them.
    unsigned batchMs = 0;
    int keepaliveSeconds = 30;
    // The first wait before connecting again, doubled after each failure up to the longest.
    int reconnectMinMs = 500;
    int reconnectMaxMs = 10000;
    // The web console's address for Home Assistant's device pages; empty: none.
    std::string consoleUrl;
    // Seconds after which a learned sensor's measurements show as unknown when nothing was
    // heard; 0: never.
    double expireAfterS = 0;
};

// Connects to the Data Hub (waiting until it is there) and runs the bridge until the loop is
// stopped (a termination signal) or the Data Hub goes away. Returns the exit code: 0 for a
// stop, 1 when the Data Hub went away.
int mqtt_RunBridge(const mqtt_Options& options);
