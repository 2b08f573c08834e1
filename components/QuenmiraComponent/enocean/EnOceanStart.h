// The gateway's start: the AT port mapping, the stored sensors with their Data Hub branches,
// the ESP3 port and the 2 s timer. The top of the gateway: it wires the radio side to the
// settings, decoders and per-sensor resources above it. Called by the component start.
#pragma once

// Starts the gateway: AT port mapping, stored sensors, the ESP3 port, the 2 s timer.
void StartEO();
