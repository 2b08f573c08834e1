// IPC over Unix SOCK_SEQPACKET sockets. Each packet is one frame:
//   u32 kind | u32 message id | parameters        (kinds: request, reply, event)
//   u32 kind | u32 max message size | u32 n | protocol id (n bytes)    (handshake, client)
//   u32 kind | i32 result                                              (handshake, server)
#include "le_msg.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <unordered_map>

#include "le_event.h"
#include "le_fdMonitor.h"
#include "le_log.h"
#include "le_root.h"
#include "le_timer.h"

namespace
{
enum FrameKind : uint32_t
{
    KindHandshake = 0,
    KindRequest = 1,
    KindReply = 2,
    KindEvent = 3,
    // Several events in one packet: after the header, each event's length and its frame.
    KindEvents = 4,
};
constexpr size_t FrameHeader = 8;  // kind and message id
constexpr size_t MaxProtocolId = 128;
// A client that stops reading is dropped once this much waits for it.
constexpr size_t MaxBacklogBytes = 16 * 1024 * 1024;
// Messages handled per readiness call, so one busy client cannot starve the others.
constexpr int MaxMessagesPerWake = 64;
// A service that accepts a connection but never answers its handshake is stuck, not starting.
constexpr int HandshakeTimeoutMs = 10000;
}  // namespace

// One advertised name with its listening socket and the sessions accepted on it.
// le_msg_HideService ends the sessions before it deletes this, so their service pointer stays
// valid.
struct le_msg_Service
{
    std::string name;
    std::string path;
    std::string protocolId;
    size_t maxMsgSize;
    int listenFd;
    le_fdMonitor_Ref_t monitor;
    le_msg_RequestHandler_t handler;
    void* context;
    le_msg_SessionHandler_t openHandler = nullptr;
    void* openContext = nullptr;
    le_msg_SessionHandler_t closeHandler = nullptr;
    void* closeContext = nullptr;
    std::set<le_msg_Session*> sessions;
    // Shared by all sessions of the service: each received packet overwrites the one before.
    std::vector<uint8_t> recvBuf;
};

struct le_msg_Session
{
    uint64_t id;
    int fd;
    le_fdMonitor_Ref_t monitor = nullptr;
    std::string name;  // service instance name
    size_t maxMsgSize;
    int pid = -1;
    bool closed = false;

    // Service side.
    le_msg_Service* service = nullptr;
    bool handshaken = false;
    void* context = nullptr;
    std::deque<std::vector<uint8_t>> backlog;
    size_t backlogBytes = 0;
    bool finishQueued = false;
    std::vector<std::vector<uint8_t>> turnEvents;
    size_t turnEventBytes = 0;
    bool eventFlushQueued = false;

    // Client side.
    le_msg_EventHandler_t eventHandler = nullptr;
    void* eventContext = nullptr;
    le_msg_SessionHandler_t closeHandler = nullptr;
    void* closeContext = nullptr;
    std::deque<std::vector<uint8_t>> pendingEvents;
    std::vector<uint8_t> recvBuf;
    bool dispatching = false;
    bool dispatchQueued = false;
    bool peerGone = false;
    bool freeAfterDispatch = false;
    int replyTimeoutMs = -1;               // none
    uint32_t eventIntervalMs = 0;          // 0: events are read as they come
    le_timer_Ref_t resumeTimer = nullptr;  // reads again after a pause of eventIntervalMs
};

namespace
{
// Counts up and is not reused, so an id kept in queued work cannot come to mean a newer session.
uint64_t NextSessionId = 1;
// Deferred work names sessions by id: the session may be gone when it runs.
// Never destroyed: sessions still open at exit stay owned by it.
std::unordered_map<uint64_t, le_msg_Session*>& Sessions =
    *new std::unordered_map<uint64_t, le_msg_Session*>;

std::string SocketPath(const std::string& instanceName)
{
    return le_root_Path("/run/quenmira/" + instanceName + ".sock");
}

// False when the path and its terminating null do not fit. Where sun_path has 108 bytes, as on
// Linux, 107 characters fit and 108 do not.
bool FillAddress(const std::string& path, struct sockaddr_un& addr)
{
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Text from a peer, made safe to put in a log line.
std::string Printable(const std::string& s)
{
    std::string out;
    for (char c : s)
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    return out;
}

// Receives one packet. Returns its size, 0 when the peer closed, -1 when nothing is waiting
// (non-blocking), -2 on a broken connection, -3 when the packet was larger than buf.
ssize_t ReceivePacket(int fd, uint8_t* buf, size_t cap, int flags)
{
    struct iovec iov = {buf, cap};
    struct msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    for (;;)
    {
        ssize_t n = recvmsg(fd, &mh, flags);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : -2;
        // The kernel drops the rest of a truncated packet, so the next receive starts at the next
        // packet and the caller may go on.
        if (mh.msg_flags & MSG_TRUNC) return -3;
        return n;
    }
}

// Real time: IPC peers run on the machine's clock, whatever clock the loop's timers use.
int64_t MonotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A point in time to wait until; timeoutMs < 0 waits forever.
struct Deadline
{
    // With 500 ms given at clock 2000, at is 2500: Left returns 200 at 2300, and 0 at 2500 or
    // later.
    explicit Deadline(int timeoutMs) : at(timeoutMs < 0 ? -1 : MonotonicMs() + timeoutMs) {}
    // For poll(): -1 forever, else what is left (0 once passed).
    int Left() const
    {
        if (at < 0) return -1;
        const int64_t left = at - MonotonicMs();
        return left > 0 ? static_cast<int>(left) : 0;
    }
    bool Passed() const { return at >= 0 && MonotonicMs() >= at; }
    int64_t at;
};

// Waits for events on fd; false once the deadline passed without them.
bool WaitFor(int fd, short events, const Deadline& deadline)
{
    for (;;)
    {
        struct pollfd p = {fd, events, 0};
        const int n = poll(&p, 1, deadline.Left());
        if (n > 0) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return true;  // let the next call on fd report what is wrong
        return false;
    }
}

enum class SendResult
{
    Sent,
    Gone,
    TimedOut,
};

// Sends one packet, waiting while the socket is full.
SendResult SendBlocking(int fd, const std::vector<uint8_t>& data, const Deadline& deadline)
{
    for (;;)
    {
        // A packet socket takes the frame whole or not at all, so there is no partial write to
        // resume. MSG_DONTWAIT leaves the waiting to WaitFor, which knows the deadline; client
        // sockets are opened in blocking mode.
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return SendResult::Sent;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return SendResult::Gone;
        if (!WaitFor(fd, POLLOUT, deadline)) return SendResult::TimedOut;
    }
}

uint32_t ReadU32(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

le_msg_Session* NewSession(int fd, const std::string& name, size_t maxMsgSize)
{
    auto* s = new le_msg_Session;
    s->id = NextSessionId++;
    s->fd = fd;
    s->name = name;
    s->maxMsgSize = maxMsgSize;
    Sessions[s->id] = s;
    return s;
}

void* IdParam(uint64_t id)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(id));
}

// Null when the session was freed between queueing the work and running it.
le_msg_Session* SessionOfParam(void* p)
{
    auto it = Sessions.find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)));
    return it == Sessions.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------- service side

// Runs the close handler and frees the session. Called from the session's own handler or from
// deferred work, never while another part of the loop may be walking the service's sessions.
void FinishServerSession(le_msg_Session* s)
{
    le_msg_Service* svc = s->service;
    // The monitor goes before the descriptor is closed, because the number may be given to a new
    // descriptor at once.
    if (s->monitor) le_fdMonitor_Delete(s->monitor);
    s->monitor = nullptr;
    close(s->fd);
    s->closed = true;
    svc->sessions.erase(s);
    // Only sessions that got through the handshake were announced to the open handler. The close
    // handler can still read the session's context, since the session is freed after it returns,
    // but sending on it gives LE_CLOSED.
    if (s->handshaken && svc->closeHandler) svc->closeHandler(s, svc->closeContext);
    Sessions.erase(s->id);
    delete s;
}

void FinishQueued(void* p1, void*)
{
    if (le_msg_Session* s = SessionOfParam(p1)) FinishServerSession(s);
}

// Stops all traffic at once and finishes the session on the loop later: the caller may be in
// the middle of walking handler lists that the close handler changes.
void CloseServerSessionLater(le_msg_Session* s)
{
    if (s->finishQueued) return;
    s->finishQueued = true;
    s->closed = true;
    // The client sees the end of the connection now, after reading what was already sent, such as
    // a handshake refusal. The descriptor stays open until FinishServerSession, so its number
    // cannot be reused in between. Frames still in the backlog are lost.
    shutdown(s->fd, SHUT_RDWR);
    if (s->monitor) le_fdMonitor_Delete(s->monitor);
    s->monitor = nullptr;
    le_event_QueueFunction(FinishQueued, IdParam(s->id), nullptr);
}

// Sends queued frames in order until none is left or the socket is full, both of which return
// true. False means the connection is broken and the caller must finish the session.
bool FlushBacklog(le_msg_Session* s)
{
    while (!s->backlog.empty())
    {
        auto& front = s->backlog.front();
        ssize_t n = send(s->fd, front.data(), front.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0)
        {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            return false;
        }
        s->backlogBytes -= front.size();
        s->backlog.pop_front();
    }
    // An idle socket is nearly always writable, so leaving POLLOUT on with nothing to send would
    // keep waking the loop.
    if (s->monitor) le_fdMonitor_Disable(s->monitor, POLLOUT);
    return true;
}

// Sends without blocking the loop, or queues a copy of the frame for FlushBacklog. LE_OK therefore
// means sent or queued, not received by the client.
le_result_t ServerSend(le_msg_Session* s, const std::vector<uint8_t>& data)
{
    if (s->closed) return LE_CLOSED;
    // With frames already waiting, a direct send would overtake them, so the new frame goes behind
    // them.
    if (s->backlog.empty())
    {
        for (;;)
        {
            ssize_t n = send(s->fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) return LE_OK;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            // The client is gone; its hang-up reaches the read side and closes the session.
            return LE_CLOSED;
        }
    }
    // The limit is 16777216 bytes: with 16777000 waiting, a frame of 216 is still queued, while
    // one of 217 closes the session.
    if (s->backlogBytes + data.size() > MaxBacklogBytes)
    {
        LE_ERROR("Client (pid %d) of '%s' does not read its messages; closing its session", s->pid,
                 s->name.c_str());
        CloseServerSessionLater(s);
        return LE_OVERFLOW;
    }
    s->backlog.push_back(data);
    s->backlogBytes += data.size();
    if (s->monitor) le_fdMonitor_Enable(s->monitor, POLLOUT);
    return LE_OK;
}

// The events of one turn of the loop go to a client in one packet: at the radio's line rate a
// packet per value costs a Data Hub watcher's service more than the value itself. A reply sends
// the events before it first, so that the client sees everything in the order it was sent.
void FlushEvents(le_msg_Session* s)
{
    if (s->turnEvents.empty()) return;
    std::vector<std::vector<uint8_t>> events;
    events.swap(s->turnEvents);
    s->turnEventBytes = 0;
    if (events.size() == 1)
    {
        ServerSend(s, events.front());
        return;
    }
    std::vector<uint8_t> packet(FrameHeader, 0);
    const uint32_t kind = KindEvents;
    memcpy(packet.data(), &kind, sizeof kind);
    for (const auto& ev : events)
    {
        const auto length = static_cast<uint32_t>(ev.size());
        const auto* l = reinterpret_cast<const uint8_t*>(&length);
        packet.insert(packet.end(), l, l + sizeof length);
        packet.insert(packet.end(), ev.begin(), ev.end());
    }
    ServerSend(s, packet);
}

void FlushEventsQueued(void* p1, void*)
{
    le_msg_Session* s = SessionOfParam(p1);
    if (s == nullptr) return;
    s->eventFlushQueued = false;
    FlushEvents(s);
}

le_result_t QueueEvent(le_msg_Session* s, const std::vector<uint8_t>& event)
{
    if (s->closed) return LE_CLOSED;
    // A packet of events stays within what the client reads at once.
    const size_t entry = sizeof(uint32_t) + event.size();
    if (s->turnEventBytes + entry > s->maxMsgSize) FlushEvents(s);
    if (entry > s->maxMsgSize) return ServerSend(s, event);
    s->turnEvents.push_back(event);
    s->turnEventBytes += entry;
    if (!s->eventFlushQueued)
    {
        s->eventFlushQueued = true;
        le_event_QueueFunction(FlushEventsQueued, IdParam(s->id), nullptr);
    }
    return LE_OK;
}

// Checks the client's first packet, answers with the result and, when it matches, opens the
// session. Protocol id and maximum size must both be equal: a client with 512 is refused by a
// service with 1024.
void Handshake(le_msg_Session* s, const uint8_t* buf, ssize_t n)
{
    le_msg_Service* svc = s->service;
    int32_t result = LE_OK;
    std::string clientId;
    uint32_t clientMax = 0;
    le_pack_Reader r(buf, static_cast<size_t>(n));
    uint32_t kind;
    if (!r.U32(kind) || kind != KindHandshake || !r.U32(clientMax) ||
        !r.String(clientId, MaxProtocolId) || !r.AtEnd())
    {
        LE_ERROR("Client (pid %d) of '%s' sent no valid handshake; closing", s->pid,
                 svc->name.c_str());
        result = LE_FORMAT_ERROR;
    }
    else if (clientId != svc->protocolId || clientMax != svc->maxMsgSize)
    {
        LE_ERROR("Client (pid %d) of '%s' speaks protocol '%s' (max %u), not '%s' (max %zu)",
                 s->pid, svc->name.c_str(), Printable(clientId).c_str(), clientMax,
                 svc->protocolId.c_str(), svc->maxMsgSize);
        result = LE_NOT_PERMITTED;
    }
    le_pack_Writer w(8);
    w.U32(KindHandshake);
    w.I32(result);
    // Sent before the close below, or the client would see a lost connection instead of the
    // refusal.
    ServerSend(s, w.Data());
    if (result != LE_OK)
    {
        CloseServerSessionLater(s);
        return;
    }
    // From here on packets are taken as requests, and FinishServerSession will call the close
    // handler.
    s->handshaken = true;
    if (svc->openHandler) svc->openHandler(s, svc->openContext);
}

void ServerSessionHandler(int fd, short events)
{
    auto* s = static_cast<le_msg_Session*>(le_fdMonitor_GetContextPtr());
    le_msg_Service* svc = s->service;

    // Room in the socket is used first, so waiting frames leave before new requests add more.
    // Finishing at once is allowed here because this is the session's own handler.
    if ((events & POLLOUT) && !FlushBacklog(s))
    {
        FinishServerSession(s);
        return;
    }

    // A request handler may close its own session through le_msg_CloseSession. That only marks it
    // closed and queues the rest, so s can still be tested here.
    for (int i = 0; i < MaxMessagesPerWake && !s->closed; i++)
    {
        ssize_t n = ReceivePacket(fd, svc->recvBuf.data(), svc->recvBuf.size(), MSG_DONTWAIT);
        if (n == -1) return;
        if (n == 0 || n == -2)
        {
            FinishServerSession(s);
            return;
        }
        if (n == -3)
        {
            LE_ERROR("Client (pid %d) of '%s' sent a message over %zu bytes; closing", s->pid,
                     svc->name.c_str(), svc->maxMsgSize);
            CloseServerSessionLater(s);
            return;
        }
        if (!s->handshaken)
        {
            Handshake(s, svc->recvBuf.data(), n);
            continue;
        }
        const uint8_t* buf = svc->recvBuf.data();
        if (static_cast<size_t>(n) < FrameHeader || ReadU32(buf) != KindRequest)
        {
            LE_ERROR("Client (pid %d) of '%s' sent a malformed frame; closing", s->pid,
                     svc->name.c_str());
            CloseServerSessionLater(s);
            return;
        }
        // The reader covers the service's shared recvBuf, so a handler that keeps parameters for
        // later must copy them before it returns. Of a frame of 20 bytes, 12 are parameters.
        le_msg_Request req{s, ReadU32(buf + 4),
                           le_pack_Reader(buf + FrameHeader, static_cast<size_t>(n) - FrameHeader),
                           le_pack_Writer(svc->maxMsgSize + 4)};
        // The reply header is written ahead, so the handler only appends its results. Repeating
        // the request's message id gives le_msg_RequestSync something to check the answer against.
        req.reply.U32(KindReply);
        req.reply.U32(req.msgId);
        svc->handler(req, svc->context);
    }
}

void ListenHandler(int fd, short events)
{
    auto* svc = static_cast<le_msg_Service*>(le_fdMonitor_GetContextPtr());
    // Takes all waiting clients until accept4 would block. This needs the listening socket to be
    // non-blocking, or the last call would hang the loop.
    for (;;)
    {
        int cfd = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (cfd < 0)
        {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
            {
                LE_ERROR("Cannot accept a client of '%s': %m", svc->name.c_str());
            }
            return;
        }
        le_msg_Session* s = NewSession(cfd, svc->name, svc->maxMsgSize);
        s->service = svc;
        struct ucred cred;
        socklen_t len = sizeof cred;
        // On failure pid stays -1. The kernel records these credentials when the client connects,
        // so the pid is the connecting process's even if the socket is passed on later.
        if (getsockopt(cfd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) s->pid = cred.pid;
        svc->sessions.insert(s);
        s->monitor = le_fdMonitor_Create(svc->name.c_str(), cfd, ServerSessionHandler, POLLIN);
        le_fdMonitor_SetContextPtr(s->monitor, s);
    }
}

// ---------------------------------------------------------------- client side

void FreeClientSession(le_msg_Session* s)
{
    if (s->resumeTimer) le_timer_Delete(s->resumeTimer);
    Sessions.erase(s->id);
    delete s;
}

// Ends the connection but leaves the session allocated, as an event handler further up the stack
// may still be using it. fd becomes -1 so that a second call closes nothing.
void ClientShutdown(le_msg_Session* s)
{
    if (s->monitor) le_fdMonitor_Delete(s->monitor);
    s->monitor = nullptr;
    if (s->fd >= 0) close(s->fd);
    s->fd = -1;
    s->closed = true;
}

void DispatchEvents(le_msg_Session* s);

void DispatchQueued(void* p1, void*)
{
    le_msg_Session* s = SessionOfParam(p1);
    if (s == nullptr) return;
    // Cleared before dispatching: DispatchEvents may free the session, and an event handler may
    // need to queue another pass.
    s->dispatchQueued = false;
    DispatchEvents(s);
}

// Puts delivery off to the loop, so that event and close handlers do not run inside a caller's
// le_msg_RequestSync or le_msg_Send. At most one pass is queued at a time.
void QueueDispatch(le_msg_Session* s)
{
    if (s->dispatchQueued) return;
    s->dispatchQueued = true;
    le_event_QueueFunction(DispatchQueued, IdParam(s->id), nullptr);
}

// Delivers waiting events in order; once the service is gone and every event it sent has been
// delivered, tells the owner and frees the session.
void DispatchEvents(le_msg_Session* s)
{
    if (s->dispatching) return;
    s->dispatching = true;
    while (!s->pendingEvents.empty() && !s->closed)
    {
        // Moved out of the queue first, because the handler may make a synchronous request that
        // appends more events, and the reader needs these bytes until the handler returns.
        std::vector<uint8_t> ev = std::move(s->pendingEvents.front());
        s->pendingEvents.pop_front();
        // Without a handler the event is dropped, not kept for one set later.
        if (s->eventHandler == nullptr) continue;
        le_pack_Reader r(ev.data() + FrameHeader, ev.size() - FrameHeader);
        s->eventHandler(s, ReadU32(ev.data() + 4), r, s->eventContext);
    }
    s->dispatching = false;
    if (s->freeAfterDispatch)
    {
        FreeClientSession(s);
        return;
    }
    // Reached only with the queue drained, so the service's last events come before the close
    // handler.
    if (s->peerGone && !s->closed)
    {
        ClientShutdown(s);
        if (s->closeHandler)
            s->closeHandler(s, s->closeContext);
        else
            LE_ERROR("Service '%s' closed the session", s->name.c_str());
        FreeClientSession(s);
    }
}

// Takes one packet that arrived on a client session. False when the session is over.
bool ClientTake(le_msg_Session* s, std::vector<uint8_t>& packet)
{
    if (packet.size() >= FrameHeader && ReadU32(packet.data()) == KindEvents)
    {
        size_t at = FrameHeader;
        while (at + sizeof(uint32_t) <= packet.size())
        {
            const size_t length = ReadU32(packet.data() + at);
            at += sizeof(uint32_t);
            if (length < FrameHeader || length > packet.size() - at ||
                ReadU32(packet.data() + at) != KindEvent)
            {
                break;
            }
            s->pendingEvents.emplace_back(packet.begin() + static_cast<ptrdiff_t>(at),
                                          packet.begin() + static_cast<ptrdiff_t>(at + length));
            at += length;
        }
        if (at != packet.size())
            LE_ERROR("Service '%s' sent a malformed packet of events; its rest dropped",
                     s->name.c_str());
        return true;
    }
    if (packet.size() < FrameHeader || ReadU32(packet.data()) != KindEvent)
    {
        LE_ERROR("Service '%s' sent an unexpected frame; dropped", s->name.c_str());
        return true;
    }
    s->pendingEvents.push_back(std::move(packet));
    return true;
}

void ResumeReading(le_timer_Ref_t timer)
{
    le_msg_Session* s = SessionOfParam(le_timer_GetContextPtr(timer));
    if (s != nullptr && s->monitor) le_fdMonitor_Enable(s->monitor, POLLIN);
}

// What the service sends meanwhile waits in the socket; a hang-up is still reported.
void PauseReading(le_msg_Session* s)
{
    if (s->resumeTimer == nullptr)
    {
        s->resumeTimer = le_timer_Create("EventInterval");
        le_timer_SetHandler(s->resumeTimer, ResumeReading);
        le_timer_SetContextPtr(s->resumeTimer, IdParam(s->id));
    }
    if (le_timer_IsRunning(s->resumeTimer)) return;
    le_fdMonitor_Disable(s->monitor, POLLIN);
    le_timer_SetMsInterval(s->resumeTimer, s->eventIntervalMs);
    le_timer_Start(s->resumeTimer);
}

void ClientHandler(int fd, short events)
{
    auto* s = static_cast<le_msg_Session*>(le_fdMonitor_GetContextPtr());
    for (int i = 0; i < MaxMessagesPerWake; i++)
    {
        ssize_t n = ReceivePacket(fd, s->recvBuf.data(), s->recvBuf.size(), MSG_DONTWAIT);
        if (n == -1) break;
        if (n <= 0 && n != -3)
        {
            s->peerGone = true;
            if (s->monitor) le_fdMonitor_Delete(s->monitor);
            s->monitor = nullptr;
            break;
        }
        if (n == -3)
        {
            LE_ERROR("Service '%s' sent a message over the protocol's size; dropped",
                     s->name.c_str());
            continue;
        }
        std::vector<uint8_t> packet(s->recvBuf.begin(), s->recvBuf.begin() + n);
        ClientTake(s, packet);
    }
    if (s->eventIntervalMs > 0 && s->monitor) PauseReading(s);
    DispatchEvents(s);
}
}  // namespace

// ---------------------------------------------------------------- service API

le_msg_ServiceRef_t le_msg_AdvertiseService(const char* instanceName,
                                            const le_msg_Protocol& protocol,
                                            le_msg_RequestHandler_t handler, void* contextPtr)
{
    if (le_root_MakePrivateDir("/run/quenmira") != LE_OK)
    {
        LE_FATAL("No safe folder for the socket of '%s'", instanceName);
    }
    std::string path = SocketPath(instanceName);
    struct sockaddr_un addr;
    if (!FillAddress(path, addr)) LE_FATAL("Socket path too long: '%s'", path.c_str());

    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) LE_FATAL("Cannot create the socket of '%s': %m", instanceName);
    // bind() creates the file with the socket's own mode less the umask: set before, the file
    // is never open to others, not even until the chmod below.
    if (fchmod(fd, 0660) != 0) LE_FATAL("Cannot restrict the socket of '%s': %m", instanceName);

    // A socket file left by a process that died is replaced; a live service keeps its name.
    int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
    {
        LE_FATAL("Service '%s' is already advertised by another process", instanceName);
    }
    close(probe);
    unlink(path.c_str());

    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    {
        LE_FATAL("Cannot bind '%s': %m", path.c_str());
    }
    // The umask may have taken group bits away.
    if (chmod(path.c_str(), 0660) != 0) LE_FATAL("Cannot restrict '%s': %m", path.c_str());
    if (listen(fd, 128) != 0) LE_FATAL("Cannot listen on '%s': %m", path.c_str());

    auto* svc = new le_msg_Service;
    svc->name = instanceName;
    svc->path = path;
    svc->protocolId = protocol.id;
    svc->maxMsgSize = protocol.maxMsgSize;
    svc->listenFd = fd;
    svc->handler = handler;
    svc->context = contextPtr;
    // One byte more than the largest frame, so that an oversized one shows as truncated.
    svc->recvBuf.resize(protocol.maxMsgSize + FrameHeader + 1);
    svc->monitor = le_fdMonitor_Create(instanceName, fd, ListenHandler, POLLIN);
    le_fdMonitor_SetContextPtr(svc->monitor, svc);
    return svc;
}

void le_msg_SetServiceOpenHandler(le_msg_ServiceRef_t service, le_msg_SessionHandler_t handler,
                                  void* contextPtr)
{
    service->openHandler = handler;
    service->openContext = contextPtr;
}

void le_msg_SetServiceCloseHandler(le_msg_ServiceRef_t service, le_msg_SessionHandler_t handler,
                                   void* contextPtr)
{
    service->closeHandler = handler;
    service->closeContext = contextPtr;
}

void le_msg_HideService(le_msg_ServiceRef_t service)
{
    // Takes the first session each time, since finishing it erases it from the set. The sessions
    // end before the service is deleted because FinishServerSession still uses it.
    while (!service->sessions.empty())
        FinishServerSession(*service->sessions.begin());
    le_fdMonitor_Delete(service->monitor);
    close(service->listenFd);
    unlink(service->path.c_str());
    delete service;
}

void le_msg_Respond(le_msg_Request& request)
{
    FlushEvents(request.session);
    ServerSend(request.session, request.reply.Data());
}

le_pack_Writer le_msg_NewEvent(le_msg_SessionRef_t session, uint32_t msgId)
{
    // The kind takes the extra 4 bytes: with a maxMsgSize of 100 the limit is 104, leaving 100 for
    // the message id and the parameters together.
    le_pack_Writer w(session->maxMsgSize + 4);
    w.U32(KindEvent);
    w.U32(msgId);
    return w;
}

le_result_t le_msg_SendEvent(le_msg_SessionRef_t session, const le_pack_Writer& event)
{
    if (!event.Ok()) return LE_OVERFLOW;
    return QueueEvent(session, event.Data());
}

void le_msg_SetSessionContextPtr(le_msg_SessionRef_t session, void* contextPtr)
{
    session->context = contextPtr;
}

void* le_msg_GetSessionContextPtr(le_msg_SessionRef_t session)
{
    return session->context;
}

le_msg_ServiceRef_t le_msg_GetSessionService(le_msg_SessionRef_t session)
{
    return session->service;
}

int le_msg_GetClientPid(le_msg_SessionRef_t session)
{
    return session->pid;
}

void le_msg_CloseSession(le_msg_SessionRef_t session)
{
    if (session->service)
    {
        FlushEvents(session);
        CloseServerSessionLater(session);
        return;
    }
    ClientShutdown(session);
    if (session->dispatching)
        session->freeAfterDispatch = true;
    else
        FreeClientSession(session);
}

// ---------------------------------------------------------------- client API

namespace
{
// The service did not answer in time. A late reply would be taken for the next request's, so
// the session is treated as gone: later calls return LE_CLOSED and the close handler runs.
le_result_t GiveUp(le_msg_Session* session)
{
    LE_ERROR("Service '%s' did not answer within %d ms", session->name.c_str(),
             session->replyTimeoutMs);
    session->peerGone = true;
    if (session->monitor) le_fdMonitor_Delete(session->monitor);
    session->monitor = nullptr;
    QueueDispatch(session);
    return LE_TIMEOUT;
}
}  // namespace

// Makes one attempt: connects, exchanges the handshake and only then creates the session, so the
// failure paths have just the descriptor to close. The session pointer is written only on LE_OK.
le_result_t le_msg_TryConnect(const char* instanceName, const le_msg_Protocol& protocol,
                              le_msg_SessionRef_t* sessionPtr)
{
    std::string path = SocketPath(instanceName);
    struct sockaddr_un addr;
    if (!FillAddress(path, addr))
    {
        LE_ERROR("Socket path too long: '%s'", path.c_str());
        return LE_FAULT;
    }
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return LE_COMM_ERROR;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    {
        int err = errno;
        close(fd);
        // A missing socket file, or one nobody listens on, means the service is not up yet.
        return (err == ENOENT || err == ECONNREFUSED) ? LE_UNAVAILABLE : LE_COMM_ERROR;
    }

    le_pack_Writer hello(12 + MaxProtocolId);
    hello.U32(KindHandshake);
    hello.U32(static_cast<uint32_t>(protocol.maxMsgSize));
    hello.String(protocol.id, MaxProtocolId);
    uint8_t answer[8];
    // Stays -2 when the hello did not fit or could not be sent, which ends in LE_COMM_ERROR below.
    ssize_t n = -2;
    // One limit for both steps: if sending takes 4000 ms, 6000 are left for the answer.
    const Deadline deadline(HandshakeTimeoutMs);
    bool timedOut = false;
    if (hello.Ok())
    {
        const SendResult sent = SendBlocking(fd, hello.Data(), deadline);
        timedOut = sent == SendResult::TimedOut;
        if (sent == SendResult::Sent)
        {
            timedOut = !WaitFor(fd, POLLIN, deadline);
            if (!timedOut) n = ReceivePacket(fd, answer, sizeof answer, MSG_DONTWAIT);
        }
    }
    if (timedOut)
    {
        close(fd);
        return LE_TIMEOUT;
    }
    if (n != sizeof answer || ReadU32(answer) != KindHandshake)
    {
        close(fd);
        return LE_COMM_ERROR;
    }
    int32_t result;
    memcpy(&result, answer + 4, sizeof result);
    if (result != LE_OK)
    {
        close(fd);
        return LE_NOT_PERMITTED;
    }

    le_msg_Session* s = NewSession(fd, instanceName, protocol.maxMsgSize);
    s->recvBuf.resize(protocol.maxMsgSize + FrameHeader + 1);
    s->monitor = le_fdMonitor_Create(instanceName, fd, ClientHandler, POLLIN);
    le_fdMonitor_SetContextPtr(s->monitor, s);
    *sessionPtr = s;
    return LE_OK;
}

// Blocks the calling thread until the service answers, trying again about every 20 ms after
// LE_UNAVAILABLE and LE_COMM_ERROR. The other failures are fatal.
le_msg_SessionRef_t le_msg_Connect(const char* instanceName, const le_msg_Protocol& protocol)
{
    bool told = false;
    for (;;)
    {
        le_msg_SessionRef_t session = nullptr;
        le_result_t r = le_msg_TryConnect(instanceName, protocol, &session);
        if (r == LE_OK) return session;
        if (r == LE_NOT_PERMITTED)
        {
            LE_FATAL("Service '%s' refused protocol '%s'", instanceName, protocol.id);
        }
        if (r == LE_FAULT) LE_FATAL("Cannot reach service '%s'", instanceName);
        if (r == LE_TIMEOUT)
        {
            LE_FATAL("Service '%s' took the connection but did not answer within %d ms",
                     instanceName, HandshakeTimeoutMs);
        }
        if (!told)
        {
            LE_INFO("Waiting for service '%s'...", instanceName);
            told = true;
        }
        // Real time on purpose: a service starting up is not a gateway window.
        struct timespec ts = {0, 20 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
}

le_pack_Writer le_msg_NewRequest(le_msg_SessionRef_t session, uint32_t msgId)
{
    le_pack_Writer w(session->maxMsgSize + 4);
    w.U32(KindRequest);
    w.U32(msgId);
    return w;
}

// Sends the request and reads the socket itself until the reply comes, so the loop does not run
// meanwhile. The reader left in replyPtr covers replyBuf, which must stay unchanged while the
// reader is used.
le_result_t le_msg_RequestSync(le_msg_SessionRef_t session, const le_pack_Writer& request,
                               std::vector<uint8_t>& replyBuf, le_pack_Reader* replyPtr)
{
    if (!request.Ok()) return LE_OVERFLOW;
    if (session->closed || session->peerGone) return LE_CLOSED;
    uint32_t msgId = ReadU32(request.Data().data() + 4);
    // Covers sending and waiting together, and events that arrive in between do not extend it. A
    // negative timeout waits forever.
    const Deadline deadline(session->replyTimeoutMs);
    switch (SendBlocking(session->fd, request.Data(), deadline))
    {
        case SendResult::Sent:
            break;
        case SendResult::Gone:
            session->peerGone = true;
            QueueDispatch(session);
            return LE_CLOSED;
        case SendResult::TimedOut:
            return GiveUp(session);
    }
    std::vector<uint8_t>& buf = session->recvBuf;
    for (;;)
    {
        if (!WaitFor(session->fd, POLLIN, deadline)) return GiveUp(session);
        ssize_t n = ReceivePacket(session->fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n == -1) continue;
        if (n == 0 || n == -2)
        {
            session->peerGone = true;
            if (session->monitor) le_fdMonitor_Delete(session->monitor);
            session->monitor = nullptr;
            QueueDispatch(session);
            return LE_CLOSED;
        }
        if (n == -3)
        {
            LE_ERROR("Service '%s' sent a message over the protocol's size; dropped",
                     session->name.c_str());
            continue;
        }
        std::vector<uint8_t> packet(buf.begin(), buf.begin() + n);
        if (packet.size() >= FrameHeader && ReadU32(packet.data()) == KindReply)
        {
            // The id is the caller's own and carries no sequence number, so two requests with the
            // same id cannot be told apart; that is why GiveUp ends the session after a timeout.
            if (ReadU32(packet.data() + 4) != msgId)
            {
                LE_ERROR("Service '%s' answered message %u with %u", session->name.c_str(), msgId,
                         ReadU32(packet.data() + 4));
                return LE_FAULT;
            }
            replyBuf.swap(packet);
            if (replyPtr)
            {
                *replyPtr =
                    le_pack_Reader(replyBuf.data() + FrameHeader, replyBuf.size() - FrameHeader);
            }
            return LE_OK;
        }
        // Events that overtake the reply are delivered on the loop afterwards, in order.
        ClientTake(session, packet);
        QueueDispatch(session);
    }
}

// Returns once the socket has taken the request and waits for no reply. The service should not
// answer it: a later le_msg_RequestSync could take that reply for its own.
le_result_t le_msg_Send(le_msg_SessionRef_t session, const le_pack_Writer& request)
{
    if (!request.Ok()) return LE_OVERFLOW;
    if (session->closed || session->peerGone) return LE_CLOSED;
    switch (SendBlocking(session->fd, request.Data(), Deadline(session->replyTimeoutMs)))
    {
        case SendResult::Sent:
            return LE_OK;
        case SendResult::TimedOut:
            return GiveUp(session);
        case SendResult::Gone:
            break;
    }
    session->peerGone = true;
    QueueDispatch(session);
    return LE_CLOSED;
}

// Applies to le_msg_RequestSync and le_msg_Send calls made from now on, not to the handshake.
// Negative waits forever; 0 still tries the send once but does not wait for room or a reply.
void le_msg_SetReplyTimeout(le_msg_SessionRef_t session, int timeoutMs)
{
    session->replyTimeoutMs = timeoutMs;
}

// Events are delivered only from the loop, so a handler set before control returns there after
// connecting misses none.
void le_msg_SetEventHandler(le_msg_SessionRef_t session, le_msg_EventHandler_t handler,
                            void* contextPtr)
{
    session->eventHandler = handler;
    session->eventContext = contextPtr;
}

void le_msg_SetEventIntervalMs(le_msg_SessionRef_t session, uint32_t ms)
{
    session->eventIntervalMs = ms;
    if (ms == 0 && session->resumeTimer && le_timer_IsRunning(session->resumeTimer))
    {
        le_timer_Stop(session->resumeTimer);
        if (session->monitor) le_fdMonitor_Enable(session->monitor, POLLIN);
    }
}

// Called from DispatchEvents when the service ends the connection or a request times out, not
// after le_msg_CloseSession. The session is freed when the handler returns, so the owner must drop
// its reference there.
void le_msg_SetSessionCloseHandler(le_msg_SessionRef_t session, le_msg_SessionHandler_t handler,
                                   void* contextPtr)
{
    session->closeHandler = handler;
    session->closeContext = contextPtr;
}
