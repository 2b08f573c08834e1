#include "mqtt_map.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "quenmira_version.h"

namespace
{
using nlohmann::json;

std::string Base(const mqtt_Names& names)
{
    return names.prefix + "/" + names.device;
}

std::string Lower(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Every character outside [A-Za-z0-9_-] as '_': fit for node and object ids.
std::string IdText(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
    {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
        if (!ok) c = '_';
    }
    return out;
}

bool ValidUtf8(std::string_view s)
{
    static const uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    size_t i = 0;
    while (i < s.size())
    {
        auto c = static_cast<unsigned char>(s[i]);
        size_t n;
        uint32_t cp;
        if (c < 0x80)
        {
            i++;
            continue;
        }
        if ((c >> 5) == 0x6)
            n = 1, cp = c & 0x1F;
        else if ((c >> 4) == 0xE)
            n = 2, cp = c & 0x0F;
        else if ((c >> 3) == 0x1E)
            n = 3, cp = c & 0x07;
        else
            return false;
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; k++)
        {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
        if (cp < minimum[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
        i += n + 1;
    }
    return true;
}

std::string Number(double v)
{
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

// What Home Assistant shows for a key of a decoded telegram: its name without the channel
// digits decides.
struct KeyKind
{
    const char* name;
    const char* component;  // "sensor" or "binary_sensor"
    const char* unit;       // nullptr: none
    const char* deviceClass;
};
const KeyKind KeyKinds[] = {
    {"Temperature", "sensor", "°C", "temperature"},
    {"Humidity", "sensor", "%", "humidity"},
    {"Illumination", "sensor", "lx", "illuminance"},
    {"Current", "sensor", "A", "current"},
    {"Volts", "sensor", "V", "voltage"},
    {"CO2", "sensor", "ppm", "carbon_dioxide"},
    {"Occupancy", "sensor", nullptr, nullptr},
    {"Battery", "sensor", nullptr, nullptr},
    {"Button", "binary_sensor", nullptr, nullptr},
    {"Magnet_present", "binary_sensor", nullptr, nullptr},
    {"PowerFail", "binary_sensor", nullptr, "problem"},
};

// The fields of the profile catalogue ("sensors/<ID>/values") whose unit is the same in every
// profile that has them; the others (energy in Ws, Wh or kWh) show without one.
const KeyKind ValueKinds[] = {
    {"Temperature", "sensor", "°C", "temperature"},
    {"Outside_temperature", "sensor", "°C", "temperature"},
    {"Humidity", "sensor", "%", "humidity"},
    {"Illumination", "sensor", "lx", "illuminance"},
    {"Supply_voltage", "sensor", "V", "voltage"},
    {"CO2", "sensor", "ppm", "carbon_dioxide"},
    {"CO", "sensor", "ppm", "carbon_monoxide"},
    {"PM10", "sensor", "µg/m³", "pm10"},
    {"PM2_5", "sensor", "µg/m³", "pm25"},
    {"PM1", "sensor", "µg/m³", "pm1"},
    {"Pressure", "sensor", "hPa", "atmospheric_pressure"},
    {"Wind_speed", "sensor", "m/s", "wind_speed"},
    {"Current", "sensor", "A", "current"},
    {"Battery", "sensor", "%", "battery"},
    {"Valve_position", "sensor", "%", nullptr},
};

// A catalogue field by its name, or by its name without a channel suffix ("Current_2").
const KeyKind* KindOfValue(std::string_view key)
{
    for (int pass = 0; pass < 2; pass++)
    {
        for (const auto& k : ValueKinds)
        {
            if (key == k.name) return &k;
        }
        while (!key.empty() && ((key.back() >= '0' && key.back() <= '9') || key.back() == '_'))
            key.remove_suffix(1);
    }
    return nullptr;
}

const KeyKind* KindOfKey(std::string_view key)
{
    std::string_view stem = key;
    while (!stem.empty() && stem.back() >= '0' && stem.back() <= '9')
        stem.remove_suffix(1);
    for (const auto& k : KeyKinds)
    {
        if (stem == k.name) return &k;
    }
    return nullptr;
}

std::string UnitOf(std::string_view units)
{
    if (units == "percent") return "%";
    return std::string(units);
}

// The device a path belongs to, under head: "sensors/<ID>/..." gives <ID> (a learned sensor),
// "modbus/<device>/..." a slave of quenmira-modbus's map.
bool DeviceOf(std::string_view head, std::string_view path, std::string* idPtr,
              std::string* restPtr)
{
    if (path.substr(0, head.size()) != head) return false;
    std::string_view tail = path.substr(head.size());
    size_t slash = tail.find('/');
    if (slash == std::string_view::npos || slash == 0) return false;
    *idPtr = std::string(tail.substr(0, slash));
    *restPtr = std::string(tail.substr(slash + 1));
    return true;
}

// Home Assistant's device class of a measurement by its unit, as register maps give units.
struct UnitClass
{
    const char* unit;
    const char* deviceClass;
    const char* stateClass;
};
const UnitClass UnitClasses[] = {
    {"V", "voltage", "measurement"},
    {"mV", "voltage", "measurement"},
    {"A", "current", "measurement"},
    {"mA", "current", "measurement"},
    {"W", "power", "measurement"},
    {"kW", "power", "measurement"},
    {"VA", "apparent_power", "measurement"},
    {"var", "reactive_power", "measurement"},
    {"Wh", "energy", "total_increasing"},
    {"kWh", "energy", "total_increasing"},
    {"MWh", "energy", "total_increasing"},
    {"Hz", "frequency", "measurement"},
    {"°C", "temperature", "measurement"},
    {"K", "temperature", "measurement"},
    {"Pa", "pressure", "measurement"},
    {"hPa", "pressure", "measurement"},
    {"bar", "pressure", "measurement"},
    {"lx", "illuminance", "measurement"},
    {"ppm", "carbon_dioxide", "measurement"},
    {"m³", "volume", "total_increasing"},
};

const UnitClass* ClassOfUnit(std::string_view unit)
{
    for (const auto& u : UnitClasses)
    {
        if (unit == u.unit) return &u;
    }
    return nullptr;
}

json ModbusDevice(const mqtt_Names& names, const std::string& device)
{
    return {{"identifiers", json::array({mqtt_NodeId(names) + "_modbus_" + IdText(device)})},
            {"name", "Modbus " + device},
            {"via_device", mqtt_NodeId(names)}};
}

json GatewayDevice(const mqtt_Names& names)
{
    return {{"identifiers", json::array({mqtt_NodeId(names)})},
            {"name", "Quenmira " + names.device},
            {"manufacturer", "Quenmira"},
            {"model", "gateway"},
            {"sw_version", QUENMIRA_VERSION}};
}

json SensorDevice(const mqtt_Names& names, const std::string& id)
{
    return {{"identifiers", json::array({mqtt_NodeId(names) + "_" + IdText(id)})},
            {"name", "EnOcean " + id},
            {"manufacturer", "EnOcean"},
            {"via_device", mqtt_NodeId(names)}};
}

mqtt_Discovery Make(const mqtt_Names& names, const char* component, const std::string& objectId,
                    json config)
{
    std::string node = mqtt_NodeId(names);
    config["unique_id"] = node + "_" + objectId;
    // Available while the bridge is connected and the gateway runs.
    config["availability"] = json::array(
        {{{"topic", mqtt_StatusTopic(names)}}, {{"topic", mqtt_AvailabilityTopic(names)}}});
    config["availability_mode"] = "all";
    config["payload_available"] = "online";
    config["payload_not_available"] = "offline";
    return {names.discoveryPrefix + "/" + component + "/" + node + "/" + objectId + "/config",
            config.dump(-1, ' ', false, json::error_handler_t::replace)};
}

// Home Assistant renders a Boolean as True/False; the bridge's payloads are JSON's.
constexpr const char* BoolTemplate = "{{ 'true' if value_json.value else 'false' }}";
}  // namespace

bool mqtt_ValidLevel(std::string_view level)
{
    return !level.empty() && level.find_first_of(std::string_view("+#/\0", 4)) == std::string::npos;
}

bool mqtt_ValidPrefix(std::string_view prefix)
{
    size_t start = 0;
    for (;;)
    {
        size_t end = prefix.find('/', start);
        if (!mqtt_ValidLevel(prefix.substr(start, end - start))) return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

std::string mqtt_ValueTopic(const mqtt_Names& names, std::string_view path)
{
    return Base(names) + "/" + std::string(path);
}

std::string mqtt_StatusTopic(const mqtt_Names& names)
{
    return Base(names) + "/status";
}

std::string mqtt_AvailabilityTopic(const mqtt_Names& names)
{
    return Base(names) + "/availability";
}

std::string mqtt_BridgeTopic(const mqtt_Names& names, std::string_view counter)
{
    return Base(names) + "/bridge/" + std::string(counter);
}

std::vector<mqtt_Discovery> mqtt_BridgeDiscovery(const mqtt_Names& names)
{
    std::vector<mqtt_Discovery> out;
    for (const char* counter : mqtt_BridgeCounters)
    {
        json c = {{"name", std::string("Bridge ") + counter},
                  {"state_topic", mqtt_BridgeTopic(names, counter)},
                  {"entity_category", "diagnostic"},
                  {"state_class", "total_increasing"},
                  {"device", GatewayDevice(names)}};
        if (std::string_view(counter) == "queued") c["state_class"] = "measurement";
        mqtt_Discovery d = Make(names, "sensor", std::string("bridge_") + counter, c);
        // The bridge's own counters come while the bridge is connected, whatever the gateway.
        json j = json::parse(d.config);
        j.erase("availability");
        j.erase("availability_mode");
        j["availability_topic"] = mqtt_StatusTopic(names);
        d.config = j.dump(-1, ' ', false, json::error_handler_t::replace);
        out.push_back(std::move(d));
    }
    return out;
}

bool mqtt_GatewayUp(bool running, double lastHeardS, double periodS, double nowS)
{
    if (!running || lastHeardS <= 0) return false;
    if (!(periodS > 0)) periodS = 60;
    return nowS - lastHeardS <= 2.5 * periodS;
}

std::string mqtt_ErrorTopic(const mqtt_Names& names)
{
    return Base(names) + "/error";
}

std::string mqtt_SubscribeTopic(const mqtt_Names& names)
{
    return Base(names) + "/#";
}

bool mqtt_SetPath(const mqtt_Names& names, std::string_view topic, std::string* pathPtr)
{
    std::string head = Base(names) + "/";
    constexpr std::string_view tail = "/set";
    if (topic.size() <= head.size() + tail.size()) return false;
    if (topic.substr(0, head.size()) != head) return false;
    if (topic.substr(topic.size() - tail.size()) != tail) return false;
    *pathPtr = std::string(topic.substr(head.size(), topic.size() - head.size() - tail.size()));
    return true;
}

std::string mqtt_Envelope(std::string_view valueJson, double timestamp)
{
    std::string out = "{\"value\":";
    out += valueJson.empty() ? std::string_view("null") : valueJson;
    out += ",\"timestamp\":";
    out += timestamp > 0 && std::isfinite(timestamp) ? Number(timestamp) : "null";
    out += "}";
    return out;
}

std::string mqtt_ErrorMessage(std::string_view topic, std::string_view error)
{
    json j = {{"topic", std::string(topic)}, {"error", std::string(error)}};
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

le_result_t mqtt_ParseSet(io_DataType_t type, std::string_view payload, std::string* textPtr,
                          std::string* errorPtr)
{
    auto refuse = [&](const char* why)
    {
        *errorPtr = why;
        return LE_FORMAT_ERROR;
    };
    switch (type)
    {
        case IO_DATA_TYPE_TRIGGER:
            if (!payload.empty()) return refuse("a trigger takes an empty payload");
            *textPtr = "";
            return LE_OK;
        case IO_DATA_TYPE_BOOLEAN:
        {
            std::string v = Lower(payload);
            if (v == "true" || v == "on" || v == "1")
                *textPtr = "true";
            else if (v == "false" || v == "off" || v == "0")
                *textPtr = "false";
            else
                return refuse("a Boolean takes true or false");
            return LE_OK;
        }
        case IO_DATA_TYPE_NUMERIC:
        {
            std::string s(payload);
            if (s.empty() || s.find('\0') != std::string::npos ||
                std::isspace(static_cast<unsigned char>(s[0])))
            {
                return refuse("a number takes a finite number");
            }
            char* end = nullptr;
            double v = strtod(s.c_str(), &end);
            if (*end != '\0' || !std::isfinite(v)) return refuse("a number takes a finite number");
            *textPtr = s;
            return LE_OK;
        }
        case IO_DATA_TYPE_STRING:
            if (payload.size() > IO_MAX_STRING_VALUE_LEN)
            {
                *errorPtr = "text over 50000 bytes";
                return LE_OVERFLOW;
            }
            if (payload.find('\0') != std::string_view::npos || !ValidUtf8(payload))
            {
                return refuse("text must be UTF-8 without NUL");
            }
            *textPtr = std::string(payload);
            return LE_OK;
        case IO_DATA_TYPE_JSON:
            if (payload.size() > IO_MAX_STRING_VALUE_LEN)
            {
                *errorPtr = "JSON over 50000 bytes";
                return LE_OVERFLOW;
            }
            if (!json::accept(payload)) return refuse("not JSON text");
            *textPtr = std::string(payload);
            return LE_OK;
        default:
            return refuse("unknown type");
    }
}

std::string mqtt_NodeId(const mqtt_Names& names)
{
    return "quenmira_" + IdText(names.device);
}

std::string mqtt_DiscoveryWildcard(const mqtt_Names& names)
{
    return names.discoveryPrefix + "/+/" + mqtt_NodeId(names) + "/+/config";
}

bool mqtt_IsOwnDiscoveryTopic(const mqtt_Names& names, std::string_view topic)
{
    std::string head = names.discoveryPrefix + "/";
    std::string node = mqtt_NodeId(names);
    node.insert(node.begin(), '/');
    node.push_back('/');
    constexpr std::string_view tail = "/config";
    if (topic.substr(0, head.size()) != head || topic.size() < head.size() + tail.size())
        return false;
    if (topic.substr(topic.size() - tail.size()) != tail) return false;
    std::string_view middle =
        topic.substr(head.size(), topic.size() - head.size() - tail.size());  // comp/node/obj
    size_t at = middle.find(node);
    if (at == std::string_view::npos || at == 0) return false;
    std::string_view component = middle.substr(0, at);
    std::string_view object = middle.substr(at + node.size());
    return mqtt_ValidLevel(component) && mqtt_ValidLevel(object);
}

std::vector<std::string> mqtt_JsonKeys(std::string_view text)
{
    std::vector<std::string> keys;
    // The decoded telegrams keep their keys' order; a plain json object would sort them.
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return keys;
    for (auto& [k, v] : j.items())
        keys.push_back(k);
    return keys;
}

std::vector<mqtt_Discovery> mqtt_DiscoveryFor(const mqtt_Names& names, const mqtt_Resource& r,
                                              const std::vector<std::string>& dataKeys)
{
    std::vector<mqtt_Discovery> out;
    std::string sensorId, rest, modbusDevice;
    bool inSensor = DeviceOf("sensors/", r.path, &sensorId, &rest);
    // One device per slave of quenmira-modbus's map.
    bool inModbus = !inSensor && DeviceOf("modbus/", r.path, &modbusDevice, &rest);
    json device = inSensor   ? SensorDevice(names, sensorId)
                  : inModbus ? ModbusDevice(names, modbusDevice)
                             : GatewayDevice(names);
    std::string name = inSensor || inModbus ? rest : r.path;
    std::string objectId = IdText(r.path);
    std::string stateTopic = mqtt_ValueTopic(names, r.path);
    std::string setTopic = stateTopic + "/set";
    // A writable point's output ("<point>/set") shows the value read back from the slave.
    constexpr std::string_view setLeaf = "/set";
    if (inModbus && r.output && rest.size() > setLeaf.size() &&
        rest.compare(rest.size() - setLeaf.size(), setLeaf.size(), setLeaf) == 0)
    {
        name = rest.substr(0, rest.size() - setLeaf.size());
        stateTopic = mqtt_ValueTopic(names, r.path.substr(0, r.path.size() - setLeaf.size()));
    }

    if (inSensor && rest == "data" && !r.output && r.type == IO_DATA_TYPE_JSON)
    {
        for (const auto& key : dataKeys)
        {
            // Home Assistant's templates read keys by name; skip one that is not a plain name.
            if (key.empty() || IdText(key) != key) continue;
            const KeyKind* kind = KindOfKey(key);
            const char* component = kind ? kind->component : "sensor";
            json c = {{"name", key},
                      {"state_topic", stateTopic},
                      {"value_template", "{{ value_json.value." + key + " }}"},
                      {"device", device}};
            if (std::string_view(component) == "binary_sensor")
            {
                c["payload_on"] = "1";
                c["payload_off"] = "0";
            }
            if (kind && kind->unit)
            {
                c["unit_of_measurement"] = kind->unit;
                c["state_class"] = "measurement";
            }
            if (kind && kind->deviceClass) c["device_class"] = kind->deviceClass;
            out.push_back(Make(names, component, objectId + "_" + key, c));
        }
        return out;
    }
    if (!inSensor && r.path.rfind("status/", 0) == 0)
    {
        // The gateway's own status: diagnostic entities of its device.
        if (r.output) return out;
        if (r.type == IO_DATA_TYPE_BOOLEAN)
        {
            json c = {{"name", name},
                      {"state_topic", stateTopic},
                      {"value_template", BoolTemplate},
                      {"payload_on", "true"},
                      {"payload_off", "false"},
                      {"device_class", "running"},
                      {"entity_category", "diagnostic"},
                      {"device", device}};
            out.push_back(Make(names, "binary_sensor", objectId, c));
        }
        else if (r.type == IO_DATA_TYPE_STRING)
        {
            json c = {{"name", name},
                      {"state_topic", stateTopic},
                      {"value_template", "{{ value_json.value }}"},
                      {"entity_category", "diagnostic"},
                      {"device", device}};
            out.push_back(Make(names, "sensor", objectId, c));
        }
        else if (r.type == IO_DATA_TYPE_NUMERIC && r.units != "s")
        {
            json c = {{"name", name},
                      {"state_topic", stateTopic},
                      {"value_template", "{{ value_json.value }}"},
                      {"entity_category", "diagnostic"},
                      {"device", device}};
            const bool level = r.path.find("queue_") != std::string::npos;
            if (r.units == "count")
                c["state_class"] = level ? "measurement" : "total_increasing";
            else
            {
                c["state_class"] = "measurement";
                if (!r.units.empty()) c["unit_of_measurement"] = UnitOf(r.units);
                if (r.units == "ms") c["device_class"] = "duration";
            }
            out.push_back(Make(names, "sensor", objectId, c));
        }
        return out;
    }
    if (inSensor && rest == "values" && !r.output && r.type == IO_DATA_TYPE_JSON)
    {
        for (const auto& key : dataKeys)
        {
            if (key.empty() || IdText(key) != key) continue;
            const KeyKind* kind = KindOfValue(key);
            // An enumeration is {"value":N,"text":"..."}: its text is the state.
            std::string field = "value_json.value." + key;
            json c = {{"name", key},
                      {"state_topic", stateTopic},
                      {"value_template",
                       "{{ " + field + ".text if " + field + " is mapping else " + field + " }}"},
                      {"device", device}};
            if (kind && kind->unit)
            {
                c["unit_of_measurement"] = kind->unit;
                c["state_class"] = "measurement";
            }
            if (kind && kind->deviceClass) c["device_class"] = kind->deviceClass;
            out.push_back(Make(names, "sensor", objectId + "_" + key, c));
        }
        return out;
    }
    if (r.output && r.type == IO_DATA_TYPE_TRIGGER)
    {
        json c = {
            {"name", name}, {"command_topic", setTopic}, {"payload_press", ""}, {"device", device}};
        out.push_back(Make(names, "button", objectId, c));
    }
    else if (r.output && r.type == IO_DATA_TYPE_BOOLEAN)
    {
        json c = {{"name", name},
                  {"command_topic", setTopic},
                  {"state_topic", stateTopic},
                  {"value_template", BoolTemplate},
                  {"payload_on", "true"},
                  {"payload_off", "false"},
                  {"state_on", "true"},
                  {"state_off", "false"},
                  {"device", device}};
        out.push_back(Make(names, "switch", objectId, c));
    }
    else if (r.output && r.type == IO_DATA_TYPE_STRING)
    {
        json c = {{"name", name},
                  {"command_topic", setTopic},
                  {"state_topic", stateTopic},
                  {"value_template", "{{ value_json.value }}"},
                  {"max", 255},
                  {"device", device}};
        out.push_back(Make(names, "text", objectId, c));
    }
    else if (r.output && r.type == IO_DATA_TYPE_NUMERIC)
    {
        // Settings take any number: a box, not a slider, and no range of Home Assistant's.
        json c = {{"name", name},
                  {"command_topic", setTopic},
                  {"state_topic", stateTopic},
                  {"value_template", "{{ value_json.value }}"},
                  {"mode", "box"},
                  {"min", -2147483648.0},
                  {"max", 2147483647.0},
                  {"step", 0.001},
                  {"device", device}};
        if (!r.units.empty()) c["unit_of_measurement"] = UnitOf(r.units);
        out.push_back(Make(names, "number", objectId, c));
    }
    else if (!r.output && r.type == IO_DATA_TYPE_BOOLEAN)
    {
        json c = {
            {"name", name},         {"state_topic", stateTopic}, {"value_template", BoolTemplate},
            {"payload_on", "true"}, {"payload_off", "false"},    {"device", device}};
        if (inModbus && rest == "online") c["device_class"] = "connectivity";
        out.push_back(Make(names, "binary_sensor", objectId, c));
    }
    else if (!r.output && r.type == IO_DATA_TYPE_NUMERIC)
    {
        json c = {{"name", name},
                  {"state_topic", stateTopic},
                  {"value_template", "{{ value_json.value }}"},
                  {"state_class", "measurement"},
                  {"device", device}};
        if (!r.units.empty()) c["unit_of_measurement"] = UnitOf(r.units);
        if (inSensor && rest == "rssi")
        {
            c["device_class"] = "signal_strength";
            c["entity_category"] = "diagnostic";
        }
        if (const UnitClass* u = inModbus ? ClassOfUnit(r.units) : nullptr)
        {
            c["device_class"] = u->deviceClass;
            c["state_class"] = u->stateClass;
        }
        out.push_back(Make(names, "sensor", objectId, c));
    }
    return out;
}
