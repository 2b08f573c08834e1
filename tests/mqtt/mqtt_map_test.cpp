// The bridge's topics, payloads and discovery configs, without a broker.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mqtt_map.h"

namespace
{
using nlohmann::json;

mqtt_Names Names()
{
    mqtt_Names n;
    n.prefix = "quenmira";
    n.device = "gw1";
    return n;
}

struct SetCase
{
    const char* name;
    io_DataType_t type;
    std::string payload;
    le_result_t result;
    const char* text;  // what goes to the Data Hub when accepted
};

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

class ParseSetTest : public ::testing::TestWithParam<SetCase>
{
};

TEST_P(ParseSetTest, ReadsThePayloadByTheResourceType)
{
    const SetCase& c = GetParam();
    std::string text = "unchanged", why;
    EXPECT_EQ(mqtt_ParseSet(c.type, c.payload, &text, &why), c.result);
    if (c.result == LE_OK)
    {
        EXPECT_EQ(text, c.text ? std::string(c.text) : c.payload);
        EXPECT_EQ(why, "");
    }
    else
    {
        EXPECT_EQ(text, "unchanged");
        EXPECT_NE(why, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseSetTest, ::testing::ValuesIn(SetCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct TopicCase
{
    const char* name;
    const char* topic;
    const char* path;  // nullptr: not a set topic
};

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

class SetTopicTest : public ::testing::TestWithParam<TopicCase>
{
};

TEST_P(SetTopicTest, FindsThePathOfASetTopic)
{
    const TopicCase& c = GetParam();
    std::string path;
    EXPECT_EQ(mqtt_SetPath(Names(), c.topic, &path), c.path != nullptr);
    if (c.path)
    {
        EXPECT_EQ(path, c.path);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SetTopicTest, ::testing::ValuesIn(TopicCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MqttNamesTest, TopicsAndLevels)
{
    mqtt_Names n = Names();
    EXPECT_EQ(mqtt_ValueTopic(n, "uc_input1/value"), "quenmira/gw1/uc_input1/value");
    EXPECT_EQ(mqtt_StatusTopic(n), "quenmira/gw1/status");
    EXPECT_EQ(mqtt_ErrorTopic(n), "quenmira/gw1/error");
    EXPECT_EQ(mqtt_SubscribeTopic(n), "quenmira/gw1/#");
    n.device = "gw.site-1";
    EXPECT_EQ(mqtt_NodeId(n), "quenmira_gw_site-1");

    for (const char* good : {"quenmira", "a b", "gw.1"})
        EXPECT_TRUE(mqtt_ValidLevel(good)) << good;
    for (const char* bad : {"", "a/b", "a+", "#"})
        EXPECT_FALSE(mqtt_ValidLevel(bad)) << bad;
    EXPECT_FALSE(mqtt_ValidLevel(std::string("a\0b", 3)));
    n = Names();
    EXPECT_EQ(mqtt_DiscoveryWildcard(n), "homeassistant/+/quenmira_gw1/+/config");
    EXPECT_TRUE(
        mqtt_IsOwnDiscoveryTopic(n, "homeassistant/switch/quenmira_gw1/addon_output1/config"));
    for (const char* other :
         {"homeassistant/switch/quenmira_gw2/x/config",
          "homeassistant/switch/quenmira_gw1/x/y/config", "homeassistant/quenmira_gw1/x/config",
          "homeassistant/switch/quenmira_gw1/x/state", "other/switch/quenmira_gw1/x/config"})
    {
        EXPECT_FALSE(mqtt_IsOwnDiscoveryTopic(n, other)) << other;
    }
    EXPECT_TRUE(mqtt_ValidPrefix("site/quenmira"));
    for (const char* bad : {"", "/quenmira", "site//q", "site/", "site/+"})
        EXPECT_FALSE(mqtt_ValidPrefix(bad)) << bad;
}

TEST(MqttPayloadTest, EnvelopeKeepsTheDataHubTextAsItIs)
{
    // The decoded telegram's text goes in as the Data Hub holds it: spaces and two decimals.
    EXPECT_EQ(mqtt_Envelope("{\"Current1\":1.50, \"Current2\":0.00}", 1797417212.5),
              "{\"value\":{\"Current1\":1.50, \"Current2\":0.00},\"timestamp\":1797417212.5}");
    EXPECT_EQ(mqtt_Envelope("true", 12), "{\"value\":true,\"timestamp\":12}");
    EXPECT_EQ(mqtt_Envelope("\"a\\\"b\"", 0.25), "{\"value\":\"a\\\"b\",\"timestamp\":0.25}");
    // A trigger has no value; a default has no time stamp.
    EXPECT_EQ(mqtt_Envelope("", 3), "{\"value\":null,\"timestamp\":3}");
    EXPECT_EQ(mqtt_Envelope("false", 0), "{\"value\":false,\"timestamp\":null}");
    EXPECT_TRUE(json::accept(mqtt_Envelope("{\"a\":1}", 1797417212.3747056)));

    json e = json::parse(mqtt_ErrorMessage("quenmira/gw1/x/set", "a \"Boolean\" takes true"));
    EXPECT_EQ(e["topic"], "quenmira/gw1/x/set");
    EXPECT_EQ(e["error"], "a \"Boolean\" takes true");
}

TEST(MqttPayloadTest, JsonKeysInTheirOrder)
{
    EXPECT_EQ(mqtt_JsonKeys("{\"Humidity\":40.00,\"Temperature\":21.12}"),
              (std::vector<std::string>{"Humidity", "Temperature"}));
    EXPECT_EQ(mqtt_JsonKeys("{\"RawData\": \"A5112233\"}"), (std::vector<std::string>{"RawData"}));
    EXPECT_TRUE(mqtt_JsonKeys("[1,2]").empty());
    EXPECT_TRUE(mqtt_JsonKeys("5").empty());
    EXPECT_TRUE(mqtt_JsonKeys("{broken").empty());
}

// One discovery row: the resource, and what its (first) entity must say.
struct DiscoveryCase
{
    const char* name;
    mqtt_Resource resource;
    std::vector<std::string> keys;
    std::vector<std::string> topics;  // every config topic, in order
    json expected;                    // fields the first config must hold
};

const std::string Node = "quenmira_gw1";
const std::string Base = "quenmira/gw1/";
const json Gateway = {{"identifiers", {Node}}};
const json Sensor = {{"identifiers", {Node + "_E0180a1b2"}}, {"via_device", Node}};

const json Meter = {
    {"identifiers", {Node + "_modbus_meter"}}, {"name", "Modbus meter"}, {"via_device", Node}};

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
     {{"command_topic", Base + "settings/learn/set"}, {"payload_press", ""}, {"device", Gateway}}},
    {"SensorEnableIsASwitch",
     {"sensors/E0180a1b2/enable", true, IO_DATA_TYPE_BOOLEAN, ""},
     {},
     {"homeassistant/switch/quenmira_gw1/sensors_E0180a1b2_enable/config"},
     {{"name", "enable"},
      {"command_topic", Base + "sensors/E0180a1b2/enable/set"},
      {"state_topic", Base + "sensors/E0180a1b2/enable"},
      {"payload_on", "true"},
      {"state_on", "true"},
      {"device", Sensor}}},
    {"SensorDeleteIsAButton",
     {"sensors/E0180a1b2/delete", true, IO_DATA_TYPE_TRIGGER, ""},
     {},
     {"homeassistant/button/quenmira_gw1/sensors_E0180a1b2_delete/config"},
     {{"command_topic", Base + "sensors/E0180a1b2/delete/set"}, {"device", Sensor}}},
    {"SecureIsABinarySensor",
     {"sensors/E0180a1b2/secure", false, IO_DATA_TYPE_BOOLEAN, ""},
     {},
     {"homeassistant/binary_sensor/quenmira_gw1/sensors_E0180a1b2_secure/config"},
     {{"state_topic", Base + "sensors/E0180a1b2/secure"}, {"payload_on", "true"}}},
    {"ConverterInputIsAPercentSensor",
     {"uc_input3/value", false, IO_DATA_TYPE_NUMERIC, "percent"},
     {},
     {"homeassistant/sensor/quenmira_gw1/uc_input3_value/config"},
     {{"state_topic", Base + "uc_input3/value"},
      {"unit_of_measurement", "%"},
      {"value_template", "{{ value_json.value }}"},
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
     {{"state_topic", Base + "addon/input3"}}},
    {"AddOnOutputIsASwitch",
     {"addon/output5", true, IO_DATA_TYPE_BOOLEAN, ""},
     {},
     {"homeassistant/switch/quenmira_gw1/addon_output5/config"},
     {{"command_topic", Base + "addon/output5/set"}}},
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
      {"state_topic", Base + "sensors/E0180a1b2/data"},
      {"value_template", "{{ value_json.value.Temperature }}"},
      {"unique_id", Node + "_sensors_E0180a1b2_data_Temperature"},
      {"device", Sensor}}},
    {"CurrentChannelsInAmperes",
     {"sensors/E0180a1b2/data", false, IO_DATA_TYPE_JSON, ""},
     {"Current2"},
     {"homeassistant/sensor/quenmira_gw1/sensors_E0180a1b2_data_Current2/config"},
     {{"unit_of_measurement", "A"}, {"device_class", "current"}}},
    {"ButtonsAreBinarySensors",
     {"sensors/E0180a1b2/data", false, IO_DATA_TYPE_JSON, ""},
     {"Button0"},
     {"homeassistant/binary_sensor/quenmira_gw1/sensors_E0180a1b2_data_Button0/config"},
     {{"payload_on", "1"}, {"payload_off", "0"}}},
    {"UnknownKeyWithoutUnit",
     {"sensors/E0180a1b2/data", false, IO_DATA_TYPE_JSON, ""},
     {"RawData", "odd key"},  // a key that is not a plain name gets no entity
     {"homeassistant/sensor/quenmira_gw1/sensors_E0180a1b2_data_RawData/config"},
     {{"name", "RawData"}}},
    {"CatalogueValuesOneEntityPerField",
     {"sensors/E0180a1b2/values", false, IO_DATA_TYPE_JSON, ""},
     {"Supply_voltage", "Motion"},
     {"homeassistant/sensor/quenmira_gw1/sensors_E0180a1b2_values_Supply_voltage/config",
      "homeassistant/sensor/quenmira_gw1/sensors_E0180a1b2_values_Motion/config"},
     {{"name", "Supply_voltage"},
      {"unit_of_measurement", "V"},
      {"device_class", "voltage"},
      {"state_topic", Base + "sensors/E0180a1b2/values"},
      {"value_template",
       "{{ value_json.value.Supply_voltage.text if "
       "value_json.value.Supply_voltage is mapping else "
       "value_json.value.Supply_voltage }}"},
      {"device", Sensor}}},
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
      {"entity_category", "diagnostic"}}},
    {"DescriptionIsAText",
     {"sensors/E0180a1b2/description", true, IO_DATA_TYPE_STRING, ""},
     {},
     {"homeassistant/text/quenmira_gw1/sensors_E0180a1b2_description/config"},
     {{"command_topic", Base + "sensors/E0180a1b2/description/set"},
      {"state_topic", Base + "sensors/E0180a1b2/description"},
      {"device", Sensor}}},
    {"PeriodIsANumberInSeconds",
     {"uc_input1/period", true, IO_DATA_TYPE_NUMERIC, "s"},
     {},
     {"homeassistant/number/quenmira_gw1/uc_input1_period/config"},
     {{"command_topic", Base + "uc_input1/period/set"},
      {"unit_of_measurement", "s"},
      {"mode", "box"}}},
    {"JsonOutputHasNone", {"x/config", true, IO_DATA_TYPE_JSON, ""}, {}, {}, {}},
    // The gateway's status: diagnostic entities.
    {"StatusCounterCountsUp",
     {"status/radio/telegrams", false, IO_DATA_TYPE_NUMERIC, "count"},
     {},
     {"homeassistant/sensor/quenmira_gw1/status_radio_telegrams/config"},
     {{"entity_category", "diagnostic"},
      {"state_class", "total_increasing"},
      {"name", "status/radio/telegrams"},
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

class DiscoveryTest : public ::testing::TestWithParam<DiscoveryCase>
{
};

TEST_P(DiscoveryTest, EntitiesOfAResource)
{
    const DiscoveryCase& c = GetParam();
    auto configs = mqtt_DiscoveryFor(Names(), c.resource, c.keys);
    std::vector<std::string> topics;
    for (const auto& d : configs)
    {
        topics.push_back(d.topic);
        json j = json::parse(d.config);
        // Every entity goes unavailable with the bridge and with the gateway.
        EXPECT_EQ(j["availability"], json::parse(R"([{"topic":"quenmira/gw1/status"},
                                                     {"topic":"quenmira/gw1/availability"}])"));
        EXPECT_EQ(j["availability_mode"], "all");
        EXPECT_EQ(j["payload_not_available"], "offline");
        EXPECT_TRUE(j.contains("unique_id"));
    }
    EXPECT_EQ(topics, c.topics);
    if (configs.empty()) return;
    json first = json::parse(configs[0].config);
    for (auto& [key, value] : c.expected.items())
    {
        if (value.is_object())
        {
            for (auto& [k, v] : value.items())
            {
                EXPECT_EQ(first[key][k], v) << key << "." << k;
            }
        }
        else
        {
            EXPECT_EQ(first[key], value) << key;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DiscoveryTest, ::testing::ValuesIn(DiscoveryCases),
                         [](const auto& info) { return std::string(info.param.name); });
// ---- the gateway's liveness

struct UpCase
{
    const char* name;
    bool running;
    double heard, period, now;
    bool up;
};
const UpCase UpCases[] = {
    {"RunsAndHeardNow", true, 1000, 60, 1000, true},
    {"HeardAtTheBound", true, 1000, 60, 1150, true},
    {"HeardPastTheBound", true, 1000, 60, 1150.5, false},
    {"SaysItStopped", false, 1000, 60, 1000, false},
    {"NeverHeard", true, 0, 60, 1000, false},
    {"ShortPeriod", true, 1000, 2, 1006, false},
    {"NoPeriodTakesAMinute", true, 1000, 0, 1100, true},
};
class GatewayUpTest : public ::testing::TestWithParam<UpCase>
{
};
TEST_P(GatewayUpTest, RunsWhileItSaysSoAndItsHeartbeatIsFresh)
{
    const UpCase& c = GetParam();
    EXPECT_EQ(mqtt_GatewayUp(c.running, c.heard, c.period, c.now), c.up);
}
INSTANTIATE_TEST_SUITE_P(Cases, GatewayUpTest, ::testing::ValuesIn(UpCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BridgeDiscoveryTest, OwnCountersAreDiagnosticsAvailableWithTheBridge)
{
    auto configs = mqtt_BridgeDiscovery(Names());
    ASSERT_EQ(configs.size(), 5u);
    for (const auto& d : configs)
    {
        json j = json::parse(d.config);
        EXPECT_EQ(j["entity_category"], "diagnostic") << d.topic;
        EXPECT_EQ(j["availability_topic"], "quenmira/gw1/status") << d.topic;
        EXPECT_FALSE(j.contains("availability")) << d.topic;
        EXPECT_EQ(j["state_topic"].get<std::string>().rfind("quenmira/gw1/bridge/", 0), 0u);
    }
    EXPECT_EQ(configs[0].topic, "homeassistant/sensor/quenmira_gw1/bridge_published/config");
}
}  // namespace
