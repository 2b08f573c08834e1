// quenmira-cli adc: the converter services le_ExtAdc (the four-input card) and le_ExtAdcAddON
// (--addon), one subcommand per message.
#include <charconv>
#include <cstdio>
#include <memory>
#include <string>

#include "cli.h"
#include "le_ExtAdc_client.h"
#include "session.h"

namespace cli
{
namespace
{
// One instance serves all the adc subcommands: the parser writes into it, and the chosen command
// reads it once the whole line is parsed. Several subcommands bind the same field (mask, code),
// which cannot clash because a command line may name only one of them.
struct Options
{
    bool addOn = false;
    uint32_t input = 0;
    uint32_t selection = 0;
    uint32_t mask = 0;
    uint32_t code = 0;
    uint32_t intervalMs = 0;
    std::string path;
    double min = 0, max = 0;
    double low = 0, high = 0, hysteresis = 0;
    // watch
    uint32_t handlerMask = 0;
    // Tells an explicit --mask 0 from no --mask at all: the first is passed on as 0, the second
    // gets the service's default mask.
    bool maskGiven = false;
    bool alerts = false;
    // Lines to print; 0, which the option itself does not accept, means no limit.
    long count = 0;
    // Seconds; 0 waits without limit.
    double timeout = 0;

    // Asked when the command runs, not while the subcommands are set up, because addOn has its
    // final value only after parsing.
    le_ExtAdcClient_Service_t Service() const
    {
        return addOn ? LE_EXTADCCLIENT_ADDON : LE_EXTADCCLIENT_CARD;
    }
};

// The shortest text that reads back as the same double.
std::string Number(double v)
{
    // The longest shortest-form double, such as -2.2250738585072014e-308, takes 24 characters, so
    // 32 are enough and to_chars cannot run out of room. It writes no terminator, hence the string
    // is built from the range up to the returned pointer.
    char buf[32];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// "OK", "BAD_PARAMETER": the name without its prefix; a code without a name as its number.
std::string ResultName(le_result_t result)
{
    std::string name = le_result_Txt(result);
    // This has to be tested before the prefix is cut, or a nameless code would come out as
    // "UNKNOWN_RESULT" without its number. Otherwise substr(3) drops "LE_": LE_OK becomes OK.
    if (name == "LE_UNKNOWN_RESULT") return std::to_string(static_cast<int>(result));
    return name.substr(3);
}

const char* ServiceName(const Options& o)
{
    return ExtAdcClient::InstanceName(o.Service());
}

// Runs one call on a fresh connection. A call with a result prints its name (exit 1 unless OK);
// one without prints nothing.
int Once(const Options& o, bool hasResult, le_result_t (*call)(ExtAdcClient&, const Options&))
{
    ExtAdcClient client(o.Service());
    if (int rc = Connect(client, ServiceName(o)); rc != ExitOk) return rc;
    // A plain function pointer, so the lambdas given to AddCall can capture nothing and take all
    // their arguments from o.
    le_result_t result = call(client, o);
    // Tested before hasResult, so that even a message without a result exits with ExitNoService
    // when the connection is lost.
    if (result == LE_CLOSED) return WentAway(ServiceName(o));
    if (!hasResult) return ExitOk;
    printf("%s\n", ResultName(result).c_str());
    return result == LE_OK ? ExitOk : ExitRefused;
}

// Differs from Once in its exit code: a refused reading still exits 0, and a script has to look at
// the first column for the result.
int Get(const Options& o)
{
    ExtAdcClient client(o.Service());
    if (int rc = Connect(client, ServiceName(o)); rc != ExitOk) return rc;
    // Zeroed so that the line has its four columns with defined values even when the call fills
    // none of them.
    uint16_t raw = 0;
    double percent = 0, value = 0;
    le_result_t result = client.GetValue(o.input, &raw, &percent, &value);
    if (result == LE_CLOSED) return WentAway(ServiceName(o));
    printf("%s %u %s %s\n", ResultName(result).c_str(), raw, Number(percent).c_str(),
           Number(value).c_str());
    return ExitOk;
}

// Registers one handler and hands over to cli::Listen, which turns the event loop. The handler
// keeps a reference to the local listener, so the listener has to live until that loop has
// returned.
int Watch(const Options& o)
{
    ExtAdcClient client(o.Service());
    if (int rc = Connect(client, ServiceName(o)); rc != ExitOk) return rc;
    Listener listener;
    listener.wanted = o.count;
    auto print = [&listener, alerts = o.alerts](const ExtAdcClient::Reading& r)
    {
        // One turn of the loop may deliver several readings; those past --count are dropped here,
        // so that --count 3 prints exactly three lines.
        if (!listener.Wants()) return;
        // Carries its own leading space, so a value line has no gap where the edge would be: input
        // 4 with edge 1 prints "alert 4 1 ...", without --alerts "value 4 ...".
        std::string edge = alerts ? " " + std::to_string(r.edge) : "";
        printf("%s %u%s %u %s %s\n", alerts ? "alert" : "value", r.input, edge.c_str(), r.raw,
               Number(r.percent).c_str(), Number(r.value).c_str());
        // Into a pipe stdout is buffered in blocks; without the flush a reader would see the lines
        // late.
        fflush(stdout);
        // Counted by hand because these lines do not go through Listener::Print; Wants() would
        // otherwise never turn false.
        listener.printed++;
    };
    // 0x3 is inputs 1 and 2, 0xF is 1, 2, 4 and 8. The cast loses nothing, as --mask is limited to
    // 0 to 255.
    auto mask = static_cast<uint8_t>(o.maskGiven ? o.handlerMask : (o.addOn ? 0x3 : 0xF));
    auto ref =
        o.alerts ? client.AddOnAlertHandler(mask, print) : client.AddOnValueHandler(mask, print);
    // A null reference is passed on as "not registered"; Listen then finds out whether the service
    // refused or went away.
    return Listen(client, listener, ref != nullptr, o.timeout, ServiceName(o),
                  "the converter is not started");
}

// A subcommand for a message with a result (exit 1 unless OK) or without.
CLI::App* AddCall(CLI::App* adc, Run& run, const std::shared_ptr<Options>& o, const char* name,
                  const char* help, bool hasResult,
                  le_result_t (*call)(ExtAdcClient&, const Options&))
{
    auto* sub = adc->add_subcommand(name, help);
    // The parser's callback only stores the call; main runs it after the whole line is parsed. The
    // shared pointer is copied into both lambdas so that the options outlive AddAdc, while run is
    // a reference to main's variable.
    sub->callback([&run, o, hasResult, call]
                  { run = [o, hasResult, call] { return Once(*o, hasResult, call); }; });
    return sub;
}
}  // namespace

void AddAdc(CLI::App& app, Run& run)
{
    auto o = std::make_shared<Options>();
    auto* adc = app.add_subcommand(
        "adc", "the converters: le_ExtAdc (four-input card), le_ExtAdcAddON (--addon)");
    // Exactly one subcommand has to follow; none or two is a usage error.
    adc->require_subcommand(1);
    // Lets --addon stand after the subcommand too, as in "adc get 1 --addon". Subcommands inherit
    // this setting when they are created, so it has to come before the first add_subcommand.
    adc->fallthrough();
    adc->add_flag("--addon", o->addOn, "talk to le_ExtAdcAddON, the add-on's converter");
    constexpr bool Result = true, NoResult = false;

    auto* get = adc->add_subcommand(
        "get", "one reading: prints RESULT RAW PERCENT VALUE (exit 0 whenever answered)");
    get->add_option("CHANNEL", o->input, "the input's bit: 1, 2, 4 or 8 (passed on as given)")
        ->required();
    get->callback([&run, o] { run = [o] { return Get(*o); }; });

    auto* watch = adc->add_subcommand(
        "watch",
        "print each reading of the sampling cycle: value CHANNEL RAW PERCENT VALUE (or with "
        "--alerts: alert CHANNEL EDGE RAW PERCENT VALUE)");
    watch->add_option("--mask", o->handlerMask, "inputs, OR-ed bits (default 15, 3 with --addon)")
        ->check(CLI::Range(0, 255));
    watch->add_flag("--alerts", o->alerts, "register an alert handler instead of a value handler");
    watch->add_option("--count", o->count, "exit 0 after this many lines")
        ->check(CLI::PositiveNumber);
    watch->add_option("--timeout", o->timeout, "exit 1 after this many seconds")
        ->check(CLI::PositiveNumber);
    watch->callback(
        [&run, o, watch]
        {
            // Whether --mask occurred is known only after parsing, so it is asked in the callback
            // and not during set-up.
            o->maskGiven = watch->count("--mask") > 0;
            run = [o] { return Watch(*o); };
        });

    // The number is not checked against the listed choices here; whatever SetDeviceAddress returns
    // is printed by name.
    AddCall(adc, run, o, "address", "the converter's bus address", Result,
            [](ExtAdcClient& c, const Options& p) { return c.SetDeviceAddress(p.selection); })
        ->add_option("SEL", o->selection, "0 0x68, 1 0x6C, 2 0x6A, 3 0x6E")
        ->required();
    auto* gain =
        AddCall(adc, run, o, "gain", "the gain of inputs", Result,
                [](ExtAdcClient& c, const Options& p) { return c.SetGain(p.mask, p.code); });
    gain->add_option("MASK", o->mask, "inputs, OR-ed bits")->required();
    gain->add_option("CODE", o->code, "gain code, 0 (x1) to 3 (x8)")->required();
    AddCall(adc, run, o, "speed", "the conversion speed", Result,
            [](ExtAdcClient& c, const Options& p) { return c.SetConversionSpeed(p.code); })
        ->add_option("S", o->code, "0 12 bits, 1 16 bits")
        ->required();
    // A check returns an empty string to accept and an error text to refuse. 200 bytes pass, 201
    // end as a usage error before any connection is made. Bytes are counted, so a non-ASCII letter
    // counts more than once.
    AddCall(adc, run, o, "device", "the bus the converter is on", Result,
            [](ExtAdcClient& c, const Options& p) { return c.SetFileDescriptor(p.path); })
        ->add_option("PATH", o->path, "bus device path, at most 200 bytes")
        ->required()
        ->check(
            [](const std::string& path)
            { return path.size() > 200 ? std::string("longer than 200 bytes") : std::string(); });
    AddCall(adc, run, o, "interval", "milliseconds between sampling cycles", Result,
            [](ExtAdcClient& c, const Options& p) { return c.SetInterval(p.intervalMs); })
        ->add_option("MS", o->intervalMs, "milliseconds")
        ->required();
    // With no result to show, this prints nothing and exits 0 unless the service cannot be reached
    // or goes away.
    AddCall(adc, run, o, "measure-now", "end the sampling wait early", NoResult,
            [](ExtAdcClient& c, const Options&) { return c.MeasureNow(); });
    auto* converter = AddCall(adc, run, o, "converter", "the value range of inputs", Result,
                              [](ExtAdcClient& c, const Options& p)
                              { return c.SetConverter(p.mask, p.min, p.max); });
    converter->add_option("MASK", o->mask, "inputs, OR-ed bits")->required();
    converter->add_option("MIN", o->min, "value at 0 %")->required();
    converter->add_option("MAX", o->max, "value at 100 %")->required();
    // KIND travels in the code field that gain and speed use as well.
    auto* interface =
        AddCall(adc, run, o, "interface", "zero-based or live-zero inputs", NoResult,
                [](ExtAdcClient& c, const Options& p) { return c.SetInterface(p.mask, p.code); });
    interface->add_option("MASK", o->mask, "inputs, OR-ed bits")->required();
    interface->add_option("KIND", o->code, "0 zero-based, 1 live zero")->required();
    auto* edges = AddCall(adc, run, o, "edges", "the alert limits of inputs", Result,
                          [](ExtAdcClient& c, const Options& p)
                          { return c.SetEdges(p.mask, p.low, p.high, p.hysteresis); });
    edges->add_option("MASK", o->mask, "inputs, OR-ed bits")->required();
    edges->add_option("LOW", o->low, "lower limit")->required();
    edges->add_option("HIGH", o->high, "upper limit")->required();
    edges->add_option("HYST", o->hysteresis, "hysteresis")->required();
    // A closing client's locks are released, so these two hold nothing past the command.
    AddCall(adc, run, o, "lock", "take the driver lock (released again when the command ends)",
            NoResult, [](ExtAdcClient& c, const Options&) { return c.MutexLock(); });
    AddCall(adc, run, o, "unlock", "release a driver lock of this connection (none: no effect)",
            NoResult, [](ExtAdcClient& c, const Options&) { return c.MutexUnlock(); });
}
}  // namespace cli
