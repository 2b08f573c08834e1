/*
 * Checks paths, units and texts for the Data Hub, wraps values in io_Value and passes them to the
 * io_Backend in use. The built-in backend talks over an IPC session: pushes gather in one batch
 * per loop turn, while other requests first send that batch and then wait for their reply. Pushes
 * for this client come back through io_DeliverPush, which finds the handler by client id and calls
 * it with the signature of its type. A backend has to be set or connected before resources are
 * used. A missing backend or a failed round trip ends the process.
 */
#include "io.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "io_backend.h"
#include "io_wire.h"
#include "le_event.h"
#include "le_log.h"
#include "le_msg.h"
#include "le_timer.h"

namespace
{
// One registered push handler. Its address, cast to the reference type of its data type, is what
// the caller holds, while the record itself is owned by Handlers.
struct Handler
{
    io_DataType_t type;
    // Stored without its signature; type decides which one io_DeliverPush casts it back to, so the
    // two must match.
    void* func;
    void* context;
    // Chosen on this side and sent with the registration; a push event carries it back to name the
    // handler.
    uint64_t clientId;
    // The backend's own id for the registration, needed to remove it there.
    uint64_t backendRef;
};

// Not owned. Null means not connected, and both connect functions do nothing while it is set.
const io_Backend* Backend = nullptr;
std::unordered_map<uint64_t, std::unique_ptr<Handler>> Handlers;
uint64_t NextClientId = 1;

// ---- limits that end the caller

const char* CheckPath(const char* path)
{
    if (path == nullptr) LE_FATAL("Data Hub path is null");
    if (strlen(path) > IO_MAX_RESOURCE_PATH_LEN)
    {
        LE_FATAL("Data Hub path over %u characters: '%.100s...'", IO_MAX_RESOURCE_PATH_LEN, path);
    }
    return path;
}

const char* CheckUnits(const char* units)
{
    // Null units are treated as no units, unlike a null path, which is fatal.
    if (units == nullptr) return "";
    if (strlen(units) > IO_MAX_UNITS_NAME_LEN)
    {
        LE_FATAL("Data Hub units over %u characters: '%.100s'", IO_MAX_UNITS_NAME_LEN, units);
    }
    return units;
}

// Builds string and JSON values alike. The text is copied, which lets a pending push outlive the
// caller's buffer, and JSON is not parsed here.
io_Value TextValue(io_DataType_t type, const char* path, const char* text)
{
    if (text == nullptr) LE_FATAL("Null value for '%s'", path);
    size_t len = strlen(text);
    if (len > IO_MAX_STRING_VALUE_LEN)
    {
        LE_FATAL("Value of '%s' over %u characters (%zu)", path, IO_MAX_STRING_VALUE_LEN, len);
    }
    io_Value v;
    v.type = type;
    v.text.assign(text, len);
    return v;
}

const io_Backend* Need()
{
    if (Backend == nullptr) LE_FATAL("The Data Hub client is not connected");
    return Backend;
}

// ---- datahubd over IPC

le_msg_SessionRef_t Session = nullptr;
// One buffer serves every synchronous call, so the callers read a reply completely before they
// make the next request.
std::vector<uint8_t> ReplyBuf;

// A Data Hub that is alive but stuck would hold the caller's loop for good; ending the process
// lets its supervisor start it again once the Data Hub is back.
constexpr int DefaultReplyTimeoutMs = 10000;
int ReplyTimeoutMs = DefaultReplyTimeoutMs;

[[noreturn]] void StoppedAnswering(le_result_t r)
{
    if (r == LE_TIMEOUT)
        LE_FATAL("The Data Hub stopped answering (nothing within %d ms)", ReplyTimeoutMs);
    LE_FATAL("The Data Hub stopped answering");
}

// Returns only when a reply arrived. Callers therefore handle refusals by the Data Hub, but no
// transport errors.
le_pack_Reader Call(le_pack_Writer& w)
{
    le_pack_Reader r;
    const le_result_t result = le_msg_RequestSync(Session, w, ReplyBuf, &r);
    if (result != LE_OK) StoppedAnswering(result);
    return r;
}

// For replies that begin with a result code. A refusal is returned to the caller; only an answer
// too short to hold a code is fatal.
int32_t CallResult(le_pack_Writer& w)
{
    le_pack_Reader r = Call(w);
    int32_t result = LE_FAULT;
    if (!r.I32(result)) LE_FATAL("The Data Hub sent a malformed answer");
    return result;
}

// Pushes are one-way, and those of one turn of the loop go out together as one message: at the
// radio's line rate a message per telegram costs the gateway more than the telegram itself.
// Every other call sends what waits first, so the Data Hub sees the calls in their order.
std::unique_ptr<le_pack_Writer> Pending;
// True while FlushAtTurnEnd waits in the loop's queue, so many pushes in one turn queue it once.
// An early flush leaves it set: the queued call then sends whatever was pushed since, or nothing.
bool FlushQueued = false;

void FlushPushes()
{
    if (!Pending || Session == nullptr) return;
    // Taken out of Pending before sending, so the next push starts a new batch instead of adding
    // to one already sent.
    std::unique_ptr<le_pack_Writer> batch = std::move(Pending);
    const le_result_t result = le_msg_Send(Session, *batch);
    if (result != LE_OK) StoppedAnswering(result);
}

void FlushAtTurnEnd(void*, void*)
{
    // Cleared first, so that the next push queues a new flush.
    FlushQueued = false;
    FlushPushes();
}

void FlushAtExit()
{
    FlushPushes();
}

// Starts a request whose first field is the path; callers append the remaining fields in wire
// order. Waiting pushes go out before the request is made, which keeps the calls in order.
le_pack_Writer Request(uint32_t msgId, const char* path)
{
    FlushPushes();
    le_pack_Writer w = le_msg_NewRequest(Session, msgId);
    w.String(path, IO_MAX_RESOURCE_PATH_LEN);
    return w;
}

// The round trip of a client that may only push: one that fails ends the process (Call).
le_timer_Ref_t AliveTimer = nullptr;

// The round trips' times since io_TakeRoundTrips last took them, in ms.
std::vector<double> RoundTrips;

void CheckAlive(le_timer_Ref_t)
{
    if (Session == nullptr) return;
    // The request layout has a path, so a ping sends an empty one. Waiting pushes are flushed
    // here, before the clock starts, and do not count towards the measured time.
    le_pack_Writer w = Request(io_wire::Ping, "");
    const auto start = std::chrono::steady_clock::now();
    // The result code is ignored: any well-formed answer proves the Data Hub alive, and anything
    // else does not return.
    CallResult(w);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    // A client whose status nobody takes keeps only the latest.
    if (RoundTrips.size() >= 1024) RoundTrips.erase(RoundTrips.begin(), RoundTrips.begin() + 512);
    // With 1024 times stored, the oldest 512 are dropped first, so 513 remain after this line.
    RoundTrips.push_back(took.count());
}

void StartAliveCheck()
{
    // Created once and kept, since disconnecting only stops the timer and a later connection uses
    // it again.
    if (AliveTimer == nullptr)
    {
        AliveTimer = le_timer_Create("DataHubAlive");
        le_timer_SetRepeat(AliveTimer, 0);
        le_timer_SetHandler(AliveTimer, CheckAlive);
    }
    le_timer_SetMsInterval(AliveTimer, io_AliveCheckMs());
    // Restart works whether or not the timer is running, where Start would refuse a running one.
    le_timer_Restart(AliveTimer);
}

// Adds the push to the batch without waiting for an answer. LE_OK therefore means queued, not
// accepted by the Data Hub.
le_result_t IpcPush(const char* path, double timestamp, const io_Value& value)
{
    // What one push may take on the wire at most: path and text with their lengths, timestamp,
    // type and Boolean.
    size_t most = strlen(path) + value.text.size() + 32;
    // A numeric push to a path of 20 characters counts as 52 bytes (20 + 0 + 32). If the batch
    // would outgrow the message limit with it, the batch goes out now and this push opens the next
    // one.
    if (Pending && Pending->Data().size() + most > io_wire::Protocol.maxMsgSize) FlushPushes();
    if (!Pending)
    {
        Pending = std::make_unique<le_pack_Writer>(le_msg_NewRequest(Session, io_wire::PushBatch));
    }
    Pending->String(path, IO_MAX_RESOURCE_PATH_LEN);
    Pending->Double(timestamp);
    io_wire::WriteValue(*Pending, value);
    if (!FlushQueued)
    {
        FlushQueued = true;
        // Runs on the loop's thread, so a push made inside a handler normally leaves in the same
        // pass, together with the others of that pass.
        le_event_QueueFunction(FlushAtTurnEnd, nullptr, nullptr);
    }
    return LE_OK;
}

le_result_t IpcCreate(bool isOutput, const char* path, io_DataType_t type, const char* units)
{
    le_pack_Writer w = Request(isOutput ? io_wire::CreateOutput : io_wire::CreateInput, path);
    w.U32(type);
    w.String(units, IO_MAX_UNITS_NAME_LEN);
    return static_cast<le_result_t>(CallResult(w));
}

void IpcDelete(const char* path)
{
    le_pack_Writer w = Request(io_wire::DeleteResource, path);
    // The reply is awaited, so the request has been answered on return, but its content is not
    // looked at.
    Call(w);
}

void IpcMarkOptional(const char* path)
{
    le_pack_Writer w = Request(io_wire::MarkOptional, path);
    Call(w);
}

le_result_t IpcSetDefault(const char* path, const io_Value& value)
{
    le_pack_Writer w = Request(io_wire::SetDefault, path);
    io_wire::WriteValue(w, value);
    return static_cast<le_result_t>(CallResult(w));
}

// Registers the handler and fetches the current value in the same round trip. The initial value
// and timestamp are written only when hasInitial becomes true.
uint64_t IpcAddHandler(const char* path, io_DataType_t type, uint64_t clientId, bool* hasInitial,
                       io_Value* initial, double* timestamp)
{
    le_pack_Writer w = Request(io_wire::AddPushHandler, path);
    w.U32(type);
    w.U64(clientId);
    le_pack_Reader r = Call(w);
    uint64_t ref = 0;
    bool has = false;
    // Reads in wire order: reference, flag and, only if the flag is set, timestamp and value. The
    // short-circuit operators keep that order and stop at the first field that fails.
    if (!r.U64(ref) || !r.Bool(has) ||
        (has && (!r.Double(*timestamp) || !io_wire::ReadValue(r, initial))))
    {
        LE_FATAL("The Data Hub sent a malformed answer");
    }
    *hasInitial = has;
    return ref;
}

void IpcRemoveHandler(uint64_t ref)
{
    // This request carries no path and so bypasses Request; the flush that keeps calls in order
    // has to be repeated here.
    FlushPushes();
    le_pack_Writer w = le_msg_NewRequest(Session, io_wire::RemovePushHandler);
    w.U64(ref);
    Call(w);
}

void IpcEvent(le_msg_SessionRef_t, uint32_t msgId, le_pack_Reader& params, void*)
{
    uint64_t clientId;
    double timestamp;
    io_Value value;
    // Also reads the fields, in wire order. A bad event is logged and dropped, whereas a bad reply
    // is fatal because a caller is waiting for its content.
    if (msgId != io_wire::PushEvent || !params.U64(clientId) || !params.Double(timestamp) ||
        !io_wire::ReadValue(params, &value))
    {
        LE_ERROR("Malformed event from the Data Hub");
        return;
    }
    io_DeliverPush(clientId, timestamp, value);
}

// There is no reconnecting: resources and handlers were registered through the lost session, so
// the process ends.
void IpcClosed(le_msg_SessionRef_t, void*)
{
    LE_FATAL("The Data Hub stopped answering");
}

// Entries are matched to the fields of io_Backend by position, so a change of order there has to
// be made here too.
const io_Backend IpcBackend = {IpcCreate, IpcDelete,     IpcMarkOptional, IpcSetDefault,
                               IpcPush,   IpcAddHandler, IpcRemoveHandler};

// Prepares the session completely (timeout, event and close handlers) before Backend makes it
// available to callers, then starts the pings, which need the session. The exit hook is registered
// on the first attach only, because a static is initialised once, even after a reconnect.
void Attach(le_msg_SessionRef_t session)
{
    Session = session;
    ReplyTimeoutMs = io_ReplyTimeoutMs();
    le_msg_SetReplyTimeout(Session, ReplyTimeoutMs);
    le_msg_SetEventHandler(Session, IpcEvent, nullptr);
    le_msg_SetSessionCloseHandler(Session, IpcClosed, nullptr);
    Backend = &IpcBackend;
    StartAliveCheck();
    // Pushes of the last turn still go when the process ends through exit().
    static bool flushAtExit = (atexit(FlushAtExit), true);
    (void)flushAtExit;
}

// ---- handlers

template <typename Ref>
Ref AddHandler(const char* path, io_DataType_t type, void* func, void* context)
{
    CheckPath(path);
    const io_Backend* b = Need();
    auto h = std::make_unique<Handler>();
    h->type = type;
    h->func = func;
    h->context = context;
    // Ids are not reused, so a late push for a removed handler cannot reach a newer one.
    h->clientId = NextClientId++;
    Handler* raw = h.get();
    // Stored before the backend learns the id, so that a push delivered during registration
    // already finds its handler.
    Handlers[raw->clientId] = std::move(h);
    bool hasInitial = false;
    io_Value initial;
    double timestamp = 0;
    raw->backendRef = b->addHandler(path, type, raw->clientId, &hasInitial, &initial, &timestamp);
    // The handler may thus run before the caller has received its reference, and must not rely on
    // it in this first call.
    if (hasInitial) io_DeliverPush(raw->clientId, timestamp, initial);
    return reinterpret_cast<Ref>(raw);
}

template <typename Ref>
void RemoveHandler(Ref ref)
{
    auto* h = reinterpret_cast<Handler*>(ref);
    if (h == nullptr) return;
    auto it = Handlers.find(h->clientId);
    if (it == Handlers.end() || it->second.get() != h)
    {
        LE_ERROR("Unknown Data Hub handler reference");
        return;
    }
    // Done before the erase, because backendRef lives in the record that the erase frees. Over IPC
    // this is a round trip.
    if (Backend) Backend->removeHandler(h->backendRef);
    Handlers.erase(it);
}
}  // namespace

// Only the pointer is replaced, so the backend must live as long as it is set. An open session and
// the registered handlers stay as they are, and null makes the next use fatal.
void io_SetBackend(const io_Backend* backend)
{
    Backend = backend;
}

void io_DeliverPush(uint64_t clientId, double timestamp, const io_Value& value)
{
    auto it = Handlers.find(clientId);
    if (it == Handlers.end()) return;  // removed while the push was on its way
    Handler* h = it->second.get();
    // No conversion between types: a numeric handler does not see a Boolean push to its path, and
    // nothing is logged.
    if (h->type != value.type) return;
    // No case touches h after its handler returns. This has to stay so, since a handler may remove
    // itself and thereby free the record.
    switch (h->type)
    {
        case IO_DATA_TYPE_TRIGGER:
            reinterpret_cast<io_TriggerPushHandlerFunc_t>(h->func)(timestamp, h->context);
            break;
        case IO_DATA_TYPE_BOOLEAN:
            reinterpret_cast<io_BooleanPushHandlerFunc_t>(h->func)(timestamp, value.boolean,
                                                                   h->context);
            break;
        case IO_DATA_TYPE_NUMERIC:
            reinterpret_cast<io_NumericPushHandlerFunc_t>(h->func)(timestamp, value.number,
                                                                   h->context);
            break;
        // Both kinds of handler take a C string. It points into value, so a handler that needs the
        // text later has to copy it.
        case IO_DATA_TYPE_STRING:
        case IO_DATA_TYPE_JSON:
            reinterpret_cast<io_StringPushHandlerFunc_t>(h->func)(timestamp, value.text.c_str(),
                                                                  h->context);
            break;
    }
}

void io_ConnectService()
{
    // Also true for a backend given to io_SetBackend, which then stays in use without any
    // connection.
    if (Backend) return;
    Attach(le_msg_Connect(io_wire::ServiceName, io_wire::Protocol));
}

le_result_t io_TryConnectService()
{
    if (Backend) return LE_OK;
    le_msg_SessionRef_t session = nullptr;
    le_result_t r = le_msg_TryConnect(io_wire::ServiceName, io_wire::Protocol, &session);
    if (r == LE_OK) Attach(session);
    // Every failure reason is folded into LE_UNAVAILABLE, and nothing is attached, so the call can
    // be repeated.
    return r == LE_OK ? LE_OK : LE_UNAVAILABLE;
}

// Takes a whole positive decimal number. "2500" gives 2500; "2500ms", "0" and "-5" give the
// default with valid false. Null or empty text counts as not configured: the default, with valid
// true.
int io_ParseReplyTimeoutMs(const char* text, bool* valid)
{
    *valid = true;
    if (text == nullptr || *text == '\0') return DefaultReplyTimeoutMs;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would look
    // like a bad number.
    errno = 0;
    const long long ms = strtoll(text, &end, 10);
    // The upper bound keeps the cast to int below from changing the value.
    if (errno != 0 || end == text || *end != '\0' || ms <= 0 || ms > INT_MAX)
    {
        *valid = false;
        return DefaultReplyTimeoutMs;
    }
    return static_cast<int>(ms);
}

// Reads the environment on each call, but warns about a bad value only once per process, since the
// ping interval asks for it too.
int io_ReplyTimeoutMs()
{
    const char* text = getenv("QUENMIRA_DATAHUB_TIMEOUT_MS");
    bool valid = true;
    const int ms = io_ParseReplyTimeoutMs(text, &valid);
    static bool warned = false;
    if (!valid && !warned)
    {
        warned = true;
        LE_WARN("QUENMIRA_DATAHUB_TIMEOUT_MS='%s' is not a number of milliseconds; %d taken", text,
                ms);
    }
    return ms;
}

// Hands out the median and maximum of the collected ping times and starts a new collection. With
// none collected it returns false and leaves both outputs untouched.
bool io_TakeRoundTrips(double* p50MsPtr, double* maxMsPtr)
{
    if (RoundTrips.empty()) return false;
    std::vector<double> taken;
    taken.swap(RoundTrips);
    // The median is the element at (size - 1) / 2, the lower middle one for an even count: 1, 2, 3
    // and 9 ms give index 1, so 2 ms, with a maximum of 9 ms.
    std::sort(taken.begin(), taken.end());
    *p50MsPtr = taken[(taken.size() - 1) / 2];
    *maxMsPtr = taken.back();
    return true;
}

// A reply timeout shorter than IO_ALIVE_CHECK_MS also shortens the time between pings.
uint32_t io_AliveCheckMs()
{
    return static_cast<uint32_t>(std::min(IO_ALIVE_CHECK_MS, io_ReplyTimeoutMs()));
}

void io_DisconnectService()
{
    if (AliveTimer) le_timer_Stop(AliveTimer);
    // Only the IPC backend is taken down. One given to io_SetBackend stays set, although its
    // handlers are cleared below as well.
    if (Backend == &IpcBackend && Session)
    {
        // Must come before the close, because without a session FlushPushes sends nothing.
        FlushPushes();
        le_msg_CloseSession(Session);
        Session = nullptr;
        Backend = nullptr;
    }
    // Frees the records, so references handed out earlier are invalid from here on and must not be
    // passed to the remove functions.
    Handlers.clear();
}

le_result_t io_CreateInput(const char* path, io_DataType_t dataType, const char* units)
{
    return Need()->create(false, CheckPath(path), dataType, CheckUnits(units));
}

le_result_t io_CreateOutput(const char* path, io_DataType_t dataType, const char* units)
{
    return Need()->create(true, CheckPath(path), dataType, CheckUnits(units));
}

void io_DeleteResource(const char* path)
{
    Need()->deleteResource(CheckPath(path));
}

void io_MarkOptional(const char* path)
{
    Need()->markOptional(CheckPath(path));
}

// The backend's result code is not passed on, here and in the other default setters.
void io_SetBooleanDefault(const char* path, bool value)
{
    io_Value v;
    v.type = IO_DATA_TYPE_BOOLEAN;
    v.boolean = value;
    Need()->setDefault(CheckPath(path), v);
}

void io_SetNumericDefault(const char* path, double value)
{
    io_Value v;
    v.type = IO_DATA_TYPE_NUMERIC;
    v.number = value;
    Need()->setDefault(CheckPath(path), v);
}

void io_SetStringDefault(const char* path, const char* value)
{
    Need()->setDefault(CheckPath(path), TextValue(IO_DATA_TYPE_STRING, path, value));
}

void io_SetJsonDefault(const char* path, const char* value)
{
    Need()->setDefault(CheckPath(path), TextValue(IO_DATA_TYPE_JSON, path, value));
}

void io_PushTrigger(const char* path, double timestamp)
{
    // Pushed as constructed: a trigger has no payload to fill in.
    io_Value v;
    Need()->push(CheckPath(path), timestamp, v);
}

void io_PushBoolean(const char* path, double timestamp, bool value)
{
    io_Value v;
    v.type = IO_DATA_TYPE_BOOLEAN;
    v.boolean = value;
    Need()->push(CheckPath(path), timestamp, v);
}

void io_PushNumeric(const char* path, double timestamp, double value)
{
    io_Value v;
    v.type = IO_DATA_TYPE_NUMERIC;
    v.number = value;
    Need()->push(CheckPath(path), timestamp, v);
}

void io_PushString(const char* path, double timestamp, const char* value)
{
    Need()->push(CheckPath(path), timestamp, TextValue(IO_DATA_TYPE_STRING, path, value));
}

void io_PushJson(const char* path, double timestamp, const char* value)
{
    Need()->push(CheckPath(path), timestamp, TextValue(IO_DATA_TYPE_JSON, path, value));
}

// The data type and the handler's signature have to agree in each of these wrappers: the cast to
// void* hides a mismatch from the compiler, and io_DeliverPush goes by the data type alone.
io_TriggerPushHandlerRef_t io_AddTriggerPushHandler(const char* path,
                                                    io_TriggerPushHandlerFunc_t handler,
                                                    void* contextPtr)
{
    return AddHandler<io_TriggerPushHandlerRef_t>(path, IO_DATA_TYPE_TRIGGER,
                                                  reinterpret_cast<void*>(handler), contextPtr);
}

io_BooleanPushHandlerRef_t io_AddBooleanPushHandler(const char* path,
                                                    io_BooleanPushHandlerFunc_t handler,
                                                    void* contextPtr)
{
    return AddHandler<io_BooleanPushHandlerRef_t>(path, IO_DATA_TYPE_BOOLEAN,
                                                  reinterpret_cast<void*>(handler), contextPtr);
}

io_NumericPushHandlerRef_t io_AddNumericPushHandler(const char* path,
                                                    io_NumericPushHandlerFunc_t handler,
                                                    void* contextPtr)
{
    return AddHandler<io_NumericPushHandlerRef_t>(path, IO_DATA_TYPE_NUMERIC,
                                                  reinterpret_cast<void*>(handler), contextPtr);
}

io_StringPushHandlerRef_t io_AddStringPushHandler(const char* path,
                                                  io_StringPushHandlerFunc_t handler,
                                                  void* contextPtr)
{
    return AddHandler<io_StringPushHandlerRef_t>(path, IO_DATA_TYPE_STRING,
                                                 reinterpret_cast<void*>(handler), contextPtr);
}

io_JsonPushHandlerRef_t io_AddJsonPushHandler(const char* path, io_JsonPushHandlerFunc_t handler,
                                              void* contextPtr)
{
    // Registered under its own type, so it does not receive string pushes, although delivery uses
    // the string signature for both.
    return AddHandler<io_JsonPushHandlerRef_t>(path, IO_DATA_TYPE_JSON,
                                               reinterpret_cast<void*>(handler), contextPtr);
}

// The separate reference types only let the compiler tell handlers apart; all of them are looked
// up in the same table.
void io_RemoveTriggerPushHandler(io_TriggerPushHandlerRef_t ref)
{
    RemoveHandler(ref);
}

void io_RemoveBooleanPushHandler(io_BooleanPushHandlerRef_t ref)
{
    RemoveHandler(ref);
}

void io_RemoveNumericPushHandler(io_NumericPushHandlerRef_t ref)
{
    RemoveHandler(ref);
}

void io_RemoveStringPushHandler(io_StringPushHandlerRef_t ref)
{
    RemoveHandler(ref);
}

void io_RemoveJsonPushHandler(io_JsonPushHandlerRef_t ref)
{
    RemoveHandler(ref);
}
