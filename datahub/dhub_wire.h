// The service through which dhub acts as the cloud does (docs/ipc.md has the table).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "io.h"
#include "le_msg.h"
#include "le_timer.h"

namespace dhub_wire
{
inline constexpr const char* ServiceName = "datahub";
// A string value's JSON text can be six times its length (\u escapes).
inline constexpr le_msg_Protocol Protocol = {"quenmira-dhub-1", 1024 * 1024};
inline constexpr uint32_t MaxJsonText = 6 * 50000 + 2;
inline constexpr uint32_t MaxMessageText = 512;

enum MsgId : uint32_t
{
    List = 0,
    Get = 1,
    Push = 2,
    Watch = 3,
    Create = 4,
    Delete = 5,
    // text prefix, Boolean existing: as Watch, and resources created, deleted and updated under
    // the prefix are told too; with existing, every resource there first, as created.
    WatchResources = 6,
};
// Event: text path, uint32 type, double timestamp, text value as JSON ("" for a trigger).
inline constexpr uint32_t PushEvent = 0;
// Event: uint8 change (hub_Change_t: 0 created, 1 deleted, 2 updated), text path, resource.
inline constexpr uint32_t ResourceEvent = 1;

// A push as the push event tells it.
struct PushInfo
{
    std::string path;
    uint32_t type = 0;
    double timestamp = 0;
    std::string valueJson;  // "" for a trigger
};

// A resource as the resource event tells it.
struct ResourceInfo
{
    uint8_t change = 0;  // 0 created, 1 deleted, 2 updated
    std::string path;
    bool output = false;
    io_DataType_t type = IO_DATA_TYPE_TRIGGER;
    std::string units;
    bool hasValue = false;
    std::string valueJson;
    double timestamp = 0;
    bool hasDefault = false;
    std::string defaultJson;
    bool optional = false;
};

namespace detail
{
// The round trip of a client that mostly hears events: quiet could mean a Data Hub that stopped
// reading. A Get of no resource, every IO_ALIVE_CHECK_MS; one that is not answered in time counts
// as the Data Hub going away.
struct AliveCheck
{
    le_msg_SessionRef_t* sessionPtr = nullptr;  // null while the client has no session
    le_msg_SessionHandler_t onClosed = nullptr;
    std::vector<uint8_t> reply;
    le_timer_Ref_t timer = nullptr;
};

inline AliveCheck& Alive()
{
    static AliveCheck check;
    return check;
}

inline void CheckAlive(le_timer_Ref_t timer)
{
    AliveCheck& a = Alive();
    le_msg_SessionRef_t hub = a.sessionPtr ? *a.sessionPtr : nullptr;
    if (hub == nullptr)
    {
        le_timer_Stop(timer);
        return;
    }
    le_pack_Writer w = le_msg_NewRequest(hub, Get);
    w.String("", IO_MAX_RESOURCE_PATH_LEN);
    if (le_msg_RequestSync(hub, w, a.reply, nullptr) == LE_OK) return;
    le_timer_Stop(timer);
    a.onClosed(hub, nullptr);
}

inline void StartAliveCheck(le_msg_SessionRef_t* sessionPtr, le_msg_SessionHandler_t onClosed)
{
    AliveCheck& a = Alive();
    a.sessionPtr = sessionPtr;
    a.onClosed = onClosed;
    if (a.timer == nullptr)
    {
        a.timer = le_timer_Create("DataHubAlive");
        le_timer_SetRepeat(a.timer, 0);
        le_timer_SetHandler(a.timer, CheckAlive);
    }
    le_timer_SetMsInterval(a.timer, io_AliveCheckMs());
    le_timer_Restart(a.timer);
}
}  // namespace detail

// For a client that mirrors the whole Data Hub: connects (waiting until the service is there),
// sets the handlers and asks for every resource and push, the existing resources first.
// QUENMIRA_DATAHUB_TIMEOUT_MS bounds each answer (10 s unless set), and a round trip while the
// loop runs tells a Data Hub that stopped reading (io.h): onClosed hears of it as of one that went
// away. The client sets *sessionPtr to null when it closes the session itself. False when the
// Data Hub does not answer; *sessionPtr is set in any case.
inline bool WatchEverything(le_msg_EventHandler_t onEvent, le_msg_SessionHandler_t onClosed,
                            std::vector<uint8_t>& replyBuffer, le_msg_SessionRef_t* sessionPtr)
{
    le_msg_SessionRef_t hub = le_msg_Connect(ServiceName, Protocol);
    *sessionPtr = hub;
    le_msg_SetReplyTimeout(hub, io_ReplyTimeoutMs());
    le_msg_SetEventHandler(hub, onEvent, nullptr);
    le_msg_SetSessionCloseHandler(hub, onClosed, nullptr);
    le_pack_Writer w = le_msg_NewRequest(hub, WatchResources);
    w.String("", 1024);
    w.Bool(true);
    if (le_msg_RequestSync(hub, w, replyBuffer, nullptr) != LE_OK) return false;
    detail::StartAliveCheck(sessionPtr, onClosed);
    return true;
}

// False for an event that does not unpack.
inline bool ReadPushEvent(le_pack_Reader& p, PushInfo* pushPtr)
{
    return p.String(pushPtr->path, IO_MAX_RESOURCE_PATH_LEN) && p.U32(pushPtr->type) &&
           p.Double(pushPtr->timestamp) && p.String(pushPtr->valueJson, MaxJsonText);
}

inline bool ReadResourceEvent(le_pack_Reader& p, ResourceInfo* r)
{
    uint8_t kind;
    uint32_t type;
    if (!p.U8(r->change) || !p.String(r->path, IO_MAX_RESOURCE_PATH_LEN) || !p.U8(kind) ||
        !p.U32(type) || !p.String(r->units, 1024) || !p.Bool(r->hasValue) ||
        !p.String(r->valueJson, MaxJsonText) || !p.Double(r->timestamp) || !p.Bool(r->hasDefault) ||
        !p.String(r->defaultJson, MaxJsonText) || !p.Bool(r->optional) || type > IO_DATA_TYPE_JSON)
    {
        return false;
    }
    r->output = kind == 1;
    r->type = static_cast<io_DataType_t>(type);
    return true;
}
// A push as the cloud makes it: text read as the resource's type, no value for a trigger.
// LE_OK, LE_UNAVAILABLE when the Data Hub is not there or does not answer, or the Data Hub's
// refusal; its reason in *whyPtr.
inline le_result_t PushText(le_msg_SessionRef_t hub, std::vector<uint8_t>& replyBuf,
                            const std::string& path, bool hasValue, const std::string& text,
                            std::string* whyPtr)
{
    if (hub == nullptr)
    {
        *whyPtr = "the Data Hub is not there";
        return LE_UNAVAILABLE;
    }
    le_pack_Writer w = le_msg_NewRequest(hub, Push);
    w.String(path, 1024);
    w.Bool(hasValue);
    w.String(text, IO_MAX_STRING_VALUE_LEN + 1);
    le_pack_Reader reply;
    if (le_msg_RequestSync(hub, w, replyBuf, &reply) != LE_OK)
    {
        *whyPtr = "the Data Hub does not answer";
        return LE_UNAVAILABLE;
    }
    int32_t result = LE_FAULT;
    reply.I32(result);
    reply.String(*whyPtr, MaxMessageText);
    return static_cast<le_result_t>(result);
}
}  // namespace dhub_wire
