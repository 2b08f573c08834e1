// The bridge's topics, payloads and discovery configs, without a broker.
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mqtt_map.h"

namespace
{
using nlohmann::json;

// Runs the pure functions of mqtt_map.h on fixed input and compares what they return, with no
// network and no state kept between tests. Most checks are table driven: a row of constants
// reaches a TEST_P body through GetParam(), and the row's name becomes the end of the test's name.
// The discovery tests go through two stages: ExpectHomeAssistantKeys() holds a generated config
// against tables of permitted and required keys, then the first config is compared with the fields
// its row lists. Names() gives the topic and discovery tests their prefix and device, and the
// expected strings spell both out.
mqtt_Names Names()
{
    mqtt_Names n;
    // The tables hold these two values as literal text, as in quenmira/gw1/status and the node id
    // quenmira_gw1, so a change here has to be made in the rows as well.
    n.prefix = "quenmira";
    n.device = "gw1";
    return n;
}

// One payload as it arrives on a set topic, the type of the resource it is meant for, and what
// mqtt_ParseSet() must make of it.
struct SetCase
{
    // Ends the generated test name, so it must be unique in its table and hold only letters,
    // digits and underscores; GoogleTest refuses other names.
    const char* name;
    io_DataType_t type;
    // A std::string and not a char pointer, because some rows carry a NUL byte inside the payload
    // and need their length kept.
    std::string payload;
    le_result_t result;
    // On an accepted row nullptr means that the payload itself must come out unchanged;
    // StringAtLimit uses it to avoid repeating its 50000 characters. On a refused row the field is
    // not read.
    const char* text;  // what goes to the Data Hub when accepted
};

// The rows sit on both sides of each rule. A string of 50000 bytes passes and one of 50001
// overflows; JsonOverLimit has 50000 letters plus two quotes, 50002 bytes, so the quotes count
// too. 1e999 is well formed but too large for a double. The broken UTF-8 rows are a stray byte, a
// sequence cut short, an overlong form and a surrogate. Booleans are normalised, ON becoming true,
// while numbers keep their spelling: -1e3 stays -1e3. Payloads with a NUL are built with an
// explicit length, since a plain literal would end at it.
const SetCase SetCases[] = {
    {"TriggerEmpty", IO_DATA_TYPE_TRIGGER, "", LE_OK, ""},
    {"TriggerWithPayload", IO_DATA_TYPE_TRIGGER, "1", LE_FORMAT_ERROR, nullptr},
    {"BoolTrue", IO_DATA_TYPE_BOOLEAN, "true", LE_OK, "true"},
    {"BoolOnAnyCase", IO_DATA_TYPE_BOOLEAN, "ON", LE_OK, "true"},
    {"BoolZero", IO_DATA_TYPE_BOOLEAN, "0", LE_OK, "false"},
    {"BoolOff", IO_DATA_TYPE_BOOLEAN, "off", LE_OK, "false"},
    {"BoolMaybe", IO_DATA_TYPE_BOOLEAN, "maybe", LE_FORMAT_ERROR, nullptr},
    {"BoolEmpty", IO_DATA_TYPE_BOOLEAN, "", LE_FORMAT_ERROR, nullptr},
    {"BoolTrailingSpace", IO_DATA_TYPE_BOOLEAN, "true ", LE_FORMAT_ERROR, nullptr},
    {"Number", IO_DATA_TYPE_NUMERIC, "2.5", LE_OK, "2.5"},
    {"NumberExponent", IO_DATA_TYPE_NUMERIC, "-1e3", LE_OK, "-1e3"},
    {"NumberEmpty", IO_DATA_TYPE_NUMERIC, "", LE_FORMAT_ERROR, nullptr},
    {"NumberText", IO_DATA_TYPE_NUMERIC, "ten", LE_FORMAT_ERROR, nullptr},
    {"NumberTrailing", IO_DATA_TYPE_NUMERIC, "5s", LE_FORMAT_ERROR, nullptr},
    {"NumberLeadingSpace", IO_DATA_TYPE_NUMERIC, " 5", LE_FORMAT_ERROR, nullptr},
    {"NumberNaN", IO_DATA_TYPE_NUMERIC, "nan", LE_FORMAT_ERROR, nullptr},
    {"NumberInfinite", IO_DATA_TYPE_NUMERIC, "1e999", LE_FORMAT_ERROR, nullptr},
    {"NumberWithNul", IO_DATA_TYPE_NUMERIC, std::string("5\0", 2), LE_FORMAT_ERROR, nullptr},
    {"String", IO_DATA_TYPE_STRING, "Kitchen \xc3\xa9", LE_OK, "Kitchen \xc3\xa9"},
    {"StringEmpty", IO_DATA_TYPE_STRING, "", LE_OK, ""},
    {"StringWithNul", IO_DATA_TYPE_STRING, std::string("a\0b", 3), LE_FORMAT_ERROR, nullptr},
    {"StringBadUtf8", IO_DATA_TYPE_STRING, "a\xff", LE_FORMAT_ERROR, nullptr},
    {"StringCutUtf8", IO_DATA_TYPE_STRING, "a\xc3", LE_FORMAT_ERROR, nullptr},
    {"StringOverlongUtf8", IO_DATA_TYPE_STRING, "\xc0\xaf", LE_FORMAT_ERROR, nullptr},
    {"StringSurrogate", IO_DATA_TYPE_STRING, "\xed\xa0\x80", LE_FORMAT_ERROR, nullptr},
    {"StringFourBytes", IO_DATA_TYPE_STRING, "\xf0\x9f\x98\x80", LE_OK, "\xf0\x9f\x98\x80"},
    {"StringAtLimit", IO_DATA_TYPE_STRING, std::string(50000, 'x'), LE_OK, nullptr},
    {"StringOverLimit", IO_DATA_TYPE_STRING, std::string(50001, 'x'), LE_OVERFLOW, nullptr},
    {"Json", IO_DATA_TYPE_JSON, "{\"a\":[1,2]}", LE_OK, "{\"a\":[1,2]}"},
    {"JsonBroken", IO_DATA_TYPE_JSON, "{\"a\":", LE_FORMAT_ERROR, nullptr},
    {"JsonEmpty", IO_DATA_TYPE_JSON, "", LE_FORMAT_ERROR, nullptr},
    {"JsonOverLimit", IO_DATA_TYPE_JSON, "\"" + std::string(50000, 'x') + "\"", LE_OVERFLOW,
     nullptr},
};

// Empty on purpose: it only gives the TEST_P body a GetParam() of type SetCase. The instantiation
// below has to use the same suite name.
class ParseSetTest : public ::testing::TestWithParam<SetCase>
{
};

// Checks the result code together with both outputs, since a caller needs to know what text and
// why hold after either outcome.
TEST_P(ParseSetTest, ReadsThePayloadByTheResourceType)
{
    const SetCase& c = GetParam();
    // text starts with a marker that no row expects as output, so a refused payload that still
    // wrote to it would show.
    std::string text = "unchanged", why;
    // EXPECT and not ASSERT, so the outputs are still compared when the result code is wrong.
    EXPECT_EQ(mqtt_ParseSet(c.type, c.payload, &text, &why), c.result);
    if (c.result == LE_OK)
    {
        // For BoolOnAnyCase this compares with the row's "true"; for StringAtLimit, whose text is
        // nullptr, with the payload.
        EXPECT_EQ(text, c.text ? std::string(c.text) : c.payload);
        EXPECT_EQ(why, "");
    }
    else
    {
        // A refusal, whether LE_FORMAT_ERROR or LE_OVERFLOW, must leave the output as the caller
        // had it.
        EXPECT_EQ(text, "unchanged");
        // Only that a reason is given is fixed here, not its wording, so messages can be reworded
        // freely.
        EXPECT_NE(why, "");
    }
}

// TEST_P alone runs nothing; this line supplies the rows. The lambda turns the row's name into the
// suffix, giving Cases/ParseSetTest.ReadsThePayloadByTheResourceType/BoolTrue, which can be used
// in a test filter.
INSTANTIATE_TEST_SUITE_P(Cases, ParseSetTest, ::testing::ValuesIn(SetCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A received topic and the resource path that mqtt_SetPath() must find in it.
struct TopicCase
{
    const char* name;
    const char* topic;
    const char* path;  // nullptr: not a set topic
};

// In the Setting row, quenmira/gw1/ is taken off the front and /set off the end, which leaves
// settings/learn. DevicePrefixOnly guards the level boundary: gw10 begins with gw1 but is another
// device. NoPath has nothing between the device and the final set, and SetInTheMiddle has the word
// at the wrong place, so both are refused.
const TopicCase TopicCases[] = {
    {"Setting", "quenmira/gw1/settings/learn/set", "settings/learn"},
    {"SensorOutput", "quenmira/gw1/sensors/E0180a1b2/enable/set", "sensors/E0180a1b2/enable"},
    {"OneLevel", "quenmira/gw1/x/set", "x"},
    {"ValueTopic", "quenmira/gw1/settings/learn", nullptr},
    {"NoPath", "quenmira/gw1/set", nullptr},
    {"OtherDevice", "quenmira/gw2/settings/learn/set", nullptr},
    {"DevicePrefixOnly", "quenmira/gw10/x/set", nullptr},
    {"SetInTheMiddle", "quenmira/gw1/set/x", nullptr},
    {"Status", "quenmira/gw1/status", nullptr},
};

// Binds TopicCase as the parameter type of the suite; it has no set-up of its own.
class SetTopicTest : public ::testing::TestWithParam<TopicCase>
{
};

// Uses the row's path twice: whether it is nullptr gives the expected return value, and its text
// gives the expected output.
TEST_P(SetTopicTest, FindsThePathOfASetTopic)
{
    const TopicCase& c = GetParam();
    std::string path;
    EXPECT_EQ(mqtt_SetPath(Names(), c.topic, &path), c.path != nullptr);
    // The path is compared only for a set topic. What the function leaves in it after returning
    // false is not fixed by this test.
    if (c.path)
    {
        EXPECT_EQ(path, c.path);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SetTopicTest, ::testing::ValuesIn(TopicCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Covers the fixed topics, the rules for what may be used as a level or a prefix, and the
// recognition of the bridge's own discovery topics. The steps share n, which is changed and put
// back on the way.
TEST(MqttNamesTest, TopicsAndLevels)
{
    mqtt_Names n = Names();
    EXPECT_EQ(mqtt_ValueTopic(n, "uc_input1/value"), "quenmira/gw1/uc_input1/value");
    EXPECT_EQ(mqtt_StatusTopic(n), "quenmira/gw1/status");
    EXPECT_EQ(mqtt_ErrorTopic(n), "quenmira/gw1/error");
    // The # wildcard matches everything below the device, value and status topics included, so
    // what arrives has to be sorted by mqtt_SetPath(); its ValueTopic and Status rows are the
    // refusals this needs.
    EXPECT_EQ(mqtt_SubscribeTopic(n), "quenmira/gw1/#");
    // A device name may hold a dot, but the node id of a Home Assistant discovery topic may not.
    // The dot turns into an underscore and the hyphen stays: gw.site-1 gives gw_site-1.
    n.device = "gw.site-1";
    EXPECT_EQ(mqtt_NodeId(n), "quenmira_gw_site-1");

    // A space or a dot is fine inside an MQTT level. The streamed value names the failing entry,
    // as the loop has no test name per entry.
    for (const char* good : {"quenmira", "a b", "gw.1"})
        EXPECT_TRUE(mqtt_ValidLevel(good)) << good;
    // An empty level, the separator and the two wildcards would each change the shape or the
    // meaning of the topics built from the name.
    for (const char* bad : {"", "a/b", "a+", "#"})
        EXPECT_FALSE(mqtt_ValidLevel(bad)) << bad;
    // The length of 3 is given so that the NUL and the b after it reach the function; from a plain
    // literal it would see only "a", a valid level.
    EXPECT_FALSE(mqtt_ValidLevel(std::string("a\0b", 3)));
    // Undoes the device name set above; the discovery topics that follow belong to gw1.
    n = Names();
    // The two + levels stand for the component, such as switch, and the object. The node id
    // between them keeps the subscription to this device's configs.
    EXPECT_EQ(mqtt_DiscoveryWildcard(n), "homeassistant/+/quenmira_gw1/+/config");
    EXPECT_TRUE(
        mqtt_IsOwnDiscoveryTopic(n, "homeassistant/switch/quenmira_gw1/addon_output1/config"));
    // Each of these differs from a topic of the bridge's own in one respect: another device's node
    // id, one level too many, the component missing, a last level other than config, and a
    // different first level.
    for (const char* other :
         {"homeassistant/switch/quenmira_gw2/x/config",
          "homeassistant/switch/quenmira_gw1/x/y/config", "homeassistant/quenmira_gw1/x/config",
          "homeassistant/switch/quenmira_gw1/x/state", "other/switch/quenmira_gw1/x/config"})
    {
        EXPECT_FALSE(mqtt_IsOwnDiscoveryTopic(n, other)) << other;
    }
    // Unlike a single level, a prefix may itself contain a slash and so span several levels.
    EXPECT_TRUE(mqtt_ValidPrefix("site/quenmira"));
    // A slash at the start, at the end or doubled would create an empty level; + is a wildcard and
    // cannot be published to.
    for (const char* bad : {"", "/quenmira", "site//q", "site/", "site/+"})
        EXPECT_FALSE(mqtt_ValidPrefix(bad)) << bad;
}

// The envelope is compared as exact text and not as parsed JSON, because parsing would hide a lost
// space or 1.50 turned into 1.5.
TEST(MqttPayloadTest, EnvelopeKeepsTheDataHubTextAsItIs)
{
    // The decoded telegram's text goes in as the Data Hub holds it: spaces and two decimals.
    EXPECT_EQ(mqtt_Envelope("{\"Current1\":1.50, \"Current2\":0.00}", 1797417212.5),
              "{\"value\":{\"Current1\":1.50, \"Current2\":0.00},\"timestamp\":1797417212.5}");
    // A whole number of seconds is written without a decimal point: 12, not 12.0.
    EXPECT_EQ(mqtt_Envelope("true", 12), "{\"value\":true,\"timestamp\":12}");
    // The value is already JSON text, so its quotes and escapes go in untouched; escaping them
    // again would alter the string.
    EXPECT_EQ(mqtt_Envelope("\"a\\\"b\"", 0.25), "{\"value\":\"a\\\"b\",\"timestamp\":0.25}");
    // A trigger has no value; a default has no time stamp.
    EXPECT_EQ(mqtt_Envelope("", 3), "{\"value\":null,\"timestamp\":3}");
    // A time stamp of 0 stands for none and is written as null, while the value false is still a
    // value.
    EXPECT_EQ(mqtt_Envelope("false", 0), "{\"value\":false,\"timestamp\":null}");
    // For a stamp with this many decimals the exact digits are left open; only valid JSON is asked
    // for.
    EXPECT_TRUE(json::accept(mqtt_Envelope("{\"a\":1}", 1797417212.3747056)));

    // Parsed back before comparing, so the order of the keys stays free while the quotes inside
    // the error text must have been escaped properly.
    json e = json::parse(mqtt_ErrorMessage("quenmira/gw1/x/set", "a \"Boolean\" takes true"));
    EXPECT_EQ(e["topic"], "quenmira/gw1/x/set");
    EXPECT_EQ(e["error"], "a \"Boolean\" takes true");
}

// mqtt_JsonKeys() supplies names of the kind that mqtt_DiscoveryFor() takes as its keys, so the
// list decides which entities a JSON resource gets.
TEST(MqttPayloadTest, JsonKeysInTheirOrder)
{
    EXPECT_EQ(mqtt_JsonKeys("{\"Humidity\":40.00,\"Temperature\":21.12}"),
              (std::vector<std::string>{"Humidity", "Temperature"}));
    EXPECT_EQ(mqtt_JsonKeys("{\"RawData\": \"A5112233\"}"), (std::vector<std::string>{"RawData"}));
    // Anything but an object gives an empty list. An array, a bare number and text that does not
    // parse are treated alike, without an error to handle.
    EXPECT_TRUE(mqtt_JsonKeys("[1,2]").empty());
    EXPECT_TRUE(mqtt_JsonKeys("5").empty());
    EXPECT_TRUE(mqtt_JsonKeys("{broken").empty());
}

// One discovery row: the resource, and what its (first) entity must say.
struct DiscoveryCase
{
    // Also the end of the test name, with the same limits as in SetCase.
    const char* name;
    // In the rows' braces these are the path, whether it can be set, the data type and the units.
    // The second one matters greatly: a Boolean becomes a switch when it is true and a
    // binary_sensor when it is false.
    mqtt_Resource resource;
    // The field names of a JSON payload, which become entities; left empty for resources of the
    // other types.
    std::vector<std::string> keys;
    // Compared whole, so a missing, additional or reordered entity fails the row. An empty list
    // says that the resource must get no entity at all.
    std::vector<std::string> topics;  // every config topic, in order
    // A partial description: fields not listed are not compared. A value of nullptr asks for the
    // field to be missing, as with enabled_by_default in LearnIsAButton.
    json expected;                    // fields the first config must hold
};

// The constants from here down to Meter must stay above DiscoveryCases. Objects of one source file
// are initialised in the order of their definition, and the rows copy these while they are built.
const std::string Node = "quenmira_gw1";
const std::string Base = "quenmira/gw1/";
const json Gateway = {{"identifiers", {Node}}};
// via_device repeats the gateway's identifier, which is how Home Assistant places a sensor's
// device beneath the gateway's. The device's name is left out here; the context test checks it.
const json Sensor = {{"identifiers", {Node + "_E0180a1b2"}}, {"via_device", Node}};

// A Modbus slave is a device of its own, named after the second level of the path:
// modbus/meter/energy belongs to "Modbus meter".
const json Meter = {
    {"identifiers", {Node + "_modbus_meter"}}, {"name", "Modbus meter"}, {"via_device", Node}};

// An object id is the path with underscores for slashes, plus the key: sensors/E0180a1b2/data with
// Temperature gives sensors_E0180a1b2_data_Temperature. Four Button keys fold into one rocker
// event, and "odd key" gets nothing. A writable Modbus path already ends in set, so its command
// topic ends in set/set, while its state topic drops the word. Templates turn readings that mean
// no value, -1000 for Temperature and -1 for Volts, into none. The last rows are resources that
// must stay without an entity.
const DiscoveryCase DiscoveryCases[] = {
    {"ModbusEnergyIsAnEnergySensorOfItsSlave",
     {"modbus/meter/energy", false, IO_DATA_TYPE_NUMERIC, "kWh"},
     {},
     {"homeassistant/sensor/quenmira_gw1/modbus_meter_energy/config"},
     {{"name", "energy"},
      {"state_topic", Base + "modbus/meter/energy"},
      {"unit_of_measurement", "kWh"},
      {"device_class", "energy"},
      {"state_class", "total_increasing"},
      {"device", Meter}}},
    {"ModbusVoltage",
     {"modbus/meter/voltage_l1", false, IO_DATA_TYPE_NUMERIC, "V"},
     {},
     {"homeassistant/sensor/quenmira_gw1/modbus_meter_voltage_l1/config"},
     {{"device_class", "voltage"}, {"state_class", "measurement"}, {"device", Meter}}},
    {"ModbusOtherUnitHasNoClass",
     {"modbus/meter/count", false, IO_DATA_TYPE_NUMERIC, "pulses"},
     {},
     {"homeassistant/sensor/quenmira_gw1/modbus_meter_count/config"},
     {{"unit_of_measurement", "pulses"}, {"device_class", nullptr}}},
    {"ModbusOnlineIsConnectivity",
     {"modbus/meter/online", false, IO_DATA_TYPE_BOOLEAN, ""},
     {},
     {"homeassistant/binary_sensor/quenmira_gw1/modbus_meter_online/config"},
     {{"device_class", "connectivity"}, {"device", Meter}}},
    {"ModbusWritableCoilIsASwitch",
     {"modbus/meter/relay/set", true, IO_DATA_TYPE_BOOLEAN, ""},
     {},
     {"homeassistant/switch/quenmira_gw1/modbus_meter_relay_set/config"},
     {{"name", "relay"},
      {"state_topic", Base + "modbus/meter/relay"},
      {"command_topic", Base + "modbus/meter/relay/set/set"},
      {"device", Meter}}},
    {"ModbusWritableRegisterIsANumber",
     {"modbus/meter/tariff/set", true, IO_DATA_TYPE_NUMERIC, ""},
     {},
     {"homeassistant/number/quenmira_gw1/modbus_meter_tariff_set/config"},
     {{"command_topic", Base + "modbus/meter/tariff/set/set"}, {"device", Meter}}},
    {"LearnIsAButton",
     {"settings/learn", true, IO_DATA_TYPE_TRIGGER, ""},
     {},
     {"homeassistant/button/quenmira_gw1/settings_learn/config"},
     {{"command_topic", Base + "settings/learn/set"},
      {"payload_press", ""},
      {"name", "Learn"},
      {"entity_category", "config"},
      {"enabled_by_default", nullptr},
      {"device", Gateway}}},
    {"SensorEnableIsASwitch",
     {"sensors/E0180a1b2/enable", true, IO_DATA_TYPE_BOOLEAN, ""},
     {},
     {"homeassistant/switch/quenmira_gw1/sensors_E0180a1b2_enable/config"},
     {{"name", "Enabled"},
      {"entity_category", "config"},
      {"command_topic", Base + "sensors/E0180a1b2/enable/set"},
      {"state_topic", Base + "sensors/E0180a1b2/enable"},
      {"payload_on", "true"},
      {"state_on", "true"},
      {"device", Sensor}}},
    {"SensorDeleteIsAButton",
     {"sensors/E0180a1b2/delete", true, IO_DATA_TYPE_TRIGGER, ""},
     {},
     {"homeassistant/button/quenmira_gw1/sensors_E0180a1b2_delete/config"},
     {{"command_topic", Base + "sensors/E0180a1b2/delete/set"},
      {"name", "Delete (press twice within 5 s)"},
      {"entity_category", "config"},
      {"enabled_by_default", false},
      {"device", Sensor}}},
    {"ClearIsAHiddenConfigButton",
     {"settings/clear", true, IO_DATA_TYPE_TRIGGER, ""},
     {},
     {"homeassistant/button/quenmira_gw1/settings_clear/config"},
     {{"name", "Forget all sensors (press twice within 5 s)"},
      {"entity_category", "config"},
      {"enabled_by_default", false}}},
    {"SecureIsABinarySensor",
     {"sensors/E0180a1b2/secure", false, IO_DATA_TYPE_BOOLEAN, ""},
     {},
     {"homeassistant/binary_sensor/quenmira_gw1/sensors_E0180a1b2_secure/config"},
     {{"state_topic", Base + "sensors/E0180a1b2/secure"},
      {"payload_on", "true"},
      {"entity_category", "diagnostic"}}},
    {"ConverterInputIsAPercentSensor",
     {"uc_input3/value", false, IO_DATA_TYPE_NUMERIC, "percent"},
     {},
     {"homeassistant/sensor/quenmira_gw1/uc_input3_value/config"},
     {{"name", "Input 3"},
      {"state_topic", Base + "uc_input3/value"},
      {"unit_of_measurement", "%"},
      {"suggested_display_precision", 1},
      {"value_template", "{{ value_json.value if value_json.value is number else none }}"},
      {"entity_category", nullptr},
      {"device", Gateway}}},
    {"AddOnConverterInput",
     {"addon/uc_input2/value", false, IO_DATA_TYPE_NUMERIC, "percent"},
     {},
     {"homeassistant/sensor/quenmira_gw1/addon_uc_input2_value/config"},
     {{"unit_of_measurement", "%"}}},
    {"AddOnInputIsABinarySensor",
     {"addon/input3", false, IO_DATA_TYPE_BOOLEAN, ""},
     {},
     {"homeassistant/binary_sensor/quenmira_gw1/addon_input3/config"},
     {{"state_topic", Base + "addon/input3"}, {"name", "Input 3"}}},
    {"AddOnOutputIsASwitch",
     {"addon/output5", true, IO_DATA_TYPE_BOOLEAN, ""},
     {},
     {"homeassistant/switch/quenmira_gw1/addon_output5/config"},
     {{"command_topic", Base + "addon/output5/set"},
      {"name", "Output 5"},
      {"entity_category", nullptr}}},
    {"NumericWithoutUnits",
     {"addon/analog_input1", false, IO_DATA_TYPE_NUMERIC, "percent"},
     {},
     {"homeassistant/sensor/quenmira_gw1/addon_analog_input1/config"},
     {{"unit_of_measurement", "%"}}},
    {"SensorDataOneEntityPerKey",
     {"sensors/E0180a1b2/data", false, IO_DATA_TYPE_JSON, ""},
     {"Temperature", "Humidity"},
     {"homeassistant/sensor/quenmira_gw1/sensors_E0180a1b2_data_Temperature/config",
      "homeassistant/sensor/quenmira_gw1/sensors_E0180a1b2_data_Humidity/config"},
     {{"name", "Temperature"},
      {"unit_of_measurement", "°C"},
      {"device_class", "temperature"},
      {"state_class", "measurement"},
      {"suggested_display_precision", 1},
      {"state_topic", Base + "sensors/E0180a1b2/data"},
      {"value_template",
       "{% set v = value_json.value.Temperature | default(none) %}"
       "{{ v if v is number and v != -1000 else none }}"},
      {"unique_id", Node + "_sensors_E0180a1b2_data_Temperature"},
      {"device", Sensor}}},
    {"CurrentChannelsInAmperes",
     {"sensors/E0180a1b2/data", false, IO_DATA_TYPE_JSON, ""},
     {"Current2"},
     {"homeassistant/sensor/quenmira_gw1/sensors_E0180a1b2_data_Current2/config"},
     {{"unit_of_measurement", "A"}, {"device_class", "current"}}},
    {"RockerIsOneEvent",
     {"sensors/E0180a1b2/data", false, IO_DATA_TYPE_JSON, ""},
     {"Button0", "Button1", "Button2", "Button3"},
     {"homeassistant/event/quenmira_gw1/sensors_E0180a1b2_data_rocker/config"},
     {{"name", "Rocker"},
      {"event_types", {"pressed", "released"}},
      {"device_class", "button"},
      {"device", Sensor}}},
    {"CarbonDioxideKeepsItsDigit",
     {"sensors/E0180a1b2/data", false, IO_DATA_TYPE_JSON, ""},
     {"CO2"},
     {"homeassistant/sensor/quenmira_gw1/sensors_E0180a1b2_data_CO2/config"},
     {{"name", "CO2"},
      {"device_class", "carbon_dioxide"},
      {"unit_of_measurement", "ppm"},
      {"state_class", "measurement"},
      {"suggested_display_precision", 0}}},
    {"VoltsWithoutAReadingAreUnavailable",
     {"sensors/E0180a1b2/data", false, IO_DATA_TYPE_JSON, ""},
     {"Volts", "Occupancy"},
     {"homeassistant/sensor/quenmira_gw1/sensors_E0180a1b2_data_Volts/config",
      "homeassistant/binary_sensor/quenmira_gw1/sensors_E0180a1b2_data_Occupancy/config"},
     {{"device_class", "voltage"},
      {"unit_of_measurement", "V"},
      {"value_template",
       "{% set v = value_json.value.Volts | default(none) %}"
       "{{ v if v is number and v != -1 else none }}"}}},
    {"OccupancyIsABinarySensor",
     {"sensors/E0180a1b2/data", false, IO_DATA_TYPE_JSON, ""},
     {"Occupancy"},
     {"homeassistant/binary_sensor/quenmira_gw1/sensors_E0180a1b2_data_Occupancy/config"},
     {{"device_class", "occupancy"},
      {"payload_on", "ON"},
      {"value_template",
       "{% set v = value_json.value.Occupancy | default(none) %}"
       "{{ none if v is none else ('ON' if v >= 128 else 'OFF') }}"}}},
    {"BatteryIsALowBatteryBinarySensor",
     {"sensors/E0180a1b2/data", false, IO_DATA_TYPE_JSON, ""},
     {"Battery", "Temperature1"},
     {"homeassistant/binary_sensor/quenmira_gw1/sensors_E0180a1b2_data_Battery/config",
      "homeassistant/sensor/quenmira_gw1/sensors_E0180a1b2_data_Temperature1/config"},
     {{"device_class", "battery"},
      {"value_template",
       "{% set v = value_json.value.Battery | default(none) %}"
       "{{ none if v is none else ('ON' if v == 'Low' else 'OFF') }}"}}},
    {"ChannelTemperatureIsATemperature",
     {"sensors/E0180a1b2/data", false, IO_DATA_TYPE_JSON, ""},
     {"Temperature2"},
     {"homeassistant/sensor/quenmira_gw1/sensors_E0180a1b2_data_Temperature2/config"},
     {{"name", "Temperature 2"}, {"device_class", "temperature"}}},
    {"MagnetIsAnOpening",
     {"sensors/E0180a1b2/data", false, IO_DATA_TYPE_JSON, ""},
     {"Magnet_present"},
     {"homeassistant/binary_sensor/quenmira_gw1/sensors_E0180a1b2_data_Magnet_present/config"},
     {{"name", "Magnet present"},
      {"device_class", "opening"},
      {"value_template",
       "{% set v = value_json.value.Magnet_present | default(none) %}"
       "{{ none if v is none else ('ON' if v == 0 else 'OFF') }}"}}},
    {"HumidityAndIllumination",
     {"sensors/E0180a1b2/data", false, IO_DATA_TYPE_JSON, ""},
     {"Humidity", "Illumination"},
     {"homeassistant/sensor/quenmira_gw1/sensors_E0180a1b2_data_Humidity/config",
      "homeassistant/sensor/quenmira_gw1/sensors_E0180a1b2_data_Illumination/config"},
     {{"device_class", "humidity"}, {"unit_of_measurement", "%"}}},
    {"UnknownKeyWithoutUnit",
     {"sensors/E0180a1b2/data", false, IO_DATA_TYPE_JSON, ""},
     {"RawData", "odd key"},  // a key that is not a plain name gets no entity
     {"homeassistant/sensor/quenmira_gw1/sensors_E0180a1b2_data_RawData/config"},
     {{"name", "RawData"}, {"state_class", nullptr}}},
    {"CatalogueValuesOneEntityPerField",
     {"sensors/E0180a1b2/values", false, IO_DATA_TYPE_JSON, ""},
     {"Supply_voltage", "Motion"},
     {"homeassistant/sensor/quenmira_gw1/sensors_E0180a1b2_values_Supply_voltage/config",
      "homeassistant/sensor/quenmira_gw1/sensors_E0180a1b2_values_Motion/config"},
     {{"name", "Supply voltage"},
      {"unit_of_measurement", "V"},
      {"device_class", "voltage"},
      {"suggested_display_precision", 2},
      {"state_topic", Base + "sensors/E0180a1b2/values"},
      {"value_template",
       "{% set v = value_json.value.Supply_voltage | default(none) %}"
       "{{ v if v is number else none }}"},
      {"device", Sensor}}},
    {"CatalogueEnumerationShowsItsText",
     {"sensors/E0180a1b2/values", false, IO_DATA_TYPE_JSON, ""},
     {"Motion"},
     {"homeassistant/sensor/quenmira_gw1/sensors_E0180a1b2_values_Motion/config"},
     {{"state_class", nullptr},
      {"suggested_display_precision", nullptr},
      {"value_template",
       "{% set v = value_json.value.Motion | default(none) %}"
       "{{ v.text | default(none) if v is mapping else v }}"}}},
    {"CatalogueCarbonDioxide",
     {"sensors/E0180a1b2/values", false, IO_DATA_TYPE_JSON, ""},
     {"CO2"},
     {"homeassistant/sensor/quenmira_gw1/sensors_E0180a1b2_values_CO2/config"},
     {{"device_class", "carbon_dioxide"}, {"state_class", "measurement"}}},
    {"CatalogueChannelFieldByItsStem",
     {"sensors/E0180a1b2/values", false, IO_DATA_TYPE_JSON, ""},
     {"Current_2"},
     {"homeassistant/sensor/quenmira_gw1/sensors_E0180a1b2_values_Current_2/config"},
     {{"unit_of_measurement", "A"}, {"device_class", "current"}}},
    {"SignalStrengthIsADiagnostic",
     {"sensors/E0180a1b2/rssi", false, IO_DATA_TYPE_NUMERIC, "dBm"},
     {},
     {"homeassistant/sensor/quenmira_gw1/sensors_E0180a1b2_rssi/config"},
     {{"unit_of_measurement", "dBm"},
      {"device_class", "signal_strength"},
      {"name", "Signal strength"},
      {"suggested_display_precision", 0},
      {"entity_category", "diagnostic"}}},
    {"DescriptionIsAText",
     {"sensors/E0180a1b2/description", true, IO_DATA_TYPE_STRING, ""},
     {},
     {"homeassistant/text/quenmira_gw1/sensors_E0180a1b2_description/config"},
     {{"command_topic", Base + "sensors/E0180a1b2/description/set"},
      {"state_topic", Base + "sensors/E0180a1b2/description"},
      {"entity_category", "config"},
      {"device", Sensor}}},
    {"ProfileIsAConfigText",
     {"sensors/E0180a1b2/eep", true, IO_DATA_TYPE_STRING, ""},
     {},
     {"homeassistant/text/quenmira_gw1/sensors_E0180a1b2_eep/config"},
     {{"name", "Profile"}, {"entity_category", "config"}}},
    {"AddOnBoardIsASelect",
     {"settings/addon_type", true, IO_DATA_TYPE_NUMERIC, ""},
     {},
     {"homeassistant/select/quenmira_gw1/settings_addon_type/config"},
     {{"name", "Add-on board"},
      {"entity_category", "config"},
      {"options",
       {"None", "Pin inputs", "Pin outputs", "Pin inputs and outputs", "Eight inputs (MCP23008)",
        "Modbus I/O board", "Two-input converter", "Four inputs and four outputs (MCP23008)"}},
      {"command_topic", Base + "settings/addon_type/set"}}},
    {"InputKindIsASelect",
     {"addon/uc_input2/interface", true, IO_DATA_TYPE_NUMERIC, ""},
     {},
     {"homeassistant/select/quenmira_gw1/addon_uc_input2_interface/config"},
     {{"name", "Add-on input 2 kind"},
      {"options", {"Zero based", "Live zero"}},
      {"value_template",
       "{{ {0: 'Zero based', 1: 'Live zero'}.get(value_json.value | int(-1), "
       "none) }}"},
      {"command_template", "{{ {'Zero based': 0, 'Live zero': 1}.get(value, '') }}"}}},
    {"ExpanderAddressIsASelect",
     {"addon/i2c_address", true, IO_DATA_TYPE_NUMERIC, ""},
     {},
     {"homeassistant/select/quenmira_gw1/addon_i2c_address/config"},
     {{"options", {"0x20", "0x21", "0x22", "0x23"}}, {"entity_category", "config"}}},
    {"ConverterAddressIsASelect",
     {"addon/settings/i2c_address", true, IO_DATA_TYPE_NUMERIC, ""},
     {},
     {"homeassistant/select/quenmira_gw1/addon_settings_i2c_address/config"},
     {{"options", {"0x68", "0x6C", "0x6A", "0x6E"}}}},
    {"GainHasItsRange",
     {"uc_input1/gain", true, IO_DATA_TYPE_NUMERIC, ""},
     {},
     {"homeassistant/number/quenmira_gw1/uc_input1_gain/config"},
     {{"min", 0}, {"max", 3}, {"step", 1}, {"entity_category", "config"}}},
    {"ThresholdHasItsRange",
     {"addon/l_to_h3", true, IO_DATA_TYPE_NUMERIC, ""},
     {},
     {"homeassistant/number/quenmira_gw1/addon_l_to_h3/config"},
     {{"min", 0}, {"max", 100}, {"step", 1}}},
    {"GatewayEnableIsAConfigSwitch",
     {"settings/enable", true, IO_DATA_TYPE_BOOLEAN, ""},
     {},
     {"homeassistant/switch/quenmira_gw1/settings_enable/config"},
     {{"name", "Radio"}, {"entity_category", "config"}}},
    {"ReadNowIsAPlainButton",
     {"uc_input1/trigger", true, IO_DATA_TYPE_TRIGGER, ""},
     {},
     {"homeassistant/button/quenmira_gw1/uc_input1_trigger/config"},
     {{"name", "Input 1 read now"}, {"entity_category", nullptr}}},
    {"LearnModeIsABinarySensor",
     {"status/learn_until", false, IO_DATA_TYPE_NUMERIC, "s"},
     {},
     {"homeassistant/binary_sensor/quenmira_gw1/status_learn_until/config"},
     {{"name", "Learn mode"},
      {"value_template", "{{ 'ON' if (value_json.value | float(0)) > 0 else 'OFF' }}"},
      {"entity_category", nullptr}}},
    {"PeriodIsANumberInSeconds",
     {"uc_input1/period", true, IO_DATA_TYPE_NUMERIC, "s"},
     {},
     {"homeassistant/number/quenmira_gw1/uc_input1_period/config"},
     {{"command_topic", Base + "uc_input1/period/set"},
      {"name", "Input 1 period"},
      {"unit_of_measurement", "s"},
      {"min", 0},
      {"max", 86400},
      {"entity_category", "config"},
      {"mode", "box"}}},
    {"JsonOutputHasNone", {"x/config", true, IO_DATA_TYPE_JSON, ""}, {}, {}, {}},
    // The gateway's status: diagnostic entities.
    {"StatusCounterCountsUp",
     {"status/radio/telegrams", false, IO_DATA_TYPE_NUMERIC, "count"},
     {},
     {"homeassistant/sensor/quenmira_gw1/status_radio_telegrams/config"},
     {{"entity_category", "diagnostic"},
      {"state_class", "total_increasing"},
      {"name", "Radio telegrams"},
      {"device", Gateway}}},
    {"StatusQueueLevelIsAMeasurement",
     {"status/modbus/queue_depth", false, IO_DATA_TYPE_NUMERIC, "count"},
     {},
     {"homeassistant/sensor/quenmira_gw1/status_modbus_queue_depth/config"},
     {{"entity_category", "diagnostic"}, {"state_class", "measurement"}}},
    {"StatusRoundTripIsADuration",
     {"status/datahub/round_trip_max", false, IO_DATA_TYPE_NUMERIC, "ms"},
     {},
     {"homeassistant/sensor/quenmira_gw1/status_datahub_round_trip_max/config"},
     {{"entity_category", "diagnostic"},
      {"device_class", "duration"},
      {"unit_of_measurement", "ms"}}},
    {"StatusRunningIsABinarySensor",
     {"status/running", false, IO_DATA_TYPE_BOOLEAN, ""},
     {},
     {"homeassistant/binary_sensor/quenmira_gw1/status_running/config"},
     {{"entity_category", "diagnostic"}, {"device_class", "running"}}},
    {"StatusModeIsAText",
     {"status/mode", false, IO_DATA_TYPE_STRING, ""},
     {},
     {"homeassistant/sensor/quenmira_gw1/status_mode/config"},
     {{"entity_category", "diagnostic"}}},
    {"StatusStartTimeHasNone", {"status/started", false, IO_DATA_TYPE_NUMERIC, "s"}, {}, {}, {}},
    {"StatusHeartbeatHasNone", {"status/heartbeat", false, IO_DATA_TYPE_TRIGGER, ""}, {}, {}, {}},
    {"StringInputHasNone", {"x/name", false, IO_DATA_TYPE_STRING, ""}, {}, {}, {}},
    {"OtherJsonHasNone", {"x/data", false, IO_DATA_TYPE_JSON, ""}, {"Temperature"}, {}, {}},
};

// Carries a DiscoveryCase into the TEST_P body, which stands further down because it needs the key
// tables and the helper first.
class DiscoveryTest : public ::testing::TestWithParam<DiscoveryCase>
{
};

// The keys Home Assistant documents for the MQTT discovery of each entity kind, and those each
// kind requires: a key outside them is ignored there (or refuses the whole config).
const std::set<std::string> CommonKeys = {"name",
                                          "unique_id",
                                          "device",
                                          "availability",
                                          "availability_mode",
                                          "payload_available",
                                          "payload_not_available",
                                          "origin",
                                          "entity_category",
                                          "enabled_by_default",
                                          "icon",
                                          "object_id",
                                          "availability_topic"};
// What one entity kind may and must hold in its config, in addition to CommonKeys.
struct ComponentKeys
{
    std::set<std::string> keys;
    // Each name here has to be in keys as well: the check for unexpected fields reads only keys
    // and CommonKeys, so one listed here alone would be reported when present.
    std::set<std::string> required;
};
// Looked up by the second level of the config topic. An entity kind that the bridge starts to
// publish needs an entry here, otherwise the helper stops at its lookup. A new field of a known
// kind must be added to that kind's keys before a config may carry it.
const std::map<std::string, ComponentKeys> Components = {
    {"sensor",
     {{"state_topic", "value_template", "unit_of_measurement", "device_class", "state_class",
       "suggested_display_precision", "expire_after", "force_update"},
      {"state_topic"}}},
    {"binary_sensor",
     {{"state_topic", "value_template", "payload_on", "payload_off", "device_class", "expire_after",
       "off_delay"},
      {"state_topic"}}},
    {"button",
     {{"command_topic", "command_template", "payload_press", "device_class"}, {"command_topic"}}},
    {"switch",
     {{"command_topic", "state_topic", "value_template", "payload_on", "payload_off", "state_on",
       "state_off", "device_class"},
      {"command_topic"}}},
    {"text",
     {{"command_topic", "state_topic", "value_template", "command_template", "min", "max", "mode",
       "pattern"},
      {"command_topic"}}},
    {"number",
     {{"command_topic", "state_topic", "value_template", "command_template", "min", "max", "step",
       "mode", "unit_of_measurement", "device_class"},
      {"command_topic", "min", "max", "step"}}},
    {"select",
     {{"command_topic", "state_topic", "value_template", "command_template", "options"},
      {"command_topic", "options"}}},
    {"event",
     {{"state_topic", "value_template", "event_types", "device_class"},
      {"state_topic", "event_types"}}},
};
// The fields permitted inside a config's device block, which has its own vocabulary. None of them
// is demanded here; the rows and the context test ask for particular ones.
const std::set<std::string> DeviceKeys = {"identifiers",       "connections",   "name",
                                          "manufacturer",      "model",         "serial_number",
                                          "sw_version",        "hw_version",    "via_device",
                                          "configuration_url", "suggested_area"};

// Checks the form of one config whatever its resource is. The component is cut from the topic
// after the 14 characters of "homeassistant/": in homeassistant/sensor/quenmira_gw1/... the next
// slash is at 20, so 6 characters, sensor, remain. The permitted keys, the required keys, the
// device block, the origin and the templates follow in turn.
void ExpectHomeAssistantKeys(const mqtt_Discovery& d)
{
    // homeassistant/<component>/<node>/<object>/config
    const std::string component = d.topic.substr(14, d.topic.find('/', 14) - 14);
    auto kind = Components.find(component);
    // Must be an ASSERT, since kind is dereferenced below. It returns from this helper only; the
    // calling test goes on with its own checks.
    ASSERT_NE(kind, Components.end()) << d.topic;
    // A config that is not valid JSON throws here, which GoogleTest reports as a failure of the
    // test.
    json j = json::parse(d.config);
    for (auto& [key, value] : j.items())
    {
        EXPECT_TRUE(CommonKeys.count(key) || kind->second.keys.count(key))
            << d.topic << ": " << key << " is no key of a " << component;
    }
    // The loop above finds keys that do not belong; this one finds those left out, such as a
    // number without its min.
    for (const auto& key : kind->second.required)
        EXPECT_TRUE(j.contains(key)) << d.topic << " lacks " << key;
    for (auto& [key, value] : j["device"].items())
        EXPECT_TRUE(DeviceKeys.count(key)) << d.topic << ": device." << key;
    EXPECT_EQ(j["origin"]["name"], "Quenmira");
    // A key that a payload lacks renders as none, not as a warning of Home Assistant's: every
    // "value_json.value.KEY" is followed by a default.
    for (const char* t : {"value_template", "command_template"})
    {
        // Both templates are optional; a button, for example, usually has neither.
        if (!j.contains(t)) continue;
        const std::string text = j[t].get<std::string>();
        // The dot at the end matters: a template that reads the whole value, as in
        // "value_json.value | int(-1)", names no key and needs no default by this rule.
        const std::string head = "value_json.value.";
        // Restarts one character after each find, so a template that reads several keys has each
        // of them checked.
        for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1))
        {
            // In "{% set v = value_json.value.CO2 | default(none) %}" the head is found at 11 and
            // is 17 long, so end starts at 28 and the loop below moves it past CO2 to 31.
            size_t end = at + head.size();
            while (end < text.size() &&
                   (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_'))
                end++;
            // 11 is the length of " | default(", so both must be changed together. What stands
            // inside the parentheses is left to the rows.
            EXPECT_EQ(text.compare(end, 11, " | default("), 0) << d.topic << ": " << text;
        }
    }
    // The category is optional: everyday controls such as addon/output5 have none, and their rows
    // ask for that with nullptr.
    if (j.contains("entity_category"))
    {
        EXPECT_TRUE(j["entity_category"] == "config" || j["entity_category"] == "diagnostic");
    }
}

// Generates the configs for the row's resource, holds each against the rules common to all
// entities, then compares the list of topics, and finally the first config with the row's fields.
TEST_P(DiscoveryTest, EntitiesOfAResource)
{
    const DiscoveryCase& c = GetParam();
    // No context is passed, so these rows show what comes out when nothing more is known of the
    // sensor than its path.
    auto configs = mqtt_DiscoveryFor(Names(), c.resource, c.keys);
    std::vector<std::string> topics;
    for (const auto& d : configs)
    {
        // Collected in the order of generation; the comparison after the loop then covers number,
        // names and order in one step.
        topics.push_back(d.topic);
        json j = json::parse(d.config);
        // Every entity goes unavailable with the bridge and with the gateway.
        ASSERT_GE(j["availability"].size(), 2u) << d.topic;
        // The entries are read by position, which the size check above makes possible. The first
        // is the topic that mqtt_StatusTopic() names, the bridge's own.
        EXPECT_EQ(j["availability"][0], json::parse(R"({"topic":"quenmira/gw1/status"})"));
        // The second entry is the gateway's state, separate from the bridge's: the bridge may be
        // connected while the gateway has stopped.
        EXPECT_EQ(j["availability"][1], json::parse(R"({"topic":"quenmira/gw1/availability"})"));
        ExpectHomeAssistantKeys(d);
        // With "all", Home Assistant needs each listed topic to report available; under "any" a
        // running bridge would keep the entities of a stopped gateway alive.
        EXPECT_EQ(j["availability_mode"], "all");
        EXPECT_EQ(j["payload_not_available"], "offline");
        EXPECT_TRUE(j.contains("unique_id"));
    }
    // Stands before the early return so that rows expecting no entity are checked too: their empty
    // list must equal an empty result.
    EXPECT_EQ(topics, c.topics);
    // Without a config there is nothing at index 0 to parse.
    if (configs.empty()) return;
    // Only the first config is held against expected. For a row with two topics, such as
    // HumidityAndIllumination, the second entity has its topic and the common rules checked, not
    // its unit or class.
    json first = json::parse(configs[0].config);
    for (auto& [key, value] : c.expected.items())
    {
        // Objects, in practice the device block, are compared field by field, so the config may
        // carry more than the row names, such as a model.
        if (value.is_object())
        {
            for (auto& [k, v] : value.items())
            {
                // Reading a missing key of this non-const json yields null and not an error, so an
                // absent field shows up as a plain mismatch.
                EXPECT_EQ(first[key][k], v) << key << "." << k;
            }
        }
        else
        {
            // The same null makes an expected nullptr match a field that is not there. Arrays are
            // compared whole, so the options of a select must agree in order as well.
            EXPECT_EQ(first[key], value) << key;
        }
    }
}

// What the bridge knows of a sensor names its device; its own settings reach the entities.
TEST(DiscoveryContextTest, SensorDeviceTakesItsDescriptionProfileAndTheBridgeSettings)
{
    // One context is used for a reading, a setting and a gateway resource, to show which of its
    // fields reach each of them.
    mqtt_Context context;
    context.description = "Hall";
    context.eep = "a50205";
    context.profileTitle = "Temperature sensor, 0 to 40 °C";
    context.consoleUrl = "http://gw1.lan:8080/";
    context.expireAfterS = 900;
    auto data = mqtt_DiscoveryFor(Names(), {"sensors/E0180a1b2/data", false, IO_DATA_TYPE_JSON, ""},
                                  {"Temperature"}, context);
    // Ends the test when the count is wrong, before data[0] is read.
    ASSERT_EQ(data.size(), 1u);
    json j = json::parse(data[0].config);
    EXPECT_EQ(j["device"]["name"], "Hall");
    // The profile a50205 is written in pairs and upper case, A5-02-05, and the title follows after
    // a space.
    EXPECT_EQ(j["device"]["model"], "A5-02-05 Temperature sensor, 0 to 40 °C");
    // The serial number is the path's second level, so it stays the same when the description
    // changes.
    EXPECT_EQ(j["device"]["serial_number"], "E0180a1b2");
    EXPECT_EQ(j["device"]["configuration_url"], "http://gw1.lan:8080/");
    EXPECT_EQ(j["expire_after"], 900);
    // A setting does not expire.
    auto enable = mqtt_DiscoveryFor(
        Names(), {"sensors/E0180a1b2/enable", true, IO_DATA_TYPE_BOOLEAN, ""}, {}, context);
    // The same context as before, expiry included; only the kind of resource differs. The size is
    // asserted because enable[0] is read next.
    ASSERT_EQ(enable.size(), 1u);
    EXPECT_FALSE(json::parse(enable[0].config).contains("expire_after"));
    // Without a description or a profile: the identifier names it, and it has no model.
    auto bare = mqtt_DiscoveryFor(
        Names(), {"sensors/E0180a1b2/rssi", false, IO_DATA_TYPE_NUMERIC, "dBm"}, {});
    // bare was generated without a context argument, so this shows the defaults: a name made from
    // the identifier, no model and no expiry.
    json b = json::parse(bare[0].config);
    EXPECT_EQ(b["device"]["name"], "EnOcean E0180a1b2");
    EXPECT_FALSE(b["device"].contains("model"));
    EXPECT_FALSE(b.contains("expire_after"));
    // A gateway resource has no sensor in its path, yet the console's address still reaches its
    // device.
    auto gateway =
        mqtt_DiscoveryFor(Names(), {"settings/learn", true, IO_DATA_TYPE_TRIGGER, ""}, {}, context);
    EXPECT_EQ(json::parse(gateway[0].config)["device"]["configuration_url"],
              "http://gw1.lan:8080/");
    // Yields the second level of a path below sensors, and an empty string for a path that belongs
    // to no sensor.
    EXPECT_EQ(mqtt_SensorOf("sensors/E0180a1b2/eep"), "E0180a1b2");
    EXPECT_EQ(mqtt_SensorOf("settings/learn"), "");
}

// A field of a profile the catalogue knows takes its unit, device class and precision from
// the catalogue: a meter's Energy in kWh counts up, its Power is a measurement in W.
TEST(DiscoveryContextTest, CatalogueFieldsTakeTheirProfilesUnits)
{
    // Shows how the field's name and the catalogue's entry are weighed against each other when
    // both say something about a unit.
    mqtt_Context context;
    context.eep = "a51201";
    // Each entry holds a unit, a flag and a number of decimals. Tariff and Window_handle both lack
    // a unit and differ in the flag: without it Tariff is still a measurement with 0 decimals,
    // with it Window_handle gets neither state class nor precision.
    context.fields = {{"Energy", {"kWh", false, 0}},     {"Power", {"W", false, 1}},
                      {"Tariff", {"", false, 0}},        {"Window_handle", {"", true, 0}},
                      {"Temperature", {"°C", false, 2}}, {"Concentration", {"ppm", false, 0}},
                      {"Humidity_2", {"%", false, 1}},   {"Pressure", {"Pa", false, 0}}};
    struct Row
    {
        const char* key;
        // Held as json and not as text so that nullptr can say that a field must be missing, and
        // so that precision can be a number.
        json unit, deviceClass, stateClass, precision;
    };
    // Temperature shows which side wins when the units agree: the catalogue says 2 decimals, the
    // name's own kind 1, and 1 is expected. For Pressure the units differ, so the catalogue's Pa
    // is expected. Energy is the only row that counts up.
    const Row rows[] = {
        {"Energy", "kWh", "energy", "total_increasing", 0},
        {"Power", "W", "power", "measurement", 1},
        {"Tariff", nullptr, nullptr, "measurement", 0},
        {"Window_handle", nullptr, nullptr, nullptr, nullptr},
        // The name tells the same unit: the name's own kind, with its precision.
        {"Temperature", "°C", "temperature", "measurement", 1},
        // ppm of what, the name does not say: no class.
        {"Concentration", "ppm", nullptr, "measurement", 0},
        {"Humidity_2", "%", "humidity", "measurement", 1},
        // The catalogue's unit over the name's (hPa).
        {"Pressure", "Pa", "pressure", "measurement", 0},
    };
    for (const Row& row : rows)
    {
        // Adds the field's name to a failure message inside the loop, which would otherwise give
        // only the line.
        SCOPED_TRACE(row.key);
        auto d =
            mqtt_DiscoveryFor(Names(), {"sensors/E0180a1b2/values", false, IO_DATA_TYPE_JSON, ""},
                              {row.key}, context);
        ASSERT_EQ(d.size(), 1u);
        json c = json::parse(d[0].config);
        // value() returns the given default, a null json, for a missing key, which equals the
        // nullptr of the row. Tariff must therefore have no unit_of_measurement at all, not an
        // empty one.
        EXPECT_EQ(c.value("unit_of_measurement", json()), row.unit);
        EXPECT_EQ(c.value("device_class", json()), row.deviceClass);
        EXPECT_EQ(c.value("state_class", json()), row.stateClass);
        EXPECT_EQ(c.value("suggested_display_precision", json()), row.precision);
    }
    // Without the catalogue's word (a profile it does not know), the name decides.
    context.fields.clear();
    // The profile is still set in the context, but its fields are gone, so nothing but the name
    // Pressure can supply the unit.
    auto d = mqtt_DiscoveryFor(Names(), {"sensors/E0180a1b2/values", false, IO_DATA_TYPE_JSON, ""},
                               {"Pressure"}, context);
    // hPa comes from the name; the same field gave Pa above while the catalogue's entry was there.
    EXPECT_EQ(json::parse(d[0].config)["unit_of_measurement"], "hPa");
}

// Feeds the large table to DiscoveryTest; a failing resource can be run alone by its row name, for
// example Cases/DiscoveryTest.EntitiesOfAResource/RockerIsOneEvent.
INSTANTIATE_TEST_SUITE_P(Cases, DiscoveryTest, ::testing::ValuesIn(DiscoveryCases),
                         [](const auto& info) { return std::string(info.param.name); });
// ---- the gateway's liveness

struct UpCase
{
    // The suffix of the test name, unique within UpCases.
    const char* name;
    bool running;
    // Seconds on one clock: when the gateway was last heard, how often it should be heard, and the
    // moment of asking. A heard of 0 means that it never was.
    double heard, period, now;
    bool up;
};
// With a period of 60 the bound is 150 s, two and a half periods: last heard at 1000, it is up at
// 1150 and down at 1150.5. With a period of 2, a silence of 6 s is already too long. A period of 0
// counts as 60, so 100 s of silence still passes. The bound itself belongs to the fresh side.
const UpCase UpCases[] = {
    {"RunsAndHeardNow", true, 1000, 60, 1000, true},
    {"HeardAtTheBound", true, 1000, 60, 1150, true},
    {"HeardPastTheBound", true, 1000, 60, 1150.5, false},
    {"SaysItStopped", false, 1000, 60, 1000, false},
    {"NeverHeard", true, 0, 60, 1000, false},
    {"ShortPeriod", true, 1000, 2, 1006, false},
    {"NoPeriodTakesAMinute", true, 1000, 0, 1100, true},
};
// Makes UpCase the parameter of the suite and adds nothing else.
class GatewayUpTest : public ::testing::TestWithParam<UpCase>
{
};
// Both conditions have to hold. SaysItStopped was heard this very moment and is down;
// HeardPastTheBound claims to run and is down as well.
TEST_P(GatewayUpTest, RunsWhileItSaysSoAndItsHeartbeatIsFresh)
{
    const UpCase& c = GetParam();
    // The current time is an argument, so the rows need neither a real clock nor waiting.
    EXPECT_EQ(mqtt_GatewayUp(c.running, c.heard, c.period, c.now), c.up);
}
INSTANTIATE_TEST_SUITE_P(Cases, GatewayUpTest, ::testing::ValuesIn(UpCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The bridge's own counters come from a separate function because they follow other rules of
// availability than the entities of gateway resources.
TEST(BridgeDiscoveryTest, OwnCountersAreDiagnosticsAvailableWithTheBridge)
{
    auto configs = mqtt_BridgeDiscovery(Names());
    // Pins the number of counters, so adding one means changing it here; asserted because
    // configs[0] is read at the end.
    ASSERT_EQ(configs.size(), 5u);
    for (const auto& d : configs)
    {
        json j = json::parse(d.config);
        EXPECT_EQ(j["entity_category"], "diagnostic") << d.topic;
        // A single topic, the bridge's status, takes the place of the list of two: the counters
        // stay readable while the gateway is down.
        EXPECT_EQ(j["availability_topic"], "quenmira/gw1/status") << d.topic;
        // Home Assistant does not accept availability and availability_topic in the same config,
        // so the list must be absent.
        EXPECT_FALSE(j.contains("availability")) << d.topic;
        // rfind() with position 0 can match only at the start of the text, so a result of 0 means
        // that the topic begins with this prefix.
        EXPECT_EQ(j["state_topic"].get<std::string>().rfind("quenmira/gw1/bridge/", 0), 0u);
    }
    // Only the first counter has its full topic fixed; the other four are held to the common rules
    // of the loop.
    EXPECT_EQ(configs[0].topic, "homeassistant/sensor/quenmira_gw1/bridge_published/config");
}
}  // namespace
