// quenmira-sim: a simulated Quenmira device under a device root, and `ctl` to drive it.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "control_service.h"
#include "device.h"
#include "i2c_server.h"
#include "le_args.h"
#include "le_event.h"
#include "le_gpio_service.h"
#include "le_log.h"
#include "le_msg.h"
#include "le_root.h"
#include "le_signals.h"
#include "le_sim_wire.h"
#include "modbus_slave.h"
#include "pty_port.h"
#include "quenmira_version.h"
#include "rtu_relay.h"
#include "unplug_commands.h"

namespace
{
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

// Adapts a pty port to the link the transceiver model writes through. It holds the port by
// reference, so the port has to outlive it; ServeDevice declares hs0 before the link for that
// reason.
class PtyLink : public sim::EnOceanTransceiver::Link
{
  public:
    explicit PtyLink(sim::PtyPort& port) : port_(port) {}
    void Write(std::string_view bytes) override { port_.Send(bytes); }
    size_t Backlog() override { return port_.Backlog(); }

  private:
    sim::PtyPort& port_;
};

// Builds the device, serves it until stopped, and takes it down again: everything it makes is
// owned here, in the order that lets each part go before what it uses.
int ServeDevice(const sim::DeviceConfig& config, const std::vector<int>& slaveAddresses,
                const std::string& root)
{
    // Declared first and so destroyed last: the bus, pins, modem and command table that the locals
    // below refer to live inside it.
    sim::Device device(config);
    std::vector<std::unique_ptr<sim::ModbusSlave>> slaves;
    // Plain pointers to the slaves owned above, in the form the relay takes. They stay valid while
    // slaves grows, because the vector moves its unique_ptrs and not the objects.
    std::vector<sim::ModbusSlave*> onLine;
    for (int address : slaveAddresses)
    {
        // The cast loses nothing: the parser has already limited each address to 1 to 247.
        slaves.push_back(std::make_unique<sim::ModbusSlave>(static_cast<uint8_t>(address)));
        onLine.push_back(slaves.back().get());
    }
    // The lookup holds slaves by reference while the command table sits in device, which outlives
    // them. That works because control, declared last, is taken down before slaves.
    sim::AddModbusSlaveCommands(device.Ctl(),
                                [&slaves](int address) -> sim::ModbusSlave*
                                {
                                    for (auto& s : slaves)
                                    {
                                        if (s->Address() == address) return s.get();
                                    }
                                    return nullptr;
                                });
    sim::I2cServer i2c;
    sim::PtyPort at, hs0, hs1;
    // The answer goes back out on the port the bytes came from. It is empty while a command line
    // is still incomplete or when the modem is set silent, and then nothing is sent.
    auto toModem = [&](std::string_view bytes)
    {
        std::string answer = device.Modem().Receive(bytes);
        if (!answer.empty()) at.Send(answer);
    };
    PtyLink toGateway(hs0);
    device.EnOcean().SetLink(&toGateway);
    auto toTransceiver = [&](std::string_view bytes) { device.EnOcean().Receive(bytes); };
    // Without the Modbus board and the slaves nothing listens on its line.
    std::unique_ptr<sim::RtuRelay> line;
    // Captures line by reference, so it sees the relay that is created only after the ports are
    // open. Until then, or when no relay is made, the bytes are dropped.
    auto toBoard = [&](std::string_view bytes)
    {
        if (line)
            line->FromGateway(bytes);
        else
            LE_DEBUG("%zu bytes dropped", bytes.size());
    };
    // The chain stops at the first failure, and the early return lets the destructors take down
    // what was already started.
    if (i2c.Start("/dev/i2c-4", device.Bus()) != LE_OK || at.Open("/dev/ttyAT", toModem) != LE_OK ||
        hs0.Open("/dev/ttyHS0", toTransceiver) != LE_OK ||
        hs1.Open("/dev/ttyHS1", toBoard) != LE_OK)
    {
        fprintf(stderr, "quenmira-sim: cannot create the devices under %s\n", root.c_str());
        return ExitFailed;
    }
    // Either one is enough: with slaves but no Modbus board, Board() is null and the relay is
    // built with the slaves alone.
    if (device.Board() != nullptr || !onLine.empty())
        line = std::make_unique<sim::RtuRelay>(hs1, device.Board(), onLine);
    // Held by pointer so that an advertised service keeps its address when the vector grows.
    std::vector<std::unique_ptr<le_gpio_service::Service>> pins;
    for (sim::Pin* pin : device.Pins())
    {
        pins.push_back(std::make_unique<le_gpio_service::Service>(*pin));
        pins.back()->Advertise();
    }
    sim::AddUnplugCommands(device.Ctl(), {{"ttyAT", &at}, {"ttyHS0", &hs0}, {"ttyHS1", &hs1}}, i2c);
    // Last: once ctl reaches the simulator, every device is there.
    sim::ControlService control(device);
    control.Advertise();

    LE_INFO("Simulated device ready under %s", le_root_Dir().c_str());
    le_event_QueueReadyLine();
    // Blocks until the loop is stopped; its code passes through Serve and main to become the exit
    // status.
    int code = le_event_RunLoopUntilStopped();
    LE_INFO("Simulated device stopping");
    return code;
}

// The separator goes in only once out has text: {"a", "b"} gives "a, b", and an empty list gives
// "".
std::string Join(const std::vector<std::string>& names)
{
    std::string out;
    for (const auto& n : names)
        out += (out.empty() ? "" : ", ") + n;
    return out;
}

// The bus parts the command line chose beside the card. Empty texts: not given.
struct PartOptions
{
    std::string converterAddress;
    std::string addon = "none";
    std::string addonAddress;
};

// Fills the converter and add-on of config; "" or what is wrong.
std::string ApplyPartOptions(const PartOptions& options, sim::DeviceConfig* config)
{
    if (!options.converterAddress.empty())
    {
        // Address 0 means the card has no converter. The option can move a converter but not add
        // one, so it is also refused with --maker or --model, which leave the address at 0.
        if (config->converterAddress == 0) return "--converter-address needs --card converter";
        if (!sim::ParseHexAddress(options.converterAddress, &config->converterAddress))
            return "--converter-address: '" + options.converterAddress +
                   "' is not an address in hex";
    }
    // FindAddon gives null for an unknown name, but the parser admits only names from AddonNames()
    // for --addon. That list includes boards not yet available, which is why they are turned down
    // here.
    const sim::Addon* addon = sim::FindAddon(options.addon);
    if (!addon->available)
    {
        return "--addon " + options.addon +
               " is not available yet (available: " + Join(sim::AddonNames(true)) + ")";
    }
    config->addon = addon->kind;
    // A typed 0 is refused even though it parses: in the config 0 stands for the board's default,
    // so it would silently be taken as no choice.
    if (!options.addonAddress.empty() &&
        (!sim::ParseHexAddress(options.addonAddress, &config->addonAddress) ||
         config->addonAddress == 0))
    {
        return "--addon-address: '" + options.addonAddress + "' is not an address in hex";
    }
    // Ranges and clashes are checked last, when both addresses are final; its "" for a sound
    // configuration is this function's own success value.
    return sim::CheckConfig(*config);
}

int Serve(const sim::DeviceConfig& config, const std::vector<int>& slaves)
{
    const std::string root = le_root_Dir();
    // Under "/" the links would replace the machine's own devices.
    if (root.empty())
    {
        fprintf(stderr, "quenmira-sim: give a device root (--root DIR or QUENMIRA_ROOT)\n");
        return ExitUsage;
    }
    // Stays the result of both failure branches below; only ServeDevice replaces it.
    int code = ExitFailed;
    le_msg_SessionRef_t other = nullptr;
    // The connection is only a probe: success means a simulator already answers under this root,
    // so the session is closed again and nothing is created.
    if (le_msg_TryConnect(le_sim_wire::ServiceName, le_sim_wire::Protocol, &other) == LE_OK)
    {
        fprintf(stderr, "quenmira-sim: a simulator already serves %s\n", root.c_str());
        le_msg_CloseSession(other);
    }
    else if (le_root_MakeDir("/dev") != LE_OK || le_root_MakeDir("/mnt/userrw") != LE_OK)
    {
        fprintf(stderr, "quenmira-sim: cannot create the device's folders under %s\n",
                root.c_str());
    }
    else
    {
        le_sig_InstallShowStackHandler();
        le_sig_InstallDefaultTermHandler();
        // By the time this returns, the destructors of ServeDevice's locals have run, so the loop
        // pass below comes after their monitors are deleted.
        code = ServeDevice(config, slaves, root);
    }
    // Descriptor monitors deleted outside a pass of the loop are freed at the end of the next.
    le_event_ServiceLoop(0);
    return code;
}
}  // namespace

int main(int argc, char** argv)
{
    le_arg_SetArgs(static_cast<size_t>(argc), argv);
    CLI::App app{"quenmira-sim: a simulated Quenmira device under a device root"};
    // Joined by the preprocessor's literal concatenation, so QUENMIRA_VERSION has to be a string
    // literal.
    app.set_version_flag("--version", "quenmira-sim " QUENMIRA_VERSION);
    std::string root, card, maker, model;
    std::vector<int> withoutPins;
    PartOptions parts;
    std::vector<int> modbusSlaves;
    app.add_option("--root", root, "device root (default: $QUENMIRA_ROOT)");
    // The option pointers are kept because their count() later tells whether an option was given,
    // which the text alone cannot: it may be given as empty.
    auto* cardOpt =
        app.add_option("--card", card, "the expansion card: its identification memory's content")
            ->check(CLI::IsMember(sim::CardNames()));
    auto* makerOpt = app.add_option("--maker", maker, "identification memory with this maker text")
                         ->excludes(cardOpt);
    auto* modelOpt = app.add_option("--model", model, "identification memory with this model text")
                         ->excludes(cardOpt);
    app.add_option("--without-pin", withoutPins, "leave this pin's service out (repeatable)")
        ->check(CLI::IsMember(std::vector<int>(std::begin(le_gpio_service::ModulePins),
                                               std::end(le_gpio_service::ModulePins))));
    app.add_option("--converter-address", parts.converterAddress,
                   "the converter card's converter at this address (hex, 0x68 to 0x6F; "
                   "default 0x68)");
    app.add_option("--addon", parts.addon, "the add-on board plugged in (default none)")
        ->check(CLI::IsMember(sim::AddonNames()));
    app.add_option("--addon-address", parts.addonAddress,
                   "the bus address of the add-on's part (hex; the expander: 0x20 to 0x23, "
                   "default 0x20; the uc2i converter: 0x68 to 0x6F, default 0x68)");
    app.add_option("--modbus-slave", modbusSlaves,
                   "a generic Modbus RTU slave on the add-on board's line at this address (1 to "
                   "247; repeatable), at 9600 baud until ctl sets another")
        ->check(CLI::Range(1, 247));
    auto* ctl = app.add_subcommand("ctl",
                                   "drive the simulator that runs under the root: "
                                   "ctl COMMAND [ARGUMENTS] (ctl help lists them)");
    // Parsing stops at the first word ctl does not know and leaves the rest untouched: "ctl adc
    // 0x68" leaves "adc" and "0x68" in remaining().
    ctl->prefix_command();
    try
    {
        app.parse(argc, argv);
    }
    catch (const CLI::ParseError& e)
    {
        // CLI11 throws for --help and --version too; exit() prints the text and returns 0 for
        // those. Its various nonzero codes become the single usage code.
        return app.exit(e) == 0 ? 0 : ExitUsage;
    }
    // Overwrites an inherited value, so --root wins. It has to come before both the ctl client and
    // Serve, which work under the root.
    if (!root.empty()) setenv("QUENMIRA_ROOT", root.c_str(), 1);

    if (*ctl)
    {
        // Failures are told on standard error in ctl's own words.
        le_log_SetFilterLevel(LE_LOG_EMERG);
        return sim::RunCtlClient(ctl->remaining());
    }

    sim::DeviceConfig config;
    config.withoutPins = withoutPins;
    if (cardOpt->count() > 0)
    {
        const sim::Card* c = sim::FindCard(card);
        config.hasIdMemory = c->hasIdMemory;
        config.card = c->text;
        config.converterAddress = c->converterAddress;
    }
    else if (makerOpt->count() > 0 || modelOpt->count() > 0)
    {
        // With only one of the two options the other text stays empty. hasIdMemory keeps its
        // default of true, so the memory answers with these texts.
        config.card = {maker, model};
    }
    else
    {
        fprintf(stderr, "quenmira-sim: give --card (%s) or --maker/--model\n",
                Join(sim::CardNames()).c_str());
        return ExitUsage;
    }
    // Has to follow the card choice, since it looks at the converter address the card set.
    if (std::string problem = ApplyPartOptions(parts, &config); !problem.empty())
    {
        fprintf(stderr, "quenmira-sim: %s\n", problem.c_str());
        return ExitUsage;
    }
    // Sorting brings duplicates side by side: 5, 3, 5 becomes 3, 5, 5. It works on a copy so that
    // the slaves are still created in command-line order.
    std::vector<int> sorted = modbusSlaves;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
    {
        fprintf(stderr, "quenmira-sim: --modbus-slave: each address once\n");
        return ExitUsage;
    }
    return Serve(config, modbusSlaves);
}
