// quenmira-mqtt end to end with the real programs and a real mosquitto broker on loopback:
// discovery and values of a learned sensor, sets from MQTT (learn, a value refused), a broker
// that goes away and comes back, and a broker that wants a password.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../e2e/device_fixture.h"
#include "broker.h"
#include "io.h"
#include "le_event.h"

namespace
{
// Starts the Data Hub, the broker and the bridge as separate processes and watches them from
// outside. Tests change resources through the command line helpers and see the effect on MQTT, or
// publish to a set topic and see it in the Data Hub. The broker has to be started before the
// bridge, which is given its port. Because everything passes between processes, nothing takes
// effect at once: tests wait for a message, a log line or a value before the next step that
// depends on it. Values lie under this prefix, discovery configs under homeassistant/.
const std::string Base = "quenmira/dev/";
const std::string Status = Base + "status";

// The object is the resource path with slashes turned into underscores: addon/input1 as a
// binary_sensor gives homeassistant/binary_sensor/quenmira_dev/addon_input1/config. The dev in it
// is the device name StartBridge passes.
std::string Config(const std::string& component, const std::string& object)
{
    return "homeassistant/" + component + "/quenmira_dev/" + object + "/config";
}

class MqttBridgeTest : public DeviceTest
{
  protected:
    void StartHubOnly()
    {
        hub_ =
            std::make_unique<Program>("datahubd", std::vector<std::string>{"--root", root_.Dir()});
        ASSERT_TRUE(hub_->WaitForLine("ready"));
    }
    void StartBroker(const std::vector<std::string>& lines = {"allow_anonymous true"})
    {
        broker_ = std::make_unique<Broker>(root_.Dir(), lines);
        ASSERT_TRUE(broker_->Started()) << broker_->Log();
    }
    void StartBridge(std::vector<std::string> args = {})
    {
        std::vector<std::string> all = {
            "--root", root_.Dir(), "--port", std::to_string(broker_->Port()), "--device", "dev"};
        all.insert(all.end(), args.begin(), args.end());
        bridge_ = std::make_unique<Program>("quenmira-mqtt", all, true);
    }
    // A subscriber to everything, once the bridge said it is online.
    std::unique_ptr<Subscriber> Watch()
    {
        auto sub = std::make_unique<Subscriber>(broker_->Port());
        sub->Subscribe("#");
        EXPECT_EQ(sub->Connect(), 0);
        EXPECT_TRUE(sub->WaitForMessage(Status, [](const std::string& p) { return p == "online"; }))
            << bridge_->Output();
        return sub;
    }
    void BurstArrivesCompleteAndInOrder(const std::vector<std::string>& bridgeArgs);
    static bool Has(const std::string& payload, const std::string& part)
    {
        return payload.find(part) != std::string::npos;
    }

    // Declared after the device: destroyed first, so the bridge goes before the broker.
    std::unique_ptr<Broker> broker_;
    std::unique_ptr<Program> bridge_;
};

TEST_F(MqttBridgeTest, LearnedSensorAppearsWithDiscoveryAndValuesAndGoesWhenDeleted)
{
    StartBroker();
    StartDevice({"--card", "enocean"});
    ASSERT_EQ(Ctl({"sensor-add", "A50401", "0180a1b2"}), "");
    StartGateway();
    StartBridge();
    auto sub = Watch();
    ASSERT_TRUE(sub->WaitForMessage(Config("button", "settings_learn"),
                                    [](const std::string& p) { return Has(p, "learn/set"); }));

    // One press of Home Assistant's button opens learn mode: the bridge pushes twice.
    sub->Publish(Base + "settings/learn/set", "");
    ASSERT_TRUE(Eventually([&] { return Ctl({"learn"}) == "on\n"; })) << bridge_->Output();
    // The learn state is an entity of its own, on while learn mode lasts.
    EXPECT_TRUE(sub->WaitForMessage(Config("binary_sensor", "status_learn_until"),
                                    [](const std::string& p)
                                    { return Has(p, "\"name\":\"Learn mode\""); }));
    EXPECT_TRUE(sub->WaitForMessage(Base + "status/learn_until", [](const std::string& p)
                                    { return !p.empty() && !Has(p, "\"value\":0,"); }));

    const std::string enable = Config("switch", "sensors_E0180a1b2_enable");
    ASSERT_TRUE(sub->WaitForMessage(
        enable, [](const std::string& p) { return Has(p, "sensors/E0180a1b2/enable/set"); }))
        << bridge_->Output();
    EXPECT_TRUE(sub->WaitForMessage(Config("switch", "sensors_E0180a1b2_enable"),
                                    [](const std::string& p)
                                    {
                                        return Has(p, "\"entity_category\":\"config\"") &&
                                               Has(p, "\"name\":\"Enabled\"") &&
                                               Has(p, "\"serial_number\":\"E0180a1b2\"");
                                    }));
    EXPECT_TRUE(sub->WaitForMessage(
        Config("button", "sensors_E0180a1b2_delete"), [](const std::string& p)
        { return Has(p, "\"enabled_by_default\":false") && Has(p, "press twice within 5 s"); }));
    EXPECT_TRUE(sub->WaitForMessage(Config("sensor", "sensors_E0180a1b2_rssi"),
                                    [](const std::string& p)
                                    { return Has(p, "\"entity_category\":\"diagnostic\""); }));
    EXPECT_TRUE(sub->WaitForMessage(Config("select", "settings_addon_type"),
                                    [](const std::string& p)
                                    { return Has(p, "\"name\":\"Add-on board\""); }));
    EXPECT_TRUE(sub->WaitForMessage(Base + "sensors/E0180a1b2/enable",
                                    [](const std::string& p) { return Has(p, "\"value\":true"); }));

    // The cloud's part through MQTT: the sensor's profile; then decoding after a restart of the
    // gateway (learn mode ends with it).
    sub->Publish(Base + "sensors/E0180a1b2/eep/set", "A50401");
    ASSERT_TRUE(Eventually([&] { return Get("sensors/E0180a1b2/eep") == "\"A50401\"\n"; }));
    StartGateway();
    ASSERT_EQ(Ctl({"sensor-send", "0180a1b2", "Humidity=40", "Temperature=21.12"}), "");
    const std::string data = Base + "sensors/E0180a1b2/data";
    ASSERT_TRUE(sub->WaitForMessage(
        data,
        [](const std::string& p)
        {
            return p.rfind("{\"value\":{\"Humidity\":40.00,\"Temperature\":21.12},\"timestamp\":",
                           0) == 0;
        }))
        << bridge_->Output();
    const std::string temperature = Config("sensor", "sensors_E0180a1b2_data_Temperature");
    ASSERT_TRUE(sub->WaitForMessage(temperature,
                                    [](const std::string& p)
                                    {
                                        return Has(p, "\"unit_of_measurement\":\"°C\"") &&
                                               Has(p,
                                                   "value_json.value.Temperature | default(none)");
                                    }));
    EXPECT_TRUE(sub->WaitForMessage(Config("sensor", "sensors_E0180a1b2_data_Humidity"),
                                    [](const std::string& p) { return Has(p, "\"%\""); }));
    // The profile and its title are the device's model; its description names it.
    EXPECT_TRUE(sub->WaitForMessage(
        temperature,
        [](const std::string& p)
        {
            return Has(p, "\"model\":\"A5-04-01 Temperature and humidity sensor") &&
                   Has(p, "\"device_class\":\"temperature\"") &&
                   Has(p, "\"suggested_display_precision\":1");
        }))
        << sub->Payloads(temperature).back();
    sub->Publish(Base + "sensors/E0180a1b2/description/set", "Hall");
    EXPECT_TRUE(
        sub->WaitForMessage(enable, [](const std::string& p)
                            { return Has(p, "\"device\":{") && Has(p, "\"name\":\"Hall\""); }))
        << bridge_->Output();

    // Values that do not read as the resource's type are refused, never pushed.
    sub->Publish(Base + "sensors/E0180a1b2/enable/set", "maybe");
    sub->Publish(Base + "sensors/E0180a1b2/data/set", "{}");
    sub->Publish(Base + "sensors/E0180a1b2/delete/set", "now");
    ASSERT_TRUE(sub->WaitFor([&] { return sub->Payloads(Base + "error").size() >= 3; }))
        << bridge_->Output();
    auto errors = sub->Payloads(Base + "error");
    EXPECT_TRUE(Has(errors[0], "sensors/E0180a1b2/enable/set")) << errors[0];
    EXPECT_TRUE(Has(errors[0], "true or false")) << errors[0];
    EXPECT_TRUE(Has(errors[1], "an input")) << errors[1];
    EXPECT_TRUE(Has(errors[2], "empty payload")) << errors[2];
    EXPECT_TRUE(Eventually(
        [&] { return Has(bridge_->Output(), "Set of 'sensors/E0180a1b2/enable' refused"); }));
    EXPECT_EQ(Get("sensors/E0180a1b2/enable"), "true\n");
    EXPECT_TRUE(Exists("sensors/E0180a1b2/data"));

    // Another profile: the entities of the keys it does not decode go at once.
    sub->Publish(Base + "sensors/E0180a1b2/eep/set", "D50001");
    EXPECT_TRUE(sub->WaitForMessage(temperature, [](const std::string& p) { return p.empty(); }))
        << bridge_->Output();

    // A profile of the catalogue outside the ten: the telegram's fields on `values`, each an
    // entity with its unit. The same byte of the A5-04-01 telegram, read as A5-02-05: 147 on
    // 255..0 to 0..40 °C.
    sub->Publish(Base + "sensors/E0180a1b2/eep/set", "A50205");
    ASSERT_TRUE(Eventually([&] { return Get("sensors/E0180a1b2/eep") == "\"A50205\"\n"; }));
    // The gateway takes the new profile from its own event of the Data Hub, in its own time: the
    // telegram is sent again until one is decoded by it.
    const auto decoded = [](const std::string& p)
    { return p.rfind("{\"value\":{\"Temperature\":16.94},", 0) == 0; };
    EXPECT_TRUE(Eventually(
        [&]
        {
            EXPECT_EQ(Ctl({"sensor-send", "0180a1b2", "Humidity=45", "Temperature=23.5"}), "");
            return sub->WaitForMessage(Base + "sensors/E0180a1b2/values", decoded, 500);
        }))
        << bridge_->Output();
    EXPECT_TRUE(sub->WaitForMessage(
        Config("sensor", "sensors_E0180a1b2_values_Temperature"),
        [](const std::string& p)
        {
            return Has(p, "\"unit_of_measurement\":\"°C\"") &&
                   Has(p, "\"device_class\":\"temperature\"") &&
                   Has(p, "\"model\":\"A5-02-05 Temperature sensor, 0 to 40 °C\"");
        }))
        << bridge_->Output();

    // Deleted by two sets of its trigger: its entities and values go (empty retained configs).
    // The first is said to wait for the second.
    sub->Publish(Base + "sensors/E0180a1b2/delete/set", "");
    ASSERT_TRUE(sub->WaitFor([&] { return sub->Payloads(Base + "error").size() >= 4; }))
        << bridge_->Output();
    EXPECT_TRUE(Has(sub->Payloads(Base + "error")[3], "waiting for a second press"))
        << sub->Payloads(Base + "error")[3];
    sub->Publish(Base + "sensors/E0180a1b2/delete/set", "");
    for (const auto& topic : {enable, temperature, data})
    {
        EXPECT_TRUE(sub->WaitForMessage(topic, [](const std::string& p) { return p.empty(); }))
            << topic;
    }
    EXPECT_FALSE(Exists("sensors/E0180a1b2/data"));
    // The gateway's own entities stay.
    Subscriber late(broker_->Port());
    late.Subscribe("homeassistant/#");
    ASSERT_EQ(late.Connect(), 0);
    EXPECT_TRUE(late.WaitForMessage(Config("button", "settings_learn"),
                                    [](const std::string& p) { return !p.empty(); }));
    for (const auto& [topic, payload] : late.Messages())
    {
        EXPECT_EQ(topic.find("E0180a1b2"), std::string::npos) << topic << " " << payload;
    }
}

TEST_F(MqttBridgeTest, BrokerStoppedAndStartedAgainLosesNothingAcknowledged)
{
    // With persistence the broker writes sessions and retained messages to the test's root, so
    // they outlast its restart.
    StartBroker(
        {"allow_anonymous true", "persistence true", "persistence_location " + root_.Dir() + "/"});
    StartHubOnly();
    ASSERT_EQ(Dhub({"create", "output", "test/counter", "numeric"}), 0);
    StartBridge();
    const std::string counter = Base + "test/counter";
    // A persistent session: what the broker takes while this client is away is kept for it.
    Subscriber sub(broker_->Port(), "probe", false);
    // QoS 1 is needed here: the broker need not keep QoS 0 messages for a client that is away.
    sub.Subscribe(counter, 1);
    // Values pushed before the bridge watches the Data Hub are never told to it, only the
    // last one as the resource's state: the counting starts once the bridge is online.
    sub.Subscribe(Status, 1);
    ASSERT_EQ(sub.Connect(), 0);
    ASSERT_TRUE(sub.WaitForMessage(Status, [](const std::string& p) { return p == "online"; }))
        << bridge_->Output();
    std::set<int> seen;
    // Rebuilds the set from all payloads received so far. The prefix {"value": is 9 characters
    // long, so atoi starts at the number and stops at the comma: {"value":10,... gives 10. A set
    // is used because QoS 1 may deliver a message twice.
    auto collect = [&]
    {
        seen.clear();
        for (const auto& p : sub.Payloads(counter))
        {
            if (p.rfind("{\"value\":", 0) == 0) seen.insert(atoi(p.c_str() + 9));
        }
    };
    for (int i = 1; i <= 10; i++)
        ASSERT_EQ(Dhub({"push", "test/counter", std::to_string(i)}), 0);
    // The first ten must have arrived before the broker stops, so that what follows tests the
    // outage alone.
    ASSERT_TRUE(sub.WaitFor(
        [&]
        {
            collect();
            return seen.count(10) == 1;
        }))
        << bridge_->Output();

    broker_->Stop();
    // Without this wait some of the next values could be sent into the dying connection instead of
    // being held by the bridge.
    ASSERT_TRUE(Eventually([&] { return Has(bridge_->Output(), "Broker connection lost"); }))
        << bridge_->Output();
    // Acknowledged by the Data Hub while no broker is there.
    for (int i = 11; i <= 30; i++)
        ASSERT_EQ(Dhub({"push", "test/counter", std::to_string(i)}), 0);
    ASSERT_TRUE(broker_->Start()) << broker_->Log();

    ASSERT_TRUE(sub.WaitFor(
        [&]
        {
            collect();
            // Ten from before the outage and twenty pushed during it.
            return seen.size() == 30;
        }))
        << bridge_->Output() << broker_->Log() << "seen " << seen.size() << ":"
        << [&]
    {
        // For the failure message: the first three characters of each value in order of arrival,
        // which shows gaps and repeats.
        std::string all;
        for (const auto& p : sub.Payloads(counter))
        {
            all += ' ';
            all.append(p, 9, 3);
        }
        return all;
    }();
    // Thirty different whole numbers with 1 as the smallest and 30 as the largest can be nothing
    // but 1 to 30, so no value is missing.
    EXPECT_EQ(*seen.begin(), 1);
    EXPECT_EQ(*seen.rbegin(), 30);
    // The last value is the one retained.
    Subscriber late(broker_->Port());
    late.Subscribe(counter);
    ASSERT_EQ(late.Connect(), 0);
    EXPECT_TRUE(late.WaitForMessage(
        counter, [](const std::string& p) { return p.rfind("{\"value\":30,", 0) == 0; }));
}

TEST_F(MqttBridgeTest, BrokerWithPasswordServesOnlyItsUsers)
{
    const std::string secret = "s3cret-Pa55";
    const std::string passwd = root_.Path("passwd");
    std::string out, err;
    // -c creates the file and -b takes the password from the command line instead of asking for
    // it.
    ASSERT_EQ(
        RunProgram("/usr/bin/mosquitto_passwd", {"-c", "-b", passwd, "bridge", secret}, &out, &err),
        0)
        << err;
    StartBroker({"allow_anonymous false", "password_file " + passwd});
    StartHubOnly();
    ASSERT_EQ(Dhub({"create", "input", "uc_input1/value", "numeric", "--units", "percent"}), 0);

    // The broker and user from a configuration file; the command line wins over it.
    std::ofstream(root_.Path("secret")) << secret << "\n";
    // The stream is a temporary and closes with its statement, so the file is complete before the
    // bridge reads it. The broker does not listen on port 1: if the bridge comes online, the
    // --port given by StartBridge has won.
    std::ofstream(root_.Path("bridge.conf"))
        << "# the test's bridge\nport = 1\nuser = bridge\npassword-file = " << root_.Path("secret")
        << "\nqos = 1\n";
    StartBridge({"--config", root_.Path("bridge.conf")});

    Subscriber stranger(broker_->Port());
    stranger.Subscribe("#");
    EXPECT_EQ(stranger.Connect(), 5);  // not authorised

    Subscriber user(broker_->Port());
    user.SetCredentials("bridge", secret);
    user.Subscribe("#");
    ASSERT_EQ(user.Connect(), 0);
    ASSERT_TRUE(user.WaitForMessage(Status, [](const std::string& p) { return p == "online"; }))
        << bridge_->Output();
    // Created while the bridge is running, so it has to notice new resources as well as those it
    // found at its start.
    ASSERT_EQ(Dhub({"create", "output", "t/x", "numeric"}), 0);
    ASSERT_EQ(Dhub({"push", "t/x", "4"}), 0);
    EXPECT_TRUE(user.WaitForMessage(
        Base + "t/x", [](const std::string& p) { return p.rfind("{\"value\":4,", 0) == 0; }));
    EXPECT_TRUE(user.WaitForMessage(Config("sensor", "uc_input1_value"),
                                    [](const std::string& p) { return !p.empty(); }));
    // A condition that stays false makes this a plain wait of 200 ms, time for stray messages to
    // arrive. It comes after the other user has received values, so there was something to see.
    stranger.WaitFor([] { return false; }, 200);
    EXPECT_TRUE(stranger.Messages().empty());
    EXPECT_EQ(bridge_->Output().find(secret), std::string::npos);

    // Stopped in order, the bridge says so itself.
    bridge_->Kill(SIGTERM);
    // A requested end counts as success, exit code 0, unlike the loss of the Data Hub.
    EXPECT_EQ(bridge_->Wait(), 0);
    EXPECT_TRUE(user.WaitForMessage(Status, [](const std::string& p) { return p == "offline"; }));
}

TEST_F(MqttBridgeTest, TlsWithTheBrokersCa)
{
    // A CA of the test's own and a broker certificate for localhost, signed by it.
    auto openssl = [&](std::vector<std::string> args)
    {
        std::string out, err;
        EXPECT_EQ(RunProgram("/usr/bin/openssl", args, &out, &err), 0) << err;
    };
    const std::string d = root_.Dir() + "/";
    // TLS clients compare the host they connect to with this name, so the certificate needs it
    // besides the subject.
    std::ofstream(d + "ext") << "subjectAltName=DNS:localhost\n";
    // The CA signs itself. -nodes leaves the keys without a passphrase; otherwise the broker would
    // have to ask for one when it starts.
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "ca.key", "-out",
             d + "ca.crt", "-days", "2", "-subj", "/CN=quenmira test CA"});
    openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "broker.key", "-out",
             d + "broker.csr", "-subj", "/CN=localhost"});
    // Signs the broker's request with the CA's key. The alternative name is taken from the
    // extension file, as the request does not carry it.
    openssl({"x509", "-req", "-in", d + "broker.csr", "-CA", d + "ca.crt", "-CAkey", d + "ca.key",
             "-CAcreateserial", "-out", d + "broker.crt", "-days", "2", "-extfile", d + "ext"});
    StartBroker({"allow_anonymous true", "cafile " + d + "ca.crt", "certfile " + d + "broker.crt",
                 "keyfile " + d + "broker.key"});
    StartHubOnly();
    ASSERT_EQ(Dhub({"create", "output", "t/x", "boolean"}), 0);
    // The certificate is made out to localhost, so the bridge must connect by that name for the
    // check to succeed.
    StartBridge({"--host", "localhost", "--cafile", d + "ca.crt"});

    Subscriber sub(broker_->Port());
    sub.SetTls(d + "ca.crt");
    sub.Subscribe("quenmira/#");
    ASSERT_EQ(sub.Connect(), 0);
    ASSERT_TRUE(sub.WaitForMessage(Status, [](const std::string& p) { return p == "online"; }))
        << bridge_->Output();
    // For a boolean, on is read as true. The value then returns on the plain topic in its JSON
    // form, and the Data Hub holds it too.
    sub.Publish(Base + "t/x/set", "on");
    EXPECT_TRUE(sub.WaitForMessage(
        Base + "t/x", [](const std::string& p) { return p.rfind("{\"value\":true,", 0) == 0; }));
    EXPECT_EQ(Get("t/x"), "true\n");
}

TEST_F(MqttBridgeTest, EntitiesOfResourcesDeletedWhileTheBridgeWasAwayAreCleared)
{
    StartBroker();
    StartHubOnly();
    ASSERT_EQ(Dhub({"create", "input", "addon/input1", "boolean"}), 0);
    StartBridge();
    const std::string input1 = Config("binary_sensor", "addon_input1");
    {
        // This watcher ends with the scope; the later one starts with no messages of its own, so
        // what it sees is from the second run.
        auto sub = Watch();
        ASSERT_TRUE(sub->WaitForMessage(input1, [](const std::string& p) { return !p.empty(); }));
    }
    bridge_->Kill(SIGTERM);
    // The bridge must be gone before the resource is deleted, or it would see the deletion and
    // clear the config right away.
    ASSERT_EQ(bridge_->Wait(), 0);
    ASSERT_EQ(Dhub({"delete", "addon/input1"}), 0);
    ASSERT_EQ(Dhub({"create", "input", "addon/input2", "boolean"}), 0);

    StartBridge();
    auto sub = Watch();
    // The Data Hub no longer knows this resource, so the new bridge has to clear a config for
    // something it never saw in this run.
    EXPECT_TRUE(sub->WaitForMessage(input1, [](const std::string& p) { return p.empty(); }))
        << bridge_->Output();
    EXPECT_TRUE(sub->WaitForMessage(Config("binary_sensor", "addon_input2"),
                                    [](const std::string& p) { return !p.empty(); }));
}

TEST_F(MqttBridgeTest, FullQueueDropsTheOldestAndSaysHowMany)
{
    StartBroker(
        {"allow_anonymous true", "persistence true", "persistence_location " + root_.Dir() + "/"});
    StartHubOnly();
    ASSERT_EQ(Dhub({"create", "output", "test/counter", "numeric"}), 0);
    // At DEBUG the bridge tells each value it queues while the broker is away.
    setenv("QUENMIRA_LOG_LEVEL", "DEBUG", 1);
    StartBridge({"--queue", "5"});
    unsetenv("QUENMIRA_LOG_LEVEL");
    const std::string counter = Base + "test/counter";
    Subscriber sub(broker_->Port(), "probe", false);
    sub.Subscribe(counter, 1);
    // Once the broker holds the output's discovery config, the bridge has nothing waiting.
    const std::string config = Config("number", "test_counter");
    sub.Subscribe(config, 1);
    ASSERT_EQ(sub.Connect(), 0);
    ASSERT_TRUE(sub.WaitForMessage(config, [](const std::string& p) { return !p.empty(); }));

    broker_->Stop();
    ASSERT_TRUE(Eventually([&] { return Has(bridge_->Output(), "Broker connection lost"); }));
    for (int i = 1; i <= 12; i++)
        ASSERT_EQ(Dhub({"push", "test/counter", std::to_string(i)}), 0);
    auto waiting = [&]
    {
        std::string out = bridge_->Output();
        size_t n = 0;
        for (size_t at = 0;
             (at = out.find(counter + "' waits for the broker", at)) != std::string::npos; at++)
        {
            n++;
        }
        return n;
    };
    ASSERT_TRUE(Eventually([&] { return waiting() == 12; })) << bridge_->Output();
    ASSERT_TRUE(broker_->Start()) << broker_->Log();

    // The five newest waited; the seven before them were dropped, and the log says so.
    std::set<int> seen;
    ASSERT_TRUE(sub.WaitFor(
        [&]
        {
            seen.clear();
            for (const auto& p : sub.Payloads(counter))
                seen.insert(atoi(p.c_str() + 9));
            return seen.count(12) == 1 && seen.size() >= 5;
        }))
        << bridge_->Output();
    EXPECT_EQ(seen, (std::set<int>{8, 9, 10, 11, 12}));
    EXPECT_TRUE(Eventually([&] { return Has(bridge_->Output(), "7 values were dropped"); }))
        << bridge_->Output();
}

// Values pushed back to back reach the bridge in packets of many events, sent in batches: every
// one arrives, in order.
void MqttBridgeTest::BurstArrivesCompleteAndInOrder(const std::vector<std::string>& bridgeArgs)
{
    // The broker keeps every message for a subscriber that is behind (by default it drops past
    // a thousand).
    StartBroker({"allow_anonymous true", "max_queued_messages 0"});
    StartHubOnly();
    io_ConnectService();
    ASSERT_EQ(io_CreateInput("test/burst", IO_DATA_TYPE_NUMERIC, ""), LE_OK);
    StartBridge(bridgeArgs);
    auto sub = Watch();
    constexpr int count = 2000;
    for (int i = 1; i <= count; i++)
        io_PushNumeric("test/burst", 0, i);
    const std::string topic = Base + "test/burst";
    auto values = [&]
    {
        std::vector<int> out;
        for (const auto& p : sub->Payloads(topic))
            out.push_back(atoi(p.c_str() + 9));
        return out;
    };
    // The test's own loop sends what did not fit in the socket to the Data Hub at once.
    EXPECT_TRUE(sub->WaitFor(
        [&]
        {
            le_event_ServiceLoop(0);
            return !values().empty() && values().back() == count;
        }))
        << bridge_->Output();
    std::vector<int> expected;
    for (int i = 1; i <= count; i++)
        expected.push_back(i);
    std::vector<int> got = values();
    // The value that the input held when the subscriber came may come first, retained.
    if (!got.empty() && got.front() != 1) got.erase(got.begin());
    std::string missing;
    for (int i = 1, k = 0; i <= count; i++)
    {
        if (k < static_cast<int>(got.size()) && got[k] == i)
            k++;
        else
            missing += std::to_string(i) + " ";
    }
    EXPECT_EQ(got, expected) << got.size() << " values, missing " << missing;
    io_DisconnectService();
}

TEST_F(MqttBridgeTest, ABurstArrivesCompleteAndInOrder)
{
    BurstArrivesCompleteAndInOrder({});
}

// The Data Hub's events read only every 5 ms come in packets of that long's values.
TEST_F(MqttBridgeTest, ABurstArrivesCompleteAndInOrderInBatchesOfFiveMs)
{
    BurstArrivesCompleteAndInOrder({"--batch-ms", "5"});
}

TEST_F(MqttBridgeTest, DataHubGoneEndsTheBridgeWithOneAndItSaysOffline)
{
    StartBroker();
    StartHubOnly();
    StartBridge();
    auto sub = Watch();
    // SIGKILL gives the hub no chance to say goodbye, so the bridge has to notice the broken
    // connection by itself. The broker is still there to pass on its last status.
    hub_->Kill(SIGKILL);
    EXPECT_EQ(bridge_->Wait(), 1) << bridge_->Output();
    EXPECT_TRUE(sub->WaitForMessage(Status, [](const std::string& p) { return p == "offline"; }));
}

struct RefusedCase
{
    const char* name;
    std::vector<std::string> args;
};

TEST(MqttBridgeCommandLineTest, RefusesWhatCannotWorkBeforeStarting)
{
    TempRoot root;
    const std::string secret = root.Path("secret");
    std::ofstream(secret) << "hunter2\n";
    const RefusedCase cases[] = {
        {"DeviceWithSlash", {"--device", "a/b"}},
        {"DeviceWildcard", {"--device", "dev+"}},
        {"EmptyPrefixLevel", {"--prefix", "site//q"}},
        {"PasswordWithoutUser", {"--password-file", secret}},
        {"MissingPasswordFile", {"--user", "u", "--password-file", root.Path("none")}},
        {"QosOutOfRange", {"--qos", "3"}},
        {"PortOutOfRange", {"--port", "70000"}},
        {"MissingConfig", {"--config", root.Path("none.conf")}},
    };
    for (const auto& c : cases)
    {
        std::string out, err;
        EXPECT_NE(RunProgram("quenmira-mqtt", c.args, &out, &err), 0) << c.name;
        EXPECT_NE(err, "") << c.name;
        EXPECT_EQ(err.find("hunter2"), std::string::npos) << c.name;
    }
    // Nothing started: no run folder under the root.
    EXPECT_FALSE(std::filesystem::exists(root.Path("run")));
}

// ---- the gateway's availability and the diagnostics

// Every entity is available only while the gateway runs: a stop says so at once, and a gateway
// that vanishes (SIGKILL) shows as unavailable once its heartbeat is 2.5 periods old.
TEST_F(MqttBridgeTest, AStoppedGatewayIsUnavailableWithinTheBound)
{
    setenv("QUENMIRA_STATUS_PERIOD_MS", "1000", 1);
    StartBroker();
    StartDevice({"--card", "enocean"});
    StartGateway();
    StartBridge();
    auto sub = Watch();
    const std::string availability = Base + "availability";
    // What the bridge says last: a state, whatever it said while it learned the Data Hub's.
    auto lastIs = [&](const char* word)
    {
        return sub->WaitFor(
            [&]
            {
                auto said = sub->Payloads(availability);
                return !said.empty() && said.back() == word;
            });
    };
    ASSERT_TRUE(lastIs("online")) << bridge_->Output();
    // The counters are diagnostic entities of the gateway's device.
    EXPECT_TRUE(sub->WaitForMessage(Config("sensor", "status_radio_telegrams"),
                                    [](const std::string& p)
                                    {
                                        return Has(p, "\"entity_category\":\"diagnostic\"") &&
                                               Has(p, "\"state_class\":\"total_increasing\"") &&
                                               Has(p, "quenmira/dev/availability");
                                    }));
    EXPECT_TRUE(sub->WaitForMessage(Config("sensor", "bridge_published"), [](const std::string& p)
                                    { return Has(p, "\"entity_category\":\"diagnostic\""); }));
    EXPECT_TRUE(sub->WaitForMessage(Base + "bridge/published",
                                    [](const std::string& p) { return !p.empty(); }));

    // A stop in order: status/running goes false, and the bridge says offline.
    gateway_->Kill(SIGTERM);
    EXPECT_EQ(gateway_->Wait(), 0);
    ASSERT_TRUE(lastIs("offline")) << bridge_->Output();
    EXPECT_EQ(Get("status/running"), "false\n");

    StartGateway();
    ASSERT_TRUE(lastIs("online")) << bridge_->Output();
    // Gone without a word: unavailable once its heartbeat is 2.5 periods old (2.5 s here).
    gateway_->Kill(SIGKILL);
    gateway_->Wait();
    ASSERT_TRUE(lastIs("offline")) << bridge_->Output();
    EXPECT_EQ(Get("status/running"), "true\n") << "a killed gateway says nothing";
    unsetenv("QUENMIRA_STATUS_PERIOD_MS");
}
}  // namespace
