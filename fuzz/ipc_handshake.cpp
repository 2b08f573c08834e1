// The opening of an IPC session, from both ends. A service reads a client's first packet as its
// handshake: it accepts exactly the protocol's hello and answers anything else with a refusal
// and a close. A client reads a service's answer: only the 8-byte acceptance opens a session,
// whose events are then read from whatever packets follow.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "fuzz_ipc.h"
#include "fuzz_root.h"
#include "fuzz_support.h"
#include "le_clock.h"
#include "le_msg.h"

namespace
{
constexpr le_msg_Protocol Protocol = {"quenmira-fuzz-1", 4096};
constexpr const char* ServiceName = "fuzz";
constexpr const char* FakeServiceName = "fuzz-fake";

// The packets of an input after its first byte: uint16 length (little-endian) and the bytes,
// again and again.
std::vector<std::vector<uint8_t>> Packets(const uint8_t* data, size_t size)
{
    std::vector<std::vector<uint8_t>> packets;
    size_t at = 0;
    while (at < size)
    {
        size_t length = size - at;
        if (size - at >= 2)
        {
            length = data[at] | static_cast<size_t>(data[at + 1]) << 8;
            at += 2;
            if (length > size - at) length = size - at;
        }
        else
        {
            at = size;  // one byte left: an empty packet
            length = 0;
        }
        packets.emplace_back(data + at, data + at + length);
        at += length;
    }
    return packets;
}

std::vector<uint8_t> Hello()
{
    le_pack_Writer w(256);
    w.U32(0);
    w.U32(static_cast<uint32_t>(Protocol.maxMsgSize));
    w.String(Protocol.id, 128);
    return w.Data();
}

int Opened = 0;

void Echo(le_msg_Request& req, void*)
{
    le_msg_Respond(req);
}

void SessionOpened(le_msg_SessionRef_t, void*)
{
    Opened++;
}

void ServiceSide(const std::vector<std::vector<uint8_t>>& packets)
{
    static FuzzClient client = []
    {
        le_msg_ServiceRef_t svc = le_msg_AdvertiseService(ServiceName, Protocol, Echo, nullptr);
        le_msg_SetServiceOpenHandler(svc, SessionOpened, nullptr);
        return FuzzClient(ServiceName, Protocol);
    }();
    int fd = client.Open();
    Opened = 0;
    bool open = true;
    bool handshaken = false;
    for (size_t i = 0; i < packets.size() && open; i++)
    {
        const std::vector<uint8_t>& p = packets[i];
        if (send(fd, p.data(), p.size(), MSG_NOSIGNAL) < 0) break;
        FuzzClient::Settle();
        uint8_t answer[Protocol.maxMsgSize + 16];
        int answers = 0;
        for (;;)
        {
            ssize_t n = recv(fd, answer, sizeof answer, MSG_DONTWAIT);
            if (n < 0) break;
            if (n == 0)
            {
                open = false;
                break;
            }
            answers++;
            uint32_t head[2];
            FUZZ_CHECK(n >= 8);
            memcpy(head, answer, sizeof head);
            if (i == 0)
            {
                // The handshake's answer: accepted exactly for the hello.
                FUZZ_CHECK(n == 8 && head[0] == 0);
                handshaken = static_cast<int32_t>(head[1]) == LE_OK;
                FUZZ_CHECK(handshaken == (p == Hello()));
            }
            else
            {
                // An echo of a well-formed request.
                FUZZ_CHECK(head[0] == 2 && p.size() >= 8 &&
                           memcmp(answer + 4, p.data() + 4, 4) == 0);
            }
        }
        FUZZ_CHECK(answers <= 1);
        if (i == 0)
        {
            // An empty packet reads as the client's hang-up; an oversized one is cut off.
            FUZZ_CHECK(answers == 1 || p.empty() || p.size() > Protocol.maxMsgSize + 8);
            FUZZ_CHECK(Opened == (handshaken ? 1 : 0));
            // A refused client is closed.
            if (!handshaken) FUZZ_CHECK(!open);
        }
    }
    close(fd);
    FuzzClient::Settle();
}

// The service end that a client meets: a thread accepts, reads the hello and sends the input's
// packets back, then hangs up.
struct FakeService
{
    std::mutex lock;
    std::vector<std::vector<uint8_t>> packets;
    int listenFd = -1;
};

FakeService& Fake()
{
    static FakeService& fake = *[]
    {
        auto* f = new FakeService;
        le_root_MakeDir("/run/quenmira");
        std::string path = le_root_Path(std::string("/run/quenmira/") + FakeServiceName + ".sock");
        f->listenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        FUZZ_CHECK(bind(f->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
        FUZZ_CHECK(listen(f->listenFd, 4) == 0);
        std::thread(
            [f]
            {
                for (;;)
                {
                    int fd = accept(f->listenFd, nullptr, nullptr);
                    if (fd < 0) continue;
                    uint8_t hello[512];
                    if (recv(fd, hello, sizeof hello, 0) > 0)
                    {
                        std::lock_guard<std::mutex> hold(f->lock);
                        for (const auto& p : f->packets)
                            send(fd, p.data(), p.size(), MSG_NOSIGNAL);
                    }
                    close(fd);
                }
            })
            .detach();
        return f;
    }();
    return fake;
}

int Events = 0;
bool ClosedByService = false;

void OnEvent(le_msg_SessionRef_t, uint32_t, le_pack_Reader& params, void*)
{
    Events++;
    uint64_t v;
    params.U64(v);
}

void OnClose(le_msg_SessionRef_t, void*)
{
    ClosedByService = true;
}

bool SessionGone(void*)
{
    return ClosedByService;
}

void ClientSide(const std::vector<std::vector<uint8_t>>& packets)
{
    FakeService& fake = Fake();
    {
        std::lock_guard<std::mutex> hold(fake.lock);
        fake.packets = packets;
    }
    le_msg_SessionRef_t session = nullptr;
    le_result_t result = le_msg_TryConnect(FakeServiceName, Protocol, &session);
    const uint8_t accept[8] = {};
    bool accepted =
        !packets.empty() && packets[0].size() == 8 && memcmp(packets[0].data(), accept, 8) == 0;
    FUZZ_CHECK((result == LE_OK) == accepted);
    if (result != LE_OK)
    {
        FUZZ_CHECK(result == LE_NOT_PERMITTED || result == LE_COMM_ERROR);
        return;
    }
    // The service hangs up after its packets: every event frame among them is delivered
    // first, then the session closes.
    size_t events = 0;
    for (size_t i = 1; i < packets.size(); i++)
    {
        // An empty packet reads as the hang-up: what follows it is never read.
        if (packets[i].empty()) break;
        uint32_t kind = 0;
        if (packets[i].size() >= 8) memcpy(&kind, packets[i].data(), 4);
        if (packets[i].size() >= 8 && packets[i].size() <= Protocol.maxMsgSize + 8 && kind == 3)
            events++;
    }
    Events = 0;
    ClosedByService = false;
    le_msg_SetEventHandler(session, OnEvent, nullptr);
    le_msg_SetSessionCloseHandler(session, OnClose, nullptr);
    FUZZ_CHECK(le_event_RunUntil(SessionGone, nullptr, 5000));
    FUZZ_CHECK(static_cast<size_t>(Events) == events);
}
}  // namespace

// Input: one byte, service side (even) or client side (odd), then packets as Packets reads them.
// Service side: the packets are the client's, the first its handshake. Client side: the
// first is the service's answer to the hello, the rest its events.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = []
    {
        FuzzRoot();
        le_clock_UseManual();
        return true;
    }();
    FUZZ_CHECK(ready);
    if (size == 0) return 0;
    auto packets = Packets(data + 1, size - 1);
    if (data[0] & 1)
        ClientSide(packets);
    else
        ServiceSide(packets);
    return 0;
}
