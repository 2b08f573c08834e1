// IPC between processes: a test service in a forked child, clients in the test process.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "le_clock.h"
#include "le_event.h"
#include "le_log.h"
#include "le_msg.h"
#include "le_ref.h"
#include "le_root.h"
#include "test_support.h"

namespace
{
// Runs a small echo-and-event service in a forked child and checks the messaging layer from the
// test process. Requests travel through le_msg to HandleRequest, which answers, closes the
// session, or sends events; these reach OnEvent, which appends them to Events when the client's
// loop runs. The child keeps its own Refs and Registrations, so a test learns the service's state
// through replies such as that of MsgCount. IpcTest starts the service for each of its tests,
// IpcPacedTest adds a manual clock and three sessions, and the raw helpers write packets directly
// to the socket.
const le_msg_Protocol Proto = {"test-proto-1", 4096};
const char* const Instance = "test.echo";

// Request ids and event ids are separate numberings: MsgFire and EventFired are both 3, and the
// direction of the message tells them apart.
enum : uint32_t
{
    MsgEcho = 0,
    MsgAddHandler = 1,
    MsgRemoveHandler = 2,
    MsgFire = 3,
    MsgCount = 4,
    // The id OnEvent receives for what MsgFire sends.
    EventFired = 3,
};

// ---- the service, run in the child

struct Registration
{
    // Events go to this session, and it is the only one allowed to remove the registration.
    le_msg_SessionRef_t session;
    // Chosen by the client and returned unchanged in each event, so a client with several handlers
    // can tell whose event it is.
    uint64_t clientContext;
    le_ref_Ref_t ref;
};

le_ref_MapRef_t Refs;
// Owns its elements: MsgAddHandler allocates them and DropRegistration frees them. The order is
// the order of registration, which is also the order in which MsgFire queues events.
std::vector<Registration*> Registrations;

// The reference goes first, while r->ref can still be read and before the memory is freed, so a
// later lookup cannot yield a dangling pointer.
void DropRegistration(Registration* r)
{
    le_ref_DeleteRef(Refs, r->ref);
    std::erase(Registrations, r);
    delete r;
}

// Called when a client's session ends, whether by its own close, its death, or a refusal in
// HandleRequest. It drops all of that session's registrations, so MsgFire does not write to a
// session that is gone.
void ServiceClosed(le_msg_SessionRef_t session, void*)
{
    // DropRegistration erases from Registrations, which would invalidate the iterators of a loop
    // over it. The copy holds the same pointers, and each is freed only at its own step.
    auto copy = Registrations;
    for (auto* r : copy)
    {
        if (r->session == session) DropRegistration(r);
    }
}

// A case that succeeds responds and returns. A break means the parameters could not be unpacked
// and leads to the end of the function, where the session is closed without a reply.
void HandleRequest(le_msg_Request& req, void*)
{
    switch (req.msgId)
    {
        case MsgEcho:
        {
            std::string text;
            // AtEnd refuses a message with bytes left over after the string, so trailing data
            // counts as malformed too.
            if (!req.params.String(text, 1000) || !req.params.AtEnd()) break;
            req.reply.String(text, 1000);
            le_msg_Respond(req);
            return;
        }
        case MsgAddHandler:
        {
            auto* r = new Registration{req.session, 0, 0};
            if (!req.params.U64(r->clientContext))
            {
                delete r;
                break;
            }
            // The client gets this reference rather than a pointer, so whatever number it sends
            // back is looked up in the map before use.
            r->ref = le_ref_CreateRef(Refs, r);
            Registrations.push_back(r);
            req.reply.U64(r->ref);
            le_msg_Respond(req);
            return;
        }
        case MsgRemoveHandler:
        {
            uint64_t ref;
            if (!req.params.U64(ref)) break;
            auto* r = static_cast<Registration*>(le_ref_Lookup(Refs, ref));
            // A reference of another session is treated like an unknown one, so a client cannot
            // remove a handler that is not its own.
            if (r == nullptr || r->session != req.session)
            {
                LE_EMERG("Invalid reference");
                le_msg_CloseSession(req.session);
                return;
            }
            DropRegistration(r);
            le_msg_Respond(req);
            return;
        }
        case MsgFire:
        {
            uint32_t n;
            if (!req.params.U32(n)) break;
            // The sequence number is the outer loop, so every registration gets event i before any
            // gets i + 1. With n = 0 no event is sent, but the reply still goes out.
            for (uint32_t i = 0; i < n; i++)
            {
                for (auto* r : Registrations)
                {
                    le_pack_Writer ev = le_msg_NewEvent(r->session, EventFired);
                    ev.U64(r->clientContext);
                    ev.U32(i);
                    le_msg_SendEvent(r->session, ev);
                }
            }
            // Counts registrations, not sessions: one client with two handlers gives 2.
            req.reply.U32(static_cast<uint32_t>(Registrations.size()));
            le_msg_Respond(req);
            return;
        }
        case MsgCount:
            req.reply.U32(static_cast<uint32_t>(Registrations.size()));
            le_msg_Respond(req);
            return;
        default:
            LE_ERROR("Unknown message id %u", req.msgId);
            // An unknown id is only logged: no reply is sent and the session stays open, so a
            // synchronous caller would be left waiting.
            return;
    }
    LE_EMERG("Error unpacking message");
    le_msg_CloseSession(req.session);
}

// Readiness is signalled only after the service is advertised and its close handler set, so a
// parent that has passed WaitReady can connect at once.
int RunService()
{
    Refs = le_ref_CreateMap("registrations");
    le_msg_ServiceRef_t svc = le_msg_AdvertiseService(Instance, Proto, HandleRequest, nullptr);
    le_msg_SetServiceCloseHandler(svc, ServiceClosed, nullptr);
    ChildProcess::SignalReady();
    return le_event_RunLoopUntilStopped();
}

// ---- client helpers

std::string Echo(le_msg_SessionRef_t s, const std::string& text, le_result_t* result = nullptr)
{
    le_pack_Writer w = le_msg_NewRequest(s, MsgEcho);
    w.String(text, 1000);
    std::vector<uint8_t> buf;
    le_pack_Reader r;
    le_result_t res = le_msg_RequestSync(s, w, buf, &r);
    if (result) *result = res;
    std::string out;
    // The reader is used only after success; on any failure the caller gets an empty string and
    // has to look at the result to tell it from an echoed empty one.
    if (res == LE_OK) r.String(out, 1000);
    return out;
}

uint32_t CallU32(le_msg_SessionRef_t s, uint32_t msgId, uint32_t arg)
{
    le_pack_Writer w = le_msg_NewRequest(s, msgId);
    // MsgFire is the only one of these requests that takes a parameter; for others arg is ignored.
    if (msgId == MsgFire) w.U32(arg);
    std::vector<uint8_t> buf;
    le_pack_Reader r;
    EXPECT_EQ(le_msg_RequestSync(s, w, buf, &r), LE_OK);
    uint32_t v = 0;
    r.U32(v);
    return v;
}

// Returns the service's reference for the new handler, needed for MsgRemoveHandler, or 0 if the
// reply could not be read.
uint64_t AddHandler(le_msg_SessionRef_t s, uint64_t ctx)
{
    le_pack_Writer w = le_msg_NewRequest(s, MsgAddHandler);
    w.U64(ctx);
    std::vector<uint8_t> buf;
    le_pack_Reader r;
    EXPECT_EQ(le_msg_RequestSync(s, w, buf, &r), LE_OK);
    uint64_t ref = 0;
    r.U64(ref);
    return ref;
}

struct Received
{
    uint32_t msgId;
    uint64_t ctx;
    uint32_t seq;
};
// Filled by OnEvent in order of delivery, across all sessions of this process. SetUp clears it,
// since it outlives a single test.
std::vector<Received> Events;

void OnEvent(le_msg_SessionRef_t, uint32_t msgId, le_pack_Reader& params, void*)
{
    Received e{msgId, 0, 0};
    params.U64(e.ctx);
    params.U32(e.seq);
    Events.push_back(e);
}

// Setting the handler after connecting loses nothing, because the service sends events only to
// sessions that have registered with AddHandler.
le_msg_SessionRef_t ConnectForEvents()
{
    le_msg_SessionRef_t s = le_msg_Connect(Instance, Proto);
    le_msg_SetEventHandler(s, OnEvent, nullptr);
    return s;
}

// A raw connection, for sending what a well-behaved client never would.
int RawConnect()
{
    // SOCK_SEQPACKET keeps packet boundaries: one send arrives as one message, so a short or
    // oversized frame reaches the service exactly as built.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string path = le_root_Path(std::string("/run/quenmira/") + Instance + ".sock");
    // The zeroed struct and the size less one keep the path terminated even if it has to be cut.
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    return fd;
}

// Performs by hand the opening exchange that precedes requests: a zero, the maximum message size
// and the protocol id. The answer is eight bytes, whose last four hold the result, with 0 for
// accepted.
void RawHandshake(int fd)
{
    le_pack_Writer w(200);
    w.U32(0);
    w.U32(static_cast<uint32_t>(Proto.maxMsgSize));
    w.String(Proto.id, 100);
    ASSERT_EQ(send(fd, w.Data().data(), w.Data().size(), 0), (ssize_t)w.Data().size());
    uint8_t answer[8];
    ASSERT_EQ(recv(fd, answer, sizeof answer, 0), 8);
    int32_t result;
    memcpy(&result, answer + 4, 4);
    ASSERT_EQ(result, 0);
}

// True when the service closed the raw connection (after any answer it sent first).
bool ClosedByPeer(int fd)
{
    // Bounds each wait at five seconds. A timeout makes recv return -1, which counts as not
    // closed; only an orderly end of the connection returns 0.
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t b[16];
    ssize_t n;
    while ((n = recv(fd, b, sizeof b, 0)) > 0)
    {
    }
    return n == 0;
}

class IpcTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        Events.clear();
        service_ = std::make_unique<ChildProcess>(RunService);
        ASSERT_TRUE(service_->WaitReady());
    }
    // Declared before service_, so the root exists before the child is forked and is destroyed
    // only after the child object.
    TempRoot root_;
    std::unique_ptr<ChildProcess> service_;
};

TEST_F(IpcTest, RequestAndReplyBetweenProcesses)
{
    le_msg_SessionRef_t s = le_msg_Connect(Instance, Proto);
    EXPECT_EQ(Echo(s, "hello"), "hello");
    EXPECT_EQ(Echo(s, ""), "");
    le_msg_CloseSession(s);
}

TEST_F(IpcTest, SocketIsForOwnerAndGroupOnly)
{
    struct stat st;
    ASSERT_EQ(stat(root_.Path("run/quenmira/test.echo.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(IpcTest, EventsThatOvertakeTheReplyArriveOnTheLoopInOrder)
{
    le_msg_SessionRef_t s = le_msg_Connect(Instance, Proto);
    le_msg_SetEventHandler(s, OnEvent, nullptr);
    AddHandler(s, 0xABCD);
    // The reply is the number of registrations, here 1, not the number of events fired.
    EXPECT_EQ(CallU32(s, MsgFire, 5), 1u);
    // Sent before the reply, so already here; delivered only once the loop runs.
    EXPECT_TRUE(Events.empty());
    ASSERT_TRUE(RunLoopUntil([] { return Events.size() == 5; }));
    for (uint32_t i = 0; i < 5; i++)
    {
        EXPECT_EQ(Events[i].msgId, EventFired);
        EXPECT_EQ(Events[i].ctx, 0xABCDu);
        EXPECT_EQ(Events[i].seq, i);
    }
}

// The events of one turn travel together, in packets no larger than the protocol allows: a
// thousand of them, to two clients, arrive whole and in order, and before the reply.
TEST_F(IpcTest, ManyEventsOfOneTurnArriveWholeAndInOrder)
{
    le_msg_SessionRef_t s = ConnectForEvents();
    le_msg_SessionRef_t t = ConnectForEvents();
    AddHandler(s, 1);
    AddHandler(t, 2);
    EXPECT_EQ(CallU32(s, MsgFire, 1000), 2u);
    ASSERT_TRUE(RunLoopUntil([] { return Events.size() == 2000; }));
    // Holds the next expected sequence number for each context. Contexts are 1 and 2, so slot 0
    // stays unused; the assertion on ctx in the loop keeps the index in range.
    uint32_t next[3] = {0, 0, 0};
    for (const auto& e : Events)
    {
        ASSERT_EQ(e.msgId, EventFired);
        ASSERT_TRUE(e.ctx == 1 || e.ctx == 2);
        EXPECT_EQ(e.seq, next[e.ctx]++);
    }
    le_msg_CloseSession(s);
    le_msg_CloseSession(t);
}

size_t EventsOf(uint64_t ctx)
{
    return static_cast<size_t>(
        std::count_if(Events.begin(), Events.end(), [&](auto& e) { return e.ctx == ctx; }));
}

// A session whose events are read at most every 50 ms (context 1), a witness read as events come
// (context 2) and a session that fires them. The service sends a turn's events at the turn's end,
// to the sessions in the order they registered: once the witness has its events, the paced
// session's wait in its socket.
class IpcPacedTest : public IpcTest
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(IpcTest::SetUp());
        le_clock_UseManual();
        paced_ = ConnectForEvents();
        le_msg_SetEventIntervalMs(paced_, 50);
        witness_ = ConnectForEvents();
        firing_ = le_msg_Connect(Instance, Proto);
        // The paced session has to register before the witness: Fire relies on its events being
        // sent first.
        AddHandler(paced_, 1);
        AddHandler(witness_, 2);
    }
    // Fires n rounds and returns once the witness has all n of its events. The target is computed
    // beforehand, since events from earlier calls are still in Events. The expected 2 are the
    // paced and witness handlers; firing_ has none.
    void Fire(uint32_t n)
    {
        const size_t witnessed = EventsOf(2) + n;
        EXPECT_EQ(CallU32(firing_, MsgFire, n), 2u);
        EXPECT_TRUE(RunLoopUntil([&] { return EventsOf(2) == witnessed; }));
    }
    // Gives the loop several turns without moving the manual clock, so events that should be held
    // back have a chance to show up wrongly.
    static void Passes()
    {
        for (int i = 0; i < 5; i++)
            le_event_ServiceLoop(0);
    }
    le_msg_SessionRef_t paced_ = nullptr, witness_ = nullptr, firing_ = nullptr;
};

// The first event after a quiet spell arrives at once, those that follow wait until the interval
// is over and then arrive together, in order; a reply is not held back meanwhile.
TEST_F(IpcPacedTest, TheFirstArrivesAtOnceAndTheRestTogetherAfterTheInterval)
{
    Fire(1);
    EXPECT_TRUE(RunLoopUntil([&] { return EventsOf(1) == 1; })) << "the first is not held back";
    Fire(3);
    Passes();
    EXPECT_EQ(EventsOf(1), 1u);
    // One short of the interval of 50, so nothing may arrive yet; the next advance by 1 completes
    // it and the three held events bring the count from 1 to 4.
    le_clock_Advance(49);
    Passes();
    EXPECT_EQ(EventsOf(1), 1u);
    le_clock_Advance(1);
    EXPECT_TRUE(RunLoopUntil([&] { return EventsOf(1) == 4; }));
    // Read just now, so held again: a reply is not.
    EXPECT_EQ(Echo(paced_, "meanwhile"), "meanwhile");
    Fire(2);
    Passes();
    EXPECT_EQ(EventsOf(1), 4u);
    le_clock_Advance(50);
    EXPECT_TRUE(RunLoopUntil([&] { return EventsOf(1) == 6; }));
    std::vector<uint32_t> seqs;
    for (const auto& e : Events)
    {
        if (e.ctx == 1) seqs.push_back(e.seq);
    }
    // Sequence numbers restart with each Fire: 0 from the first, 0 1 2 from the second, 0 1 from
    // the third.
    EXPECT_EQ(seqs, (std::vector<uint32_t>{0, 0, 1, 2, 0, 1}));

    // Read as they come again: no time needs to pass.
    le_msg_SetEventIntervalMs(paced_, 0);
    Fire(1);
    EXPECT_TRUE(RunLoopUntil([&] { return EventsOf(1) == 7; }));
}

// While the reading waits, the service's going is still heard, after the events it sent before.
TEST_F(IpcPacedTest, TheServiceGoingIsHeardAfterItsLastEvents)
{
    // Stays -1 until the close handler runs, which then stores how many paced events had been
    // delivered by that moment.
    long eventsAtClose = -1;
    le_msg_SetSessionCloseHandler(
        paced_,
        [](le_msg_SessionRef_t, void* c)
        { *static_cast<long*>(c) = static_cast<long>(EventsOf(1)); },
        &eventsAtClose);
    Fire(1);
    ASSERT_TRUE(RunLoopUntil([&] { return EventsOf(1) == 1; }));
    Fire(2);
    Passes();
    EXPECT_EQ(EventsOf(1), 1u);
    service_->Kill(SIGKILL);
    service_->Wait();
    EXPECT_TRUE(RunLoopUntil([&] { return eventsAtClose >= 0; }));
    // One event read at once plus the two held ones. The clock is not advanced after Fire(2), so
    // the closing itself has to bring them out, and before the handler is called.
    EXPECT_EQ(eventsAtClose, 3);
}

TEST_F(IpcTest, RemovingAHandlerStopsItsEvents)
{
    le_msg_SessionRef_t s = le_msg_Connect(Instance, Proto);
    le_msg_SetEventHandler(s, OnEvent, nullptr);
    uint64_t ref1 = AddHandler(s, 1);
    AddHandler(s, 2);
    EXPECT_NE(ref1, 0u);
    le_pack_Writer w = le_msg_NewRequest(s, MsgRemoveHandler);
    w.U64(ref1);
    std::vector<uint8_t> buf;
    ASSERT_EQ(le_msg_RequestSync(s, w, buf, nullptr), LE_OK);
    // Only the handler with context 2 is left, so one round yields one event.
    EXPECT_EQ(CallU32(s, MsgFire, 1), 1u);
    ASSERT_TRUE(RunLoopUntil([] { return Events.size() == 1; }));
    EXPECT_EQ(Events[0].ctx, 2u);
}

TEST_F(IpcTest, AClientThatVanishesLosesItsHandlers)
{
    {
        ChildProcess client(
            []
            {
                le_msg_SessionRef_t s = le_msg_Connect(Instance, Proto);
                AddHandler(s, 1);
                AddHandler(s, 2);
                ChildProcess::SignalReady();
                // Keeps the client alive with both handlers registered until SIGKILL, which gives
                // it no chance to close its session itself.
                pause();
                return 0;
            });
        ASSERT_TRUE(client.WaitReady());
        le_msg_SessionRef_t s = le_msg_Connect(Instance, Proto);
        EXPECT_EQ(CallU32(s, MsgCount, 0), 2u);
        client.Kill(SIGKILL);
        client.Wait();
        // The service learns of the death through its own loop, so the count may still be 2 right
        // after Wait.
        EXPECT_TRUE(Eventually([&] { return CallU32(s, MsgCount, 0) == 0; }));
    }
}

TEST_F(IpcTest, AnInvalidReferenceClosesOnlyThatClient)
{
    le_msg_SessionRef_t good = le_msg_Connect(Instance, Proto);
    le_msg_SessionRef_t bad = le_msg_Connect(Instance, Proto);
    bool closed = false;
    le_msg_SetSessionCloseHandler(
        bad, [](le_msg_SessionRef_t, void* c) { *static_cast<bool*>(c) = true; }, &closed);
    le_pack_Writer w = le_msg_NewRequest(bad, MsgRemoveHandler);
    w.U64(12345);
    std::vector<uint8_t> buf;
    // The service closes the session instead of replying, and the waiting request has to end with
    // that result rather than hang.
    EXPECT_EQ(le_msg_RequestSync(bad, w, buf, nullptr), LE_CLOSED);
    ASSERT_TRUE(RunLoopUntil([&] { return closed; }));
    EXPECT_EQ(Echo(good, "still here"), "still here");
}

// One malformed or unusual packet. With handshake false the bytes are the first thing the service
// sees on the connection; otherwise they follow an accepted handshake.
struct RawCase
{
    const char* name;
    bool handshake;
    std::vector<uint8_t> bytes;
    bool expectClosed;
};

// GoogleTest finds this by argument type and prints the case's name instead of a dump of the
// struct's bytes.
void PrintTo(const RawCase& c, std::ostream* os)
{
    *os << c.name;
}

class IpcMalformedTest : public IpcTest, public ::testing::WithParamInterface<RawCase>
{
};

// The good session is opened before the raw one and used both after the packet and after the raw
// socket closes, to show that neither event disturbs it.
TEST_P(IpcMalformedTest, RefusedWithoutHarmToOthers)
{
    const RawCase& c = GetParam();
    le_msg_SessionRef_t good = le_msg_Connect(Instance, Proto);
    int fd = RawConnect();
    ASSERT_GE(fd, 0);
    if (c.handshake) RawHandshake(fd);
    ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), 0), (ssize_t)c.bytes.size());
    if (c.expectClosed)
    {
        EXPECT_TRUE(ClosedByPeer(fd));
    }
    EXPECT_EQ(Echo(good, "ok"), "ok");
    close(fd);
    EXPECT_EQ(Echo(good, "ok after close"), "ok after close");
}

// Builds a packet as it goes over the wire: two 32-bit header fields, kind and id, then the
// parameters. The writer's limit is the exact size, 8 bytes of header plus the parameters.
std::vector<uint8_t> Frame(uint32_t kind, uint32_t id, std::vector<uint8_t> params = {})
{
    le_pack_Writer w(8 + params.size());
    w.U32(kind);
    w.U32(id);
    for (uint8_t b : params)
        w.U8(b);
    return w.Data();
}

// OversizedMessage is 5000 bytes of parameters plus 8 of header, above the protocol's 4096.
// UnknownMessageId expects no close because HandleRequest merely logs it. RequestThenVanish fires
// zero rounds, and its reply is still unread when the test closes the socket. The names become
// part of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, IpcMalformedTest,
    ::testing::Values(
        RawCase{"GarbageHandshake", false, {1, 2, 3}, true},
        RawCase{"WrongProtocol", false, {0, 0, 0, 0, 0, 16, 0, 0, 3, 0, 0, 0, 'b', 'a', 'd'}, true},
        RawCase{"ShortFrame", true, {1, 0, 0}, true},
        RawCase{"ReplyKindFromClient", true, Frame(2, 0), true},
        RawCase{"UnknownMessageId", true, Frame(1, 99), false},
        RawCase{"TruncatedString", true, Frame(1, MsgEcho, {200, 0, 0, 0, 'x'}), true},
        RawCase{"OversizedMessage", true, Frame(1, MsgEcho, std::vector<uint8_t>(5000, 0)), true},
        RawCase{"RequestThenVanish", true, Frame(1, MsgFire, {0, 0, 0, 0}), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IpcTest, ProtocolMismatchIsRefusedAtConnect)
{
    le_msg_SessionRef_t s = nullptr;
    EXPECT_EQ(le_msg_TryConnect(Instance, le_msg_Protocol{"test-proto-2", 4096}, &s),
              LE_NOT_PERMITTED);
    // The id matches here and only the size differs, by one byte, so both parts of the protocol
    // have to agree.
    EXPECT_EQ(le_msg_TryConnect(Instance, le_msg_Protocol{"test-proto-1", 4095}, &s),
              LE_NOT_PERMITTED);
    EXPECT_EQ(le_msg_TryConnect(Instance, Proto, &s), LE_OK);
}

TEST_F(IpcTest, RequestOverTheProtocolSizeIsNotSent)
{
    le_msg_SessionRef_t s = le_msg_Connect(Instance, Proto);
    le_result_t r;
    Echo(s, std::string(900, 'x'), &r);
    EXPECT_EQ(r, LE_OK);
    le_pack_Writer w = le_msg_NewRequest(s, MsgEcho);
    std::vector<uint8_t> big(5000, 1);
    // 5000 bytes cannot fit in 4096. The limit passed to Bytes is the data's own size, so it is
    // the message size that is exceeded; the echo afterwards shows that the session survives.
    w.Bytes(big.data(), big.size(), big.size());
    std::vector<uint8_t> buf;
    EXPECT_EQ(le_msg_RequestSync(s, w, buf, nullptr), LE_OVERFLOW);
    EXPECT_EQ(Echo(s, "fine"), "fine");
}

TEST_F(IpcTest, ServiceGoingAwayEndsTheClientSession)
{
    le_msg_SessionRef_t s = le_msg_Connect(Instance, Proto);
    bool closed = false;
    le_msg_SetSessionCloseHandler(
        s, [](le_msg_SessionRef_t, void* c) { *static_cast<bool*>(c) = true; }, &closed);
    service_->Kill(SIGKILL);
    service_->Wait();
    le_result_t r;
    Echo(s, "anyone?", &r);
    EXPECT_EQ(r, LE_CLOSED);
    EXPECT_TRUE(RunLoopUntil([&] { return closed; }));
}

// A service that is there but stopped (SIGSTOP, a deadlock) answers nothing: with a bound set,
// the caller gets LE_TIMEOUT in time and the session counts as gone.
TEST_F(IpcTest, StoppedServiceTimesOutAndTheSessionIsGone)
{
    le_msg_SessionRef_t s = le_msg_Connect(Instance, Proto);
    le_msg_SetReplyTimeout(s, 200);
    bool closed = false;
    le_msg_SetSessionCloseHandler(
        s, [](le_msg_SessionRef_t, void* c) { *static_cast<bool*>(c) = true; }, &closed);
    // Shows that the session works within the bound before the service is stopped, so the timeout
    // that follows comes from the stop.
    EXPECT_EQ(Echo(s, "awake"), "awake");
    service_->Kill(SIGSTOP);
    le_result_t r = LE_OK;
    Echo(s, "anyone?", &r);
    EXPECT_EQ(r, LE_TIMEOUT);
    Echo(s, "again?", &r);
    // After a timeout the session is not reused, even though the service still exists: the next
    // request fails as closed.
    EXPECT_EQ(r, LE_CLOSED);
    // The session is freed once its close handler ran.
    EXPECT_TRUE(RunLoopUntil([&] { return closed; }));
    service_->Kill(SIGCONT);
}

TEST_F(IpcTest, OneWayMessagesToAStoppedServiceTimeOutOnceTheSocketIsFull)
{
    le_msg_SessionRef_t s = le_msg_Connect(Instance, Proto);
    le_msg_SetReplyTimeout(s, 200);
    service_->Kill(SIGSTOP);
    const std::string text(3000, 'x');
    le_result_t r = LE_OK;
    int sent = 0;
    // Nobody reads while the service is stopped, so the messages pile up until a send cannot
    // proceed within the bound. The cap of 100000 ends the loop if that does not happen; sent
    // includes the failed attempt.
    for (; sent < 100000 && r == LE_OK; sent++)
    {
        le_pack_Writer w = le_msg_NewRequest(s, MsgCount);
        w.String(text, 4000);
        r = le_msg_Send(s, w);
    }
    EXPECT_EQ(r, LE_TIMEOUT) << "after " << sent << " messages";
    service_->Kill(SIGCONT);
}

TEST(IpcNoServiceTest, TryConnectReportsAnAbsentService)
{
    TempRoot root;
    le_msg_SessionRef_t s = nullptr;
    EXPECT_EQ(le_msg_TryConnect("nobody.home", Proto, &s), LE_UNAVAILABLE);
}

TEST(IpcNoServiceTest, AStaleSocketFileIsReplaced)
{
    TempRoot root;
    {
        ChildProcess first(RunService);
        ASSERT_TRUE(first.WaitReady());
        // SIGKILL leaves no chance to clean up, and the socket's file stays in the file system
        // after its owner dies. The second service has to advertise at that same path, under the
        // same root.
        first.Kill(SIGKILL);
        first.Wait();
    }
    ChildProcess second(RunService);
    ASSERT_TRUE(second.WaitReady());
    le_msg_SessionRef_t s = le_msg_Connect(Instance, Proto);
    EXPECT_EQ(Echo(s, "again"), "again");
}
}  // namespace
