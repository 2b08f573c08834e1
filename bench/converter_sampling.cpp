// The converters' publications beside the radio and the IPC clients, end to end with the real
// programs. Every converter input is published every second at 16 bits (five conversions, a
// third of a second, per publication).
//   Telegrams: the EnOcean card with the two-input add-on converter publishing both inputs; the
//   benchmark is the transceiver and writes COUNT telegrams of one learned sensor at the line
//   rate, as bench_enocean_line_rate does. Reports the telegrams lost.
//   Loop: the converter card publishing its four inputs and the add-on converter its two, for
//   SECONDS; a client asks le_ExtAdc and le_ExtAdcAddON in turn for MeasureNow (answered at once
//   on the gateway's event loop) every 2 ms. Reports the round trips: the longest is the
//   longest stall of the loop as a client sees it.
//   build/bin/bench_converter_sampling [COUNT [SECONDS]] [--gateway PATH]
// --gateway runs another build's gateway (an earlier one, for a before and after).
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "le_ExtAdc_wire.h"
#include "le_pack.h"
#include "line_rate.h"

namespace
{
using Clock = std::chrono::steady_clock;
constexpr auto ROUND_TRIP_EVERY = std::chrono::milliseconds(2);

std::string Gateway = "quenmira";

void Fail(const std::string& what)
{
    BenchFail("bench_converter_sampling", what);
}

int Dhub(std::vector<std::string> args, std::string* out = nullptr)
{
    return RunBenchProgram("dhub", args, out);
}

std::string Get(const std::string& path)
{
    std::string out;
    Dhub({"get", path}, &out);
    return out;
}

// Waits for a resource to hold a value (any) for up to 60 s.
void AwaitValue(const std::string& path)
{
    auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end)
    {
        std::string v = Get(path);
        if (!v.empty() && v != "\n") return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Fail("no value in " + path);
}

void Push(const std::string& path, const std::string& value)
{
    if (Dhub({"push", path, value}) != 0) Fail("push to " + path + " refused");
}

// Chooses the add-on converter (its part answering at address code) and publishes its inputs.
void PublishAddOn(const std::string& addressCode)
{
    Push("settings/addon_type", "6");
    auto end = Clock::now() + std::chrono::seconds(60);
    while (Dhub({"get", "addon/uc_input2/interface"}) == 1)
    {
        if (Clock::now() > end) Fail("the add-on converter did not come");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Push("addon/settings/i2c_address", addressCode);
    for (const char* in : {"addon/uc_input1", "addon/uc_input2"})
    {
        Push(std::string(in) + "/period", "1");
        Push(std::string(in) + "/enable", "true");
    }
}

// A converter service's client on the wire (docs/ipc.md).
class AdcClient
{
  public:
    AdcClient(const std::string& root, const char* instance)
    {
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::string path = root + "/run/quenmira/" + instance + ".sock";
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            Fail(std::string("cannot connect to ") + instance);
        le_pack_Writer w(200);
        w.U32(0);
        w.U32(static_cast<uint32_t>(le_ExtAdc_wire::Protocol.maxMsgSize));
        w.String(le_ExtAdc_wire::Protocol.id, 100);
        std::vector<uint8_t> answer;
        if (!Send(w.Data()) || !Receive(&answer, 10000) || answer.size() != 8 || answer[4] != 0)
            Fail(std::string("no handshake with ") + instance);
    }
    ~AdcClient() { close(fd_); }
    // One MeasureNow round trip, in milliseconds.
    double MeasureNow()
    {
        le_pack_Writer w(16);
        w.U32(1);
        w.U32(le_ExtAdc_wire::MeasureNow);
        auto start = Clock::now();
        std::vector<uint8_t> reply;
        if (!Send(w.Data()) || !Receive(&reply, 10000)) Fail("a request got no reply");
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }

  private:
    bool Send(const std::vector<uint8_t>& frame)
    {
        return send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(frame.size());
    }
    bool Receive(std::vector<uint8_t>* out, int timeoutMs)
    {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return false;
        out->resize(512);
        ssize_t n = recv(fd_, out->data(), out->size(), 0);
        if (n <= 0) return false;
        out->resize(static_cast<size_t>(n));
        return true;
    }
    int fd_ = -1;
};

// The transceiver's part: learned sensors, the pty in its place, the gateway, COUNT telegrams.
int Telegrams(int count, const std::string& root)
{
    setenv("QUENMIRA_ROOT", root.c_str(), 1);
    std::filesystem::create_directories(root + "/mnt/userrw");
    std::ofstream(root + "/mnt/userrw/EnOcean.txt") << "E" << LINE_SENSOR << "\n";

    std::string line;
    BenchProgram hub("datahubd", {}, true);
    if (!hub.ReadLine(&line) || line != "ready") Fail("datahubd did not start");
    BenchProgram sim("quenmira-sim", {"--root", root, "--card", "enocean", "--addon", "uc2i"},
                     true);
    if (!sim.ReadLine(&line) || line != "ready") Fail("quenmira-sim did not start");
    int master = -1, slave = -1;
    if (!TakeOverRadioPort(root, &master, &slave)) Fail("no pty");

    setenv("QUENMIRA_LOG_LEVEL", "WARN", 1);
    BenchProgram gateway(Gateway, {});
    if (!GatewayTalks(master, 60000)) Fail("the gateway did not start");
    Push(std::string("sensors/E") + LINE_SENSOR + "/eep", "A50401");
    PublishAddOn("0");
    AwaitValue("addon/uc_input1/value");
    AwaitValue("addon/uc_input2/value");

    std::atomic<int> heard{0}, probes{0};
    std::vector<char> arrived(static_cast<size_t>(count), 0);
    BenchProgram watch("dhub",
                       {"watch", std::string("sensors/E") + LINE_SENSOR + "/data", "--count",
                        std::to_string(count + 1000), "--timeout", "300"},
                       true);
    std::jthread listener(
        [&]
        {
            std::string l;
            while (watch.ReadLine(&l))
            {
                int n = TelegramNumber(l);
                if (n == LINE_PROBE)
                    probes++;
                else if (n >= 0 && n < count && !arrived[static_cast<size_t>(n)])
                    arrived[static_cast<size_t>(n)] = 1, heard++;
            }
        });
    StopWatch stopWatch{watch.pid};
    if (!ProbeUntilHeard(master, probes)) Fail("the watch heard nothing");

    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < count; i++)
        frames.push_back(NumberedTelegram(i));
    const auto slot = LineTime(frames[0].size());
    const auto start = Clock::now();
    int full = 0;
    for (int i = 0; i < count; i++)
    {
        std::this_thread::sleep_until(start + slot * i);
        const auto& f = frames[static_cast<size_t>(i)];
        // A pty whose reader stalls fills up: the rest of the frame goes once there is room.
        for (size_t at = 0; at < f.size();)
        {
            ssize_t n = write(master, f.data() + at, f.size() - at);
            if (n > 0)
            {
                at += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN) Fail("write failed");
            full++;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    const double burstMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    auto end = Clock::now() + std::chrono::seconds(10);
    while (heard < count && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(watch.pid, SIGTERM);
    listener.join();
    const int lost = count - heard;
    printf("telegrams sent      %d in %.0f ms, add-on converter publishing 2 inputs each second\n",
           count, burstMs);
    printf("telegrams published %d (lost %d)\n", heard.load(), lost);
    printf("port full           %d times (the gateway did not read for a while)\n", full);
    close(master);
    close(slave);
    return lost == 0 ? 0 : 1;
}

// The loop's part: six inputs published, round trips to both converter services.
int Loop(int seconds, const std::string& root)
{
    setenv("QUENMIRA_ROOT", root.c_str(), 1);
    std::string line;
    BenchProgram hub("datahubd", {}, true);
    if (!hub.ReadLine(&line) || line != "ready") Fail("datahubd did not start");
    BenchProgram sim(
        "quenmira-sim",
        {"--root", root, "--card", "converter", "--addon", "uc2i", "--addon-address", "0x6C"},
        true);
    if (!sim.ReadLine(&line) || line != "ready") Fail("quenmira-sim did not start");
    setenv("QUENMIRA_LOG_LEVEL", "WARN", 1);
    BenchProgram gateway(Gateway, {});
    auto end = Clock::now() + std::chrono::seconds(60);
    while (Dhub({"get", "uc_input4/interface"}) == 1)
    {
        if (Clock::now() > end) Fail("the converter card's resources did not come");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int n = 1; n <= 4; n++)
    {
        Push("uc_input" + std::to_string(n) + "/period", "1");
        Push("uc_input" + std::to_string(n) + "/enable", "true");
    }
    PublishAddOn("1");
    for (const char* in : {"uc_input1", "uc_input4", "addon/uc_input1", "addon/uc_input2"})
        AwaitValue(std::string(in) + "/value");

    BenchProgram watch("dhub",
                       {"watch", "addon/uc_input2/value", "--count", "100000", "--timeout",
                        std::to_string(seconds + 5)},
                       true);
    std::atomic<int> published{0};
    std::jthread listener(
        [&]
        {
            std::string l;
            while (watch.ReadLine(&l))
                published++;
        });
    AdcClient card(root, le_ExtAdc_wire::ServiceName);
    AdcClient addOn(root, le_ExtAdc_wire::AddOnServiceName);
    std::vector<double> trips;
    const auto start = Clock::now();
    const auto stop = start + std::chrono::seconds(seconds);
    for (int i = 0; Clock::now() < stop; i++)
    {
        std::this_thread::sleep_until(start + ROUND_TRIP_EVERY * i);
        trips.push_back((i % 2 == 0 ? card : addOn).MeasureNow());
    }
    std::sort(trips.begin(), trips.end());
    auto pct = [&](double p)
    { return trips[std::min(trips.size() - 1, static_cast<size_t>(p * trips.size()))]; };
    kill(watch.pid, SIGTERM);
    listener.join();
    printf("round trips         %zu in %d s, six inputs publishing each second at 16 bits\n",
           trips.size(), seconds);
    printf("round trip          p50 %.2f ms, p99 %.2f ms, max %.2f ms (the loop's longest stall)\n",
           pct(0.5), pct(0.99), trips.back());
    printf("publications        %d of addon/uc_input2 during the run\n", published.load());
    return pct(0.99) < 20 && trips.back() < 20 ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> numbers;
    for (int i = 1; i < argc; i++)
    {
        std::string a = argv[i];
        if (a == "--gateway" && i + 1 < argc)
            Gateway = argv[++i];
        else
            numbers.push_back(a);
    }
    const int count = numbers.size() > 0 ? std::atoi(numbers[0].c_str()) : 10000;
    const int seconds = numbers.size() > 1 ? std::atoi(numbers[1].c_str()) : 20;
    if (count < 1 || count >= LINE_PROBE || seconds < 1)
    {
        fprintf(stderr,
                "usage: bench_converter_sampling [COUNT [SECONDS]] [--gateway PATH]\n"
                "  COUNT 1 to 65534 telegrams (10000), SECONDS of sampling (20)\n");
        return 2;
    }
    int telegrams = RunInTempFolder(
        "/tmp/qmr-uc-radio-", [&](const std::string& root) { return Telegrams(count, root); });
    int loop = RunInTempFolder("/tmp/qmr-uc-loop-",
                               [&](const std::string& root) { return Loop(seconds, root); });
    return telegrams == 0 && loop == 0 ? 0 : 1;
}
