// The Data Hub's two services: io for the gateway and other applications, datahub for dhub
// acting as the cloud. Requests are unpacked and applied to the resource tree (hub.h).
#include "hub_services.h"

#include <memory>
#include <string>
#include <vector>

#include "dhub_wire.h"
#include "hub.h"
#include "io_wire.h"
#include "le_log.h"
#include "le_timer.h"

namespace
{
// A push handler or watch that a client registered; it goes with the client's session.
struct Registration
{
    // A hub callback gets a pointer to this struct as its context and finds here the session that
    // its event goes to.
    le_msg_SessionRef_t session;
    // Chosen by the client and sent back in each io push event. Watches leave it 0, as their
    // events don't carry it.
    uint64_t clientId;
    // A handler id or a watch id, depending on isWatch. It is 0 until the hub call that is given
    // this struct's address has returned the id.
    uint64_t hubId;
    bool isWatch;
};

struct Client
{
    // Held by pointer because the hub keeps the address of each Registration as callback context:
    // growing the vector moves the pointers but leaves the objects where they are.
    std::vector<std::unique_ptr<Registration>> registrations;
};

// Creates the session's Client on first use, so a session that never registers anything has none.
// SessionClosed frees it.
Client* ClientOf(le_msg_SessionRef_t session)
{
    auto* c = static_cast<Client*>(le_msg_GetSessionContextPtr(session));
    if (c == nullptr)
    {
        c = new Client;
        le_msg_SetSessionContextPtr(session, c);
    }
    return c;
}

// Close handler of both services. The hub is told to forget each registration before the Client is
// deleted; in the other order a later push would call back with a dangling context pointer.
void SessionClosed(le_msg_SessionRef_t session, void*)
{
    auto* c = static_cast<Client*>(le_msg_GetSessionContextPtr(session));
    if (c == nullptr) return;
    for (auto& r : c->registrations)
    {
        if (r->isWatch)
            hub_RemoveWatch(r->hubId);
        else
            hub_RemoveHandler(r->hubId);
    }
    delete c;
}

// Ends a session whose message could not be unpacked. No reply is sent, and callers return right
// after it without touching the request again.
void Malformed(le_msg_Request& req)
{
    LE_ERROR("Malformed request %u from client (pid %d); closing its session", req.msgId,
             le_msg_GetClientPid(req.session));
    le_msg_CloseSession(req.session);
}

void RefusedPush(const std::string& path, const io_Value& v, le_result_t result)
{
    // hub_TypeName returns nullptr for an unknown type code, and "?" then stands in, so that a
    // null pointer never reaches the %s.
    LE_WARN("Push of a %s value into '%s' refused (%s)",
            hub_TypeName(v.type) ? hub_TypeName(v.type) : "?", path.c_str(), le_result_Txt(result));
}

// ---- io

void SendIoPush(const hub_PushEvent& push, void* contextPtr)
{
    // Runs inside hub_Push, once for each matching handler, so the event is handed to the session
    // before the push returns to its caller.
    auto* reg = static_cast<Registration*>(contextPtr);
    le_pack_Writer ev = le_msg_NewEvent(reg->session, io_wire::PushEvent);
    ev.U64(reg->clientId);
    ev.Double(push.timestamp);
    io_wire::WriteValue(ev, push.value);
    le_msg_SendEvent(reg->session, ev);
}

// The pushes of a batch are applied in order and committed together with the batches that
// follow within COMMIT_WITHIN_MS: at the radio's line rate a write to the disk for each of the
// gateway's batches costs the daemon more than the telegrams themselves. Handlers and watchers
// hear each push at once; whatever is answered waits for the commit (CommitPushes), so that an
// answer never tells of a value that is not on the disk.
constexpr uint32_t COMMIT_WITHIN_MS = 10;
// Created by the first batch and then kept for reuse; it is null until then, so CommitPushes tests
// it.
le_timer_Ref_t CommitTimer = nullptr;

// Ends the open batch, whether the timer fell due or a request needs its answer now. Stopping the
// timer first gives the next batch a full interval of its own. It is also called when no batch is
// open.
void CommitPushes()
{
    if (CommitTimer) le_timer_Stop(CommitTimer);
    // A batch is one-way: nobody waits for it, so a batch that did not reach the disk is told in
    // the daemon's log (hub_EndBatch), and the Data Hub answers its old values from then on.
    hub_EndBatch();
}

void CommitDue(le_timer_Ref_t)
{
    CommitPushes();
}

// False when the message does not unpack; the pushes before the fault stay applied.
bool ApplyPushBatch(le_pack_Reader& params)
{
    // This can run while an earlier batch still waits for its commit. There is no matching
    // hub_EndBatch here: the one in CommitPushes ends them together.
    hub_BeginBatch();
    bool ok = true;
    while (!params.AtEnd())
    {
        std::string path;
        double timestamp;
        io_Value v;
        if (!params.String(path, IO_MAX_RESOURCE_PATH_LEN) || !params.Double(timestamp) ||
            !io_wire::ReadValue(params, &v))
        {
            // Leaves the loop instead of returning, so that the timer below is still started and
            // the pushes already applied get committed.
            ok = false;
            break;
        }
        // A refused push is only logged and the loop goes on: one bad value does not cost the
        // batch its other pushes.
        le_result_t result = hub_Push(path, timestamp, v);
        if (result != LE_OK) RefusedPush(path, v, result);
    }
    if (CommitTimer == nullptr)
    {
        CommitTimer = le_timer_Create("DataHubCommit");
        le_timer_SetMsInterval(CommitTimer, COMMIT_WITHIN_MS);
        le_timer_SetHandler(CommitTimer, CommitDue);
    }
    // A running timer is left alone, so the interval counts from the first uncommitted batch. With
    // batches at 0, 4 and 8 ms all three are committed at about 10 ms; restarting it each time
    // would let a steady stream put off the commit without end.
    if (!le_timer_IsRunning(CommitTimer)) le_timer_Start(CommitTimer);
    return ok;
}

// Serves one io request. In the switch, a case that breaks has failed to unpack its parameters and
// ends in Malformed; a case that is done returns.
void HandleIo(le_msg_Request& req, void*)
{
    if (req.msgId == io_wire::PushBatch)
    {
        if (!ApplyPushBatch(req.params)) Malformed(req);
        return;
    }
    // Everything but a batch commits first, including the one-way single Push, which therefore
    // runs outside any batch.
    CommitPushes();
    std::string path;
    // RemovePushHandler is the one message without a leading path. Ping must carry one too,
    // although it is answered without using it.
    if (req.msgId != io_wire::RemovePushHandler &&
        !req.params.String(path, IO_MAX_RESOURCE_PATH_LEN))
    {
        Malformed(req);
        return;
    }
    switch (req.msgId)
    {
        case io_wire::CreateInput:
        case io_wire::CreateOutput:
        {
            uint32_t type;
            std::string units;
            if (!req.params.U32(type) || !req.params.String(units, IO_MAX_UNITS_NAME_LEN)) break;
            hub_Kind_t kind = req.msgId == io_wire::CreateOutput ? HUB_OUTPUT : HUB_INPUT;
            // The type is cast unchecked here; hub_Create answers LE_BAD_PARAMETER for one that is
            // not valid, and the client gets that result.
            req.reply.I32(hub_Create(kind, path, static_cast<io_DataType_t>(type), units));
            le_msg_Respond(req);
            return;
        }
        case io_wire::DeleteResource:
            hub_Delete(path);
            le_msg_Respond(req);
            return;
        case io_wire::MarkOptional:
            // The reply carries no result, here as for DeleteResource: it tells only that the
            // request was handled.
            hub_MarkOptional(path);
            le_msg_Respond(req);
            return;
        case io_wire::SetDefault:
        {
            io_Value v;
            if (!io_wire::ReadValue(req.params, &v)) break;
            req.reply.I32(hub_SetDefault(path, v));
            le_msg_Respond(req);
            return;
        }
        case io_wire::Push:
        {
            double timestamp;
            io_Value v;
            if (!req.params.Double(timestamp) || !io_wire::ReadValue(req.params, &v)) break;
            // A single push is one-way like a batch: a refusal goes to the log and the client gets
            // no reply.
            le_result_t result = hub_Push(path, timestamp, v);
            if (result != LE_OK) RefusedPush(path, v, result);
            return;
        }
        case io_wire::Ping:
            req.reply.I32(LE_OK);
            le_msg_Respond(req);
            return;
        case io_wire::AddPushHandler:
        {
            uint32_t type;
            uint64_t clientId;
            // A type out of range is treated as a malformed request, since this reply has no
            // result code to refuse it with.
            if (!req.params.U32(type) || !req.params.U64(clientId) || type > IO_DATA_TYPE_JSON)
            {
                break;
            }
            // Allocated before hub_AddHandler because the hub needs its final address as context;
            // hubId is filled in once the call returns.
            auto reg =
                std::make_unique<Registration>(Registration{req.session, clientId, 0, false});
            reg->hubId =
                hub_AddHandler(path, static_cast<io_DataType_t>(type), SendIoPush, reg.get());
            // The value the path already has goes into the reply rather than out as an event. As
            // all this runs on one thread, no push can fall between adding the handler and reading
            // the value.
            io_Value initial;
            double timestamp = 0;
            bool has =
                hub_InitialValue(path, static_cast<io_DataType_t>(type), &initial, &timestamp);
            req.reply.U64(reg->hubId);
            req.reply.Bool(has);
            if (has)
            {
                req.reply.Double(timestamp);
                io_wire::WriteValue(req.reply, initial);
            }
            ClientOf(req.session)->registrations.push_back(std::move(reg));
            le_msg_Respond(req);
            return;
        }
        case io_wire::RemovePushHandler:
        {
            uint64_t ref;
            if (!req.params.U64(ref)) break;
            // Only this session's own registrations are searched, so a client cannot remove
            // another client's handler by sending its id.
            auto& regs = ClientOf(req.session)->registrations;
            for (auto it = regs.begin(); it != regs.end(); ++it)
            {
                if (!(*it)->isWatch && (*it)->hubId == ref)
                {
                    // The hub lets go of the handler before erase frees the Registration that it
                    // points to.
                    hub_RemoveHandler(ref);
                    regs.erase(it);
                    break;
                }
            }
            // Reached whether or not the id was found: removing an unknown handler is answered the
            // same way.
            le_msg_Respond(req);
            return;
        }
        default:
            LE_ERROR("Unknown io message %u from client (pid %d)", req.msgId,
                     le_msg_GetClientPid(req.session));
            // An unknown id gets no reply, but its session stays open, unlike after a malformed
            // request.
            return;
    }
    Malformed(req);
}

// ---- dhub

constexpr size_t ListBudget = dhub_wire::Protocol.maxMsgSize - 2 * dhub_wire::MaxJsonText;

// The field order is the wire format shared by List, Get and the resource events. The path is not
// included, so callers that need it write it first. Both JSON texts are always written, empty when
// there is no value, which keeps the layout fixed; the flags tell "no value" from a trigger's
// empty text.
void WriteResource(le_pack_Writer& w, const hub_Resource& r)
{
    w.U8(r.kind);
    w.U32(r.type);
    w.String(r.units, IO_MAX_UNITS_NAME_LEN);
    w.Bool(r.hasValue);
    w.String(r.hasValue ? hub_ValueJson(r.value) : "", dhub_wire::MaxJsonText);
    w.Double(r.timestamp);
    w.Bool(r.hasDefault);
    w.String(r.hasDefault ? hub_ValueJson(r.defaultValue) : "", dhub_wire::MaxJsonText);
    w.Bool(r.optional);
}

void Answer(le_msg_Request& req, le_result_t result, const std::string& message)
{
    req.reply.I32(result);
    // Messages may quote a path of up to 1024 bytes as the client sent it, so the text is cut to
    // the limit of the field.
    req.reply.String(message.substr(0, dhub_wire::MaxMessageText), dhub_wire::MaxMessageText);
    le_msg_Respond(req);
}

std::string ValueHint(io_DataType_t type)
{
    switch (type)
    {
        case IO_DATA_TYPE_BOOLEAN:
            return "true or false";
        case IO_DATA_TYPE_NUMERIC:
            return "a finite number";
        case IO_DATA_TYPE_JSON:
            return "JSON text";
        default:
            return "text";
    }
}

// Checks run from the resource to the value, so the client is told the first thing that is wrong.
// For a numeric output, no value gives "give a value (a finite number)" and the text abc gives
// "the value must be a finite number".
void DhubPush(le_msg_Request& req, const std::string& path, bool hasValue, const std::string& text)
{
    hub_Resource r;
    if (hub_Get(path, &r) != LE_OK) return Answer(req, LE_NOT_FOUND, "no such resource: " + path);
    if (r.kind != HUB_OUTPUT)
    {
        return Answer(req, LE_NOT_PERMITTED,
                      path + " is an input: only outputs take pushes from the cloud");
    }
    if (r.type == IO_DATA_TYPE_TRIGGER && hasValue)
    {
        return Answer(req, LE_FORMAT_ERROR, path + " is a trigger: it takes no value");
    }
    // hasValue is separate from the text because an empty text is itself a value for a string
    // resource.
    if (r.type != IO_DATA_TYPE_TRIGGER && !hasValue)
    {
        return Answer(
            req, LE_FORMAT_ERROR,
            path + " is " + hub_TypeName(r.type) + ": give a value (" + ValueHint(r.type) + ")");
    }
    io_Value v;
    le_result_t parsed = hub_ParseValue(r.type, text, &v);
    if (parsed == LE_OVERFLOW)
    {
        return Answer(req, LE_OVERFLOW, "value over 50000 characters");
    }
    if (parsed != LE_OK)
    {
        return Answer(
            req, LE_FORMAT_ERROR,
            path + " is " + hub_TypeName(r.type) + ": the value must be " + ValueHint(r.type));
    }
    // Timestamp 0 has the hub stamp the push with the current time, as the request brings none.
    le_result_t result = hub_Push(path, 0, v);
    Answer(req, result, result == LE_OK ? "" : le_result_Txt(result));
}

void SendWatchPush(const hub_PushEvent& push, void* contextPtr)
{
    auto* reg = static_cast<Registration*>(contextPtr);
    le_pack_Writer ev = le_msg_NewEvent(reg->session, dhub_wire::PushEvent);
    ev.String(push.path, IO_MAX_RESOURCE_PATH_LEN);
    ev.U32(push.value.type);
    ev.Double(push.timestamp);
    ev.String(hub_ValueJson(push.value), dhub_wire::MaxJsonText);
    le_msg_SendEvent(reg->session, ev);
}

// Used for real changes and also, called directly by WatchResources, to list the resources that
// already exist.
void SendResourceEvent(hub_Change_t change, const hub_Resource& r, void* contextPtr)
{
    auto* reg = static_cast<Registration*>(contextPtr);
    le_pack_Writer ev = le_msg_NewEvent(reg->session, dhub_wire::ResourceEvent);
    ev.U8(change);
    ev.String(r.path, IO_MAX_RESOURCE_PATH_LEN);
    WriteResource(ev, r);
    le_msg_SendEvent(reg->session, ev);
}

void DhubCreate(le_msg_Request& req)
{
    uint8_t kind;
    std::string path, units, defaultText;
    uint32_t type;
    bool hasDefault;
    // Path and units are read with a limit of 1024, well over the real ones, so that a path of 80
    // bytes gets a readable answer; past 1024 the session is closed. The kind is checked here
    // because it is cast to the enum below.
    if (!req.params.U8(kind) || !req.params.String(path, 1024) || !req.params.U32(type) ||
        !req.params.String(units, 1024) || !req.params.Bool(hasDefault) ||
        !req.params.String(defaultText, IO_MAX_STRING_VALUE_LEN) || kind > HUB_OUTPUT)
    {
        return Malformed(req);
    }
    auto dataType = static_cast<io_DataType_t>(type);
    if (hub_TypeName(dataType) == nullptr) return Answer(req, LE_BAD_PARAMETER, "unknown type");
    if (path.size() > IO_MAX_RESOURCE_PATH_LEN)
    {
        return Answer(req, LE_BAD_PARAMETER, "path over 79 characters");
    }
    if (units.size() > IO_MAX_UNITS_NAME_LEN)
    {
        return Answer(req, LE_BAD_PARAMETER, "units over 23 characters");
    }
    // The default is parsed before hub_Create, so that a bad default is refused without leaving a
    // new resource behind.
    io_Value def;
    if (hasDefault)
    {
        if (dataType == IO_DATA_TYPE_TRIGGER)
        {
            return Answer(req, LE_BAD_PARAMETER, "a trigger has no default");
        }
        if (hub_ParseValue(dataType, defaultText, &def) != LE_OK)
        {
            return Answer(req, LE_FORMAT_ERROR,
                          std::string("the default must be ") + ValueHint(dataType));
        }
    }
    le_result_t result = hub_Create(static_cast<hub_Kind_t>(kind), path, dataType, units);
    if (result == LE_BAD_PARAMETER)
    {
        return Answer(req, result,
                      "not a valid path: use letters, digits, '_', '-', '.' and '/' "
                      "between names");
    }
    if (result == LE_DUPLICATE)
    {
        return Answer(req, result, path + " exists with another kind, type or units");
    }
    // hub_Create also succeeds for an existing resource with the same kind, type and units, so
    // creating it again with a default replaces its default and keeps its current value.
    if (result == LE_OK && hasDefault) result = hub_SetDefault(path, def);
    Answer(req, result, result == LE_OK ? "" : le_result_Txt(result));
}

void HandleDhub(le_msg_Request& req, void*)
{
    CommitPushes();
    switch (req.msgId)
    {
        case dhub_wire::List:
        {
            std::string prefix, after;
            if (!req.params.String(prefix, 1024) || !req.params.String(after, 1024)) break;
            auto all = hub_List(prefix);
            // Entries are built apart from the reply because more and count come before them on
            // the wire and are known only after the loop.
            le_pack_Writer entries(dhub_wire::Protocol.maxMsgSize);
            uint32_t count = 0;
            bool more = false;
            for (const auto& r : all)
            {
                // after is the last path the client already has. With a, b and c in the tree,
                // after = b yields c alone. Going by path and not by position keeps the paging
                // right when resources come or go between pages; it relies on hub_List sorting by
                // path.
                if (!after.empty() && r.path <= after) continue;
                // Tested before an entry is added, so the first one always goes in and a page with
                // more set is never empty.
                if (entries.Data().size() > ListBudget)
                {
                    more = true;
                    break;
                }
                entries.String(r.path, IO_MAX_RESOURCE_PATH_LEN);
                WriteResource(entries, r);
                count++;
            }
            req.reply.Bool(more);
            req.reply.U32(count);
            // Copied byte by byte, so that no length prefix gets between count and the first
            // entry.
            for (uint8_t b : entries.Data())
                req.reply.U8(b);
            le_msg_Respond(req);
            return;
        }
        case dhub_wire::Get:
        {
            std::string path;
            if (!req.params.String(path, 1024)) break;
            hub_Resource r;
            le_result_t result = hub_Get(path, &r);
            req.reply.I32(result);
            // The resource follows only after LE_OK; on failure the reply ends with the result.
            if (result == LE_OK) WriteResource(req.reply, r);
            le_msg_Respond(req);
            return;
        }
        case dhub_wire::Push:
        {
            std::string path, text;
            bool hasValue;
            // One byte over the limit is let through, so that a text just too long can be answered
            // with LE_OVERFLOW; anything longer fails to unpack and closes the session.
            if (!req.params.String(path, 1024) || !req.params.Bool(hasValue) ||
                !req.params.String(text, IO_MAX_STRING_VALUE_LEN + 1))
            {
                break;
            }
            DhubPush(req, path, hasValue, text);
            return;
        }
        case dhub_wire::Watch:
        {
            std::string prefix;
            if (!req.params.String(prefix, 1024)) break;
            auto reg = std::make_unique<Registration>(Registration{req.session, 0, 0, true});
            reg->hubId = hub_AddWatch(prefix, SendWatchPush, reg.get());
            ClientOf(req.session)->registrations.push_back(std::move(reg));
            le_msg_Respond(req);
            return;
        }
        case dhub_wire::WatchResources:
        {
            std::string prefix;
            bool existing;
            if (!req.params.String(prefix, 1024) || !req.params.Bool(existing)) break;
            auto reg = std::make_unique<Registration>(Registration{req.session, 0, 0, true});
            reg->hubId = hub_AddWatch(prefix, SendWatchPush, reg.get());
            // Attached to the same watch id, so one Registration covers pushes and changes, and
            // hub_RemoveWatch ends both.
            hub_WatchChanges(reg->hubId, SendResourceEvent);
            // Sent before the reply, so the client has them before anything that follows.
            if (existing)
            {
                for (const auto& r : hub_List(prefix))
                    SendResourceEvent(HUB_CREATED, r, reg.get());
            }
            // Must come after the loop above: once moved from, reg is null, while the object keeps
            // the address the hub was given.
            ClientOf(req.session)->registrations.push_back(std::move(reg));
            le_msg_Respond(req);
            return;
        }
        case dhub_wire::Create:
            DhubCreate(req);
            return;
        case dhub_wire::Delete:
        {
            std::string path;
            if (!req.params.String(path, 1024)) break;
            req.reply.I32(hub_Delete(path));
            le_msg_Respond(req);
            return;
        }
        default:
            LE_ERROR("Unknown datahub message %u from client (pid %d)", req.msgId,
                     le_msg_GetClientPid(req.session));
            return;
    }
    Malformed(req);
}
}  // namespace

// Both services share SessionClosed, which works for either because each Registration records
// whether it is a watch or a handler.
hub_Services hub_AdvertiseServices()
{
    hub_Services services;
    services.io =
        le_msg_AdvertiseService(io_wire::ServiceName, io_wire::Protocol, HandleIo, nullptr);
    le_msg_SetServiceCloseHandler(services.io, SessionClosed, nullptr);
    services.dhub =
        le_msg_AdvertiseService(dhub_wire::ServiceName, dhub_wire::Protocol, HandleDhub, nullptr);
    le_msg_SetServiceCloseHandler(services.dhub, SessionClosed, nullptr);
    return services;
}

void hub_HideServices(const hub_Services& services)
{
    le_msg_HideService(services.io);
    le_msg_HideService(services.dhub);
}
