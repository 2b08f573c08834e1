#include "web_hub.h"

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <vector>

#include "dhub_wire.h"
#include "le_event.h"
#include "le_log.h"
#include "le_msg.h"
#include "mqtt_map.h"

namespace
{
// Null while there is no connection: before the start, after a stop and once the Data Hub has
// closed the session.
le_msg_SessionRef_t Hub = nullptr;
std::vector<uint8_t> HubReply;

std::string ErrorBody(const std::string& why)
{
    // The text may come from the Data Hub or quote a value that is not UTF-8; bytes that do not
    // decode are replaced, where a plain dump would throw.
    return nlohmann::json{{"error", why}}.dump(-1, ' ', false,
                                               nlohmann::json::error_handler_t::replace);
}

void NoteLearnUntil(const std::string& valueJson);

void OnResourceEvent(le_pack_Reader& p)
{
    dhub_wire::ResourceInfo ev;
    if (!dhub_wire::ReadResourceEvent(p, &ev))
    {
        LE_ERROR("A resource event that does not unpack");
        return;
    }
    if (ev.change == 1)
    {
        web_Event out;
        if (web_state_Remove(ev.path, &out)) web_stream_Publish(out);
        return;
    }
    web_Resource r{ev.path,      ev.output,    ev.type,       ev.units,      ev.hasValue,
                   ev.valueJson, ev.timestamp, ev.hasDefault, ev.defaultJson};
    bool created = web_state_Find(r.path) == nullptr;
    const bool learnUntil = r.path == "status/learn_until" && r.hasValue;
    const std::string value = r.valueJson;
    web_stream_Publish(web_state_Put(std::move(r), created));
    if (learnUntil) NoteLearnUntil(value);
}

const std::string LearnPath = "settings/learn";
// The gateway acts on a learn push only when a second one follows within this time.
constexpr double TwoStepS = 5;

const std::string LearnUntilPath = "status/learn_until";

// A gateway that tells its learn mode itself (status/learn_until: its end, 0 while off) is the
// one to follow, whoever opened it.
void NoteLearnUntil(const std::string& valueJson)
{
    char* end = nullptr;
    const double until = strtod(valueJson.c_str(), &end);
    if (end == valueJson.c_str()) return;
    web_stream_Publish(web_state_SetLearnUntil(until));
}

// Learn mode opened by whoever pushed (the cloud, dhub, this console), for a gateway that does
// not tell it: the second of two pushes within TwoStepS opens it, as the gateway reads them.
void NoteLearnPush(double timestamp)
{
    if (web_state_Find(LearnUntilPath) != nullptr) return;
    double previous = web_state_LastTrigger(LearnPath);
    if (previous <= 0 || timestamp - previous > TwoStepS || timestamp < previous) return;
    if (web_state_LearnUntil() > timestamp) return;
    web_stream_Publish(web_state_SetLearnUntil(timestamp + web_hub_LearnWindowS));
}

void OnPushEvent(le_pack_Reader& p)
{
    dhub_wire::PushInfo push;
    if (!dhub_wire::ReadPushEvent(p, &push))
    {
        LE_ERROR("A push event that does not unpack");
        return;
    }
    if (push.path == LearnPath) NoteLearnPush(push.timestamp);
    if (push.path == LearnUntilPath) NoteLearnUntil(push.valueJson);
    web_stream_Publish(web_state_Push(push.path, push.timestamp, push.valueJson));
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
    // Cleared so that web_hub_Stop does not close the session again and a push still to come is
    // answered with LE_UNAVAILABLE.
    Hub = nullptr;
    le_event_StopLoop(1);
}

// One push into the Data Hub; LE_OK or the Data Hub's refusal in *whyPtr.
le_result_t PushText(const std::string& path, bool hasValue, const std::string& text,
                     std::string* whyPtr)
{
    return dhub_wire::PushText(Hub, HubReply, path, hasValue, text, whyPtr);
}

double NowS()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
}  // namespace

bool web_hub_Start()
{
    if (!dhub_wire::WatchEverything(OnHubEvent, OnHubClosed, HubReply, &Hub)) return false;
    le_msg_SetEventIntervalMs(Hub, web_hub_EventIntervalMs);
    return true;
}

void web_hub_Stop()
{
    if (Hub == nullptr) return;
    le_msg_CloseSession(Hub);
    Hub = nullptr;
}

void web_hub_Push(const std::string& path, const std::string& text, web_Reply& reply)
{
    const web_Resource* r = web_state_Find(path);
    if (r == nullptr)
    {
        reply = {404, ErrorBody("no such resource")};
        return;
    }
    if (!r->output)
    {
        reply = {400, ErrorBody("an input: only outputs take values")};
        return;
    }
    std::string value, why;
    // The text is checked against the output's type here, so a bad value is a 400 and is not sent
    // to the Data Hub.
    if (mqtt_ParseSet(r->type, text, &value, &why) != LE_OK)
    {
        reply = {400, ErrorBody(why)};
        return;
    }
    le_result_t result = PushText(path, r->type != IO_DATA_TYPE_TRIGGER, value, &why);
    if (result == LE_UNAVAILABLE)
        reply = {503, ErrorBody(why)};
    else if (result != LE_OK)
        reply = {502, ErrorBody(why)};
    else
        reply = {200, "{\"ok\":true}"};
}

namespace
{
// The gateway takes some actions only on two pushes of a trigger within 5 s, so that a single
// stray push does nothing: both go here, one after the other.
bool PushTwice(const std::string& path, web_Reply& reply)
{
    std::string why;
    for (int i = 0; i < 2; i++)
    {
        // The first failure ends the loop and fills the reply. On success the reply is left to the
        // caller.
        le_result_t result = PushText(path, false, "", &why);
        if (result != LE_OK)
        {
            reply = {result == LE_UNAVAILABLE ? 503 : 502, ErrorBody(why)};
            return false;
        }
    }
    return true;
}
}  // namespace

void web_hub_Learn(web_Reply& reply)
{
    if (web_state_Find("settings/learn") == nullptr)
    {
        reply = {409, ErrorBody("no learn mode: the gateway does not run an EnOcean card")};
        return;
    }
    if (!PushTwice("settings/learn", reply)) return;
    // Taken after the second push, when the window opens: a push finished at 1000 s gives 1065.
    // This is wall-clock time in seconds since 1970.
    double until = NowS() + web_hub_LearnWindowS;
    web_stream_Publish(web_state_SetLearnUntil(until));
    reply = {200, "{\"until\":" + std::to_string(until) + "}"};
}

void web_hub_DeleteSensor(const std::string& id, web_Reply& reply)
{
    std::string path = "sensors/" + id + "/delete";
    const web_Resource* r = web_state_Find(path);
    // An ID with a slash would reach another level of the tree: "a/b" gives sensors/a/b/delete.
    // The null test must stay before the type test, which reads through r.
    if (id.empty() || id.find('/') != std::string::npos || r == nullptr ||
        r->type != IO_DATA_TYPE_TRIGGER)
    {
        reply = {404, ErrorBody("no such sensor")};
        return;
    }
    if (PushTwice(path, reply)) reply = {200, "{\"ok\":true}"};
}
