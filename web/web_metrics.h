// The gateway's status as Prometheus metrics: what /metrics serves, in the text exposition
// format (version 0.0.4), made from the "status/" resources that the console holds. Counters
// end in _total, every family has its # HELP and # TYPE lines, and the radio's drop reasons
// and the converters are labels. Used on the event loop's thread.
#pragma once

#include <string>

// The exposition at nowS (seconds since the epoch): quenmira_gateway_up is 1 while the gateway
// says it runs and its last heartbeat is at most 2.5 of its periods old.
std::string web_metrics_Text(double nowS);

// The content type of that text.
inline constexpr const char* web_metrics_ContentType = "text/plain; version=0.0.4; charset=utf-8";
