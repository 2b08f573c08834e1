// The least a bridge from the Data Hub to an MQTT broker can cost, for bench/mqtt_bridge to
// measure in the bridge's place (--bridge build/bin/bench_mqtt_floor): it watches the Data Hub
// and, for every pushed value, sends one MQTT 3.1.1 PUBLISH at QoS 1 in one send() of its own
// framing, and reads the broker's acknowledgements after each send (whose segment acknowledged
// them to TCP) and on a timer, without waking up for them. No queue, no
// resending, no configuration: what is left is the system calls and wake-ups that one TCP
// segment per value costs. With --hold-ms MS it reads the Data Hub's events at most every MS
// milliseconds and sends what they brought in one segment: the price of a batch in latency.
//   bench_mqtt_floor --port PORT [--device NAME] [--hold-ms MS]   (other options are ignored)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dhub_wire.h"
#include "le_event.h"
#include "le_msg.h"
#include "le_timer.h"

namespace
{
int Broker = -1;
uint16_t NextId = 1;
std::vector<uint8_t> Out;
bool FlushQueued = false;
uint8_t In[65536];

void PutLength(size_t n)
{
    do
    {
        uint8_t b = n % 128;
        n /= 128;
        Out.push_back(n > 0 ? (b | 0x80) : b);
    } while (n > 0);
}

void PutString(std::vector<uint8_t>& to, const std::string& s)
{
    to.push_back(static_cast<uint8_t>(s.size() >> 8));
    to.push_back(static_cast<uint8_t>(s.size()));
    to.insert(to.end(), s.begin(), s.end());
}

void Publish(const std::string& topic, const std::string& payload, bool retain)
{
    std::vector<uint8_t> body;
    PutString(body, topic);
    body.push_back(static_cast<uint8_t>(NextId >> 8));
    body.push_back(static_cast<uint8_t>(NextId));
    NextId = NextId == 0xFFFF ? 1 : NextId + 1;
    body.insert(body.end(), payload.begin(), payload.end());
    Out.push_back(retain ? 0x33 : 0x32);
    PutLength(body.size());
    Out.insert(Out.end(), body.begin(), body.end());
}

// Reads what the broker sent (acknowledgements), without waiting; they are not looked at.
void Drain()
{
    while (recv(Broker, In, sizeof In, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof In))
    {
    }
}

void Flush()
{
    FlushQueued = false;
    if (Out.empty()) return;
    if (send(Broker, Out.data(), Out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(Out.size()))
    {
        perror("send");
        exit(1);
    }
    Out.clear();
    Drain();
}

void FlushAtTurnEnd(void*, void*)
{
    Flush();
}

void OnHubEvent(le_msg_SessionRef_t, uint32_t msgId, le_pack_Reader& p, void*)
{
    dhub_wire::PushInfo push;
    if (msgId != dhub_wire::PushEvent || !dhub_wire::ReadPushEvent(p, &push)) return;
    Publish("quenmira/" + push.path, "{\"value\":" + push.valueJson + "}", false);
    if (!FlushQueued)
    {
        FlushQueued = true;
        le_event_QueueFunction(FlushAtTurnEnd, nullptr, nullptr);
    }
}

// The Data Hub went or stopped answering: the measurement is over.
void OnHubClosed(le_msg_SessionRef_t, void*)
{
    fprintf(stderr, "the Data Hub went away\n");
    exit(1);
}

void OnDrainTimer(le_timer_Ref_t)
{
    Drain();
}

void ConnectBroker(int port)
{
    Broker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(Broker, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    {
        perror("connect");
        exit(1);
    }
    const int one = 1;
    setsockopt(Broker, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> body;
    PutString(body, "MQTT");
    body.insert(body.end(), {4, 0x02, 0, 60});  // 3.1.1, a clean session, 60 s keep-alive
    PutString(body, "bench-floor");
    Out.push_back(0x10);
    PutLength(body.size());
    Out.insert(Out.end(), body.begin(), body.end());
    send(Broker, Out.data(), Out.size(), MSG_NOSIGNAL);
    Out.clear();
    uint8_t connack[4];
    if (recv(Broker, connack, sizeof connack, MSG_WAITALL) != 4 || connack[0] != 0x20 ||
        connack[3] != 0)
    {
        fprintf(stderr, "the broker refused the connection\n");
        exit(1);
    }
}
}  // namespace

int main(int argc, char** argv)
{
    int port = 1883;
    unsigned holdMs = 0;
    std::string device = "bench";
    for (int i = 1; i + 1 < argc; i++)
    {
        if (strcmp(argv[i], "--port") == 0)
            port = atoi(argv[++i]);
        else if (strcmp(argv[i], "--device") == 0)
            device = argv[++i];
        else if (strcmp(argv[i], "--hold-ms") == 0)
            holdMs = static_cast<unsigned>(atoi(argv[++i]));
    }
    ConnectBroker(port);
    std::vector<uint8_t> reply;
    le_msg_SessionRef_t hub = nullptr;
    if (!dhub_wire::WatchEverything(OnHubEvent, OnHubClosed, reply, &hub))
    {
        fprintf(stderr, "the Data Hub does not answer\n");
        return 1;
    }
    if (holdMs > 0) le_msg_SetEventIntervalMs(hub, holdMs);
    Publish("quenmira/" + device + "/status", "online", true);
    Flush();
    le_timer_Ref_t drain = le_timer_Create("drain");
    le_timer_SetHandler(drain, OnDrainTimer);
    le_timer_SetMsInterval(drain, 100);
    le_timer_SetRepeat(drain, 0);
    le_timer_Start(drain);
    le_event_RunLoop();
}
