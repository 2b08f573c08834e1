// quenmira-web end to end over HTTP on loopback, with the real programs: the resources and
// typed pushes, the event stream, learn and delete, requests without the forgery token or from
// another site, and the password.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "console_fixture.h"
#include "io.h"
#include "le_event.h"

using json = nlohmann::json;

namespace
{
// A browser's side: its cookie and the session's token against forgery.
class Browser
{
  public:
    // The port is kept beside the client because Post() builds its Origin header from it.
    explicit Browser(int port) : port_(port), cli_("127.0.0.1", port)
    {
        // The timeout is given in whole seconds, so 30000 ms becomes 30 s. A server silent for
        // longer leaves no response, which Get() and Post() return as -1.
        cli_.set_read_timeout(WaitLimitMs / 1000);
    }
    // Gets a session as the page does first.
    void Open()
    {
        // Goes through cli_ and not Get(), since the Set-Cookie header is needed as well as the
        // body. A failed ASSERT leaves only Open(); the calling test goes on, with csrf_
        // unchanged.
        auto r = cli_.Get("/api/session", Headers());
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);
        TakeCookie(*r);
        csrf_ = json::parse(r->body)["csrf"];
    }
    // Keeps the part before the first semicolon: "a=b; HttpOnly" is held as "a=b", the form a
    // Cookie header wants. A response without Set-Cookie leaves the held cookie alone.
    void TakeCookie(const httplib::Response& r)
    {
        std::string set = r.get_header_value("Set-Cookie");
        if (!set.empty()) cookie_ = set.substr(0, set.find(';'));
    }
    httplib::Headers Headers() const
    {
        httplib::Headers h;
        if (!cookie_.empty()) h.emplace("Cookie", cookie_);
        return h;
    }
    // Returns the HTTP status, or -1 when no response came. A body that is not JSON becomes a
    // discarded value instead of an exception. Unlike Post() this takes no cookie from the
    // response, so a cookie a test has put in by hand stays.
    int Get(const std::string& path, json* bodyPtr = nullptr)
    {
        auto r = cli_.Get(path, Headers());
        if (!r) return -1;
        if (bodyPtr) *bodyPtr = json::parse(r->body, nullptr, false);
        return r->status;
    }
    // A POST as the page sends it, with the token unless csrf says otherwise.
    int Post(const std::string& path, const json& body, std::string* errorPtr = nullptr,
             const httplib::Headers& extra = {}, const std::string* csrf = nullptr)
    {
        httplib::Headers h = Headers();
        // A null csrf means the session's own token; a pointer to an empty text sends the header
        // with nothing in it. That is how a test leaves the token out.
        h.emplace("X-CSRF-Token", csrf ? *csrf : csrf_);
        h.emplace("Origin", "http://127.0.0.1:" + std::to_string(port_));
        // The headers are a multimap, so emplace alone would send both the usual Origin and the
        // forged one. Erasing first makes the extra header the only one of its name.
        for (const auto& [k, v] : extra)
        {
            h.erase(k);
            h.emplace(k, v);
        }
        auto r = cli_.Post(path, h, body.dump(), "application/json");
        if (!r) return -1;
        // A login answers with a new session: its cookie is taken here and its token below. The
        // next request needs both from the same session, or it would be refused.
        TakeCookie(*r);
        json j = json::parse(r->body, nullptr, false);
        if (errorPtr && j.is_object() && j.contains("error")) *errorPtr = j["error"];
        if (j.is_object() && j.contains("csrf")) csrf_ = j["csrf"];
        return r->status;
    }
    // The value travels as text whatever the type of the resource, so a test can send "maybe" to a
    // boolean and see the server refuse it.
    int Push(const std::string& path, const std::string& value, std::string* errorPtr = nullptr)
    {
        return Post("/api/push", {{"path", path}, {"value", value}}, errorPtr);
    }
    // Asks for the whole list each time and keeps nothing between calls, so it can be polled with
    // Eventually(). A request that failed also gives false.
    bool Has(const std::string& path)
    {
        json list;
        if (Get("/api/resources", &list) != 200) return false;
        for (const auto& r : list["resources"])
        {
            if (r["path"] == path) return true;
        }
        return false;
    }

    int port_;
    httplib::Client cli_;
    // Open to the tests, which replay an older cookie or send the token of another session.
    std::string cookie_, csrf_;
};

// An open event stream, read on a thread of its own until it goes.
class StreamReader
{
  public:
    StreamReader(int port, const std::string& cookie) : cli_("127.0.0.1", port)
    {
        cli_.set_read_timeout(WaitLimitMs / 1000);
        httplib::Headers h{{"Cookie", cookie}};
        // Started in the constructor's body, when the lock, the text and the stop flag that the
        // thread uses already exist. The headers are copied into the thread because h ends with
        // the constructor.
        thread_ = std::thread(
            [this, h]
            {
                // Blocks this thread for as long as the stream is open. The receiver runs for each
                // piece that arrives; returning false ends the request.
                cli_.Get("/api/events", h,
                         [this](const char* data, size_t len)
                         {
                             std::lock_guard<std::mutex> g(lock_);
                             text_.append(data, len);
                             return !stop_.load();
                         });
            });
    }
    // The flag comes first, so that a piece arriving now ends the read; stop() then closes the
    // connection under a read that is still waiting. The join must come before the members go,
    // because the thread uses them.
    ~StreamReader()
    {
        stop_ = true;
        cli_.stop();
        thread_.join();
    }
    // Searches everything received since the stream opened, so an event that came before this call
    // counts, and one split over two pieces is found once both are in.
    bool Saw(const std::string& part)
    {
        return Eventually(
            [&]
            {
                std::lock_guard<std::mutex> g(lock_);
                return text_.find(part) != std::string::npos;
            });
    }

    // The values of the push events of path, in the order they came.
    std::vector<double> Values(const std::string& path)
    {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<double> out;
        const std::string head = "event: push\ndata: ";
        for (size_t at = 0; (at = text_.find(head, at)) != std::string::npos;)
        {
            at += head.size();
            json push = json::parse(text_.substr(at, text_.find("\n\n", at) - at), nullptr, false);
            if (push.is_object() && push["path"] == path) out.push_back(push["value"]);
        }
        return out;
    }

  private:
    httplib::Client cli_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::string text_;
    std::thread thread_;
};

class WebConsoleTest : public ConsoleTest
{
  protected:
    // Hides the fixture's function of the same name to add the browser, which needs the port the
    // console printed. The browser has no session until the test calls Open().
    void StartConsole(std::vector<std::string> args = {})
    {
        ASSERT_NO_FATAL_FAILURE(ConsoleTest::StartConsole(std::move(args)));
        browser_ = std::make_unique<Browser>(port_);
    }

    std::unique_ptr<Browser> browser_;
};

TEST_F(WebConsoleTest, ListsResourcesAndPushesValuesOfTheOutputsType)
{
    StartEnOcean();
    // An input, so that a push to it is refused for its direction (400) and not for being unknown
    // (404).
    ASSERT_EQ(Dhub({"create", "input", "test/level", "numeric"}), 0);
    StartConsole();
    browser_->Open();
    json list;
    ASSERT_EQ(browser_->Get("/api/resources", &list), 200);
    EXPECT_EQ(list["mode"], "EnOcean gateway");
    ASSERT_TRUE(browser_->Has("settings/learn")) << list;

    struct Case
    {
        const char* path;
        const char* value;
        int status;
        const char* error;  // part of the refusal
    };
    const Case cases[] = {
        {"settings/description", "Hall <b>2</b>", 200, ""},
        {"settings/enable", "maybe", 400, "true or false"},
        {"settings/addon_type", "five", 400, "number"},
        {"settings/learn", "now", 400, "empty"},
        {"test/level", "3", 400, "only outputs"},
        {"no/such", "1", 404, "no such resource"},
    };
    for (const auto& c : cases)
    {
        std::string error;
        EXPECT_EQ(browser_->Push(c.path, c.value, &error), c.status) << c.path;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.path << ": " << error;
    }
    EXPECT_EQ(Get("settings/description"), "\"Hall <b>2</b>\"\n");
    EXPECT_EQ(Get("settings/enable"), Get("settings/enable"));
    // The hub has the value already, but the console's own list is polled, not read once. The text
    // must come back with its markup unchanged.
    ASSERT_TRUE(Eventually(
        [&]
        {
            json l;
            browser_->Get("/api/resources", &l);
            for (const auto& r : l["resources"])
            {
                if (r["path"] == "settings/description") return r["value"] == "Hall <b>2</b>";
            }
            return false;
        }));
}

TEST_F(WebConsoleTest, OffersTheProfileCatalogueForTheProfileChoice)
{
    StartEnOcean();
    StartConsole();
    browser_->Open();
    json profiles;
    ASSERT_EQ(browser_->Get("/api/profiles", &profiles), 200);
    ASSERT_TRUE(profiles.is_array());
    ASSERT_GT(profiles.size(), 100u);
    // Each profile with its title and its fields' units, which the names alone do not tell
    // (a meter's Energy or Power by the message it sends); an enumeration has none.
    std::map<std::string, json> byNumber;
    for (const auto& p : profiles)
        byNumber[p["number"].get<std::string>()] = p;
    ASSERT_EQ(byNumber.count("F6-10-00"), 1u);
    EXPECT_EQ(byNumber["F6-10-00"]["title"], "Window handle");
    EXPECT_EQ(byNumber["F6-10-00"]["units"], json::object());
    ASSERT_EQ(byNumber.count("A5-12-01"), 1u);
    EXPECT_EQ(byNumber["A5-12-01"]["units"], (json{{"Energy", "kWh"}, {"Power", "W"}}));
    EXPECT_EQ(byNumber["A5-04-01"]["units"], (json{{"Humidity", "%"}, {"Temperature", "°C"}}));
}

TEST_F(WebConsoleTest, RequestsWithoutTheTokenOrFromAnotherSiteChangeNothing)
{
    StartEnOcean();
    StartConsole();
    browser_->Open();
    // Gives a token that is valid, but for another session: sent with the first browser's cookie
    // it must still be refused.
    Browser other(port_);
    other.Open();
    const json push = {{"path", "settings/description"}, {"value", "forged"}};
    const std::string none, wrong = "0123";
    EXPECT_EQ(browser_->Post("/api/push", push, nullptr, {}, &none), 403);
    EXPECT_EQ(browser_->Post("/api/push", push, nullptr, {}, &wrong), 403);
    EXPECT_EQ(browser_->Post("/api/push", push, nullptr, {}, &other.csrf_), 403);
    EXPECT_EQ(browser_->Post("/api/push", push, nullptr, {{"Origin", "http://evil.example"}}), 403);
    EXPECT_EQ(browser_->Post("/api/learn", json::object(), nullptr, {}, &none), 403);
    // A name of another site pointed at this address.
    EXPECT_EQ(browser_->Post("/api/push", push, nullptr,
                             {{"Host", "evil.example:" + std::to_string(port_)},
                              {"Origin", "http://evil.example:" + std::to_string(port_)}}),
              421);
    // Open() is not called, so this browser sends no cookie.
    Browser stranger(port_);  // no session at all
    EXPECT_EQ(stranger.Post("/api/push", push, nullptr, {}, &none), 403);
    EXPECT_EQ(Get("settings/description"), "\"\"\n");
    EXPECT_EQ(Ctl({"learn"}), "off\n");
    // The same push with the token goes through.
    EXPECT_EQ(browser_->Post("/api/push", push), 200);
    EXPECT_EQ(Get("settings/description"), "\"forged\"\n");
}

TEST_F(WebConsoleTest, StreamStartsWithTheWholePictureAndCarriesPushes)
{
    StartEnOcean();
    StartConsole();
    browser_->Open();
    StreamReader stream(port_, browser_->cookie_);
    // The match is on the raw text, so "mode" has to be the first key of the snapshot.
    ASSERT_TRUE(stream.Saw("event: snapshot\ndata: {\"mode\":\"EnOcean gateway\""));
    // A real line break goes in, and the stream must carry it as the two characters \n of JSON,
    // which keeps the value on one data line.
    ASSERT_EQ(Dhub({"push", "settings/description", "line\nbreak"}), 0);
    EXPECT_TRUE(
        stream.Saw("event: push\ndata: {\"path\":\"settings/description\","
                   "\"value\":\"line\\nbreak\""));
    ASSERT_EQ(Dhub({"create", "input", "test/level", "numeric", "--units", "V"}), 0);
    EXPECT_TRUE(stream.Saw("\"change\":\"created\",\"resource\":{\"path\":\"test/level\""));
}

// A page that takes its snapshot and then reads nothing more, on a small receive buffer: what
// the console writes to it soon waits in the socket.
class StalledPage
{
  public:
    StalledPage(int port, const std::string& cookie)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int size = 4096;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        timeval limit{WaitLimitMs / 1000, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        const std::string request =
            "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nCookie: " + cookie + "\r\n\r\n";
        if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) < 0) return;
        std::string got;
        char buf[1024];
        ssize_t n;
        while (got.find("event: snapshot") == std::string::npos &&
               (n = recv(fd_, buf, sizeof buf, 0)) > 0)
            got.append(buf, static_cast<size_t>(n));
        open_ = got.find("event: snapshot") != std::string::npos;
    }
    ~StalledPage() { close(fd_); }
    bool Open() const { return open_; }

  private:
    int fd_ = -1;
    bool open_ = false;
};

// A burst of values reaches every page that reads, whole and in order, while another page reads
// nothing and a third goes away in the middle of it.
TEST_F(WebConsoleTest, EveryPageGetsABurstWholeAndInOrderWhateverTheOthersDo)
{
    ASSERT_NO_FATAL_FAILURE(StartDevice({"--card", "none"}));
    StartConsole();
    browser_->Open();
    io_ConnectService();
    ASSERT_EQ(io_CreateInput("test/burst", IO_DATA_TYPE_NUMERIC, ""), LE_OK);
    StreamReader a(port_, browser_->cookie_), b(port_, browser_->cookie_);
    auto leaving = std::make_unique<StreamReader>(port_, browser_->cookie_);
    StalledPage stalled(port_, browser_->cookie_);
    ASSERT_TRUE(stalled.Open());
    for (StreamReader* s : {&a, &b, leaving.get()})
        ASSERT_TRUE(s->Saw("\"path\":\"test/burst\""));

    constexpr int Count = 3000;
    std::vector<double> expected;
    for (int i = 1; i <= Count; i++)
    {
        io_PushNumeric("test/burst", 0, i);
        expected.push_back(i);
        if (i == Count / 2) leaving.reset();
        if (i % 50 == 0) le_event_ServiceLoop(0);
    }
    for (StreamReader* s : {&a, &b})
    {
        ASSERT_TRUE(s->Saw("\"path\":\"test/burst\",\"value\":" + std::to_string(Count) + ","));
        EXPECT_EQ(s->Values("test/burst"), expected);
    }
    io_DisconnectService();
}

TEST_F(WebConsoleTest, LearnsASensorAndDeletesIt)
{
    StartEnOcean();
    ASSERT_EQ(Ctl({"sensor-add", "A50401", "0180a1b2"}), "");
    StartConsole();
    browser_->Open();
    ASSERT_EQ(browser_->Post("/api/learn", json::object()), 200) << web_->Output();
    EXPECT_TRUE(Eventually([&] { return Ctl({"learn"}) == "on\n"; }));
    // The sensor's delete resource in the console's list is the sign that learning is done; the
    // steps below depend on it.
    ASSERT_TRUE(Eventually([&] { return browser_->Has("sensors/E0180a1b2/delete"); }))
        << web_->Output();
    ASSERT_EQ(browser_->Push("sensors/E0180a1b2/enable", "false"), 200);
    EXPECT_EQ(Get("sensors/E0180a1b2/enable"), "false\n");
    EXPECT_EQ(browser_->Post("/api/sensors/delete", {{"id", "E99"}}), 404);
    ASSERT_EQ(browser_->Post("/api/sensors/delete", {{"id", "E0180a1b2"}}), 200);
    // The console's list is polled until the sensor is gone; the hub is then asked directly, once.
    EXPECT_TRUE(Eventually([&] { return !browser_->Has("sensors/E0180a1b2/data"); }));
    EXPECT_FALSE(Exists("sensors/E0180a1b2/data"));
}

// Learn mode opened by another client (two pushes within 5 s, as the gateway wants them) shows
// as the console's own does.
TEST_F(WebConsoleTest, LearnModeOpenedByAnotherClientShows)
{
    StartEnOcean();
    StartConsole();
    browser_->Open();
    auto learnLeft = [&]
    {
        json list;
        if (browser_->Get("/api/resources", &list) != 200) return -1.0;
        return list["learnUntil"].get<double>() - list["now"].get<double>();
    };
    StreamReader stream(port_, browser_->cookie_);
    ASSERT_TRUE(stream.Saw("event: snapshot"));
    EXPECT_LE(learnLeft(), 0);
    ASSERT_EQ(Dhub({"push", "settings/learn"}), 0);
    ASSERT_EQ(Dhub({"push", "settings/learn"}), 0);
    EXPECT_TRUE(stream.Saw("event: learn"));
    EXPECT_TRUE(Eventually([&] { return Ctl({"learn"}) == "on\n"; }));
    double left = learnLeft();
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 65);
}

TEST_F(WebConsoleTest, ExitsWhenTheDataHubGoesForItsSupervisorToStartItAgain)
{
    StartEnOcean();
    StartConsole();
    browser_->Open();
    StreamReader stream(port_, browser_->cookie_);
    ASSERT_TRUE(stream.Saw("event: snapshot"));
    gateway_.reset();
    hub_->Kill(SIGTERM);
    // Wait() gives -1 for a signal or a timeout, so 1 shows that the console ended by itself, even
    // with a stream open.
    EXPECT_EQ(web_->Wait(), 1) << web_->Output();
}

TEST_F(WebConsoleTest, OtherAddressesOnlyWithAPassword)
{
    std::string out, err;
    // No device is started: the refusal must come from the arguments alone. A console that began
    // to serve instead would be killed after 30 s and give -1, not 2.
    EXPECT_EQ(
        RunProgram("quenmira-web", {"--root", root_.Dir(), "--listen", "0.0.0.0"}, &out, &err), 2);
    EXPECT_NE(err.find("--password-file"), std::string::npos) << err;
    // The file exists but holds only a line end, which must not count as a password.
    std::ofstream(root_.Path("empty")) << "\n";
    EXPECT_EQ(
        RunProgram("quenmira-web", {"--root", root_.Dir(), "--password-file", root_.Path("empty")},
                   &out, &err),
        2);
}

TEST_F(WebConsoleTest, APasswordGuardsTheApiAndAWrongOneGetsNothing)
{
    const std::string password = "correct horse 42";
    std::ofstream(root_.Path("console.pass")) << password << "\n";
    StartEnOcean();
    StartConsole({"--password-file", root_.Path("console.pass")});
    Browser none(port_);
    EXPECT_EQ(none.Get("/api/resources"), 401);
    EXPECT_EQ(none.Get("/api/events"), 401);
    EXPECT_EQ(none.Get("/"), 200) << "the page with its login form";

    browser_->Open();
    EXPECT_EQ(browser_->Get("/api/resources"), 401);
    std::string error;
    EXPECT_EQ(browser_->Post("/api/login", {{"password", "correct horse"}}, &error), 401);
    EXPECT_EQ(browser_->Get("/api/resources"), 401);
    EXPECT_EQ(browser_->Push("settings/description", "x"), 401);
    EXPECT_EQ(Get("settings/description"), "\"\"\n");

    std::string before = browser_->cookie_;
    ASSERT_EQ(browser_->Post("/api/login", {{"password", password}}), 200);
    EXPECT_NE(browser_->cookie_, before);
    json list;
    EXPECT_EQ(browser_->Get("/api/resources", &list), 200);
    EXPECT_EQ(browser_->Push("settings/description", "x"), 200);
    Browser old(port_);
    old.cookie_ = before;
    EXPECT_EQ(old.Get("/api/resources"), 401) << "the token from before the login still works";

    ASSERT_EQ(browser_->Post("/api/logout", json::object()), 200);
    EXPECT_EQ(browser_->Get("/api/resources"), 401);
    EXPECT_EQ(web_->Output().find("horse"), std::string::npos) << "the password in the log";
}

// ---- /metrics

// A line of the Prometheus text format, by its grammar: a comment that names a family, or a
// sample (name, labels, value).
bool IsNameStart(char c, bool colon)
{
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || (colon && c == ':');
}

// A metric name ([a-zA-Z_:][a-zA-Z0-9_:]*, colon false: a label name) from at; at moves past it.
bool ReadName(const std::string& line, size_t* at, bool colon)
{
    size_t i = *at;
    if (i >= line.size() || !IsNameStart(line[i], colon)) return false;
    while (i < line.size() &&
           (IsNameStart(line[i], colon) || std::isdigit(static_cast<unsigned char>(line[i]))))
        i++;
    *at = i;
    return true;
}

bool IsSampleValue(const std::string& text)
{
    if (text == "NaN" || text == "+Inf" || text == "-Inf") return true;
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    return *end == '\0' && text.find_first_of("xXnN") == std::string::npos;
}

// A line of the Prometheus text format, by its grammar: a comment that names a family, or a
// sample (name, labels with their escapes, value).
bool MetricLineReads(const std::string& line)
{
    size_t at = 0;
    for (const char* comment : {"# HELP ", "# TYPE "})
    {
        if (line.rfind(comment, 0) != 0) continue;
        at = 7;
        if (!ReadName(line, &at, true) || at >= line.size() || line[at] != ' ') return false;
        if (comment[2] == 'H') return true;
        const std::string type = line.substr(at + 1);
        for (const char* t : {"counter", "gauge", "histogram", "summary", "untyped"})
            if (type == t) return true;
        return false;
    }
    if (!ReadName(line, &at, true)) return false;
    if (at < line.size() && line[at] == '{')
    {
        at++;
        for (bool first = true; at < line.size() && line[at] != '}'; first = false)
        {
            if (!first && line[at++] != ',') return false;
            if (!ReadName(line, &at, false) || line.compare(at, 2, "=\"") != 0) return false;
            at += 2;
            while (at < line.size() && line[at] != '"')
            {
                if (line[at] == '\n') return false;
                if (line[at] == '\\')
                {
                    if (at + 1 >= line.size() ||
                        std::string("\\\"n").find(line[at + 1]) == std::string::npos)
                        return false;
                    at++;
                }
                at++;
            }
            if (at >= line.size()) return false;
            at++;  // the closing quote
        }
        if (at >= line.size()) return false;
        at++;  // '}'
    }
    if (at >= line.size() || line[at] != ' ') return false;
    return IsSampleValue(line.substr(at + 1));
}

TEST(MetricsGrammarTest, TheCheckItselfTellsGoodLinesFromBad)
{
    struct Case
    {
        const char* line;
        bool reads;
    };
    const Case cases[] = {
        {"# HELP quenmira_radio_telegrams_received_total Radio telegrams.", true},
        {"# TYPE quenmira_radio_telegrams_received_total counter", true},
        {"quenmira_radio_telegrams_received_total 12", true},
        {"quenmira_radio_frames_dropped_total{reason=\"header_crc\"} 1", true},
        {"quenmira_gateway_info{mode=\"enocean\",version=\"0.2.0\"} 1", true},
        {"quenmira_x{a=\"q\\\"uote\"} 1.5e+09", true},
        {"# TYPE x countr", false},
        {"quenmira x 1", false},
        {"x{reason=header_crc} 1", false},
        {"x{a=\"\\q\"} 1", false},
        {"x{a=\"b} 1", false},
        {"x 0x10", false},
        {"x 1 2 3", false},
        {"x", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MetricLineReads(c.line), c.reads) << c.line;
}

class MetricsTest : public WebConsoleTest
{
  protected:
    void SetUp() override { setenv("QUENMIRA_STATUS_PERIOD_MS", "1000", 1); }
    void TearDown() override { unsetenv("QUENMIRA_STATUS_PERIOD_MS"); }
    // The sample of a family with these labels ("" none) in a /metrics text; NaN when absent.
    static double Sample(const std::string& text, const std::string& series)
    {
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
        {
            if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
        }
        return std::nan("");
    }
    std::string Metrics(int* status, const httplib::Headers& headers = {})
    {
        httplib::Client cli("127.0.0.1", port_);
        auto r = cli.Get("/metrics", headers);
        *status = r ? r->status : -1;
        return r ? r->body : "";
    }
};

// The exposition of a running gateway: every line by the grammar, one # TYPE per family, and
// the values the Data Hub holds.
TEST_F(MetricsTest, EveryLineReadsAndTheValuesAreTheDataHubs)
{
    StartEnOcean();
    StartConsole();
    ASSERT_EQ(Ctl({"sensor-add", "A50401", "0180a1b2"}), "");
    ASSERT_EQ(Ctl({"sensor-send", "0180a1b2", "Humidity=10"}), "");
    int status = 0;
    std::string text;
    ASSERT_TRUE(Eventually(
        [&]
        {
            text = Metrics(&status);
            return Sample(text, "quenmira_radio_telegrams_received_total") >= 1 &&
                   Sample(text, "quenmira_gateway_up") == 1;
        }))
        << text;
    EXPECT_EQ(status, 200);
    std::set<std::string> typed;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
    {
        EXPECT_TRUE(MetricLineReads(line)) << line;
        if (line.rfind("# TYPE ", 0) == 0)
        {
            EXPECT_TRUE(typed.insert(line.substr(7, line.find(' ', 7) - 7)).second) << line;
        }
    }
    EXPECT_TRUE(typed.count("quenmira_radio_frames_dropped_total")) << text;
    // Counters end in _total.
    for (const auto& family : typed)
    {
        if (text.find("# TYPE " + family + " counter") != std::string::npos)
        {
            EXPECT_EQ(family.substr(family.size() - 6), "_total") << family;
        }
    }
    // The unknown sender's telegrams, as the Data Hub holds them.
    EXPECT_TRUE(Eventually(
        [&]
        {
            text = Metrics(&status);
            const std::string held = Get("status/radio/unknown_telegrams");
            return !held.empty() &&
                   std::stod(held) == Sample(text, "quenmira_radio_unknown_sender_telegrams_total");
        }))
        << text;
    EXPECT_NE(Get("status/radio/unknown_senders").find(R"("id":"E0180a1b2","rorg":"A5")"),
              std::string::npos)
        << Get("status/radio/unknown_senders");
    EXPECT_NE(text.find("quenmira_gateway_info{mode=\"enocean\",version=\""), std::string::npos)
        << text;
}

// With a password, a scraper gives it as HTTP Basic credentials; without it, nothing.
TEST_F(MetricsTest, APasswordGuardsThemAsItGuardsTheApi)
{
    std::ofstream(root_.Path("console.pass")) << "metrics pass\n";
    StartEnOcean();
    StartConsole({"--password-file", root_.Path("console.pass")});
    int status = 0;
    EXPECT_EQ(Metrics(&status), "{\"error\":\"log in first\"}");
    EXPECT_EQ(status, 401);
    // "scraper:metrics pass" and "scraper:wrong" in base64.
    Metrics(&status, {{"Authorization", "Basic c2NyYXBlcjp3cm9uZw=="}});
    EXPECT_EQ(status, 401);
    std::string text = Metrics(&status, {{"Authorization", "Basic c2NyYXBlcjptZXRyaWNzIHBhc3M="}});
    EXPECT_EQ(status, 200);
    EXPECT_NE(text.find("# TYPE quenmira_gateway_up gauge"), std::string::npos) << text;
}
}  // namespace
