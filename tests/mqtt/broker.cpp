/*
 * Runs a mosquitto process for a test and a libmosquitto client against it. Broker picks a port,
 * writes the configuration and polls the port until it takes a connection. Subscriber's callbacks
 * run inside mosquitto_loop, which Connect, Publish and WaitFor call, so the callbacks and the
 * waiting code share connack_, subacks_ and messages_ on one thread without a lock. Credentials
 * and TLS are set before Connect; subscriptions may come before or after it, because they are
 * remembered and sent once the broker accepts.
 */
#include "broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace
{
constexpr const char* MosquittoPath = "/usr/sbin/mosquitto";

// Binds to port 0 so that the kernel picks an unused port, reads it back with getsockname and
// closes the socket so that the broker can bind it. Returns 0 when either call fails.
int FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    {
        port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

// Tries plain TCP only; no MQTT packet is sent.
bool Accepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

struct LibInit
{
    LibInit() { mosquitto_lib_init(); }
};
}  // namespace

Broker::Broker(const std::string& dir, const std::vector<std::string>& extraLines)
{
    port_ = FreePort();
    conf_ = dir + "/mosquitto.conf";
    std::ofstream out(conf_);
    // Run as root by CI: stay root, so that the test's files stay readable and writable.
    out << "listener " << port_ << " 127.0.0.1\nuser root\n";
    for (const auto& line : extraLines)
        out << line << "\n";
    // Flushes the file before Start, since the broker reads it as it comes up.
    out.close();
    Start();
}

Broker::~Broker()
{
    Stop();
}

bool Broker::Start()
{
    program_ =
        std::make_unique<Program>(MosquittoPath, std::vector<std::string>{"-c", conf_}, true);
    started_ = Eventually([&] { return Accepts(port_); });
    return started_;
}

void Broker::Stop()
{
    if (!program_) return;
    program_->Kill(SIGTERM);
    program_->Wait();
    started_ = false;
}

Subscriber::Subscriber(int port, const std::string& clientId, bool cleanSession) : port_(port)
{
    static LibInit init;
    // Without an id libmosquitto makes up a random one, which it allows only with a clean session.
    // The last argument comes back as self in the callbacks.
    mosq_ = mosquitto_new(clientId.empty() ? nullptr : clientId.c_str(), cleanSession, this);
    mosquitto_connect_callback_set(mosq_, OnConnect);
    mosquitto_message_callback_set(mosq_, OnMessage);
    mosquitto_subscribe_callback_set(mosq_, OnSubscribe);
}

Subscriber::~Subscriber()
{
    if (wantConnected_) mosquitto_disconnect(mosq_);
    mosquitto_destroy(mosq_);
}

void Subscriber::SetCredentials(const std::string& user, const std::string& password)
{
    mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
}

void Subscriber::OnConnect(mosquitto* m, void* self, int rc)
{
    auto* s = static_cast<Subscriber*>(self);
    s->connack_ = rc;
    if (rc != 0) return;
    // Runs again after a reconnect, because a broker forgets a clean session's subscriptions.
    for (auto& [topic, qos] : s->subscriptions_)
        mosquitto_subscribe(m, nullptr, topic.c_str(), qos);
}

void Subscriber::OnSubscribe(mosquitto*, void* self, int, int, const int*)
{
    static_cast<Subscriber*>(self)->subacks_++;
}

void Subscriber::OnMessage(mosquitto*, void* self, const mosquitto_message* m)
{
    static_cast<Subscriber*>(self)->messages_.emplace_back(
        m->topic,
        std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)));
}

void Subscriber::SetTls(const std::string& cafile)
{
    mosquitto_tls_set(mosq_, cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
    // The certificate is checked against the host name given to mosquitto_connect.
    host_ = "localhost";
}

int Subscriber::Connect(int timeoutMs)
{
    connack_ = -1;
    subacks_ = 0;
    wantConnected_ = true;
    if (mosquitto_connect(mosq_, host_.c_str(), port_, 30) != MOSQ_ERR_SUCCESS) return -1;
    Deadline deadline(timeoutMs);
    // With two subscriptions, connack_ 0 and subacks_ 1 keep waiting; a refusal such as 5 ends the
    // loop at once.
    while ((connack_ < 0 || (connack_ == 0 && subacks_ < subscriptions_.size())) &&
           !deadline.Passed())
    {
        if (mosquitto_loop(mosq_, 10, 1) != MOSQ_ERR_SUCCESS) break;
    }
    // A refused client is closed by the broker; it does not try again.
    if (connack_ != 0) wantConnected_ = false;
    return connack_;
}

void Subscriber::Subscribe(const std::string& topic, int qos)
{
    subscriptions_.emplace_back(topic, qos);
    if (connack_ == 0) mosquitto_subscribe(mosq_, nullptr, topic.c_str(), qos);
}

void Subscriber::Publish(const std::string& topic, const std::string& payload, bool retain)
{
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                      payload.data(), 1, retain);
    mosquitto_loop(mosq_, 0, 1);
}

bool Subscriber::WaitFor(const std::function<bool()>& pred, int timeoutMs)
{
    Deadline deadline(timeoutMs);
    while (!pred())
    {
        if (deadline.Passed()) return false;
        if (mosquitto_loop(mosq_, 10, 1) != MOSQ_ERR_SUCCESS)
        {
            // While the broker is down the reconnect fails, and the 10 ms pause keeps this loop
            // from spinning.
            if (wantConnected_ && mosquitto_reconnect(mosq_) == MOSQ_ERR_SUCCESS) continue;
            usleep(10000);
        }
    }
    return true;
}

bool Subscriber::WaitForMessage(const std::string& topic,
                                const std::function<bool(const std::string&)>& pred, int timeoutMs)
{
    // Kept across polls, so that no message is checked twice: after three misses the next poll
    // starts at index 3. Starting at 0 also counts messages received before the call.
    size_t checked = 0;
    return WaitFor(
        [&]
        {
            for (; checked < messages_.size(); checked++)
            {
                if (messages_[checked].first == topic && pred(messages_[checked].second))
                    return true;
            }
            return false;
        },
        timeoutMs);
}

std::vector<std::string> Subscriber::Payloads(const std::string& topic) const
{
    std::vector<std::string> out;
    for (const auto& [t, p] : messages_)
    {
        if (t == topic) out.push_back(p);
    }
    return out;
}
