// quenmira-cli enocean: send ESP3 packets through the gateway and print the packets it receives.
#include <cctype>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "le_EnOcean_client.h"
#include "session.h"

namespace cli
{
namespace
{
// The hex arguments stay text here and are parsed in Send, which can then name the argument that
// is wrong.
struct Options
{
    std::string type, data, optionalData;
    long count = 0;
    double timeout = 0;
};

// Hex digits in pairs, spaces allowed between bytes (as quenmira-sim ctl esp3-send takes them).
std::optional<std::vector<uint8_t>> ParseHex(const std::string& text)
{
    // Empty text gives an empty vector and not nullopt, which is what lets OPTIONAL_HEX be left
    // out.
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : text)
    {
        if (c == ' ')
        {
            // A space may only stand between whole bytes: "01 02" and "0102" are both two bytes,
            // "0 102" is refused because one digit is pending at the space.
            if (digits.size() % 2 != 0) return std::nullopt;
            continue;
        }
        // The cast is needed because isxdigit is undefined for negative values, which a plain char
        // above 0x7f may have.
        if (!isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        digits += c;
    }
    if (digits.size() % 2 != 0) return std::nullopt;
    for (size_t i = 0; i < digits.size(); i += 2)
    {
        // stoul cannot throw here: each pair is complete and known to be hex.
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The packet type in hex, as listen prints it: "01", "5", "0x0a".
std::optional<uint8_t> ParseType(std::string text)
{
    // rfind with position 0 tests for a prefix. "0x" alone leaves nothing and is refused by the
    // next line, as is "100"; at most two digits remain, so the value fits a byte.
    if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) text.erase(0, 2);
    if (text.empty() || text.size() > 2) return std::nullopt;
    for (char c : text)
    {
        if (!isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    return static_cast<uint8_t>(std::stoul(text, nullptr, 16));
}

// Both the name shown in messages and the base of the socket path that Connect reports.
constexpr const char* Service = "le_EnOcean";

// All three arguments are parsed before connecting, so a mistyped one exits with ExitUsage even
// when the service is not running.
int Send(const Options& o)
{
    std::optional<uint8_t> type = ParseType(o.type);
    std::optional<std::vector<uint8_t>> data = ParseHex(o.data);
    std::optional<std::vector<uint8_t>> optionalData = ParseHex(o.optionalData);
    if (!type || !data || !optionalData)
    {
        // Names only the first wrong argument, in command line order.
        fprintf(stderr, "quenmira-cli: %s is not hex\n",
                !type ? "TYPE" : (!data ? "DATA_HEX" : "OPTIONAL_HEX"));
        return ExitUsage;
    }
    EnOceanClient client;
    if (int rc = Connect(client, Service); rc != ExitOk) return rc;
    le_result_t result = client.SendData(*type, *data, *optionalData);
    if (result == LE_OK) return ExitOk;
    if (result == LE_CLOSED) return WentAway(Service);
    printf("%s\n", le_result_Txt(result));
    return ExitRefused;
}

// Prints packets from a handler while the shared loop runs; client and listener are locals that
// the loop uses until it returns.
int Listen(const Options& o)
{
    EnOceanClient client;
    if (int rc = Connect(client, Service); rc != ExitOk) return rc;
    Listener listener;
    listener.wanted = o.count;
    auto ref = client.AddOnReceiveHandler(
        [&listener](const EnOceanClient::Packet& p)
        {
            // Two hex digits, a space and the terminator fill the four characters exactly: type
            // 0x0a gives "0a ".
            char type[4];
            snprintf(type, sizeof type, "%02x ", p.packetType);
            listener.Print(type, p.data.data(), p.data.size());
        });
    // Qualified to name the shared loop of session.cpp, not this file's function of the same name.
    return cli::Listen(client, listener, ref != nullptr, o.timeout, Service,
                       "the gateway is not in EnOcean mode");
}
}  // namespace

void AddEnOcean(CLI::App& app, Run& run)
{
    // Held by shared pointer because the stored call reads the options after this function has
    // returned.
    auto o = std::make_shared<Options>();
    auto* enocean = app.add_subcommand("enocean", "the EnOcean radio (le_EnOcean)");
    enocean->require_subcommand(1);

    auto* send = enocean->add_subcommand(
        "send", "queue an ESP3 packet; prints nothing when queued, else the result (exit 1)");
    send->add_option("TYPE", o->type, "packet type, hex (01 radio, 05 common command)")->required();
    send->add_option("DATA_HEX", o->data, "data bytes, hex")->required();
    send->add_option("OPTIONAL_HEX", o->optionalData, "optional data bytes, hex");
    send->callback([&run, o] { run = [o] { return Send(*o); }; });

    auto* listen = enocean->add_subcommand(
        "listen", "print every packet received: type, then data and optional data, in hex");
    listen->add_option("--count", o->count, "exit 0 after this many packets")
        ->check(CLI::PositiveNumber);
    listen->add_option("--timeout", o->timeout, "exit 1 after this many seconds")
        ->check(CLI::PositiveNumber);
    listen->callback([&run, o] { run = [o] { return Listen(*o); }; });
}
}  // namespace cli
