/*
 * Maps a gateway's resources onto MQTT: it builds the topic names, wraps values in a JSON
 * envelope, checks payloads that arrive on set topics and writes Home Assistant discovery configs.
 * The functions work from their arguments and constant tables alone, so they share no changing
 * state and need no order of calls. For discovery, a resource's path decides its device (learned
 * sensor, Modbus slave or the gateway itself), its direction and type decide the kind of entity,
 * and one helper adds the ids, availability and topic. The templates in those configs read the
 * envelope's "value" member, so envelope and templates must change together.
 */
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

// The root of the topics under one gateway, without a trailing slash: callers add their own, and
// mqtt_SetPath relies on the same form to cut the root off again.
std::string Base(const mqtt_Names& names)
{
    return names.prefix + "/" + names.device;
}

std::string Lower(std::string_view s)
{
    std::string out(s);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes from 0x80 up would be where char is signed.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Every character outside [A-Za-z0-9_-] as '_': fit for node and object ids.
std::string IdText(std::string_view s)
{
    // Works byte by byte, so a two-byte character such as "°" becomes two underscores. Different
    // texts can end up the same: "a/b" and "a_b" both give "a_b". Callers also compare the result
    // with the input to test whether a text is plain.
    std::string out(s);
    for (char& c : out)
    {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
        if (!ok) c = '_';
    }
    return out;
}

// Decodes each sequence into a code point and then judges that point. For "°", bytes C2 B0: the
// lead byte sets n = 1 and cp = 2, the next byte makes cp = 2 * 64 + 0x30 = 0xB0, which is at
// least 0x80 and so accepted. A NUL byte passes as ASCII; mqtt_ParseSet tests for it separately.
bool ValidUtf8(std::string_view s)
{
    // The smallest code point that needs n continuation bytes, indexed by n. Bytes C0 80 decode to
    // 0 with n = 1, below 0x80, and are refused as overlong. Entry 0 just keeps the index
    // straight, since ASCII bytes skip the test.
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
        // i + n is the index of the sequence's last byte, so a text cut off inside a character is
        // refused before the loop reads past the end.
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

// std::to_chars without a precision writes the shortest text that reads back as the same double,
// and always with a point whatever the locale, as JSON needs. It writes no terminating NUL, hence
// the string is built from the two pointers.
std::string Number(double v)
{
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

// What Home Assistant shows for a key of a decoded telegram or a field of the profile
// catalogue. A sensor's value is a number unless said otherwise; a binary sensor is on where
// onTest (a Jinja test of v, the key's value) holds.
struct KeyKind
{
    // Compared with the key exactly, and then with the key less its channel suffix; see KindIn.
    const char* name;
    // Also decides the branch in mqtt_DiscoveryFor and becomes a level of the discovery topic.
    const char* component;  // "sensor" or "binary_sensor"
    const char* unit;       // nullptr: none
    const char* deviceClass;
    int precision;            // suggested_display_precision; -1: not a number
    // Pasted unquoted into a Jinja comparison, so "-1000" is compared as a number and not as text.
    const char* placeholder;  // the value that stands for "no reading", or nullptr
    // Must be set in each binary_sensor row: mqtt_DiscoveryFor appends it to a string without
    // testing for nullptr.
    const char* onTest;       // binary sensors: when v is on
};
const KeyKind KeyKinds[] = {
    {"Temperature", "sensor", "°C", "temperature", 1, "-1000", nullptr},
    {"Humidity", "sensor", "%", "humidity", 1, nullptr, nullptr},
    {"Illumination", "sensor", "lx", "illuminance", 0, nullptr, nullptr},
    {"Current", "sensor", "A", "current", 2, nullptr, nullptr},
    {"Volts", "sensor", "V", "voltage", 2, "-1", nullptr},
    {"CO2", "sensor", "ppm", "carbon_dioxide", 0, nullptr, nullptr},
    // The PIR status: 128 and above is motion.
    {"Occupancy", "binary_sensor", nullptr, "occupancy", -1, nullptr, "v >= 128"},
    // "Low" or "OK": on is a low battery.
    {"Battery", "binary_sensor", nullptr, "battery", -1, nullptr, "v == 'Low'"},
    // An opening is on while open: while the magnet is away.
    {"Magnet_present", "binary_sensor", nullptr, "opening", -1, nullptr, "v == 0"},
    {"PowerFail", "binary_sensor", nullptr, "problem", -1, nullptr, "v == 1"},
};

// The fields of the profile catalogue ("sensors/<ID>/values") whose unit is the same in every
// profile that has them; the others (energy in Ws, Wh or kWh) show without one.
const KeyKind ValueKinds[] = {
    {"Temperature", "sensor", "°C", "temperature", 1, nullptr, nullptr},
    {"Outside_temperature", "sensor", "°C", "temperature", 1, nullptr, nullptr},
    {"Humidity", "sensor", "%", "humidity", 1, nullptr, nullptr},
    {"Illumination", "sensor", "lx", "illuminance", 0, nullptr, nullptr},
    {"Supply_voltage", "sensor", "V", "voltage", 2, nullptr, nullptr},
    {"CO2", "sensor", "ppm", "carbon_dioxide", 0, nullptr, nullptr},
    {"CO", "sensor", "ppm", "carbon_monoxide", 0, nullptr, nullptr},
    {"PM10", "sensor", "µg/m³", "pm10", 0, nullptr, nullptr},
    {"PM2_5", "sensor", "µg/m³", "pm25", 0, nullptr, nullptr},
    {"PM1", "sensor", "µg/m³", "pm1", 0, nullptr, nullptr},
    {"Pressure", "sensor", "hPa", "atmospheric_pressure", 1, nullptr, nullptr},
    {"Wind_speed", "sensor", "m/s", "wind_speed", 1, nullptr, nullptr},
    {"Current", "sensor", "A", "current", 2, nullptr, nullptr},
    {"Battery", "sensor", "%", "battery", 0, nullptr, nullptr},
    {"Valve_position", "sensor", "%", nullptr, 0, nullptr, nullptr},
};

// The device class of a catalogue field by its unit, and by its name where one unit measures
// several things (%, ppm, µg/m³); nullptr where Home Assistant has none for it.
const char* ClassOfUnit(std::string_view unit, std::string_view name)
{
    struct Row
    {
        const char* unit;
        const char* deviceClass;
    };
    // Units that settle the device class on their own, whatever the field is called. Units that
    // depend on the name are handled below the loop.
    static const Row Rows[] = {
        {"°C", "temperature"}, {"K", "temperature"}, {"lx", "illuminance"},
        {"V", "voltage"},      {"mV", "voltage"},    {"A", "current"},
        {"mA", "current"},     {"W", "power"},       {"kW", "power"},
        {"Wh", "energy"},      {"kWh", "energy"},    {"MWh", "energy"},
        {"hPa", "pressure"},   {"Pa", "pressure"},   {"bar", "pressure"},
        {"m/s", "wind_speed"}, {"Hz", "frequency"},  {"dBm", "signal_strength"},
        {"s", "duration"},     {"min", "duration"},  {"h", "duration"},
    };
    for (const Row& r : Rows)
    {
        if (unit == r.unit) return r.deviceClass;
    }
    // A prefix test, so that channel suffixes do not matter. It makes the order of the tests below
    // count: "CO2" begins with "CO" and "PM10" begins with "PM1", so the longer stem has to be
    // tried first. substr clamps to the name's length, so short names are fine.
    auto named = [&](std::string_view stem) { return name.substr(0, stem.size()) == stem; };
    if (unit == "%") return named("Humidity") ? "humidity" : named("Battery") ? "battery" : nullptr;
    if (unit == "ppm")
        return named("CO2") ? "carbon_dioxide" : named("CO") ? "carbon_monoxide" : nullptr;
    if (unit == "µg/m³")
        return named("PM10") ? "pm10" : named("PM2_5") ? "pm25" : named("PM1") ? "pm1" : nullptr;
    return nullptr;
}

// A key by its name, or by its name without a channel suffix ("Current_2", "Temperature1"):
// the whole name first, so that "CO2" is not taken for "CO".
const KeyKind* KindIn(const KeyKind* begin, const KeyKind* end, std::string_view key)
{
    // The first pass compares the key as given and the second compares it without its suffix. Rows
    // are matched by equality, so their order in the table does not matter.
    for (int pass = 0; pass < 2; pass++)
    {
        for (const KeyKind* k = begin; k != end; k++)
        {
            if (key == k->name) return k;
        }
        // Takes trailing digits and underscores off together: "Current_2" loses "2" and then "_",
        // leaving "Current". A key made of nothing else ends up empty and matches no row.
        while (!key.empty() && ((key.back() >= '0' && key.back() <= '9') || key.back() == '_'))
            key.remove_suffix(1);
    }
    return nullptr;
}

// For keys of a sensor's "values" resource. The two tables must stay apart because the same name
// can mean different things: "Battery" is a percentage here, but a "Low" or "OK" flag in KeyKinds.
const KeyKind* KindOfValue(std::string_view key)
{
    return KindIn(std::begin(ValueKinds), std::end(ValueKinds), key);
}

const KeyKind* KindOfKey(std::string_view key)
{
    return KindIn(std::begin(KeyKinds), std::end(KeyKinds), key);
}

// A rocker's button: "Button0" to "Button3".
bool IsButtonKey(std::string_view key)
{
    // The length test comes first so that key[6] exists, and it also keeps "Button10" out. The
    // range 0 to 3 matches range(4) in the rocker template of mqtt_DiscoveryFor.
    return key.size() == 7 && key.substr(0, 6) == "Button" && key[6] >= '0' && key[6] <= '3';
}

// A name as people read it: '_' and '/' as spaces ("Magnet present"; "PM2.5" between digits),
// a space between a word and its channel number ("Input 3", but "CO2"), the first letter
// upper case.
std::string Readable(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++)
    {
        char c = text[i];
        // Neighbours are looked up in text and not in out, so characters already replaced or
        // inserted do not affect the decision.
        const bool digitBefore = i > 0 && std::isdigit(static_cast<unsigned char>(text[i - 1]));
        const bool digitAfter =
            i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]));
        // "PM2_5" has digits on both sides of the underscore and becomes "PM2.5"; "Current_2" has
        // a letter before it and becomes "Current 2". In "input12" only the 1 follows a lower-case
        // letter, so one space goes in: "Input 12".
        if (c == '_' && digitBefore && digitAfter)
            c = '.';
        else if (c == '_' || c == '/')
            c = ' ';
        else if (std::isdigit(static_cast<unsigned char>(c)) && i > 0 &&
                 std::islower(static_cast<unsigned char>(text[i - 1])))
            out += ' ';
        out += c;
    }
    if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
}

// Every config, also those the catalogue does not name, goes through these templates: the
// value of a key (none when it is missing, so that Home Assistant shows it unknown and logs
// nothing).
std::string KeyVariable(const std::string& key)
{
    // The set statement prints nothing, so a caller appends its own expression over v and that
    // expression alone is the template's result.
    return "{% set v = value_json.value." + key + " | default(none) %}";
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
    // head ends in a slash, so "sensors/0180A2/data" splits into the id "0180A2" and the rest
    // "data". The outputs are written only on success, which lets mqtt_DiscoveryFor pass the same
    // rest to two calls in turn.
    if (path.substr(0, head.size()) != head) return false;
    std::string_view tail = path.substr(head.size());
    size_t slash = tail.find('/');
    // Both "sensors/0180A2", with nothing after the id, and "sensors//data", with an empty id,
    // belong to no device. A trailing slash is enough, though: the rest may be empty.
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
    // "total_increasing" tells Home Assistant that the value is a meter's count, where a drop
    // means that the meter started again; "measurement" is a level that may go either way.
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

// The overload for Modbus points, whose names are free text, so the unit alone decides. It also
// gives the state class, which the overload with a name does not. nullptr leaves the caller's
// defaults in force.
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
    // via_device has to equal the identifier that GatewayDevice gives, or Home Assistant would not
    // hang the slave under the gateway. For gateway "gw1" and slave "meter 1" the identifier is
    // "quenmira_gw1_modbus_meter_1".
    return {{"identifiers", json::array({mqtt_NodeId(names) + "_modbus_" + IdText(device)})},
            {"name", "Modbus " + device},
            {"via_device", mqtt_NodeId(names)}};
}

json GatewayDevice(const mqtt_Names& names, const mqtt_Context& context)
{
    // Each entity of the gateway carries this whole block; Home Assistant merges them into one
    // device by the identifier.
    json d = {{"identifiers", json::array({mqtt_NodeId(names)})},
              {"name", "Quenmira " + names.device},
              {"manufacturer", "Quenmira"},
              {"model", "gateway"},
              {"sw_version", QUENMIRA_VERSION}};
    // mqtt_BridgeDiscovery passes an empty context, so its configs come without this link.
    if (!context.consoleUrl.empty()) d["configuration_url"] = context.consoleUrl;
    return d;
}

// "A5-04-01" for "A50401" (any case); anything else as it is.
std::string ProfileText(const std::string& eep)
{
    // Only six characters that IdText leaves unchanged are split into pairs. A text that has its
    // dashes already is eight long and is returned untouched, as is an empty one.
    if (eep.size() != 6 || IdText(eep) != eep) return eep;
    std::string up = eep;
    std::transform(up.begin(), up.end(), up.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return up.substr(0, 2) + "-" + up.substr(2, 2) + "-" + up.substr(4, 2);
}

json SensorDevice(const mqtt_Names& names, const std::string& id, const mqtt_Context& context)
{
    json d = {{"identifiers", json::array({mqtt_NodeId(names) + "_" + IdText(id)})},
              {"name", context.description.empty() ? "EnOcean " + id : context.description},
              {"manufacturer", "EnOcean"},
              {"serial_number", id},
              {"via_device", mqtt_NodeId(names)}};
    std::string model = ProfileText(context.eep);
    // Joins profile and title with a space only where both exist: "A50401" with the title
    // "Temperature" gives "A5-04-01 Temperature", and a title alone gets no leading space. With
    // neither, the model is left out.
    if (!context.profileTitle.empty())
        model += model.empty() ? context.profileTitle : " " + context.profileTitle;
    if (!model.empty()) d["model"] = model;
    if (!context.consoleUrl.empty()) d["configuration_url"] = context.consoleUrl;
    return d;
}

mqtt_Discovery Make(const mqtt_Names& names, const char* component, const std::string& objectId,
                    json config)
{
    std::string node = mqtt_NodeId(names);
    // Home Assistant recognises an entity by this id, so objectId has to be distinct within the
    // gateway. Changing how it is formed would make existing entities appear as new ones.
    config["unique_id"] = node + "_" + objectId;
    // Available while the bridge is connected and the gateway runs (and, for a measurement
    // with a placeholder, while it holds a reading: an entry of its own, added before).
    json availability = json::array(
        {{{"topic", mqtt_StatusTopic(names)}}, {{"topic", mqtt_AvailabilityTopic(names)}}});
    // The caller's entries are copied behind the two common ones before the key is overwritten, so
    // they are kept.
    if (config.contains("availability"))
    {
        for (auto& a : config["availability"])
            availability.push_back(a);
    }
    config["availability"] = availability;
    // With "all", an entity is available only while every listed topic says online; one of them
    // offline is enough to take it away.
    config["availability_mode"] = "all";
    config["payload_available"] = "online";
    config["payload_not_available"] = "offline";
    config["origin"] = {{"name", "Quenmira"}, {"sw_version", QUENMIRA_VERSION}};
    // Gives, for example, "homeassistant/sensor/quenmira_gw1/sensors_0180A2_rssi/config", the form
    // mqtt_DiscoveryWildcard subscribes to and mqtt_IsOwnDiscoveryTopic recognises. The replace
    // handler matters because dump would otherwise throw on a description or name that is not
    // valid UTF-8.
    return {names.discoveryPrefix + "/" + component + "/" + node + "/" + objectId + "/config",
            config.dump(-1, ' ', false, json::error_handler_t::replace)};
}

// Home Assistant renders a Boolean as True/False; the bridge's payloads are JSON's.
constexpr const char* BoolTemplate = "{{ 'true' if value_json.value else 'false' }}";
// A number, or none (unknown) for anything else.
constexpr const char* NumberTemplate =
    "{{ value_json.value if value_json.value is number else none }}";

// A setting that takes one of a few codes: a select showing each code's label.
struct Choice
{
    int code;
    const char* label;
};
// The labels are put between single quotes in Jinja templates and mapped back to codes, so in each
// of these tables a label must hold no single quote and must occur once.
const Choice AddOnBoards[] = {{0, "None"},
                              {1, "Pin inputs"},
                              {2, "Pin outputs"},
                              {3, "Pin inputs and outputs"},
                              {4, "Eight inputs (MCP23008)"},
                              {5, "Modbus I/O board"},
                              {6, "Two-input converter"},
                              {7, "Four inputs and four outputs (MCP23008)"}};
const Choice InputKinds[] = {{0, "Zero based"}, {1, "Live zero"}};
const Choice ExpanderAddresses[] = {{0, "0x20"}, {1, "0x21"}, {2, "0x22"}, {3, "0x23"}};
// Codes 1 and 2 stand for 0x6C and 0x6A: the addresses do not rise with the code, so they have to
// be listed and cannot be computed from a base.
const Choice ConverterAddresses[] = {{0, "0x68"}, {1, "0x6C"}, {2, "0x6A"}, {3, "0x6E"}};

// A half-open range over one of the constant tables above. It owns nothing and stays valid because
// the tables live as long as the program.
struct ChoiceSet
{
    const Choice* begin;
    const Choice* end;
};

// A converter input's setting: "uc_inputN/<leaf>" or "addon/uc_inputN/<leaf>", N its number.
bool ConverterSetting(std::string_view path, std::string* numberPtr, std::string* leafPtr)
{
    // The prefix is optional, so "addon/uc_input2/gain" and "uc_input2/gain" both give the number
    // "2" and the leaf "gain". NameOf looks at the full path again to tell the two apart.
    if (path.substr(0, 6) == "addon/") path.remove_prefix(6);
    if (path.substr(0, 8) != "uc_input") return false;
    path.remove_prefix(8);
    size_t slash = path.find('/');
    // "uc_input/gain" has no number and "uc_input2" has no leaf. What stands before the slash is
    // not checked to be digits.
    if (slash == 0 || slash == std::string_view::npos) return false;
    *numberPtr = std::string(path.substr(0, slash));
    *leafPtr = std::string(path.substr(slash + 1));
    return true;
}

// True for a setting whose number is really a code, which makes mqtt_DiscoveryFor offer a select
// in place of a number box. On false the set is left unwritten, so the caller must not read it.
bool ChoicesOf(const std::string& path, ChoiceSet* setPtr)
{
    std::string number, leaf;
    if (path == "settings/addon_type")
        *setPtr = {std::begin(AddOnBoards), std::end(AddOnBoards)};
    else if (ConverterSetting(path, &number, &leaf) && leaf == "interface")
        *setPtr = {std::begin(InputKinds), std::end(InputKinds)};
    else if (path == "addon/i2c_address")
        *setPtr = {std::begin(ExpanderAddresses), std::end(ExpanderAddresses)};
    else if (path == "addon/settings/i2c_address")
        *setPtr = {std::begin(ConverterAddresses), std::end(ConverterAddresses)};
    else
        return false;
    return true;
}

// The range of a numeric setting the gateway knows; the others take any number.
struct Range
{
    double min, max, step;
};
// Goes from the particular to the general, and the first match wins. The path tests have to come
// before the unit test: "addon/modbus_interval" keeps its step of 1 even if its unit is "s", which
// would otherwise give 0.1.
Range RangeOf(const std::string& path, const std::string& units)
{
    std::string number, leaf;
    if (ConverterSetting(path, &number, &leaf))
    {
        // A period at or below 0.9 s is off.
        if (leaf == "period") return {0, 86400, 0.1};
        if (leaf == "gain") return {0, 3, 1};
    }
    // rfind with position 0 can match only at the start, so this is a prefix test that does not
    // search the rest of the path.
    if (path.rfind("addon/h_to_l", 0) == 0 || path.rfind("addon/l_to_h", 0) == 0)
        return {0, 100, 1};
    if (path == "addon/modbus_interval") return {0, 86400, 1};
    // 1 to 247 are the addresses a single Modbus slave can have; 0 is the broadcast.
    if (path == "addon/modbus_address") return {1, 247, 1};
    if (units == "s") return {0, 86400, 0.1};
    // The widest range offered: the signed 32-bit integers, in steps of a thousandth.
    return {-2147483648.0, 2147483647.0, 0.001};
}

// The name Home Assistant shows for a resource of its device (rest: the path under the device).
std::string NameOf(const std::string& path, const std::string& rest, bool inSensor)
{
    struct Named
    {
        const char* path;
        const char* name;
    };
    static const Named SensorNames[] = {
        {"enable", "Enabled"},          {"delete", "Delete (press twice within 5 s)"},
        {"description", "Description"}, {"eep", "Profile"},
        {"secure", "Secure"},           {"rssi", "Signal strength"}};
    static const Named GatewayNames[] = {
        {"settings/learn", "Learn"},
        {"settings/clear", "Forget all sensors (press twice within 5 s)"},
        {"settings/enable", "Radio"},
        {"settings/secure", "Secure telegrams only"},
        {"settings/description", "Description"},
        {"settings/teach_in_profile", "Profile from teach-in"},
        {"settings/addon_type", "Add-on board"},
        {"addon/i2c_address", "Expander address"},
        {"addon/settings/i2c_address", "Converter address"},
        {"addon/settings/i2c_high_resolution", "Converter high resolution"},
        {"status/learn_until", "Learn mode"}};
    // Sensor names are looked up by the part after the id, so one row serves every sensor; gateway
    // names are looked up by the full path, since rest is empty there.
    const Named* begin = inSensor ? std::begin(SensorNames) : std::begin(GatewayNames);
    const Named* end = inSensor ? std::end(SensorNames) : std::end(GatewayNames);
    for (const Named* n = begin; n != end; n++)
    {
        if ((inSensor ? rest : path) == n->path) return n->name;
    }
    if (inSensor) return Readable(rest);
    std::string number, leaf;
    if (ConverterSetting(path, &number, &leaf))
    {
        // These names are appended directly to the head, hence their leading spaces.
        // "addon/uc_input2/period" becomes "Add-on input 2 period", while "uc_input1/value" is
        // just "Input 1".
        static const Named Leaves[] = {
            {"value", ""},          {"period", " period"},    {"enable", " enabled"},
            {"interface", " kind"}, {"trigger", " read now"}, {"gain", " gain"}};
        std::string head = (path.rfind("addon/", 0) == 0 ? "Add-on input " : "Input ") + number;
        for (const auto& l : Leaves)
        {
            if (leaf == l.path) return head + l.name;
        }
        return head + " " + Readable(leaf);
    }
    // Drops the leading group, which says nothing to a reader: "addon/output_1" is shown as
    // "Output 1". Other groups stay in the name as words.
    std::string_view shown = path;
    if (shown.substr(0, 6) == "addon/") shown.remove_prefix(6);
    if (shown.substr(0, 7) == "status/") shown.remove_prefix(7);
    return Readable(shown);
}

// Settings are config entities; what a sensor or the gateway does, and the actuators, not.
const char* CategoryOf(const std::string& path, const std::string& rest, bool inSensor, bool output)
{
    // nullptr means that no category is written, which makes an ordinary entity of it. Sensors are
    // settled first because their result does not depend on the direction.
    if (inSensor)
    {
        if (rest == "description" || rest == "eep" || rest == "enable" || rest == "delete")
            return "config";
        if (rest == "secure" || rest == "rssi") return "diagnostic";
        return nullptr;
    }
    if (!output) return nullptr;
    std::string number, leaf;
    // A converter's trigger starts a reading and configures nothing, so it is kept among the
    // ordinary entities.
    if (ConverterSetting(path, &number, &leaf)) return leaf == "trigger" ? nullptr : "config";
    if (path.rfind("settings/", 0) == 0 || path.rfind("addon/settings/", 0) == 0) return "config";
    if (path == "addon/i2c_address" || path.rfind("addon/modbus_", 0) == 0 ||
        path.rfind("addon/h_to_l", 0) == 0 || path.rfind("addon/l_to_h", 0) == 0)
        return "config";
    return nullptr;
}
}  // namespace

bool mqtt_ValidLevel(std::string_view level)
{
    // The wildcards and the separator would change which topics a name stands for, and MQTT
    // forbids NUL in topics. The explicit length 4 is needed: without it the view would end before
    // the NUL and not search for it.
    return !level.empty() && level.find_first_of(std::string_view("+#/\0", 4)) == std::string::npos;
}

// Each level between slashes has to be valid by itself, so "home/gw" passes while "", "/home",
// "home/" and "a//b" fail on an empty level.
bool mqtt_ValidPrefix(std::string_view prefix)
{
    size_t start = 0;
    for (;;)
    {
        size_t end = prefix.find('/', start);
        // For the last level end is npos, and end - start is then still a huge count that substr
        // clamps to what is left.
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
    // A level of its own directly under the root. The resources "status/..." lie one level deeper,
    // so their value topics do not collide with it.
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
        // Built by hand and not by mqtt_DiscoveryFor, because these counters are no resources and
        // have their own topics under "bridge/".
        json c = {{"name", std::string("Bridge ") + counter},
                  {"state_topic", mqtt_BridgeTopic(names, counter)},
                  {"entity_category", "diagnostic"},
                  {"state_class", "total_increasing"},
                  {"device", GatewayDevice(names, {})}};
        // The queue's length goes up and down, so it must not be declared a count that only rises.
        if (std::string_view(counter) == "queued") c["state_class"] = "measurement";
        mqtt_Discovery d = Make(names, "sensor", std::string("bridge_") + counter, c);
        // The bridge's own counters come while the bridge is connected, whatever the gateway.
        json j = json::parse(d.config);
        // Make has already written its availability list into the text, so the config is parsed
        // back to change it. Both keys go because Home Assistant accepts either a list or
        // availability_topic, not the two together. The payload words Make set still apply.
        j.erase("availability");
        j.erase("availability_mode");
        j["availability_topic"] = mqtt_StatusTopic(names);
        d.config = j.dump(-1, ' ', false, json::error_handler_t::replace);
        out.push_back(std::move(d));
    }
    return out;
}

// Allows for one report lost and a late one: with a period of 60 s the gateway counts as up until
// 150 s after it was last heard. Both times must be seconds of the same clock.
bool mqtt_GatewayUp(bool running, double lastHeardS, double periodS, double nowS)
{
    // A last time of 0 or less means nothing was heard yet, which counts as down even when nowS is
    // small.
    if (!running || lastHeardS <= 0) return false;
    // Written as a negation so that a NaN period also falls back to 60, along with zero and
    // negative ones.
    if (!(periodS > 0)) periodS = 60;
    return nowS - lastHeardS <= 2.5 * periodS;
}

std::string mqtt_ErrorTopic(const mqtt_Names& names)
{
    return Base(names) + "/error";
}

std::string mqtt_SubscribeTopic(const mqtt_Names& names)
{
    // The wildcard covers the value and status topics too, not just the set topics, so what
    // arrives has to go through mqtt_SetPath to be told apart.
    return Base(names) + "/#";
}

bool mqtt_SetPath(const mqtt_Names& names, std::string_view topic, std::string* pathPtr)
{
    std::string head = Base(names) + "/";
    constexpr std::string_view tail = "/set";
    // With <= at least one character of path is left between root and "/set", and the two cannot
    // overlap in a short topic; the substr arithmetic below depends on it.
    if (topic.size() <= head.size() + tail.size()) return false;
    if (topic.substr(0, head.size()) != head) return false;
    // Only the last "/set" is cut off. A Modbus output whose path itself ends in "/set" is
    // commanded on "modbus/meter/relay/set/set" under the root and gives back
    // "modbus/meter/relay/set".
    if (topic.substr(topic.size() - tail.size()) != tail) return false;
    *pathPtr = std::string(topic.substr(head.size(), topic.size() - head.size() - tail.size()));
    return true;
}

std::string mqtt_Envelope(std::string_view valueJson, double timestamp)
{
    // valueJson goes in as it is, so it must be JSON text already, with strings quoted. The value
    // 21.5 without a time gives {"value":21.5,"timestamp":null}.
    std::string out = "{\"value\":";
    out += valueJson.empty() ? std::string_view("null") : valueJson;
    out += ",\"timestamp\":";
    // JSON has no spelling for NaN or infinity, so these become null, as do zero and negative
    // times.
    out += timestamp > 0 && std::isfinite(timestamp) ? Number(timestamp) : "null";
    out += "}";
    return out;
}

std::string mqtt_ErrorMessage(std::string_view topic, std::string_view error)
{
    // Going through a json object escapes quotes and control characters in the topic, which comes
    // from outside. Bytes that are not UTF-8 are replaced where dump would otherwise throw.
    json j = {{"topic", std::string(topic)}, {"error", std::string(error)}};
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Turns a payload into the text form of the resource's type. The text is written only with LE_OK
// and the error only with another result, so a caller reads one or the other.
le_result_t mqtt_ParseSet(io_DataType_t type, std::string_view payload, std::string* textPtr,
                          std::string* errorPtr)
{
    // Sets the message and gives the result in one expression. Payloads that are too long do not
    // use it, as they return LE_OVERFLOW.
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
            // Any letter case is accepted, but what goes on is one of two spellings, so "ON" and
            // "1" both arrive as "true".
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
            // These three would slip past strtod: an empty text converts to 0 with nothing left
            // over, a NUL would hide whatever follows it, and leading blanks are skipped silently.
            if (s.empty() || s.find('\0') != std::string::npos ||
                std::isspace(static_cast<unsigned char>(s[0])))
            {
                return refuse("a number takes a finite number");
            }
            char* end = nullptr;
            double v = strtod(s.c_str(), &end);
            // "12abc" leaves end at the "a" and is refused. The finite test catches "nan" and
            // "inf", which strtod reads, and also "1e999", which overflows to infinity. The text
            // goes on as typed, so no digits are lost in conversion.
            if (*end != '\0' || !std::isfinite(v)) return refuse("a number takes a finite number");
            *textPtr = s;
            return LE_OK;
        }
        case IO_DATA_TYPE_STRING:
            // The limit counts bytes, not characters, and is tested first so that an oversized
            // payload is not scanned.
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
            // accept checks the syntax without throwing or building a value. The original text is
            // passed on, so the order of its keys and the spelling of its numbers stay.
            if (!json::accept(payload)) return refuse("not JSON text");
            *textPtr = std::string(payload);
            return LE_OK;
        default:
            return refuse("unknown type");
    }
}

std::string mqtt_NodeId(const mqtt_Names& names)
{
    // Used in discovery topics, device identifiers and unique ids alike, so a change here would
    // leave earlier entities and retained configs behind under the old id.
    return "quenmira_" + IdText(names.device);
}

std::string mqtt_DiscoveryWildcard(const mqtt_Names& names)
{
    // Each "+" stands for one whole level, here the component and the object id.
    return names.discoveryPrefix + "/+/" + mqtt_NodeId(names) + "/+/config";
}

bool mqtt_IsOwnDiscoveryTopic(const mqtt_Names& names, std::string_view topic)
{
    std::string head = names.discoveryPrefix + "/";
    std::string node = mqtt_NodeId(names);
    // With slashes on both sides the id matches a whole level only: "quenmira_gw1" is not found
    // inside "quenmira_gw10".
    node.insert(node.begin(), '/');
    node.push_back('/');
    constexpr std::string_view tail = "/config";
    // The length test keeps the subtraction for middle below from wrapping around where prefix and
    // "/config" would overlap.
    if (topic.substr(0, head.size()) != head || topic.size() < head.size() + tail.size())
        return false;
    if (topic.substr(topic.size() - tail.size()) != tail) return false;
    std::string_view middle =
        topic.substr(head.size(), topic.size() - head.size() - tail.size());  // comp/node/obj
    size_t at = middle.find(node);
    if (at == std::string_view::npos || at == 0) return false;
    std::string_view component = middle.substr(0, at);
    std::string_view object = middle.substr(at + node.size());
    // mqtt_ValidLevel refuses empty texts and slashes, so a topic with extra levels on either side
    // of the node id is not taken for one of ours.
    return mqtt_ValidLevel(component) && mqtt_ValidLevel(object);
}

std::vector<std::string> mqtt_JsonKeys(std::string_view text)
{
    std::vector<std::string> keys;
    // The decoded telegrams keep their keys' order; a plain json object would sort them.
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(text, nullptr, false);
    // Parsing was told not to throw, so bad text comes back as a discarded value. That, and JSON
    // other than an object, gives an empty list. Only top-level keys are returned.
    if (j.is_discarded() || !j.is_object()) return keys;
    for (auto& [k, v] : j.items())
        keys.push_back(k);
    return keys;
}

std::string mqtt_JsonText(std::string_view text)
{
    json j = json::parse(text, nullptr, false);
    // A discarded value is no string either, so bad text needs no test of its own. An empty result
    // therefore stands for an empty string as well as for no string at all.
    return j.is_string() ? j.get<std::string>() : std::string();
}

std::string mqtt_SensorOf(std::string_view path)
{
    std::string id, rest;
    return DeviceOf("sensors/", path, &id, &rest) ? id : std::string();
}

// Returns one entry per usable key for a sensor's "data" or "values", with the rocker's buttons
// joined into one, and at most one entry for other resources. An empty result means that Home
// Assistant gets no entity for the resource.
std::vector<mqtt_Discovery> mqtt_DiscoveryFor(const mqtt_Names& names, const mqtt_Resource& r,
                                              const std::vector<std::string>& dataKeys,
                                              const mqtt_Context& context)
{
    std::vector<mqtt_Discovery> out;
    std::string sensorId, rest, modbusDevice;
    // The prefixes are tried in turn and the second only if the first fails, so rest comes from
    // the one that matched. For the gateway's own resources it stays empty.
    bool inSensor = DeviceOf("sensors/", r.path, &sensorId, &rest);
    // One device per slave of quenmira-modbus's map.
    bool inModbus = !inSensor && DeviceOf("modbus/", r.path, &modbusDevice, &rest);
    json device = inSensor   ? SensorDevice(names, sensorId, context)
                  : inModbus ? ModbusDevice(names, modbusDevice)
                             : GatewayDevice(names, context);
    // The map's point names are the user's own.
    std::string name = inModbus ? rest : NameOf(r.path, rest, inSensor);
    // Taken from the whole path, so that the same leaf of two sensors stays distinct:
    // "sensors/0180A2/rssi" gives "sensors_0180A2_rssi".
    std::string objectId = IdText(r.path);
    std::string stateTopic = mqtt_ValueTopic(names, r.path);
    // Has to be formed before stateTopic is redirected below: the command still goes to the
    // output, only the state is read from the point.
    std::string setTopic = stateTopic + "/set";
    // A writable point's output ("<point>/set") shows the value read back from the slave.
    constexpr std::string_view setLeaf = "/set";
    if (inModbus && r.output && rest.size() > setLeaf.size() &&
        rest.compare(rest.size() - setLeaf.size(), setLeaf.size(), setLeaf) == 0)
    {
        // For "modbus/meter/relay/set" the name becomes "relay" and the state topic ends in
        // "modbus/meter/relay". The size test above leaves at least one character for the name.
        name = rest.substr(0, rest.size() - setLeaf.size());
        stateTopic = mqtt_ValueTopic(names, r.path.substr(0, r.path.size() - setLeaf.size()));
    }
    const char* category = inModbus ? nullptr : CategoryOf(r.path, rest, inSensor, r.output);
    auto categorize = [&](json& c)
    {
        if (category) c["entity_category"] = category;
    };
    // A learned sensor's measurements go unknown when nothing was heard for a while.
    auto expire = [&](json& c)
    {
        // Rounded up, so 90.2 s becomes 91 and a fraction of a second does not become 0. Zero or
        // less means that the sensor's readings do not expire.
        if (context.expireAfterS > 0)
            c["expire_after"] = static_cast<int64_t>(std::ceil(context.expireAfterS));
    };

    if (inSensor && (rest == "data" || rest == "values") && !r.output &&
        r.type == IO_DATA_TYPE_JSON)
    {
        // "data" holds a decoded telegram, described by KeyKinds; "values" holds fields described
        // by the profile catalogue. The flag picks the table here and the template further down.
        const bool decoded = rest == "data";
        bool rocker = false;
        for (const auto& key : dataKeys)
        {
            // Home Assistant's templates read keys by name; skip one that is not a plain name.
            if (key.empty() || IdText(key) != key) continue;
            // The buttons share one event entity, which is added after the loop, so they are just
            // noted here.
            if (decoded && IsButtonKey(key))
            {
                rocker = true;
                continue;
            }
            const KeyKind* kind = decoded ? KindOfKey(key) : KindOfValue(key);
            // A field of the sensor's profile: the catalogue tells its unit and precision,
            // where the name alone tells them only for the fields every profile measures alike.
            KeyKind fromCatalogue{};
            auto field = decoded ? context.fields.end() : context.fields.find(key);
            if (field != context.fields.end())
            {
                const mqtt_Field& f = field->second;
                // The name's own row is kept when its unit equals the catalogue's: "Temperature"
                // in "°C" stays as the table has it, while "Temperature" in "K" is described from
                // the catalogue. Fields without a row are described from the catalogue too.
                const bool nameAgrees = kind && kind->unit && f.unit == kind->unit;
                if (f.enumeration)
                    kind = nullptr;
                else if (!nameAgrees)
                {
                    // Borrows pointers into key and the context's field. They hold for this pass
                    // of the loop, and the strings are copied into the config before it ends.
                    fromCatalogue = {key.c_str(),
                                     "sensor",
                                     f.unit.empty() ? nullptr : f.unit.c_str(),
                                     ClassOfUnit(f.unit, key),
                                     f.decimals,
                                     nullptr,
                                     nullptr};
                    kind = &fromCatalogue;
                }
            }
            const char* component = kind ? kind->component : "sensor";
            std::string variable = KeyVariable(key);
            json c = {{"name", Readable(key)}, {"state_topic", stateTopic}, {"device", device}};
            if (std::string_view(component) == "binary_sensor")
            {
                // A missing key gives none and so an unknown state, where a plain test would
                // report OFF. For "Magnet_present" the test put in is "v == 0".
                c["value_template"] = variable + "{{ none if v is none else ('ON' if " +
                                      kind->onTest + " else 'OFF') }}";
                c["payload_on"] = "ON";
                c["payload_off"] = "OFF";
            }
            else if (kind && kind->precision >= 0)
            {
                // For "Temperature" of a decoded telegram the template ends in "{{ v if v is
                // number and v != -1000 else none }}", so the placeholder never shows up as a
                // measured value.
                std::string placeholder = kind->placeholder
                                              ? std::string(" and v != ") + kind->placeholder
                                              : std::string();
                c["value_template"] =
                    variable + "{{ v if v is number" + placeholder + " else none }}";
                // A meter's energy only counts up (and Home Assistant wants it so).
                const bool counter =
                    kind->deviceClass && std::string_view(kind->deviceClass) == "energy";
                c["state_class"] = counter ? "total_increasing" : "measurement";
                c["suggested_display_precision"] = kind->precision;
                if (kind->unit) c["unit_of_measurement"] = kind->unit;
                if (kind->placeholder)
                {
                    // No reading is no state: the entity is unavailable until there is one.
                    c["availability"] = json::array(
                        {{{"topic", stateTopic},
                          {"value_template", variable + "{{ 'offline' if v == " +
                                                 kind->placeholder + " else 'online' }}"}}});
                }
            }
            else if (decoded)
            {
                // A key without a row is shown just as it comes, text or number, with no unit.
                c["value_template"] = variable + "{{ v }}";
            }
            else
            {
                // An enumeration is {"value":N,"text":"..."}: its text is the state.
                c["value_template"] =
                    variable + "{{ v.text | default(none) if v is mapping else v }}";
            }
            if (kind && kind->deviceClass) c["device_class"] = kind->deviceClass;
            expire(c);
            // The path is part of objectId, so a key that occurs in both "data" and "values" gives
            // two entities with different ids.
            out.push_back(Make(names, component, objectId + "_" + key, c));
        }
        // The loop runs over the pressed buttons only and prints for the first, so the result is
        // one JSON object even if several are down: Button1 and Button3 give button 1. The else of
        // a Jinja for runs when the loop had nothing to go over, which means all are released.
        if (rocker)
        {
            // One event per change of the rocker: a button pressed (which one an attribute),
            // or all released.
            std::string event =
                "{% set b = value_json.value | default({}) %}"
                "{% for n in range(4) if (b['Button' ~ n] | default(0)) == 1 %}"
                "{% if loop.first %}{\"event_type\":\"pressed\",\"button\":{{ n }}}{% endif %}"
                "{% else %}{\"event_type\":\"released\"}{% endfor %}";
            json c = {
                {"name", "Rocker"},         {"state_topic", stateTopic},
                {"value_template", event},  {"event_types", json::array({"pressed", "released"})},
                {"device_class", "button"}, {"device", device}};
            out.push_back(Make(names, "event", objectId + "_rocker", c));
        }
        return out;
    }
    if (!inSensor && r.path.rfind("status/", 0) == 0)
    {
        // The gateway's own status: diagnostic entities of its device.
        if (r.output) return out;
        json c = {{"name", name},
                  {"state_topic", stateTopic},
                  {"entity_category", "diagnostic"},
                  {"device", device}};
        // Has to be tested before the types: it is a point in time by value, but is shown as on or
        // off.
        if (r.path == "status/learn_until")
        {
            // On while its end lies ahead: the gateway says 0 as it ends.
            c.erase("entity_category");
            // A missing or unreadable value counts as 0 and shows OFF.
            c["value_template"] = "{{ 'ON' if (value_json.value | float(0)) > 0 else 'OFF' }}";
            c["payload_on"] = "ON";
            c["payload_off"] = "OFF";
            out.push_back(Make(names, "binary_sensor", objectId, c));
        }
        else if (r.type == IO_DATA_TYPE_BOOLEAN)
        {
            c["value_template"] = BoolTemplate;
            c["payload_on"] = "true";
            c["payload_off"] = "false";
            c["device_class"] = "running";
            out.push_back(Make(names, "binary_sensor", objectId, c));
        }
        else if (r.type == IO_DATA_TYPE_STRING)
        {
            c["value_template"] = "{{ value_json.value | default(none) }}";
            out.push_back(Make(names, "sensor", objectId, c));
        }
        else if (r.type == IO_DATA_TYPE_NUMERIC && r.units != "s")
        {
            // Apart from status/learn_until, status numbers in seconds do not get here or to any
            // other branch, so they have no entity.
            c["value_template"] = NumberTemplate;
            c["suggested_display_precision"] = 0;
            // Counts whose path contains "queue_" are fill levels and may fall; the other counts
            // are taken as running totals.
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
    // Filled only when ChoicesOf returns true. That branch has to stay ahead of the one for plain
    // numeric outputs, which would match the same settings.
    ChoiceSet choices;
    if (r.output && r.type == IO_DATA_TYPE_TRIGGER)
    {
        // The press payload is empty because mqtt_ParseSet refuses anything else for a trigger.
        json c = {
            {"name", name}, {"command_topic", setTopic}, {"payload_press", ""}, {"device", device}};
        categorize(c);
        // Two presses forget sensors: not on a dashboard unless someone wants it there.
        if ((inSensor && rest == "delete") || r.path == "settings/clear")
            c["enabled_by_default"] = false;
        out.push_back(Make(names, "button", objectId, c));
    }
    else if (r.output && r.type == IO_DATA_TYPE_BOOLEAN)
    {
        // payload_on and payload_off are what is sent, while state_on and state_off are compared
        // with the template's result. BoolTemplate prints the same two words, so all of them must
        // change together.
        json c = {{"name", name},
                  {"command_topic", setTopic},
                  {"state_topic", stateTopic},
                  {"value_template", BoolTemplate},
                  {"payload_on", "true"},
                  {"payload_off", "false"},
                  {"state_on", "true"},
                  {"state_off", "false"},
                  {"device", device}};
        categorize(c);
        out.push_back(Make(names, "switch", objectId, c));
    }
    else if (r.output && r.type == IO_DATA_TYPE_STRING)
    {
        // 255 characters is the longest state Home Assistant holds, so the field is limited to
        // that although mqtt_ParseSet takes longer text.
        json c = {{"name", name},
                  {"command_topic", setTopic},
                  {"state_topic", stateTopic},
                  {"value_template", "{{ value_json.value | default('') }}"},
                  {"max", 255},
                  {"device", device}};
        categorize(c);
        out.push_back(Make(names, "text", objectId, c));
    }
    else if (r.output && r.type == IO_DATA_TYPE_NUMERIC && !inModbus && ChoicesOf(r.path, &choices))
    {
        json options = json::array();
        // Builds two Jinja dictionaries from one table. For InputKinds they are {0: 'Zero based',
        // 1: 'Live zero'} to show the state and {'Zero based': 0, 'Live zero': 1} for the command.
        // A missing value becomes -1, which is no code and shows as unknown; an unlisted label
        // sends an empty payload, which mqtt_ParseSet refuses as a number.
        std::string toLabel = "{{ {", toCode = "{{ {";
        for (const Choice* ch = choices.begin; ch != choices.end; ch++)
        {
            options.push_back(ch->label);
            if (ch != choices.begin) toLabel += ", ", toCode += ", ";
            toLabel += std::to_string(ch->code) + ": '" + ch->label + "'";
            toCode += "'" + std::string(ch->label) + "': " + std::to_string(ch->code);
        }
        json c = {{"name", name},
                  {"command_topic", setTopic},
                  {"state_topic", stateTopic},
                  {"options", options},
                  {"value_template", toLabel + "}.get(value_json.value | int(-1), none) }}"},
                  {"command_template", toCode + "}.get(value, '') }}"},
                  {"device", device}};
        categorize(c);
        out.push_back(Make(names, "select", objectId, c));
    }
    else if (r.output && r.type == IO_DATA_TYPE_NUMERIC)
    {
        // A setting's range as the gateway takes it; a box, as settings are typed.
        const Range range = RangeOf(r.path, r.units);
        // min, max and step steer the input in Home Assistant; mqtt_ParseSet checks only that a
        // number is finite.
        json c = {{"name", name},
                  {"command_topic", setTopic},
                  {"state_topic", stateTopic},
                  {"value_template", NumberTemplate},
                  {"mode", "box"},
                  {"min", range.min},
                  {"max", range.max},
                  {"step", range.step},
                  {"device", device}};
        if (!r.units.empty()) c["unit_of_measurement"] = UnitOf(r.units);
        categorize(c);
        out.push_back(Make(names, "number", objectId, c));
    }
    else if (!r.output && r.type == IO_DATA_TYPE_BOOLEAN)
    {
        json c = {
            {"name", name},         {"state_topic", stateTopic}, {"value_template", BoolTemplate},
            {"payload_on", "true"}, {"payload_off", "false"},    {"device", device}};
        if (inModbus && rest == "online") c["device_class"] = "connectivity";
        categorize(c);
        out.push_back(Make(names, "binary_sensor", objectId, c));
    }
    else if (!r.output && r.type == IO_DATA_TYPE_NUMERIC)
    {
        // The state class and precision here are defaults that the branches below overwrite where
        // more is known.
        json c = {{"name", name},
                  {"state_topic", stateTopic},
                  {"value_template", NumberTemplate},
                  {"state_class", "measurement"},
                  {"suggested_display_precision", 1},
                  {"device", device}};
        if (!r.units.empty()) c["unit_of_measurement"] = UnitOf(r.units);
        if (inSensor && rest == "rssi")
        {
            c["device_class"] = "signal_strength";
            c["suggested_display_precision"] = 0;
            // The signal strength comes from the sensor's telegrams, so it goes stale together
            // with the measurements.
            expire(c);
        }
        // Only Modbus points get a class from their unit. A point in "kWh" becomes energy with
        // "total_increasing" in place of the default "measurement"; a unit that is not in the
        // table keeps the defaults.
        if (const UnitClass* u = inModbus ? ClassOfUnit(r.units) : nullptr)
        {
            c["device_class"] = u->deviceClass;
            c["state_class"] = u->stateClass;
        }
        categorize(c);
        out.push_back(Make(names, "sensor", objectId, c));
    }
    // Still empty for combinations no branch takes, such as read-only text outside "status/" or
    // JSON other than a sensor's "data" and "values".
    return out;
}
