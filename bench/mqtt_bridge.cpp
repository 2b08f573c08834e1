// Values from the Data Hub to an MQTT broker through quenmira-mqtt, with the real programs and
// a mosquitto broker on loopback: an application pushes numeric values through the io service
// at a set rate; a subscriber in this process takes them from the broker. Reports values per
// second received, values lost, and two latencies per value: from the push to the subscriber
// (end to end), and from the Data Hub's own watch event to the subscriber (what the bridge and
// the broker add), and the bridge's CPU time per value.
//   build/bin/bench_mqtt_bridge [RATE [SECONDS]] [--bridge PATH]
//     (default 2000 values/s for 5 s; RATE 0: as fast as the push loop goes; --bridge runs
//     another program in the bridge's place with the bridge's options: an older build's
//     quenmira-mqtt, or build/bin/bench_mqtt_floor, the least any bridge costs)
//   BRIDGE_ARGS="--batch-ms 2" adds options to the bridge's command line.
#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "bench_support.h"
#include "dhub_wire.h"
#include "io.h"
#include "le_event.h"
#include "le_msg.h"

namespace
{
// Gives each pushed value a number from 1 and uses it to match three times: the push, the Data
// Hub's watch event and the broker's message. One thread does it all: main alternates pushes with
// turns of the event loop and of mosquitto_loop, and the handlers fill the shared arrays from
// there. Broker, hub, inputs, bridge, watch and subscription are set up before the arrays are
// sized and the pushing starts. The statistics are worked out from the arrays once the last values
// are in or given up.
constexpr int Paths = 16;
// Indexed by number - 1; 0 means that the value has not been seen at that point.
std::vector<double> Pushed, Watched, Received;
size_t ReceivedCount = 0;
bool Online = false;

void OnMessage(mosquitto*, void*, const mosquitto_message* m)
{
    // An MQTT payload has a length but no promised terminator; the copy gives the parse below one.
    std::string payload(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
    if (std::string(m->topic).size() > 7 && std::string(m->topic).ends_with("/status"))
    {
        Online = payload == "online";
        return;
    }
    if (payload.rfind("{\"value\":", 0) != 0) return;
    // The prefix is 9 characters long, so a payload of {"value":42} is parsed from the 42.
    long seq = SequenceNumber(payload.c_str() + 9);
    if (seq < 1 || static_cast<size_t>(seq) > Received.size()) return;
    // QoS 1 may deliver a message twice. Only the first arrival counts, so ReceivedCount equals
    // count only when every number has arrived.
    if (Received[seq - 1] == 0)
    {
        Received[seq - 1] = NowMs();
        ReceivedCount++;
    }
}

void OnWatch(le_msg_SessionRef_t, uint32_t msgId, le_pack_Reader& p, void*)
{
    std::string path, value;
    uint32_t type;
    double ts;
    // The fields are read in wire order, and the first failed read drops the event.
    if (msgId != dhub_wire::PushEvent || !p.String(path, 1024) || !p.U32(type) || !p.Double(ts) ||
        !p.String(value, dhub_wire::MaxJsonText))
    {
        return;
    }
    long seq = SequenceNumber(value.c_str());
    if (seq >= 1 && static_cast<size_t>(seq) <= Watched.size()) Watched[seq - 1] = NowMs();
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> numbers;
    std::string bridgeProgram = "quenmira-mqtt";
    for (int i = 1; i < argc; i++)
    {
        if (strcmp(argv[i], "--bridge") == 0 && i + 1 < argc)
            bridgeProgram = std::filesystem::absolute(argv[++i]);
        else
            numbers.push_back(argv[i]);
    }
    double rate = numbers.size() > 0 ? atof(numbers[0].c_str()) : 2000;
    double seconds = numbers.size() > 1 ? atof(numbers[1].c_str()) : 5;
    size_t count = static_cast<size_t>((rate > 0 ? rate : 20000) * seconds);

    BenchDevice device;
    int port = FreePort();
    std::string conf = device.root + "/mosquitto.conf";
    std::ofstream(conf) << "listener " << port << " 127.0.0.1\nuser root\nallow_anonymous true\n"
                        << "set_tcp_nodelay true\nmax_queued_messages 0\n";
    BenchProgram broker("/usr/sbin/mosquitto", {"-c", conf});
    BenchProgram hub("datahubd", {});
    setenv("QUENMIRA_LOG_LEVEL", "WARN", 1);
    io_ConnectService();
    for (int i = 0; i < Paths; i++)
        io_CreateInput(("bench/v" + std::to_string(i)).c_str(), IO_DATA_TYPE_NUMERIC, "");
    std::vector<std::string> bridgeArgs = {"--port", std::to_string(port), "--device", "bench"};
    // More of the bridge's options, for a run that tries them (BRIDGE_ARGS="--batch-ms 2").
    if (const char* more = getenv("BRIDGE_ARGS"))
    {
        std::istringstream words(more);
        for (std::string word; words >> word;)
            bridgeArgs.push_back(word);
    }
    BenchProgram bridge(bridgeProgram, bridgeArgs);

    le_msg_SessionRef_t watch = le_msg_Connect(dhub_wire::ServiceName, dhub_wire::Protocol);
    le_msg_SetEventHandler(watch, OnWatch, nullptr);
    le_pack_Writer w = le_msg_NewRequest(watch, dhub_wire::Watch);
    w.String("bench/", 1024);
    std::vector<uint8_t> reply;
    le_msg_RequestSync(watch, w, reply, nullptr);

    mosquitto_lib_init();
    mosquitto* sub = mosquitto_new(nullptr, true, nullptr);
    mosquitto_message_callback_set(sub, OnMessage);
    mosquitto_int_option(sub, MOSQ_OPT_TCP_NODELAY, 1);
    double start = NowMs();
    while (mosquitto_connect(sub, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS)
    {
        if (NowMs() - start > 10000) CannotStart("mosquitto", ETIMEDOUT);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    mosquitto_subscribe(sub, nullptr, "quenmira/bench/#", 1);
    start = NowMs();
    while (!Online && NowMs() - start < 10000)
        mosquitto_loop(sub, 10, 1);
    if (!Online) CannotStart(bridgeProgram, ETIMEDOUT);

    Pushed.assign(count, 0);
    Watched.assign(count, 0);
    Received.assign(count, 0);
    size_t pushed = 0;
    double t0 = NowMs();
    double cpu0Bridge = CpuMs(bridge.pid), cpu0Broker = CpuMs(broker.pid);
    while (pushed < count)
    {
        double now = NowMs();
        size_t due = rate > 0 ? std::min(count, static_cast<size_t>((now - t0) * rate / 1000))
                              : std::min(count, pushed + 50);
        for (; pushed < due; pushed++)
        {
            Pushed[pushed] = NowMs();
            io_PushNumeric(("bench/v" + std::to_string(pushed % Paths)).c_str(), 0,
                           static_cast<double>(pushed + 1));
        }
        le_event_ServiceLoop(0);
        mosquitto_loop(sub, rate > 0 ? 1 : 0, 1);
    }
    double pushEnd = NowMs();
    while (ReceivedCount < count && NowMs() - pushEnd < 10000)
    {
        le_event_ServiceLoop(0);
        mosquitto_loop(sub, 5, 1);
    }
    double t1 = NowMs();
    for (int i = 0; i < 50; i++)
        le_event_ServiceLoop(1);
    double cpuBridge = CpuMs(bridge.pid) - cpu0Bridge, cpuBroker = CpuMs(broker.pid) - cpu0Broker;

    std::vector<double> endToEnd, added;
    double lastReceived = t0;
    for (size_t i = 0; i < count; i++)
    {
        if (Received[i] == 0) continue;
        lastReceived = std::max(lastReceived, Received[i]);
        endToEnd.push_back(Received[i] - Pushed[i]);
        if (Watched[i] > 0) added.push_back(Received[i] - Watched[i]);
    }
    double span = (lastReceived - t0) / 1000;
    printf("pushed %zu values in %.2f s (%.0f/s asked)\n", count, (pushEnd - t0) / 1000, rate);
    printf("received %zu (lost %zu) in %.2f s: %.0f values/s\n", ReceivedCount,
           count - ReceivedCount, span, static_cast<double>(ReceivedCount) / span);
    printf("push to subscriber (ms):        p50 %.2f  p99 %.2f  max %.2f\n",
           Percentile(endToEnd, 0.5), Percentile(endToEnd, 0.99), Percentile(endToEnd, 1));
    printf("Data Hub event to subscriber:   p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n",
           Percentile(added, 0.5), Percentile(added, 0.9), Percentile(added, 0.99),
           Percentile(added, 1));
    size_t over = std::count_if(added.begin(), added.end(), [](double ms) { return ms > 5; });
    printf("values with over 5 ms added: %zu of %zu\n", over, added.size());
    printf("CPU: bridge %.0f ms, broker %.0f ms over %.2f s\n", cpuBridge, cpuBroker,
           (t1 - t0) / 1000);
    // Per value taken by the subscriber, and the share of one core over the run.
    printf("bridge CPU per value: %.1f us, %.1f %% of a core\n",
           ReceivedCount > 0 ? cpuBridge * 1000 / static_cast<double>(ReceivedCount) : 0.0,
           cpuBridge * 100 / (t1 - t0));
    mosquitto_destroy(sub);
    mosquitto_lib_cleanup();
    le_msg_CloseSession(watch);
    io_DisconnectService();
    return ReceivedCount == count ? 0 : 1;
}
