/*
 * Answers the console's HTTP requests: page files out of memory, a JSON API, an event stream and a
 * metrics text. A request meets Guard first, which sets the headers and settles host, session and
 * forgery checks, and then the handler that Routes registered for its path. Handlers that need the
 * Data Hub or the resource state pass a closure to the event loop and block their HTTP thread
 * until its web_Reply is filled. Opt, Port and Assets are shared by the server's threads without a
 * lock: web_http_Start writes them before ServerThread exists, and the handlers just read them.
 */
#include "web_http.h"

#include <httplib.h>

#include <dirent.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "le_log.h"
#include "web_auth.h"
#include "web_handover.h"
#include "web_hub.h"
#include "web_metrics.h"

using json = nlohmann::json;

namespace
{
// How long an HTTP thread waits for the loop, which may be waiting for the Data Hub itself.
constexpr int LoopWaitMs = 15000;
// Streams take a thread each for as long as a page is open: past this many, a page gets 503,
// so that the API keeps threads of its own.
constexpr size_t MaxStreams = 8;
// With 8 streams open, 8 of these 16 threads are left for page files, API calls and scrapes, so
// raise both numbers together.
constexpr size_t Threads = 16;
// A stream says something at least this often, so that a reader that went away is noticed.
constexpr int KeepAliveMs = 15000;
// How long a write waits for a page that takes nothing, as the server's own writes do.
constexpr int WriteTimeoutMs = 5000;

// A file of the page, read once at start: a change on disk shows after the next web_http_Start.
struct Asset
{
    std::string body;
    std::string type;
};

web_Options Opt;
// The port really bound, which differs from Opt.port when that is 0. Guard needs it to check the
// Host header.
int Port = 0;
std::unique_ptr<httplib::Server> Server;
std::thread ServerThread;
// Routes gives its handlers pointers to these entries, so none may be erased or replaced while the
// server runs.
std::map<std::string, Asset> Assets;  // by URL path

// A missing optional file returns true but leaves no entry in Assets, so its URL gets no route and
// ends as a 404.
bool LoadAsset(const std::string& url, const std::string& file, const std::string& type,
               bool required)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
    {
        if (required)
            LE_ERROR("The page's file %s is missing", file.c_str());
        else
            LE_WARN("%s is missing: the page shows no plots (scripts/bootstrap installs it)",
                    file.c_str());
        return !required;
    }
    std::ostringstream text;
    text << in.rdbuf();
    Assets[url] = Asset{text.str(), type};
    return true;
}

bool LoadAssets()
{
    const std::string page = Opt.assets + "/page/";
    const std::string chart = Opt.assets + "/node_modules/uplot/dist/";
    // The chain stops at the first required file that is missing, so one start logs one of them.
    // The chart files come last and cannot make it fail.
    return LoadAsset("/", page + "index.html", "text/html; charset=utf-8", true) &&
           LoadAsset("/app.js", page + "app.js", "text/javascript; charset=utf-8", true) &&
           LoadAsset("/app.css", page + "app.css", "text/css; charset=utf-8", true) &&
           LoadAsset("/uplot.js", chart + "uPlot.iife.min.js", "text/javascript; charset=utf-8",
                     false) &&
           LoadAsset("/uplot.css", chart + "uPlot.min.css", "text/css; charset=utf-8", false);
}

void SetJson(httplib::Response& res, int status, const std::string& body)
{
    res.status = status;
    res.set_content(body, "application/json");
}

void Error(httplib::Response& res, int status, const std::string& why)
{
    // dump() throws on text that is not UTF-8. The callers here pass fixed texts; one that passes
    // text from a request has to take care of that.
    SetJson(res, status, json{{"error", why}}.dump());
}

std::string SessionToken(const httplib::Request& req)
{
    return web_auth_CookieValue(req.get_header_value("Cookie"), web_SessionCookie);
}

// What the page learns about its session. The csrf value is what it must send back as
// X-CSRF-Token; s.token stays out of the body and travels in the cookie.
std::string SessionJson(const web_Session& s)
{
    return json{{"csrf", s.csrf},
                {"authenticated", s.authenticated},
                {"passwordRequired", web_auth_PasswordRequired()}}
        .dump();
}

// Names the methods that only read, so that an unusual one such as PATCH falls under the stricter
// checks.
bool IsStateChanging(const std::string& method)
{
    return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

// Before any route: the Host of a loopback server, the session of the API, and the forgery
// checks of every state-changing request.
httplib::Server::HandlerResponse Guard(const httplib::Request& req, httplib::Response& res)
{
    // Set before the first return, so that refusals carry these headers too.
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "no-referrer");
    // With default-src 'self' a browser runs no inline script and applies no inline style: the
    // page has to keep them in its own files.
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; img-src 'self' data:; object-src 'none'; "
                   "base-uri 'none'; frame-ancestors 'none'; form-action 'none'");
    // The listen address is compared as text, so the check applies to this one spelling of it.
    if (Opt.listen == "127.0.0.1" && !web_http_LoopbackHost(req.get_header_value("Host"), Port))
    {
        Error(res, 421, "this console answers to 127.0.0.1 and localhost only");
        return httplib::Server::HandlerResponse::Handled;
    }
    // rfind from position 0 is a test for the prefix. /metrics does not have it, leaves by the
    // branch below and checks credentials in its own handler.
    bool api = req.path.rfind("/api/", 0) == 0;
    if (!api)
    {
        if (IsStateChanging(req.method))
        {
            Error(res, 405, "not here");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    }
    res.set_header("Cache-Control", "no-store");
    // This call creates the session, so it must pass before one is asked for.
    if (req.path == "/api/session" && req.method == "GET")
        return httplib::Server::HandlerResponse::Unhandled;
    web_Session s;
    bool found = web_auth_Find(SessionToken(req), &s);
    if (IsStateChanging(req.method))
    {
        // A browser names the page's origin on a cross-site request; the token comes from
        // /api/session, which another site's page cannot read.
        std::string origin = req.get_header_value("Origin");
        if (!origin.empty() && origin != "http://" + req.get_header_value("Host"))
        {
            LE_WARN("A %s of %s from another origin refused", req.method.c_str(), req.path.c_str());
            Error(res, 403, "a request from another site");
            return httplib::Server::HandlerResponse::Handled;
        }
        // found comes first: without a session there is no token to compare with, and an absent
        // header reads as an empty string. Login is a POST too, so a page has to call /api/session
        // before it.
        if (!found || !web_auth_Equal(s.csrf, req.get_header_value("X-CSRF-Token")))
        {
            LE_WARN("A %s of %s without the session's token refused", req.method.c_str(),
                    req.path.c_str());
            Error(res, 403, "no valid X-CSRF-Token for this session");
            return httplib::Server::HandlerResponse::Handled;
        }
    }
    // Stands after the forgery checks and before the login check: a login needs the token but
    // cannot need a session that is logged in already.
    if (req.path == "/api/login") return httplib::Server::HandlerResponse::Unhandled;
    if (!found || !s.authenticated)
    {
        Error(res, 401, "log in first");
        return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

// Runs fn on the loop for this request; a loop that does not answer in time is a 503.
void OnLoop(httplib::Response& res, std::function<void(web_Reply&)> fn)
{
    // After a time-out fn may run when this function has returned and the request is gone, so
    // callers capture copies, not references to req or res.
    web_Reply reply;
    if (!web_handover_Call(std::move(fn), &reply, LoopWaitMs))
    {
        Error(res, 503, "the console is busy or stopping");
        return;
    }
    SetJson(res, reply.status, reply.body);
}

// The body of a POST as a JSON object, or a 400.
bool Body(const httplib::Request& req, httplib::Response& res, json* bodyPtr)
{
    *bodyPtr = json::parse(req.body, nullptr, false);
    // With exceptions off, bad JSON comes back as a discarded value. An array or a bare number
    // parses but is refused as well, since the handlers look up keys.
    if (bodyPtr->is_discarded() || !bodyPtr->is_object())
    {
        Error(res, 400, "the body is not a JSON object");
        return false;
    }
    return true;
}

// A cookie that is still known keeps its session. Otherwise a new session is made and its cookie
// set, so a fresh browser's first call yields the token that Guard asks of later POSTs.
void GetSession(const httplib::Request& req, httplib::Response& res)
{
    web_Session s;
    if (!web_auth_Find(SessionToken(req), &s))
    {
        s = web_auth_NewSession();
        res.set_header("Set-Cookie", web_auth_SetCookie(s.token));
    }
    SetJson(res, 200, SessionJson(s));
}

// The password is checked on the HTTP thread, not on the loop. The cookie is set again on success,
// because the session returned may have another token than the request's.
void Login(const httplib::Request& req, httplib::Response& res)
{
    json body;
    if (!Body(req, res, &body)) return;
    auto pw = body.find("password");
    if (pw == body.end() || !pw->is_string())
    {
        Error(res, 400, "no password");
        return;
    }
    web_Session s;
    switch (web_auth_Login(SessionToken(req), pw->get<std::string>(), &s))
    {
        case LE_OK:
            LE_INFO("Login from %s", req.remote_addr.c_str());
            res.set_header("Set-Cookie", web_auth_SetCookie(s.token));
            SetJson(res, 200, SessionJson(s));
            return;
        case LE_BUSY:
            Error(res, 429, "too many wrong passwords: try again in a while");
            return;
        // Whatever is neither LE_OK nor LE_BUSY is answered as a wrong password.
        default:
            LE_WARN("A wrong password from %s", req.remote_addr.c_str());
            Error(res, 401, "wrong password");
            return;
    }
}

void Logout(const httplib::Request& req, httplib::Response& res)
{
    web_auth_Logout(SessionToken(req));
    // An empty value with Max-Age=0 makes the browser drop the cookie. It does so when name and
    // path match the cookie it holds, so Path has to agree with web_auth_SetCookie.
    res.set_header("Set-Cookie", std::string(web_SessionCookie) +
                                     "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    SetJson(res, 200, "{\"ok\":true}");
}

void Push(const httplib::Request& req, httplib::Response& res)
{
    json body;
    if (!Body(req, res, &body)) return;
    auto path = body.find("path");
    auto value = body.find("value");
    // A missing value is fine and becomes empty text, as a trigger takes it. Numbers have to come
    // as text: "21.5" passes and is read by the resource's type in web_hub_Push, while a bare 21.5
    // or null gets 400.
    if (path == body.end() || !path->is_string() || (value != body.end() && !value->is_string()))
    {
        Error(res, 400, "a push is {\"path\": TEXT, \"value\": TEXT}");
        return;
    }
    std::string p = path->get<std::string>();
    std::string v = value == body.end() ? "" : value->get<std::string>();
    OnLoop(res, [p, v](web_Reply& reply) { web_hub_Push(p, v, reply); });
}

// Checks just that the ID is text. An empty one, one with a slash or an unknown one is refused
// with 404 by web_hub_DeleteSensor.
void DeleteSensor(const httplib::Request& req, httplib::Response& res)
{
    json body;
    if (!Body(req, res, &body)) return;
    auto id = body.find("id");
    if (id == body.end() || !id->is_string())
    {
        Error(res, 400, "a delete is {\"id\": TEXT}");
        return;
    }
    std::string sensor = id->get<std::string>();
    OnLoop(res, [sensor](web_Reply& reply) { web_hub_DeleteSensor(sensor, reply); });
}

// One end of a socket, as the server names a request's ends.
bool EndIs(int fd, bool peer, const std::string& address, int port)
{
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    auto* sa = reinterpret_cast<sockaddr*>(&a);
    // Fails for descriptors that are no sockets, and for a listening socket when the peer is asked
    // for, so the caller can try whatever is open.
    if ((peer ? getpeername(fd, sa, &len) : getsockname(fd, sa, &len)) != 0) return false;
    if (a.ss_family != AF_INET && a.ss_family != AF_INET6) return false;
    char host[NI_MAXHOST], service[NI_MAXSERV];
    // The ends are compared as text, so both must be numeric; the flags also keep a name lookup
    // from delaying the request.
    if (getnameinfo(sa, len, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return false;
    return address == host && std::to_string(port) == service;
}

// The socket of the request's connection, found by its two ends, which no other socket has:
// the server hands a content provider no way to it. -1 when none matches.
int ConnectionSocket(const httplib::Request& req)
{
    if (req.local_port <= 0 || req.remote_port <= 0) return -1;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int found = -1;
    while (dirent* entry = readdir(dir))
    {
        char* end = nullptr;
        const long fd = strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which do not parse as numbers, and the descriptor that this listing
        // itself uses.
        if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
        // Connections to this server can share the local end; the peer's address and port tell
        // them apart.
        if (EndIs(static_cast<int>(fd), false, req.local_addr, req.local_port) &&
            EndIs(static_cast<int>(fd), true, req.remote_addr, req.remote_port))
        {
            found = static_cast<int>(fd);
            break;
        }
    }
    // The result is a borrowed number: the server keeps the socket and closes it, so nobody here
    // may.
    closedir(dir);
    return found;
}

void Events(const httplib::Request& req, httplib::Response& res)
{
    if (web_stream_OpenCount() >= MaxStreams)
    {
        Error(res, 503, "too many pages open");
        return;
    }
    // Shared with the closure rather than kept on the stack, since the closure may run after this
    // handler gave up waiting.
    auto holder = std::make_shared<web_StreamRef>();
    web_Reply reply;
    // The snapshot is taken and the stream opened in one step on the loop, so no event can slip in
    // between: the page gets the whole state first and then the changes to it.
    bool ok = web_handover_Call(
        [holder](web_Reply& r)
        {
            *holder = web_stream_Open(web_state_Snapshot());
            r.status = 200;
        },
        &reply, LoopWaitMs);
    if (!ok || !*holder)
    {
        Error(res, 503, "the console is busy or stopping");
        return;
    }
    web_StreamRef stream = *holder;
    // Asks a reverse proxy that knows this header to pass events on at once instead of collecting
    // them.
    res.set_header("X-Accel-Buffering", "no");
    const int fd = ConnectionSocket(req);
    if (fd >= 0)
    {
        // This handler returns before anything is streamed. The server then calls the provider,
        // whose single call lasts as long as the stream, and the releaser when the response ends,
        // however it ends. Both hold the stream, which keeps it alive until then.
        res.set_chunked_content_provider(
            "text/event-stream",
            [stream, fd](size_t, httplib::DataSink& sink)
            {
                web_stream_Serve(stream, fd, KeepAliveMs, WriteTimeoutMs);
                // Sends the terminating chunk, so it has to follow web_stream_Serve, which writes
                // chunks to the same socket past the sink.
                sink.done();
                return true;
            },
            [stream](bool) { web_stream_Close(stream); });
        return;
    }
    // Without the socket, through the server's writes: the page's thread wakes for every turn.
    auto texts = std::make_shared<std::vector<web_StreamText>>();
    // Here the server calls the provider again and again until it reports done or returns false.
    // The texts vector is shared between those calls.
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream, texts](size_t, httplib::DataSink& sink)
        {
            if (!web_stream_Next(stream, texts.get(), KeepAliveMs))
            {
                sink.done();
                return true;
            }
            // No events within KeepAliveMs. If this write fails the page is gone, and returning
            // false ends the response and so closes the stream.
            if (texts->empty())
                return sink.write(web_stream_KeepAlive, strlen(web_stream_KeepAlive));
            bool written = true;
            // After a failed write the && skips the texts that remain.
            for (const auto& t : *texts)
                written = written && sink.write(t->data(), t->size());
            return written;
        },
        [stream](bool) { web_stream_Close(stream); });
}

// With a password, a logged-in session or the password as HTTP Basic credentials (a scraper).
void Metrics(const httplib::Request& req, httplib::Response& res)
{
    // Guard sets this header for /api/ paths, and this one is outside them.
    res.set_header("Cache-Control", "no-store");
    if (web_auth_PasswordRequired())
    {
        web_Session s;
        std::string password;
        const bool session = web_auth_Find(SessionToken(req), &s) && s.authenticated;
        if (!session)
        {
            // Stays so when the request has no usable Basic credentials: the answer is then 401
            // without a password being tried.
            le_result_t checked = LE_NOT_PERMITTED;
            if (web_auth_BasicPassword(req.get_header_value("Authorization"), &password))
                checked = web_auth_CheckPassword(password);
            if (checked != LE_OK)
            {
                res.set_header("WWW-Authenticate", "Basic realm=\"quenmira\"");
                Error(res, checked == LE_BUSY ? 429 : 401, "log in first");
                return;
            }
        }
    }
    web_Reply reply;
    const double now = static_cast<double>(time(nullptr));
    if (!web_handover_Call(
            [now](web_Reply& r) {
                r = {200, web_metrics_Text(now)};
            },
            &reply, LoopWaitMs))
    {
        Error(res, 503, "the console is busy or stopping");
        return;
    }
    res.status = reply.status;
    res.set_content(reply.body, web_metrics_ContentType);
}

void Routes(httplib::Server& s)
{
    for (const auto& [url, asset] : Assets)
    {
        // The handler keeps a pointer to the entry instead of a second copy of the file; a map's
        // entries do not move when others are added.
        const Asset* a = &asset;
        s.Get(url, [a](const httplib::Request&, httplib::Response& res)
              { res.set_content(a->body, a->type.c_str()); });
    }
    s.Get("/api/session", GetSession);
    s.Post("/api/login", Login);
    s.Post("/api/logout", Logout);
    s.Get("/api/resources",
          [](const httplib::Request&, httplib::Response& res) {
              OnLoop(res, [](web_Reply& r) { r = {200, web_state_ResourcesJson()}; });
          });
    // Answered on the HTTP thread without the loop, so web_state_ProfilesJson has to stay callable
    // from any thread.
    s.Get("/api/profiles", [](const httplib::Request&, httplib::Response& res)
          { res.set_content(web_state_ProfilesJson(), "application/json"); });
    s.Post("/api/push", Push);
    s.Post("/api/learn", [](const httplib::Request&, httplib::Response& res)
           { OnLoop(res, [](web_Reply& r) { web_hub_Learn(r); }); });
    s.Post("/api/sensors/delete", DeleteSensor);
    s.Get("/api/events", Events);
    s.Get("/metrics", Metrics);
}
}  // namespace

// For port 8080, "localhost:8080" passes and a bare "localhost" does not. For port 80 both pass,
// because browsers leave out the default port. A missing header is empty and fails.
bool web_http_LoopbackHost(const std::string& host, int port)
{
    std::string p = ":" + std::to_string(port);
    return host == "127.0.0.1" + p || host == "localhost" + p ||
           (port == 80 && (host == "127.0.0.1" || host == "localhost"));
}

bool web_http_Start(const web_Options& options, int* portPtr)
{
    Opt = options;
    Assets.clear();
    if (!LoadAssets()) return false;
    Server = std::make_unique<httplib::Server>();
    Server->new_task_queue = [] { return new httplib::ThreadPool(Threads); };
    // A body above 1 MiB is refused by the server before a handler sees it.
    Server->set_payload_max_length(1024 * 1024);
    // The event streams batch their writes themselves: no further wait for a page's ACK.
    Server->set_tcp_nodelay(true);
    Server->set_pre_routing_handler(Guard);
    // Catches what a handler throws. The client gets a fixed text and the log the request's line,
    // neither with the exception's own message.
    Server->set_exception_handler(
        [](const httplib::Request& req, httplib::Response& res, std::exception_ptr)
        {
            LE_ERROR("%s %s failed", req.method.c_str(), req.path.c_str());
            Error(res, 500, "internal error");
        });
    // Registers a route for each entry of Assets, so it must come after LoadAssets.
    Routes(*Server);
    // Binding is done here rather than on the server's thread, so that a port in use can be
    // reported to the caller.
    if (Opt.port == 0)
        Port = Server->bind_to_any_port(Opt.listen);
    else
        Port = Server->bind_to_port(Opt.listen, Opt.port) ? Opt.port : -1;
    if (Port <= 0)
    {
        LE_ERROR("Cannot listen on %s port %d", Opt.listen.c_str(), Opt.port);
        Server.reset();
        return false;
    }
    *portPtr = Port;
    ServerThread = std::thread([] { Server->listen_after_bind(); });
    return true;
}

void web_http_Stop()
{
    // Must come first: a thread waiting for the loop or serving a stream would otherwise hold up
    // the join below.
    web_handover_Stop();
    if (Server) Server->stop();
    // The thread uses Server until listen_after_bind returns, so it is joined before the reset.
    // After a failed start or an earlier stop there is nothing to join and the call does no harm.
    if (ServerThread.joinable()) ServerThread.join();
    Server.reset();
}
