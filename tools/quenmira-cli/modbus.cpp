// quenmira-cli modbus: the Modbus RTU link through le_EModbus, one subcommand per message.
#include <cctype>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "le_EModbus_client.h"
#include "session.h"

namespace cli
{
namespace
{
// The slave address, function and two 16-bit fields; the link adds the CRC.
constexpr size_t REQUEST_BODY = 6;
// REQUEST_BODY plus the two bytes of the CRC.
constexpr size_t REQUEST_LEN = 8;

// Filled by the parser and read by the stored call; each subcommand uses only its own fields.
struct Options
{
    uint32_t baud = 0;
    std::string request;
    long count = 0;
    double timeout = 0;
};

// Hex digits in pairs, spaces allowed between bytes.
std::optional<std::vector<uint8_t>> ParseHex(const std::string& text)
{
    std::string digits;
    for (char c : text)
    {
        // Spaces are dropped but must not split a byte: an odd number of digits so far means that
        // one is half done, so "01 03" passes and "0 103" does not.
        if (c == ' ')
        {
            if (digits.size() % 2 != 0) return std::nullopt;
            continue;
        }
        // isxdigit needs the cast, as a negative char would be undefined behaviour.
        if (!isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        digits += c;
    }
    // Catches a lone last digit, which no space follows; the loop below can then take pairs
    // without running short.
    if (digits.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    for (size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

constexpr const char* Service = "le_EModbus";

// Prints nothing when done; the result's name when refused.
int Outcome(le_result_t result)
{
    // Shared by all the one-shot commands, so that they exit alike: 0 when done, 4 when the
    // service is gone, 1 with the name printed for the rest.
    if (result == LE_OK) return ExitOk;
    if (result == LE_CLOSED) return WentAway(Service);
    printf("%s\n", le_result_Txt(result));
    return ExitRefused;
}

// For messages that need no preparation. The call is a plain function pointer, so its lambda
// captures nothing and reads its arguments from the options.
int Once(le_result_t (*call)(ModbusClient&, const Options&), const Options& o)
{
    ModbusClient client;
    if (int rc = Connect(client, Service); rc != ExitOk) return rc;
    return Outcome(call(client, o));
}

// Checks the request before connecting, so a wrong HEX exits with ExitUsage whether or not the
// service runs.
int Send(const Options& o)
{
    std::optional<std::vector<uint8_t>> body = ParseHex(o.request);
    // "01 03 00 00 00 02" is six bytes and passes; the same request with its CRC already added has
    // eight and is refused.
    if (!body || body->size() != REQUEST_BODY)
    {
        fprintf(stderr, "quenmira-cli: HEX is six bytes in hex (address, function, two fields)\n");
        return ExitUsage;
    }
    // Appends two zero bytes where the CRC belongs, taking the request from six bytes to eight;
    // the typed bytes stay as they are.
    body->resize(REQUEST_LEN);
    ModbusClient client;
    if (int rc = Connect(client, Service); rc != ExitOk) return rc;
    return Outcome(client.SendRequest(*body));
}

// The handler refers to the local listener, which therefore has to outlive the loop that
// cli::Listen runs.
int Listen(const Options& o)
{
    ModbusClient client;
    if (int rc = Connect(client, Service); rc != ExitOk) return rc;
    Listener listener;
    listener.wanted = o.count;
    // The empty prefix makes the line start with the frame's first byte; Print also does the
    // counting for --count.
    auto ref = client.AddOnReceiveHandler([&listener](const std::vector<uint8_t>& frame)
                                          { listener.Print("", frame.data(), frame.size()); });
    return cli::Listen(client, listener, ref != nullptr, o.timeout, Service,
                       "the link was never started");
}
}  // namespace

void AddModbus(CLI::App& app, Run& run)
{
    // The callbacks below copy this pointer into the stored call, which main runs after this
    // function has returned.
    auto o = std::make_shared<Options>();
    auto* modbus = app.add_subcommand("modbus", "the Modbus RTU link (le_EModbus)");
    modbus->require_subcommand(1);

    modbus->add_subcommand("start", "open the link's port at its stored speed")
        ->callback(
            [&run, o] {
                // Only stores the call: nothing is sent while the line is still being parsed, so a
                // usage error later in the line has no effect on the link.
                run = [o]
                { return Once([](ModbusClient& c, const Options&) { return c.Start(); }, *o); };
            });
    modbus->add_subcommand("stop", "close the link's port; queued requests are dropped")
        ->callback(
            [&run, o] {
                run = [o]
                { return Once([](ModbusClient& c, const Options&) { return c.Stop(); }, *o); };
            });

    auto* baud = modbus->add_subcommand(
        "baud", "store the speed for the next start; prints the result's name when refused");
    // The range is only told in the help text; the parser takes any number that fits the field and
    // passes it on to SetBaudRate.
    baud->add_option("RATE", o->baud, "baud: 2400 to 460800")->required();
    baud->callback(
        [&run, o]
        {
            run = [o] {
                return Once([](ModbusClient& c, const Options& opt)
                            { return c.SetBaudRate(opt.baud); },
                            *o);
            };
        });

    auto* send = modbus->add_subcommand(
        "send", "queue a request; prints nothing when queued, else the result's name (exit 1)");
    send->add_option("HEX", o->request, "six bytes: address, function, two 16-bit fields")
        ->required();
    send->callback([&run, o] { run = [o] { return Send(*o); }; });

    auto* listen =
        modbus->add_subcommand("listen", "print every answer the link accepts, one hex line each");
    // Has to be positive when given; left out, the field stays 0, which Listener takes as no
    // limit.
    listen->add_option("--count", o->count, "exit 0 after this many answers")
        ->check(CLI::PositiveNumber);
    listen->add_option("--timeout", o->timeout, "exit 1 after this many seconds")
        ->check(CLI::PositiveNumber);
    listen->callback([&run, o] { run = [o] { return Listen(*o); }; });
}
}  // namespace cli
