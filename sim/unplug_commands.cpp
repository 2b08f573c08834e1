/*
 * Adds two ctl commands that take simulated devices away and bring them back: `port` for the
 * serial devices and `i2c-bus` for the I2C bus. Without on or off they print the present state;
 * with it they call Unplug() and Plug() on the chosen port, or Stop() and Resume() on the bus.
 */
#include "unplug_commands.h"

namespace sim
{

namespace
{
// "on" or "off" into *on; false for anything else.
bool ParseOnOff(const std::string& text, bool* on)
{
    // *on is written only on success, so callers may leave it unset and must not read it after
    // false.
    if (text != "on" && text != "off") return false;
    *on = text == "on";
    return true;
}

const char* OnOff(bool on)
{
    return on ? "on\n" : "off\n";
}
}  // namespace

void AddUnplugCommands(CtlCommands& ctl, std::vector<std::pair<std::string, PtyPort*>> ports,
                       I2cServer& bus)
{
    std::string names;
    for (const auto& p : ports)
        names += (names.empty() ? "" : "|") + p.first;
    CtlCommands* c = &ctl;
    // The handler outlives this call, so it holds its own copy of the list, but the ports it
    // points to, like ctl and the bus, must live as long as the commands can run.
    ctl.Add("port", names + " [on|off]",
            "print whether the serial device is there; off: its pty closes (a gateway holding it "
            "open sees a hang-up) and dev/NAME goes; on: a new pty is linked there",
            1, 2,
            [c, ports](const CtlCommands::Args& args)
            {
                PtyPort* port = nullptr;
                for (const auto& p : ports)
                {
                    if (p.first == args[0]) port = p.second;
                }
                if (port == nullptr)
                    return c->UsageError("port", "'" + args[0] + "' is not a serial device");
                if (args.size() == 1) return CtlResult{CtlOk, OnOff(port->Plugged())};
                bool on;
                if (!ParseOnOff(args[1], &on))
                    return c->UsageError("port", "'" + args[1] + "' is not on or off");
                if (!on)
                {
                    port->Unplug();
                    return CtlResult{};
                }
                // Plug() also returns LE_OK for a port that is already there, so a repeated `on`
                // succeeds. It fails when the port was never opened or something other than a link
                // or socket holds its path.
                if (port->Plug() != LE_OK) return CtlFail("dev/" + args[0] + " cannot be made");
                return CtlResult{};
            });
    ctl.Add("i2c-bus", "[on|off]",
            "print whether the I2C bus device is there; off: dev/i2c-4 goes and every open "
            "connection to it is closed; on: it is served again",
            0, 1,
            [c, &bus](const CtlCommands::Args& args)
            {
                if (args.empty()) return CtlResult{CtlOk, OnOff(bus.Serving())};
                bool on;
                if (!ParseOnOff(args[0], &on))
                    return c->UsageError("i2c-bus", "'" + args[0] + "' is not on or off");
                if (!on)
                {
                    bus.Stop();
                    return CtlResult{};
                }
                if (bus.Resume() != LE_OK) return CtlFail("dev/i2c-4 cannot be made");
                return CtlResult{};
            });
}

}  // namespace sim
