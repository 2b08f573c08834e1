// The web console's side of the Data Hub, on the event loop: it watches every resource through
// the datahub service into web_state and the page's streams, and pushes what the page asks
// for as the cloud does.
#pragma once

#include <cstdint>
#include <string>

#include "web_handover.h"

// How long the gateway keeps learn mode open after the second learn push, in seconds.
inline constexpr double web_hub_LearnWindowS = 65;

// The Data Hub's events are read at most this often (ms): at the radio's line rate a wake-up of
// the loop and a write to each page for every few values cost more than the values. The first
// value after a quiet spell goes to the pages at once; none waits longer than this.
inline constexpr uint32_t web_hub_EventIntervalMs = 5;

// Connects to the Data Hub (waiting until it is there) and watches every resource. False when
// it does not answer. When the Data Hub goes away later the loop is stopped with exit code 1.
bool web_hub_Start();
void web_hub_Stop();

// On the loop: pushes text into the output at path, read as the output's type (true/false, a
// number, UTF-8 text, JSON text, nothing for a trigger). The reply: 200, 400 for a value that
// does not read as the type or an input, 404 for no such resource, 502 when the Data Hub
// refused it, 503 without the Data Hub; an error's body says why.
void web_hub_Push(const std::string& path, const std::string& text, web_Reply& reply);
// On the loop: opens learn mode, which takes two pushes of settings/learn within 5 s; 409 when
// the gateway has no learn mode.
void web_hub_Learn(web_Reply& reply);
// On the loop: deletes a learned sensor (ID as in sensors/ID/), which takes two pushes of its
// delete trigger within 5 s; 404 for no such sensor.
void web_hub_DeleteSensor(const std::string& id, web_Reply& reply);
