#include "mqtt_bridge.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dhub_wire.h"
#include "enocean/EnOceanProfiles.h"
#include "le_event.h"
#include "le_fdMonitor.h"
#include "le_log.h"
#include "le_msg.h"
#include "le_timer.h"
#include "mqtt_batch.h"

namespace
{
// A resource as the bridge keeps it: enough to type a set, publish a value and describe it.
struct Resource
{
    mqtt_Resource info;
    bool hasValue = false;
    std::string valueJson;
    double timestamp = 0;
    bool hasDefault = false;
    std::string defaultJson;
    std::vector<std::string> dataKeys;         // of a sensor's decoded JSON, as seen so far
    std::vector<std::string> discoveryTopics;  // what was announced for it
};

// A message for the broker, kept until the broker acknowledged it (QoS 1 and 2: PUBACK or
// PUBCOMP; QoS 0: written to the socket).
struct Message
{
    std::string topic;
    std::string payload;
    bool retain;
    bool sent = false;
    int mid = 0;
};

mqtt_Options Opt;
le_msg_SessionRef_t Hub = nullptr;
std::vector<uint8_t> HubReply;
int ExitCode = 0;

std::map<std::string, Resource, std::less<>> Resources;
// Discovery topic -> config last sent, so that an unchanged config is not sent again.
std::map<std::string, std::string> Announced;

std::list<Message> Queue;
std::list<Message>::iterator NextToSend = Queue.end();
std::unordered_map<int, std::list<Message>::iterator> InFlight;
uint64_t Dropped = 0;
bool Republishing = false;

mosquitto* Mosq = nullptr;
le_fdMonitor_Ref_t Monitor = nullptr;
bool WatchingWrites = false;  // POLLOUT is on for Monitor
le_timer_Ref_t MiscTimer = nullptr;
le_timer_Ref_t ReconnectTimer = nullptr;
bool Connected = false;
bool Lost = false;  // the connection ended inside a libmosquitto call; cleaned up after it
int BackoffMs = 0;
// Set messages received inside libmosquitto's read, handled once it returned.
std::vector<std::pair<std::string, std::string>> Incoming;
// Discovery configs the broker kept from earlier runs, heard after a connection; those of
// resources deleted meanwhile are cleared once the Data Hub's picture is surely in.
std::set<std::string> KeptConfigs;
le_timer_Ref_t SweepTimer = nullptr;
constexpr uint32_t SweepDelayMs = 2000;

// The bridge's own counters (mqtt_BridgeCounters' order but the queue's level, taken when
// published) and what of them the broker last got.
uint64_t PublishedCount = 0;
uint64_t AcknowledgedCount = 0;
uint64_t DroppedCount = 0;
uint64_t Reconnects = 0;
bool EverConnected = false;
uint64_t CountersSent[5] = {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX};
le_timer_Ref_t CountersTimer = nullptr;
constexpr uint32_t CountersPeriodMs = 60000;

// The gateway's liveness from its status/ resources: said on the availability topic.
double GatewayHeardS = 0;  // its last heartbeat, else its start
enum class Availability
{
    Unknown,
    Online,
    Offline
};
Availability Said = Availability::Unknown;

// ---- the queue

void SendPending();

void Enqueue(std::string topic, std::string payload, bool retain)
{
    // The picture sent again after a connection is bounded by the resources: it never pushes
    // out a value that waited.
    if (Queue.size() >= Opt.queueLimit && !Republishing)
    {
        auto oldest = Queue.begin();
        if (oldest->sent) InFlight.erase(oldest->mid);
        if (NextToSend == oldest) ++NextToSend;
        Queue.erase(oldest);
        DroppedCount++;
        if (Dropped++ == 0)
        {
            LE_WARN("Queue full (%zu values): dropping the oldest", Opt.queueLimit);
        }
    }
    if (!Connected) LE_DEBUG("'%s' waits for the broker", topic.c_str());
    Queue.push_back(Message{std::move(topic), std::move(payload), retain});
    if (NextToSend == Queue.end()) NextToSend = std::prev(Queue.end());
    // Sent at the end of the turn, with whatever else the turn brought.
    mqtt_BatchWanted();
}

void Acknowledged(int mid)
{
    auto it = InFlight.find(mid);
    if (it == InFlight.end()) return;
    Queue.erase(it->second);
    InFlight.erase(it);
    AcknowledgedCount++;
}

void WatchWrites();

// Holds the socket's segments back while several messages are written, and sends them as one.
void Cork(bool on)
{
    const int value = on ? 1 : 0;
    setsockopt(mosquitto_socket(Mosq), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

void SendPending()
{
    if (!Connected || Lost || NextToSend == Queue.end()) return;
    const bool several = std::next(NextToSend) != Queue.end();
    if (several) Cork(true);
    while (Connected && !Lost && NextToSend != Queue.end())
    {
        Message& m = *NextToSend;
        int mid = 0;
        int rc =
            mosquitto_publish_v5(Mosq, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                                 m.payload.data(), Opt.qos, m.retain, nullptr);
        if (rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_OVERSIZE_PACKET ||
            rc == MOSQ_ERR_MALFORMED_UTF8 || rc == MOSQ_ERR_INVAL)
        {
            LE_ERROR("The broker cannot take the message for '%s' (%s): dropped", m.topic.c_str(),
                     mosquitto_strerror(rc));
            NextToSend = Queue.erase(NextToSend);
            continue;
        }
        if (rc != MOSQ_ERR_SUCCESS)
        {
            // The connection is going; everything not acknowledged goes again after it.
            break;
        }
        m.sent = true;
        m.mid = mid;
        PublishedCount++;
        InFlight[mid] = NextToSend;
        ++NextToSend;
    }
    if (several && Mosq) Cork(false);
    WatchWrites();
}

// After a connection ended: what was sent and not acknowledged goes again, in order.
void RewindQueue()
{
    InFlight.clear();
    for (auto& m : Queue)
    {
        m.sent = false;
        m.mid = 0;
    }
    NextToSend = Queue.begin();
}

// ---- the bridge's counters and the gateway's availability

// Outside the queue, at QoS 0: a counter that did not reach the broker is sent again when it
// next changes, and the counters never count themselves.
void PublishDirect(const std::string& topic, const std::string& payload)
{
    if (!Connected || Lost || Mosq == nullptr) return;
    mosquitto_publish_v5(Mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                         payload.data(), 0, true, nullptr);
    WatchWrites();
}

void PublishCounters(bool all)
{
    const uint64_t values[5] = {PublishedCount, AcknowledgedCount,
                                static_cast<uint64_t>(Queue.size()), DroppedCount, Reconnects};
    for (size_t i = 0; i < 5; i++)
    {
        if (!all && values[i] == CountersSent[i]) continue;
        PublishDirect(mqtt_BridgeTopic(Opt.names, mqtt_BridgeCounters[i]),
                      std::to_string(values[i]));
        CountersSent[i] = values[i];
    }
}

void OnCountersTimer(le_timer_Ref_t)
{
    PublishCounters(false);
}

double NowS()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double NumberOf(const char* path)
{
    auto it = Resources.find(path);
    if (it == Resources.end() || !it->second.hasValue) return 0;
    return strtod(it->second.valueJson.c_str(), nullptr);
}

// Says on the availability topic whether the gateway runs, when that changed (or with force,
// after a connection).
void CheckGateway(bool force)
{
    auto running = Resources.find("status/running");
    const bool says = running != Resources.end() && running->second.hasValue &&
                      running->second.valueJson == "true";
    const double heard = std::max(GatewayHeardS, NumberOf("status/started"));
    const bool up = mqtt_GatewayUp(says, heard, NumberOf("status/period"), NowS());
    const Availability now = up ? Availability::Online : Availability::Offline;
    if (!force && now == Said) return;
    if (now != Said && Said != Availability::Unknown)
        LE_INFO("The gateway is %s", up ? "running" : "not running");
    Said = now;
    PublishDirect(mqtt_AvailabilityTopic(Opt.names), up ? "online" : "offline");
}

// ---- publishing the Data Hub

void PublishValue(const std::string& path, const Resource& r)
{
    std::string topic = mqtt_ValueTopic(Opt.names, path);
    if (r.hasValue)
        Enqueue(topic, mqtt_Envelope(r.valueJson, r.timestamp), true);
    else if (r.hasDefault)
        Enqueue(topic, mqtt_Envelope(r.defaultJson, 0), true);
}

// The text a string resource holds (its default while it has no value); empty when none.
std::string TextOf(const std::string& path)
{
    auto it = Resources.find(path);
    if (it == Resources.end()) return "";
    const Resource& r = it->second;
    if (r.hasValue) return mqtt_JsonText(r.valueJson);
    return r.hasDefault ? mqtt_JsonText(r.defaultJson) : std::string();
}

// The profile catalogue's title of a profile number text and its fields, when it knows it.
void DescribeProfile(const std::string& eep, mqtt_Context* context)
{
    EepNumber number = 0;
    if (!Eep_ParseNumber(eep.c_str(), &number)) return;
    const long found = Eep_Find(number);
    if (found < 0) return;
    const auto index = static_cast<size_t>(found);
    context->profileTitle = Eep_TitleAt(index);
    for (size_t f = 0; f < Eep_FieldCountAt(index); f++)
    {
        EepFieldInfo info = Eep_FieldAt(index, f);
        context->fields.emplace(info.name, mqtt_Field{info.unit, info.enumeration, info.decimals});
    }
}

mqtt_Context ContextOf(const std::string& path)
{
    mqtt_Context context;
    context.consoleUrl = Opt.consoleUrl;
    context.expireAfterS = Opt.expireAfterS;
    const std::string sensor = mqtt_SensorOf(path);
    if (sensor.empty()) return context;
    const std::string head = "sensors/" + sensor + "/";
    context.description = TextOf(head + "description");
    context.eep = TextOf(head + "eep");
    DescribeProfile(context.eep, &context);
    return context;
}

// Sends the resource's discovery configs that changed; with force, all of them but those
// whose topic waits in the queue already (pending).
void Announce(Resource& r, bool force, const std::set<std::string>* pending = nullptr)
{
    auto configs = mqtt_DiscoveryFor(Opt.names, r.info, r.dataKeys, ContextOf(r.info.path));
    for (auto& d : configs)
    {
        auto it = Announced.find(d.topic);
        if (!force && it != Announced.end() && it->second == d.config) continue;
        Announced[d.topic] = d.config;
        bool known = false;
        for (const auto& t : r.discoveryTopics)
            known = known || t == d.topic;
        if (!known) r.discoveryTopics.push_back(d.topic);
        if (pending == nullptr || pending->count(d.topic) == 0) Enqueue(d.topic, d.config, true);
    }
}

// A deleted resource: its entities and its retained value go.
void Withdraw(const std::string& path, const Resource& r)
{
    for (const auto& t : r.discoveryTopics)
    {
        Announced.erase(t);
        Enqueue(t, "", true);
    }
    Enqueue(mqtt_ValueTopic(Opt.names, path), "", true);
}

// A sensor's description or profile names its device: every config of the sensor says it
// again. A new profile decodes into other keys: the entities of the old ones go at once, and the
// next telegram brings those of the new.
void SensorSettingChanged(const std::string& path, bool profileChanged)
{
    const std::string sensor = mqtt_SensorOf(path);
    const std::string head = "sensors/" + sensor + "/";
    if (profileChanged)
    {
        for (const char* leaf : {"data", "values"})
        {
            auto it = Resources.find(head + leaf);
            if (it == Resources.end()) continue;
            Resource& r = it->second;
            for (const auto& t : r.discoveryTopics)
            {
                Announced.erase(t);
                Enqueue(t, "", true);
            }
            r.discoveryTopics.clear();
            r.dataKeys.clear();
        }
    }
    for (auto it = Resources.lower_bound(head);
         it != Resources.end() && it->first.compare(0, head.size(), head) == 0; ++it)
        Announce(it->second, false);
}

// Whether path is a learned sensor's resource of that leaf.
bool IsSensorSetting(const std::string& path, const char* leaf)
{
    const std::string sensor = mqtt_SensorOf(path);
    return !sensor.empty() && path == "sensors/" + sensor + "/" + leaf;
}

// A new value of path (now; was the one before, if it had one): a description or profile that
// changed is said again in the sensor's configs.
void NoteSensorSetting(const std::string& path, bool hadValue, const std::string& was,
                       const std::string& now)
{
    if (was == now && hadValue) return;
    if (IsSensorSetting(path, "description"))
        SensorSettingChanged(path, false);
    else if (IsSensorSetting(path, "eep"))
        SensorSettingChanged(path, hadValue && mqtt_JsonText(was) != mqtt_JsonText(now));
}

void LearnKeys(Resource& r, const std::string& json)
{
    if (r.info.type != IO_DATA_TYPE_JSON) return;
    bool added = false;
    for (auto& k : mqtt_JsonKeys(json))
    {
        bool known = false;
        for (const auto& have : r.dataKeys)
            known = known || have == k;
        if (!known)
        {
            r.dataKeys.push_back(k);
            added = true;
        }
    }
    if (added) Announce(r, false);
}

void OnResourceEvent(le_pack_Reader& p)
{
    dhub_wire::ResourceInfo ev;
    if (!dhub_wire::ReadResourceEvent(p, &ev))
    {
        LE_ERROR("A resource event that does not unpack");
        return;
    }
    const std::string& path = ev.path;
    const uint8_t change = ev.change;
    Resource incoming;
    incoming.info.path = path;
    incoming.info.output = ev.output;
    incoming.info.type = ev.type;
    incoming.info.units = ev.units;
    incoming.hasValue = ev.hasValue;
    incoming.valueJson = ev.valueJson;
    incoming.timestamp = ev.timestamp;
    incoming.hasDefault = ev.hasDefault;
    incoming.defaultJson = ev.defaultJson;
    auto it = Resources.find(path);
    if (change == 1)
    {
        if (it == Resources.end()) return;
        LE_DEBUG("Resource '%s' deleted", path.c_str());
        Withdraw(path, it->second);
        Resources.erase(it);
        if (path.rfind("status/", 0) == 0) CheckGateway(false);
        return;
    }
    bool hadValue = false;
    std::string was;
    if (it == Resources.end())
        it = Resources.emplace(path, std::move(incoming)).first;
    else
    {
        hadValue = it->second.hasValue;
        was = it->second.valueJson;
        // Updated, or created again: the kind or type may differ; keys seen stay.
        Resource& r = it->second;
        incoming.dataKeys = std::move(r.dataKeys);
        incoming.discoveryTopics = std::move(r.discoveryTopics);
        r = std::move(incoming);
    }
    Resource& r = it->second;
    Announce(r, false);
    if (r.hasValue) LearnKeys(r, r.valueJson);
    PublishValue(path, r);
    if (r.hasValue) NoteSensorSetting(path, hadValue, was, r.valueJson);
    if (path.rfind("status/", 0) == 0) CheckGateway(false);
}

void OnPushEvent(le_pack_Reader& p)
{
    dhub_wire::PushInfo push;
    if (!dhub_wire::ReadPushEvent(p, &push))
    {
        LE_ERROR("A push event that does not unpack");
        return;
    }
    const std::string& path = push.path;
    const std::string& value = push.valueJson;
    const uint32_t type = push.type;
    const double timestamp = push.timestamp;
    auto it = Resources.find(path);
    if (type == IO_DATA_TYPE_TRIGGER && path == "status/heartbeat")
    {
        GatewayHeardS = std::max(GatewayHeardS, timestamp);
        CheckGateway(false);
    }
    if (type == IO_DATA_TYPE_TRIGGER)
    {
        // An event, not a state: nothing to keep on the broker.
        Enqueue(mqtt_ValueTopic(Opt.names, path), mqtt_Envelope("", timestamp), false);
        return;
    }
    if (it == Resources.end())
    {
        Enqueue(mqtt_ValueTopic(Opt.names, path), mqtt_Envelope(value, timestamp), true);
        return;
    }
    Resource& r = it->second;
    const bool hadValue = r.hasValue;
    const std::string was = std::move(r.valueJson);
    r.hasValue = true;
    r.valueJson = value;
    r.timestamp = timestamp;
    NoteSensorSetting(path, hadValue, was, value);
    LearnKeys(r, value);
    PublishValue(path, r);
    if (path.rfind("status/", 0) == 0) CheckGateway(false);
}

void OnHubEvent(le_msg_SessionRef_t, uint32_t msgId, le_pack_Reader& params, void*)
{
    if (msgId == dhub_wire::PushEvent)
        OnPushEvent(params);
    else if (msgId == dhub_wire::ResourceEvent)
        OnResourceEvent(params);
}

void OnHubClosed(le_msg_SessionRef_t, void*)
{
    LE_ERROR("The Data Hub went away");
    Hub = nullptr;
    ExitCode = 1;
    le_event_StopLoop(1);
}

// ---- set messages

void Refuse(const std::string& topic, const std::string& path, const std::string& why)
{
    LE_WARN("Set of '%s' refused: %s", path.c_str(), why.c_str());
    Enqueue(mqtt_ErrorTopic(Opt.names), mqtt_ErrorMessage(topic, why), false);
}

// Pushes a set into the Data Hub; its refusal's text in *messagePtr.
le_result_t PushToHub(const std::string& path, io_DataType_t type, const std::string& text,
                      std::string* messagePtr)
{
    return dhub_wire::PushText(Hub, HubReply, path, type != IO_DATA_TYPE_TRIGGER, text, messagePtr);
}

// The first press of a two-step trigger (a sensor's delete, the clear of every sensor) and
// when it came: a second within the gateway's window acts.
std::map<std::string, double> FirstPress;
constexpr double TwoStepS = 4.999;

void HandleSet(const std::string& path, const std::string& payload)
{
    std::string topic = mqtt_ValueTopic(Opt.names, path) + "/set";
    auto it = Resources.find(path);
    if (it == Resources.end()) return Refuse(topic, path, "no such resource");
    const Resource& r = it->second;
    if (!r.info.output) return Refuse(topic, path, "an input: only outputs take values");
    std::string text, why;
    if (mqtt_ParseSet(r.info.type, payload, &text, &why) != LE_OK)
    {
        return Refuse(topic, path, why);
    }
    if (Hub == nullptr) return;
    // Learn mode opens on a second push within 5 s, and learning changes nothing stored: one
    // press of Home Assistant's button is enough.
    const bool learn = path == "settings/learn" && r.info.type == IO_DATA_TYPE_TRIGGER;
    for (int push = 0; push < (learn ? 2 : 1); push++)
    {
        std::string message;
        if (PushToHub(path, r.info.type, text, &message) != LE_OK)
            return Refuse(topic, path, message);
    }
    LE_DEBUG("Set of '%s' pushed", path.c_str());
    // Forgetting sensors takes two presses: the first is said to be waiting for the second.
    const std::string sensor = mqtt_SensorOf(path);
    if (r.info.type == IO_DATA_TYPE_TRIGGER &&
        (path == "settings/clear" || (!sensor.empty() && path == "sensors/" + sensor + "/delete")))
    {
        const double now = NowS();
        auto first = FirstPress.find(path);
        if (first != FirstPress.end() && now - first->second < TwoStepS)
        {
            FirstPress.erase(first);
            return;
        }
        FirstPress[path] = now;
        Enqueue(mqtt_ErrorTopic(Opt.names),
                mqtt_ErrorMessage(topic, "waiting for a second press within 5 s"), false);
    }
}

// ---- the broker connection

void ScheduleReconnect();
void Connect();

void WatchWrites()
{
    if (Monitor == nullptr || Mosq == nullptr) return;
    // Changed only when it changes: this runs for every value.
    bool want = mosquitto_want_write(Mosq);
    if (want == WatchingWrites) return;
    WatchingWrites = want;
    if (want)
        le_fdMonitor_Enable(Monitor, POLLOUT);
    else
        le_fdMonitor_Disable(Monitor, POLLOUT);
}

// Tears the connection down after libmosquitto said it ended; never from inside its callbacks.
void Drop()
{
    if (Monitor)
    {
        le_fdMonitor_Delete(Monitor);
        Monitor = nullptr;
    }
    if (Mosq)
    {
        mosquitto_destroy(Mosq);
        Mosq = nullptr;
    }
    if (Connected)
        le_event_SetServiceStatus(
            ("broker " + Opt.host + ":" + std::to_string(Opt.port) + " lost; connecting again")
                .c_str());
    Connected = false;
    Lost = false;
    mqtt_BatchStop();
    RewindQueue();
    ScheduleReconnect();
}

// After every call into libmosquitto: the connection's end, the sets it brought, the writes
// it wants.
void AfterMosquitto(int rc)
{
    if (rc != MOSQ_ERR_SUCCESS && !Lost)
    {
        LE_WARN("Broker connection lost (%s)", mosquitto_strerror(rc));
        Lost = true;
    }
    if (Lost)
    {
        Incoming.clear();
        Drop();
        return;
    }
    auto sets = std::move(Incoming);
    Incoming.clear();
    for (auto& [path, payload] : sets)
        HandleSet(path, payload);
    WatchWrites();
}

// The batches' reading of the socket; false without a connection.
bool ReadBroker()
{
    if (Mosq == nullptr || Lost || !Connected) return false;
    AfterMosquitto(mosquitto_loop_read(Mosq, 1));
    return Mosq != nullptr;
}

void WatchReads(bool on)
{
    if (Monitor == nullptr) return;
    if (on)
        le_fdMonitor_Enable(Monitor, POLLIN);
    else
        le_fdMonitor_Disable(Monitor, POLLIN);
}

void OnSocket(int fd, short events)
{
    int rc = MOSQ_ERR_SUCCESS;
    if (events & (POLLIN | POLLHUP | POLLERR | POLLRDHUP)) rc = mosquitto_loop_read(Mosq, 1);
    if (rc == MOSQ_ERR_SUCCESS && !Lost && (events & POLLOUT) && Mosq)
        rc = mosquitto_loop_write(Mosq, 1);
    AfterMosquitto(rc);
}

void OnMiscTimer(le_timer_Ref_t)
{
    // A gateway that stopped without a word: its heartbeat grows old.
    CheckGateway(false);
    if (Mosq == nullptr) return;
    int rc = mosquitto_loop_misc(Mosq);
    // Before the broker's answer to CONNECT there is nothing to keep alive.
    if (rc == MOSQ_ERR_NO_CONN && !Connected && mosquitto_socket(Mosq) >= 0) rc = MOSQ_ERR_SUCCESS;
    AfterMosquitto(rc);
}

void OnConnect(mosquitto*, void*, int rc, int flags, const mosquitto_property*)
{
    if (rc != 0)
    {
        LE_WARN("The broker refused the connection: %s", mosquitto_reason_string(rc));
        Lost = true;
        return;
    }
    LE_INFO("Connected to the broker at %s:%d", Opt.host.c_str(), Opt.port);
    Connected = true;
    if (EverConnected) Reconnects++;
    EverConnected = true;
    le_event_SetServiceStatus(("connected to " + Opt.host + ":" + std::to_string(Opt.port) + ", " +
                               std::to_string(Reconnects) + " reconnects")
                                  .c_str());
    BackoffMs = 0;
    if (Dropped > 0)
    {
        LE_WARN("%llu values were dropped while the broker was away or slow (queue full)",
                static_cast<unsigned long long>(Dropped));
        Dropped = 0;
    }
    std::string status = mqtt_StatusTopic(Opt.names);
    mosquitto_publish_v5(Mosq, nullptr, status.c_str(), 6, "online", Opt.qos, true, nullptr);
    // No echo of the bridge's own values, and no retained set replayed at each connection.
    std::string sub = mqtt_SubscribeTopic(Opt.names);
    mosquitto_subscribe_v5(Mosq, nullptr, sub.c_str(), Opt.qos,
                           MQTT_SUB_OPT_NO_LOCAL | MQTT_SUB_OPT_SEND_RETAIN_NEVER, nullptr);
    std::string configs = mqtt_DiscoveryWildcard(Opt.names);
    KeptConfigs.clear();
    mosquitto_subscribe_v5(Mosq, nullptr, configs.c_str(), Opt.qos, 0, nullptr);
    le_timer_Restart(SweepTimer);
    // What waited goes first; then the rest of the picture again, for a broker that forgot
    // it. A topic that waits holds its newest message already.
    std::set<std::string> pending;
    for (const auto& m : Queue)
    {
        if (m.retain) pending.insert(m.topic);
    }
    Announced.clear();
    Republishing = true;
    // The bridge's own entities, sent again at every connection, outside the queue that holds
    // what the Data Hub said.
    for (auto& d : mqtt_BridgeDiscovery(Opt.names))
    {
        Announced[d.topic] = d.config;
        PublishDirect(d.topic, d.config);
    }
    for (auto& [path, r] : Resources)
    {
        Announce(r, true, &pending);
        if (pending.count(mqtt_ValueTopic(Opt.names, path)) == 0) PublishValue(path, r);
    }
    Republishing = false;
    SendPending();
    CheckGateway(true);
    PublishCounters(true);
}

void OnDisconnect(mosquitto*, void*, int rc, const mosquitto_property*)
{
    if (!Lost) LE_WARN("Broker connection lost (%s)", mosquitto_strerror(rc));
    Lost = true;
}

void OnPublish(mosquitto*, void*, int mid, int reasonCode, const mosquitto_property*)
{
    if (reasonCode >= 0x80)
    {
        auto it = InFlight.find(mid);
        LE_WARN("The broker refused the message for '%s': %s",
                it == InFlight.end() ? "?" : it->second->topic.c_str(),
                mosquitto_reason_string(reasonCode));
    }
    Acknowledged(mid);
}

void OnMessage(mosquitto*, void*, const mosquitto_message* m, const mosquitto_property*)
{
    if (m->retain && m->payloadlen > 0 && mqtt_IsOwnDiscoveryTopic(Opt.names, m->topic))
    {
        KeptConfigs.insert(m->topic);
        return;
    }
    std::string path;
    if (!mqtt_SetPath(Opt.names, m->topic, &path)) return;
    Incoming.emplace_back(path, std::string(static_cast<const char*>(m->payload),
                                            static_cast<size_t>(m->payloadlen)));
}

void OnSweepTimer(le_timer_Ref_t)
{
    if (Mosq && Connected && !Lost)
    {
        std::string configs = mqtt_DiscoveryWildcard(Opt.names);
        mosquitto_unsubscribe(Mosq, nullptr, configs.c_str());
        WatchWrites();
    }
    for (const auto& topic : KeptConfigs)
    {
        if (Announced.count(topic) != 0) continue;
        LE_INFO("Clearing '%s': its resource is gone", topic.c_str());
        Enqueue(topic, "", true);
    }
    KeptConfigs.clear();
}

void OnReconnectTimer(le_timer_Ref_t)
{
    Connect();
}

void ScheduleReconnect()
{
    BackoffMs = BackoffMs == 0 ? Opt.reconnectMinMs : std::min(BackoffMs * 2, Opt.reconnectMaxMs);
    LE_INFO("Connecting to the broker again in %d ms", BackoffMs);
    le_timer_SetMsInterval(ReconnectTimer, static_cast<uint32_t>(BackoffMs));
    le_timer_Restart(ReconnectTimer);
}

void Connect()
{
    Mosq = mosquitto_new(nullptr, true, nullptr);
    if (Mosq == nullptr)
    {
        LE_ERROR("Cannot make an MQTT client");
        ScheduleReconnect();
        return;
    }
    mosquitto_int_option(Mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Each value goes out at once, not held back until the previous one is acknowledged.
    mosquitto_int_option(Mosq, MOSQ_OPT_TCP_NODELAY, 1);
    std::string status = mqtt_StatusTopic(Opt.names);
    mosquitto_will_set_v5(Mosq, status.c_str(), 7, "offline", Opt.qos, true, nullptr);
    if (!Opt.user.empty()) mosquitto_username_pw_set(Mosq, Opt.user.c_str(), Opt.password.c_str());
    if (!Opt.cafile.empty())
    {
        int rc = mosquitto_tls_set(Mosq, Opt.cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
        {
            LE_ERROR("TLS with %s: %s", Opt.cafile.c_str(), mosquitto_strerror(rc));
        }
    }
    mosquitto_connect_v5_callback_set(Mosq, OnConnect);
    mosquitto_disconnect_v5_callback_set(Mosq, OnDisconnect);
    mosquitto_publish_v5_callback_set(Mosq, OnPublish);
    mosquitto_message_v5_callback_set(Mosq, OnMessage);
    int rc = mosquitto_connect_async(Mosq, Opt.host.c_str(), Opt.port, Opt.keepaliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(Mosq) < 0)
    {
        LE_WARN("Cannot connect to the broker at %s:%d (%s)", Opt.host.c_str(), Opt.port,
                rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc));
        mosquitto_destroy(Mosq);
        Mosq = nullptr;
        ScheduleReconnect();
        return;
    }
    Monitor = le_fdMonitor_Create("mqtt", mosquitto_socket(Mosq), OnSocket, POLLIN);
    WatchingWrites = false;
    WatchWrites();
}

bool WatchHub()
{
    if (!dhub_wire::WatchEverything(OnHubEvent, OnHubClosed, HubReply, &Hub)) return false;
    // A batch is what the Data Hub's events of that long bring: a value after a quiet spell
    // still goes at once.
    if (Opt.batchMs > 0) le_msg_SetEventIntervalMs(Hub, Opt.batchMs);
    return true;
}
}  // namespace

int mqtt_RunBridge(const mqtt_Options& options)
{
    Opt = options;
    mosquitto_lib_init();
    if (!WatchHub())
    {
        LE_ERROR("The Data Hub does not answer");
        return 1;
    }
    ReconnectTimer = le_timer_Create("mqtt reconnect");
    le_timer_SetHandler(ReconnectTimer, OnReconnectTimer);
    SweepTimer = le_timer_Create("mqtt sweep");
    le_timer_SetHandler(SweepTimer, OnSweepTimer);
    le_timer_SetMsInterval(SweepTimer, SweepDelayMs);
    MiscTimer = le_timer_Create("mqtt keepalive");
    le_timer_SetHandler(MiscTimer, OnMiscTimer);
    le_timer_SetMsInterval(MiscTimer, 1000);
    le_timer_SetRepeat(MiscTimer, 0);
    le_timer_Start(MiscTimer);
    CountersTimer = le_timer_Create("mqtt counters");
    le_timer_SetHandler(CountersTimer, OnCountersTimer);
    le_timer_SetMsInterval(CountersTimer, CountersPeriodMs);
    le_timer_SetRepeat(CountersTimer, 0);
    le_timer_Start(CountersTimer);
    mqtt_BatchHooks hooks;
    hooks.send = SendPending;
    hooks.read = ReadBroker;
    hooks.watchReads = WatchReads;
    mqtt_BatchStart(hooks, Opt.batchMs);
    LE_INFO("Bridging the Data Hub to %s:%d as %s/%s", Opt.host.c_str(), Opt.port,
            Opt.names.prefix.c_str(), Opt.names.device.c_str());
    Connect();

    int code = le_event_RunLoopUntilStopped();
    if (Mosq && Connected && !Lost)
    {
        // What the last turn queued, then a stop in order says so itself: the will is for a
        // bridge that vanished.
        SendPending();
        std::string status = mqtt_StatusTopic(Opt.names);
        mosquitto_publish_v5(Mosq, nullptr, status.c_str(), 7, "offline", 0, true, nullptr);
        mosquitto_disconnect_v5(Mosq, 0, nullptr);
    }
    if (!Queue.empty()) LE_INFO("%zu values not acknowledged at the stop", Queue.size());
    if (Monitor) le_fdMonitor_Delete(Monitor);
    if (Mosq) mosquitto_destroy(Mosq);
    mosquitto_lib_cleanup();
    return ExitCode != 0 ? ExitCode : code;
}
