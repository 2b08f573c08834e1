/*
 * Writes the gateway's status resources as the text exposition that metric scrapers read.
 * web_metrics_Text first derives the gateway's own families (up, last heartbeat, info) from a few
 * resources, then goes through the Metrics table, groups the rows that have a number by family and
 * prints each group under one header. It reads web_state without a lock, so it belongs on the
 * event loop, where the /metrics handler runs it. A new numeric status resource needs just a new
 * row in the table.
 */
#include "web_metrics.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>
#include <vector>

#include "web_state.h"

namespace
{
// A status resource as a metric: its family, the labels of its sample, its kind and help.
struct Metric
{
    const char* path;
    // Rows may share a family; they then need different labels and the same type, since the header
    // is printed once.
    const char* family;
    const char* labels;  // "" or key="value",...
    const char* type;    // "counter" or "gauge"
    // nullptr when another row of the same family has the text.
    const char* help;
};

// Families are printed in the order of these rows.
const Metric Metrics[] = {
    {"status/radio/telegrams", "quenmira_radio_telegrams_received_total", "", "counter",
     "Radio telegrams received with both CRCs right."},
    {"status/radio/unknown_telegrams", "quenmira_radio_unknown_sender_telegrams_total", "",
     "counter", "Radio telegrams of senders that are not learned or not enabled."},
    {"status/radio/sent", "quenmira_radio_packets_sent_total", "", "counter",
     "Packets written to the radio transceiver."},
    {"status/radio/refused", "quenmira_radio_packets_refused_total", "", "counter",
     "Packets the gateway refused to send (queue full, sizes)."},
    {"status/radio/dropped/header_crc", "quenmira_radio_frames_dropped_total",
     "reason=\"header_crc\"", "counter", "Frames from the transceiver dropped, by reason."},
    {"status/radio/dropped/data_crc", "quenmira_radio_frames_dropped_total", "reason=\"data_crc\"",
     "counter", nullptr},
    {"status/radio/dropped/length", "quenmira_radio_frames_dropped_total", "reason=\"length\"",
     "counter", nullptr},
    {"status/radio/dropped/timeout", "quenmira_radio_frames_dropped_total", "reason=\"timeout\"",
     "counter", nullptr},
    {"status/modbus/requests", "quenmira_modbus_requests_total", "link=\"rs485\"", "counter",
     "Modbus requests written to the line."},
    {"status/modbus/answers", "quenmira_modbus_answers_total", "link=\"rs485\"", "counter",
     "Modbus answers received whole with a good CRC, exceptions among them."},
    {"status/modbus/timeouts", "quenmira_modbus_timeouts_total", "link=\"rs485\"", "counter",
     "Modbus requests dropped without an answer."},
    {"status/modbus/crc_errors", "quenmira_modbus_crc_errors_total", "link=\"rs485\"", "counter",
     "Modbus answers that failed their CRC."},
    {"status/modbus/exceptions", "quenmira_modbus_exceptions_total", "link=\"rs485\"", "counter",
     "Modbus exception answers."},
    {"status/modbus/queue_depth", "quenmira_modbus_queue_depth", "link=\"rs485\"", "gauge",
     "Modbus requests waiting or on the line."},
    {"status/modbus/queue_high", "quenmira_modbus_queue_high_water", "link=\"rs485\"", "gauge",
     "The most Modbus requests that ever waited at once."},
    {"status/converter/readings", "quenmira_converter_readings_total", "converter=\"card\"",
     "counter", "Converter readings taken (five conversions each)."},
    {"status/addon_converter/readings", "quenmira_converter_readings_total", "converter=\"addon\"",
     "counter", nullptr},
    {"status/converter/failed_trials", "quenmira_converter_failed_trials_total",
     "converter=\"card\"", "counter", "Converter conversions that failed."},
    {"status/addon_converter/failed_trials", "quenmira_converter_failed_trials_total",
     "converter=\"addon\"", "counter", nullptr},
    {"status/bus_checks_failed", "quenmira_bus_checks_failed_total", "", "counter",
     "Failed checks of the expansion card's I2C bus."},
    {"status/reboot_requests", "quenmira_reboot_requests_total", "", "counter",
     "Forced reboots asked for."},
    {"status/datahub/round_trip_p50", "quenmira_datahub_round_trip_p50_milliseconds", "", "gauge",
     "Median of the gateway's round trips to the Data Hub over its last period."},
    {"status/datahub/round_trip_max", "quenmira_datahub_round_trip_max_milliseconds", "", "gauge",
     "Longest of the gateway's round trips to the Data Hub over its last period."},
    {"status/started", "quenmira_gateway_start_time_seconds", "", "gauge",
     "When the gateway started, in seconds since the epoch."},
};

// A label value in the exposition's escapes: backslash, double quote and line feed.
std::string LabelValue(std::string_view text)
{
    std::string out;
    for (char c : text)
    {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// The text of a JSON string value ("text" as the Data Hub holds it), unescaped enough for a
// label: the status texts are plain words.
std::string JsonText(const web_Resource* r)
{
    // The size check also covers a lone quote, which would otherwise count as both the opening and
    // the closing one.
    if (r == nullptr || !r->hasValue || r->valueJson.size() < 2) return "";
    std::string_view v = r->valueJson;
    if (v.front() != '"' || v.back() != '"') return "";
    std::string out;
    for (size_t i = 1; i + 1 < v.size(); i++)
    {
        // Drops the backslash and keeps what follows, so \" gives a quote, but \n gives the letter
        // n. The bound keeps the step from landing on the closing quote.
        if (v[i] == '\\' && i + 2 < v.size()) i++;
        out += v[i];
    }
    return out;
}

std::string Sample(double v)
{
    char buf[40];
    // 17 significant digits bring a double back exactly: 5 prints as 5, 0.1 as
    // 0.10000000000000001. The longest such number has 24 characters and fits the buffer.
    snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

void Family(std::string& out, const char* family, const char* type, const char* help)
{
    out += "# HELP ";
    out += family;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += family;
    out += ' ';
    out += type;
    out += '\n';
}

// labels go out as they are, so values in them must have been through LabelValue. With
// link="rs485" and 5 the line ends in {link="rs485"} 5; without labels the braces are left out.
void Line(std::string& out, const char* family, const std::string& labels, double value)
{
    out += family;
    if (!labels.empty()) out += "{" + labels + "}";
    out += ' ';
    out += Sample(value);
    out += '\n';
}

bool NumberOf(const web_Resource* r, double* v)
{
    // Leaves *v alone, so a caller can put a default there first.
    if (r == nullptr || !r->hasValue || r->type != IO_DATA_TYPE_NUMERIC) return false;
    char* end = nullptr;
    *v = strtod(r->valueJson.c_str(), &end);
    // The whole text has to be a number: "12x" is refused, though *v is 12 by then.
    return end != r->valueJson.c_str() && *end == '\0';
}
}  // namespace

std::string web_metrics_Text(double nowS)
{
    std::string out;
    const web_Resource* running = web_state_Find("status/running");
    const bool says = running && running->hasValue && running->valueJson == "true";
    // Stands while the gateway publishes no period.
    double period = 60;
    NumberOf(web_state_Find("status/period"), &period);
    const double beat = web_state_LastTrigger("status/heartbeat");
    // Without a heartbeat since the console started, the start time stands for one.
    double last = beat;
    double started = 0;
    if (last == 0 && NumberOf(web_state_Find("status/started"), &started)) last = started;
    // With a period of 60 the limit is 150 s: after a heartbeat at 1000 the gateway is up until
    // 1150 and down at 1151. With neither a heartbeat nor a start time, last is 0 and it counts as
    // down.
    const bool up = says && last > 0 && nowS - last <= 2.5 * period;
    Family(out, "quenmira_gateway_up", "gauge",
           "1 while the gateway runs and its heartbeat is at most 2.5 periods old.");
    Line(out, "quenmira_gateway_up", "", up ? 1 : 0);
    // Tests beat and not last, so that the start time is not reported as a heartbeat.
    if (beat > 0)
    {
        Family(out, "quenmira_gateway_last_heartbeat_seconds", "gauge",
               "When the gateway's last heartbeat came, in seconds since the epoch.");
        Line(out, "quenmira_gateway_last_heartbeat_seconds", "", beat);
    }
    const std::string mode = JsonText(web_state_Find("status/mode"));
    const std::string version = JsonText(web_state_Find("status/version"));
    // The facts are in the labels and the value is a constant 1. If just one of the two is known,
    // the other label is empty.
    if (!mode.empty() || !version.empty())
    {
        Family(out, "quenmira_gateway_info", "gauge", "The gateway's mode and version.");
        Line(out, "quenmira_gateway_info",
             "mode=\"" + LabelValue(mode) + "\",version=\"" + LabelValue(version) + "\"", 1);
    }
    // A family's lines stand together under its one # HELP and # TYPE.
    std::map<std::string, std::vector<std::pair<std::string, double>>> families;
    // The map sorts by name; this list keeps the table's order, with the first row of each family
    // that has a value.
    std::vector<const Metric*> order;
    for (const Metric& m : Metrics)
    {
        double v = 0;
        // A resource that is absent, has no value or is not numeric gives no line, rather than a
        // false 0.
        if (!NumberOf(web_state_Find(m.path), &v)) continue;
        auto& lines = families[m.family];
        // The list is empty just at the family's first value, so a family enters order once.
        if (lines.empty()) order.push_back(&m);
        lines.emplace_back(m.labels, v);
    }
    for (const Metric* m : order)
    {
        const char* help = m->help;
        // The row in order may lack the help text. If status/radio/dropped/length alone has a
        // value, its help is nullptr and the text comes from the header_crc row, whether or not
        // that one has a value.
        for (const Metric& other : Metrics)
        {
            if (help != nullptr) break;
            // Compares the characters; comparing the two pointers would depend on how the literals
            // are stored.
            if (std::string_view(other.family) == m->family) help = other.help;
        }
        Family(out, m->family, m->type, help ? help : "");
        for (const auto& [labels, v] : families[m->family])
            Line(out, m->family, labels, v);
    }
    return out;
}
