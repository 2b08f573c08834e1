// What the MQTT bridge says and reads, without any I/O: the topics of a device, the value
// envelope, the reading of a set message by the resource's type, and the Home Assistant
// discovery configs of a resource. The bridge (mqtt_bridge.h) does the talking.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "io.h"
#include "le_result.h"

// Where a device's topics live: PREFIX/DEVICE/..., and the discovery topics under
// DISCOVERY/<component>/<node>/<object>/config.
struct mqtt_Names
{
    std::string prefix = "quenmira";
    std::string device;
    std::string discoveryPrefix = "homeassistant";
};

// A topic level fit for a prefix or device name: not empty, no '+', '#', '/' or NUL.
bool mqtt_ValidLevel(std::string_view level);
// The prefix may hold several levels ("site/quenmira"): each must be valid.
bool mqtt_ValidPrefix(std::string_view prefix);

// PREFIX/DEVICE/<path>: the resource's value, retained.
std::string mqtt_ValueTopic(const mqtt_Names& names, std::string_view path);
// PREFIX/DEVICE/status: "online" or "offline" (the last will), retained.
std::string mqtt_StatusTopic(const mqtt_Names& names);
// PREFIX/DEVICE/availability: "online" while the gateway runs (mqtt_GatewayUp), else
// "offline"; retained. Every entity of the gateway and its sensors is available only while both
// this and the bridge's status say "online".
std::string mqtt_AvailabilityTopic(const mqtt_Names& names);
// Whether the gateway runs as its status/ resources tell: it says it runs, and it was last heard
// (its heartbeat, else its start) at most 2.5 of its periods ago (150 s by default).
bool mqtt_GatewayUp(bool running, double lastHeardS, double periodS, double nowS);
// PREFIX/DEVICE/error: a message per refused set, not retained.
std::string mqtt_ErrorTopic(const mqtt_Names& names);
// PREFIX/DEVICE/#: what the bridge subscribes to, for the set messages.
std::string mqtt_SubscribeTopic(const mqtt_Names& names);
// The resource path of a PREFIX/DEVICE/<path>/set topic; false for any other topic.
bool mqtt_SetPath(const mqtt_Names& names, std::string_view topic, std::string* pathPtr);

// {"value":VALUE,"timestamp":T}: VALUE the Data Hub's JSON text as it is (null when empty, as
// for a trigger), T its time stamp in seconds since the epoch (null when not above 0: a
// default has none).
std::string mqtt_Envelope(std::string_view valueJson, double timestamp);
// {"topic":...,"error":...}: what goes to the error topic.
std::string mqtt_ErrorMessage(std::string_view topic, std::string_view error);

// Reads a set message's payload as a value of the type and gives the text that the Data Hub
// reads as that value: trigger an empty payload; Boolean true/false (also on/off, 1/0, in any
// case); numeric a finite number, the whole payload; string any UTF-8 text without NUL; JSON
// text that parses. LE_FORMAT_ERROR (with *errorPtr saying why) when it is not one,
// LE_OVERFLOW for a string or JSON over 50000 bytes.
le_result_t mqtt_ParseSet(io_DataType_t type, std::string_view payload, std::string* textPtr,
                          std::string* errorPtr);

// A resource as discovery sees it.
struct mqtt_Resource
{
    std::string path;
    bool output = false;
    io_DataType_t type = IO_DATA_TYPE_TRIGGER;
    std::string units;
};

// One discovery config: its topic and JSON text.
struct mqtt_Discovery
{
    std::string topic;
    std::string config;
};

// The Home Assistant node of the gateway: "quenmira_" and the device name, with every
// character outside [A-Za-z0-9_-] as '_'.
std::string mqtt_NodeId(const mqtt_Names& names);
// DISCOVERY/+/<node>/+/config: every discovery config of this gateway and its sensors.
std::string mqtt_DiscoveryWildcard(const mqtt_Names& names);
// True for a topic that the wildcard matches.
bool mqtt_IsOwnDiscoveryTopic(const mqtt_Names& names, std::string_view topic);
// The top-level keys of a JSON object text, in their order; none for anything else.
std::vector<std::string> mqtt_JsonKeys(std::string_view json);
// A field of a sensor's profile as the profile catalogue describes it.
struct mqtt_Field
{
    std::string unit;  // empty when none
    bool enumeration = false;
    int decimals = 0;
};

// What the configs of a resource take beyond the resource itself: what the bridge knows of the
// device it belongs to, and its own settings.
struct mqtt_Context
{
    std::string description;   // the sensor's "description" value: its device's name
    std::string eep;           // the sensor's "eep" value
    std::string profileTitle;  // the profile catalogue's title of that profile, when known
    // The fields of that profile by name, when the catalogue knows it: the unit, device class
    // and precision of each field of "values" follow them.
    std::map<std::string, mqtt_Field> fields;
    std::string consoleUrl;   // the web console's address: configuration_url; empty for none
    double expireAfterS = 0;  // expire_after of a learned sensor's measurements; 0: none
};

// The entities of one resource: a trigger output is a button, a Boolean output a switch, a
// string output a text, a numeric output a number with its range (a choice among codes a
// select: the add-on board, a converter input's kind, an address), a Boolean input a
// binary_sensor, a numeric input a sensor (a sensor's "rssi" a diagnostic one); the gateway's
// status/ inputs diagnostic entities (counters total_increasing, queue levels and round trips
// measurements, running a binary_sensor, texts sensors, learn_until the learn mode's
// binary_sensor; start time and period none); and a sensor's "sensors/<ID>/data" and
// "sensors/<ID>/values" one entity per key of its decoded JSON (dataKeys; a rocker's buttons
// one event entity). Resources under "sensors/<ID>/" belong to that sensor's device, the
// others to the gateway's. Settings are config entities, secure, rssi and counters diagnostic
// ones. Nothing for the other resources.
std::vector<mqtt_Discovery> mqtt_DiscoveryFor(const mqtt_Names& names, const mqtt_Resource& r,
                                              const std::vector<std::string>& dataKeys,
                                              const mqtt_Context& context = {});
// The text a JSON string holds ("\"Hall\"" gives "Hall"); empty for anything else.
std::string mqtt_JsonText(std::string_view json);
// The learned sensor a path belongs to ("sensors/<ID>/..." gives <ID>), else empty.
std::string mqtt_SensorOf(std::string_view path);

// The bridge's own counters, each on PREFIX/DEVICE/bridge/<name> (retained, published at most
// once a minute when it changed): values published, acknowledged by the broker, queued now,
// dropped for a full queue, and connections made after the first.
inline constexpr const char* mqtt_BridgeCounters[] = {"published", "acknowledged", "queued",
                                                      "dropped", "reconnects"};
std::string mqtt_BridgeTopic(const mqtt_Names& names, std::string_view counter);
// Their diagnostic sensors, of the gateway's device, available with the bridge.
std::vector<mqtt_Discovery> mqtt_BridgeDiscovery(const mqtt_Names& names);
