// Values from the Data Hub to the web console's page, with the real programs on loopback: an
// application pushes numeric values through the io service at a set rate into 16 inputs;
// quenmira-web watches them and writes each to its event stream, which a reader in this process
// takes (as a page's EventSource would). Reports values per second received, values lost, the
// latency from the push to the reader (p50, p99) and the console's CPU. With --browser, a page
// in headless Chromium is open too, and tells how late its timers fired meanwhile (its main
// thread's lag: what a technician feels as a page that stalls) and how many pushes it took.
// With --pages N, N readers hold a stream each (as N pages open at once) and every one of them
// must get every value; the CPU per value then tells what each page beyond the first costs.
//   build/bin/bench_web_console [RATE [SECONDS]] [--browser] [--pages N]
//   (default 2000 values/s for 5 s, one page)
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "bench_support.h"
#include "io.h"
#include "le_event.h"

namespace
{
constexpr int Paths = 16;
std::atomic<bool> StopReading{false};

// One page's event stream, read on a thread of its own.
struct Page
{
    std::vector<double> received;  // when each value arrived (ms), 0 while it has not
    std::atomic<size_t> count{0};
    std::atomic<bool> snapshot{false};
    std::unique_ptr<httplib::Client> client;
    std::thread thread;
};

// Takes the sequence numbers out of the stream's push events as they arrive.
void Read(Page& page, const char* data, size_t len, std::string* pending)
{
    pending->append(data, len);
    size_t end;
    while ((end = pending->find("\n\n")) != std::string::npos)
    {
        std::string event = pending->substr(0, end);
        pending->erase(0, end + 2);
        if (event.rfind("event: snapshot", 0) == 0) page.snapshot = true;
        if (event.rfind("event: push", 0) != 0) continue;
        size_t at = event.find("\"value\":");
        if (at == std::string::npos) continue;
        long seq = SequenceNumber(event.c_str() + at + 8);
        if (seq >= 1 && static_cast<size_t>(seq) <= page.received.size() &&
            page.received[seq - 1] == 0)
        {
            page.received[seq - 1] = NowMs();
            page.count++;
        }
    }
}

void Open(Page& page, int port, size_t count)
{
    page.received.assign(count, 0);
    page.client = std::make_unique<httplib::Client>("127.0.0.1", port);
    page.client->set_read_timeout(60);
    page.thread = std::thread(
        [&page]
        {
            auto session = page.client->Get("/api/session");
            std::string cookie = session ? session->get_header_value("Set-Cookie") : "";
            cookie = cookie.substr(0, cookie.find(';'));
            std::string pending;
            page.client->Get("/api/events", {{"Cookie", cookie}},
                             [&](const char* data, size_t len)
                             {
                                 Read(page, data, len, &pending);
                                 return !StopReading.load();
                             });
        });
}
}  // namespace

int main(int argc, char** argv)
{
    bool browser = false;
    size_t pageCount = 1;
    std::vector<std::string> numbers;
    for (int i = 1; i < argc; i++)
    {
        if (strcmp(argv[i], "--browser") == 0)
            browser = true;
        else if (strcmp(argv[i], "--pages") == 0 && i + 1 < argc)
            pageCount = static_cast<size_t>(std::max(1, atoi(argv[++i])));
        else
            numbers.push_back(argv[i]);
    }
    double rate = numbers.size() > 0 ? atof(numbers[0].c_str()) : 2000;
    double seconds = numbers.size() > 1 ? atof(numbers[1].c_str()) : 5;
    size_t count = static_cast<size_t>((rate > 0 ? rate : 20000) * seconds);

    BenchDevice device;
    setenv("QUENMIRA_LOG_LEVEL", "WARN", 1);
    BenchProgram hub("datahubd", {});
    io_ConnectService();
    for (int i = 0; i < Paths; i++)
        io_CreateInput(("bench/v" + std::to_string(i)).c_str(), IO_DATA_TYPE_NUMERIC, "");
    int port = FreePort();
    BenchProgram web("quenmira-web", {"--port", std::to_string(port)}, true);
    std::string line;
    while (web.ReadLine(&line) && line != "ready")
    {
    }
    if (line != "ready") CannotStart("quenmira-web", EPIPE);

    std::unique_ptr<BenchProgram> page;
    if (browser)
    {
        setenv("QM_URL", ("http://127.0.0.1:" + std::to_string(port) + "/").c_str(), 1);
        setenv("QM_SECONDS", std::to_string(seconds).c_str(), 1);
        page = std::make_unique<BenchProgram>(
            "/usr/bin/node", std::vector<std::string>{QUENMIRA_BROWSER_TEST, "bench"}, true);
        while (page->ReadLine(&line) && line != "ready")
        {
        }
        if (line != "ready") CannotStart("the page in Chromium", EPIPE);
    }

    std::vector<Page> pages(pageCount);
    for (auto& p : pages)
        Open(p, port, count);
    auto allHave = [&](auto has)
    { return std::all_of(pages.begin(), pages.end(), [&](const Page& p) { return has(p); }); };
    double start = NowMs();
    while (!allHave([](const Page& p) { return p.snapshot.load(); }) && NowMs() - start < 10000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!allHave([](const Page& p) { return p.snapshot.load(); }))
        CannotStart("the event stream", ETIMEDOUT);

    std::vector<double> pushedAt(count, 0);
    size_t pushed = 0;
    double t0 = NowMs();
    double cpu0 = CpuMs(web.pid);
    while (pushed < count)
    {
        double now = NowMs();
        size_t due = rate > 0 ? std::min(count, static_cast<size_t>((now - t0) * rate / 1000))
                              : std::min(count, pushed + 50);
        for (; pushed < due; pushed++)
        {
            pushedAt[pushed] = NowMs();
            io_PushNumeric(("bench/v" + std::to_string(pushed % Paths)).c_str(), 0,
                           static_cast<double>(pushed + 1));
        }
        le_event_ServiceLoop(rate > 0 ? 1 : 0);
    }
    double pushEnd = NowMs();
    while (!allHave([&](const Page& p) { return p.count.load() == count; }) &&
           NowMs() - pushEnd < 10000)
        le_event_ServiceLoop(5);
    double t1 = NowMs();
    double cpu = CpuMs(web.pid) - cpu0;
    StopReading = true;
    for (auto& p : pages)
    {
        p.client->stop();
        p.thread.join();
    }

    std::vector<double> latency;
    double lastReceived = t0;
    size_t received = 0;
    for (const auto& p : pages)
    {
        received += p.count;
        for (size_t i = 0; i < count; i++)
        {
            if (p.received[i] == 0) continue;
            lastReceived = std::max(lastReceived, p.received[i]);
            latency.push_back(p.received[i] - pushedAt[i]);
        }
    }
    double span = (lastReceived - t0) / 1000;
    const size_t expected = count * pageCount;
    printf("pushed %zu values in %.2f s (%.0f/s asked)\n", count, (pushEnd - t0) / 1000, rate);
    if (pageCount == 1)
        printf("stream got %zu (lost %zu) in %.2f s: %.0f values/s\n", received,
               expected - received, span, static_cast<double>(received) / span);
    else
        printf("%zu streams got %zu of %zu (lost %zu) in %.2f s\n", pageCount, received, expected,
               expected - received, span);
    printf("push to stream reader (ms): p50 %.2f  p99 %.2f  max %.2f\n", Percentile(latency, 0.5),
           Percentile(latency, 0.99), Percentile(latency, 1));
    printf("CPU: quenmira-web %.0f ms over %.2f s (%.1f %% of a core), %.1f µs per value\n", cpu,
           (t1 - t0) / 1000, cpu / (t1 - t0) * 100, cpu * 1000 / static_cast<double>(count));
    if (page)
    {
        while (page->ReadLine(&line) && line.rfind("result ", 0) != 0)
        {
        }
        printf("page in Chromium: %s\n", line.rfind("result ", 0) == 0
                                             ? line.c_str() + 7
                                             : "no result (see tests/web/browser_test.mjs)");
        printf(
            "  (p50/p99/max: ms its 50 ms timer fired late; pushes: events it took; idle: the\n"
            "  same for 2 s before the pushes, what the machine's load alone costs)\n");
        page->Wait();
    }
    io_DisconnectService();
    return received == expected ? 0 : 1;
}
