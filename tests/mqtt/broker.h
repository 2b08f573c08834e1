// A mosquitto broker of the test's own on a free loopback port, and a small subscriber that
// runs on the test's thread (libmosquitto without its thread), waiting on real deadlines.
#pragma once

#include <mosquitto.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

class Broker
{
  public:
    // Writes DIR/mosquitto.conf (a listener on 127.0.0.1 only, then the extra lines) and
    // starts the broker; Started() tells whether it takes connections.
    Broker(const std::string& dir, const std::vector<std::string>& extraLines);
    ~Broker();
    bool Started() const { return started_; }
    int Port() const { return port_; }
    // Stops it in order (SIGTERM): a persistent broker writes its database then.
    void Stop();
    // Starts it again on the same port with the same configuration.
    bool Start();
    std::string Log() { return program_ ? program_->Output() : ""; }

  private:
    std::string conf_;
    int port_ = 0;
    bool started_ = false;
    std::unique_ptr<Program> program_;
};

// A test's MQTT client. Messages are kept in arrival order.
class Subscriber
{
  public:
    explicit Subscriber(int port, const std::string& clientId = "", bool cleanSession = true);
    ~Subscriber();
    void SetCredentials(const std::string& user, const std::string& password);
    // TLS, trusting the CA in cafile; the broker's certificate must name localhost.
    void SetTls(const std::string& cafile);
    // Connects and waits for the broker's answer, and for its acknowledgement of the
    // subscriptions: 0 accepted, else the CONNACK code (5: not authorised), or -1 when the
    // broker did not answer.
    int Connect(int timeoutMs = WaitLimitMs);
    void Subscribe(const std::string& topic, int qos = 1);
    void Publish(const std::string& topic, const std::string& payload, bool retain = false);
    // Runs the client until pred holds or timeoutMs of real time passed; reconnects when the
    // connection drops (a persistent session then gets what the broker kept for it).
    bool WaitFor(const std::function<bool()>& pred, int timeoutMs = WaitLimitMs);
    // Waits until a message on topic satisfies pred; true if one did.
    bool WaitForMessage(const std::string& topic,
                        const std::function<bool(const std::string& payload)>& pred,
                        int timeoutMs = WaitLimitMs);
    // The payloads received on topic, in order.
    std::vector<std::string> Payloads(const std::string& topic) const;
    const std::vector<std::pair<std::string, std::string>>& Messages() const { return messages_; }

  private:
    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* m);
    static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
    mosquitto* mosq_ = nullptr;
    int port_;
    std::string host_ = "127.0.0.1";
    int connack_ = -1;
    size_t subacks_ = 0;
    bool wantConnected_ = false;
    std::vector<std::pair<std::string, std::string>> messages_;
    std::vector<std::pair<std::string, int>> subscriptions_;
};
