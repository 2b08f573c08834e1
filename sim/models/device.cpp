/*
 * Builds the simulated device from a DeviceConfig and defines the ctl commands that inspect and
 * change it. CheckConfig comes first: it gives the reason a configuration cannot be built, which
 * the constructor does not test again. The constructor then creates the configured chips, attaches
 * them to the bus, makes the served pins and ends with AddCommands. The command handlers capture
 * the device and look up pins, chips and the board when they run, so a part that was not
 * configured shows up as a null pointer that becomes an error text.
 */
#include "device.h"

#include <algorithm>
#include <iterator>

namespace sim
{

namespace
{
// "0x52" or "82".
bool ParseAddress(const std::string& text, uint8_t* address)
{
    int v;
    // The prefix alone chooses the base, unlike ParseHexAddress, which reads every word as hex.
    // "0x52" and "82" are the same address, while "52" is decimal and means 0x34.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (!ParseInt(text, hex ? 16 : 10, &v) || v < 0 || v > 0x7F) return false;
    *address = static_cast<uint8_t>(v);
    return true;
}

// The "none" entry must stay last, because AddonOf falls back to the last entry. Entries without
// addresses have 0 in all three address fields, which marks an add-on with no part on the bus.
const Addon Addons[] = {
    {"gpio", AddonKind::Gpio, true},
    {"expander", AddonKind::Expander, true, ExpanderFirstAddress, ExpanderFirstAddress,
     ExpanderLastAddress},
    {"board8i8o", AddonKind::Board8i8o, true},
    {"uc2i", AddonKind::Uc2i, true, ConverterFirstAddress, ConverterFirstAddress,
     ConverterLastAddress},
    {"none", AddonKind::None, true},
};

// The address the add-on's part will really have: the configured one, or the board's default when
// that is 0. A result of 0 means that there is no part to place.
uint8_t AddonAddress(const DeviceConfig& config)
{
    return config.addonAddress != 0 ? config.addonAddress : AddonOf(config.addon).defaultAddress;
}
}  // namespace

const Addon* FindAddon(std::string_view name)
{
    for (const auto& a : Addons)
    {
        if (name == a.name) return &a;
    }
    return nullptr;
}

// Never fails: a kind that is not in the table gets the last entry, so callers can use the
// reference without a test.
const Addon& AddonOf(AddonKind kind)
{
    for (const auto& a : Addons)
    {
        if (a.kind == kind) return a;
    }
    return Addons[std::size(Addons) - 1];
}

std::vector<std::string> AddonNames(bool availableOnly)
{
    std::vector<std::string> names;
    for (const auto& a : Addons)
    {
        if (a.available || !availableOnly) names.emplace_back(a.name);
    }
    return names;
}

// Collects every part that will sit on the bus with a name for messages, checking the address
// ranges on the way, and then looks for two parts at one address. The first problem found is the
// one returned.
std::string CheckConfig(const DeviceConfig& config)
{
    struct Part
    {
        uint8_t address;
        std::string what;
    };
    std::vector<Part> parts;
    if (config.hasIdMemory) parts.push_back({IdMemoryAddress, "the identification memory"});
    parts.push_back({BusCheckAddress, "the bus-check device"});
    if (config.converterAddress != 0)
    {
        if (config.converterAddress < ConverterFirstAddress ||
            config.converterAddress > ConverterLastAddress)
        {
            return "the card's converter cannot sit at " + HexByte(config.converterAddress) + " (" +
                   HexByte(ConverterFirstAddress) + " to " + HexByte(ConverterLastAddress) + ")";
        }
        parts.push_back({config.converterAddress, "the card's converter"});
    }
    const Addon& addon = AddonOf(config.addon);
    // Must come before the range check below. An add-on without a part has the range 0 to 0, so an
    // address given for it would otherwise be reported as out of that range.
    if (config.addonAddress != 0 && addon.defaultAddress == 0)
        return std::string("--addon-address: the add-on (") + addon.name +
               ") has no part on the bus";
    const std::string board = std::string("the ") + addon.name + " add-on";
    if (const uint8_t a = AddonAddress(config); a != 0)
    {
        if (a < addon.firstAddress || a > addon.lastAddress)
        {
            return board + "'s part cannot sit at " + HexByte(a) + " (" +
                   HexByte(addon.firstAddress) + " to " + HexByte(addon.lastAddress) + ")";
        }
        parts.push_back({a, board + "'s part"});
    }
    // Compares each pair once. A card converter at 0x68 together with a uc2i add-on left at its
    // default, also 0x68, is caught here; moving either of them resolves it.
    for (size_t i = 0; i < parts.size(); i++)
    {
        for (size_t j = i + 1; j < parts.size(); j++)
        {
            if (parts[i].address == parts[j].address)
            {
                return parts[i].what + " and " + parts[j].what + " would both sit at " +
                       HexByte(parts[i].address) +
                       ": move one (--converter-address, --addon-address)";
            }
        }
    }
    return "";
}

// Parts are created before they are attached, as the bus is handed the objects themselves. The
// pins come before the add-on because the expander drives one of them.
Device::Device(const DeviceConfig& config)
{
    if (config.hasIdMemory)
    {
        idMemory_ = std::make_unique<Eeprom>();
        WriteCard(*idMemory_, config.card);
        bus_.Attach(IdMemoryAddress, *idMemory_);
    }
    bus_.Attach(BusCheckAddress, busCheck_);
    auto addConverter = [this](uint8_t address, Mcp342x::Part part)
    {
        // The map owns the converter and the bus is given that same object, so an entry must not
        // be replaced or erased while the bus is in use.
        auto& c = converters_[address];
        c = std::make_unique<Mcp342x>(part);
        bus_.Attach(address, *c);
    };
    if (config.converterAddress != 0) addConverter(config.converterAddress, Mcp342x::Part::Mcp3424);
    for (int n : le_gpio_service::ModulePins)
    {
        // A pin that is left out gets no map entry at all, which is what makes FindPin return null
        // for it.
        const auto& out = config.withoutPins;
        if (std::find(out.begin(), out.end(), n) == out.end()) pins_[n] = std::make_unique<Pin>(n);
    }
    switch (config.addon)
    {
        case AddonKind::Uc2i:
            addConverter(AddonAddress(config), Mcp342x::Part::Mcp3422);
            break;
        case AddonKind::Expander:
            expanderAddress_ = AddonAddress(config);
            expander_ = std::make_unique<Mcp23008>(
                [this](ChipDrive drive)
                {
                    // Looked up on each call, since pin 8 may be among the pins left out; the
                    // expander then works without its interrupt line.
                    Pin* line = FindPin(8);
                    if (line != nullptr)
                        line->SetChipDrive(drive == ChipDrive::None ? ChipDrive::PullUp : drive);
                });
            bus_.Attach(expanderAddress_, *expander_);
            break;
        case AddonKind::Board8i8o:
            board_ = std::make_unique<ModbusBoard>();
            break;
        case AddonKind::None:
        case AddonKind::Gpio:
            break;
    }
    AddCommands();
}

Pin* Device::FindPin(int number)
{
    auto it = pins_.find(number);
    return it == pins_.end() ? nullptr : it->second.get();
}

Mcp342x* Device::FindConverter(uint8_t address)
{
    auto it = converters_.find(address);
    return it == converters_.end() ? nullptr : it->second.get();
}

Mcp23008* Device::FindExpander(uint8_t address)
{
    // The null test is needed because expanderAddress_ stays 0 without an expander, and a query
    // for address 0 would match it.
    return expander_ != nullptr && address == expanderAddress_ ? expander_.get() : nullptr;
}

// The order is ascending by pin number, as the map is keyed by it.
std::vector<Pin*> Device::Pins()
{
    std::vector<Pin*> out;
    for (auto& [n, p] : pins_)
        out.push_back(p.get());
    return out;
}

void Device::RebootRequested(const std::string& reason)
{
    rebootReasons_.push_back(reason);
}

// Returns the pin, or null with *error filled; on success *error is left alone. A word that is no
// module pin is a usage error (exit code 2), while a module pin left out of this device is a
// refusal (exit code 1).
Pin* Device::PinArg(const std::string& command, const std::string& text, CtlResult* error)
{
    int n;
    if (!ParseInt(text, 10, &n) || !le_gpio_service::IsModulePin(n))
    {
        *error = ctl_.UsageError(command, "'" + text + "' is not a module pin (" +
                                              le_gpio_service::ModulePinList() + ")");
        return nullptr;
    }
    Pin* pin = FindPin(n);
    if (pin == nullptr) *error = CtlFail("pin " + text + " is not served (--without-pin)");
    return pin;
}

// The handlers keep this, so the device must stay where it was built for as long as ctl_ can run
// them. Those that index args[0] rely on the minimum count given to Add, which Run enforces before
// calling them.
void Device::AddCommands()
{
    ctl_.Add("gpio", "PIN [LEVEL]",
             "print the pin's direction and level; with LEVEL (0, 1, low, high, float) "
             "drive an input pin",
             1, 2,
             [this](const CtlCommands::Args& args)
             {
                 CtlResult error;
                 Pin* pin = PinArg("gpio", args[0], &error);
                 if (pin == nullptr) return error;
                 if (args.size() == 1) return CtlResult{CtlOk, pin->Describe() + "\n"};
                 const std::string& level = args[1];
                 // Handled before the levels because it ends the outside drive instead of setting
                 // one.
                 if (level == "float")
                 {
                     pin->Release();
                     return CtlResult{};
                 }
                 bool high;
                 if (level == "1" || level == "high")
                     high = true;
                 else if (level == "0" || level == "low")
                     high = false;
                 else
                     return ctl_.UsageError("gpio", "'" + level + "' is not a level");
                 // Drive refuses when the pin is an output. The command line itself was well
                 // formed, so this is CtlFail and not a usage error.
                 if (pin->Drive(high) != LE_OK)
                 {
                     return CtlFail("pin " + args[0] +
                                    " is an output: only an input is driven from outside");
                 }
                 return CtlResult{};
             });
    ctl_.Add("gpio-log", "PIN", "print every request the pin received, one per line", 1, 1,
             [this](const CtlCommands::Args& args)
             {
                 CtlResult error;
                 Pin* pin = PinArg("gpio-log", args[0], &error);
                 if (pin == nullptr) return error;
                 return CtlResult{CtlOk, CtlLines(pin->Log())};
             });
    ctl_.Add("gpio-handlers", "PIN", "print how many change handlers clients hold on the pin", 1, 1,
             [this](const CtlCommands::Args& args)
             {
                 CtlResult error;
                 Pin* pin = PinArg("gpio-handlers", args[0], &error);
                 if (pin == nullptr) return error;
                 return CtlResult{CtlOk, std::to_string(pin->HandlerCount()) + "\n"};
             });
    ctl_.Add("gpio-edge", "PIN", "print the pin's edge sense: none, rising, falling or both", 1, 1,
             [this](const CtlCommands::Args& args)
             {
                 CtlResult error;
                 Pin* pin = PinArg("gpio-edge", args[0], &error);
                 if (pin == nullptr) return error;
                 return CtlResult{CtlOk, EdgeName(pin->Edge()) + std::string("\n")};
             });
    ctl_.Add("i2c-fault", "ADDRESS [none|nak|short]",
             "print or set the fault of the chip at ADDRESS (0x52 or 82): nak fails every "
             "transfer, short moves one byte fewer than asked",
             1, 2,
             [this](const CtlCommands::Args& args)
             {
                 uint8_t address;
                 if (!ParseAddress(args[0], &address))
                 {
                     return ctl_.UsageError("i2c-fault",
                                            "'" + args[0] + "' is not a 7-bit address");
                 }
                 // Asks the bus and not the device's own lookups, so a fault can be set on any
                 // attached chip, the identification memory and the bus-check device included.
                 I2cDevice* chip = bus_.Find(address);
                 if (chip == nullptr) return CtlFail("no chip at " + HexByte(address));
                 if (args.size() == 1)
                     return CtlResult{CtlOk, I2cFaultName(chip->Fault()) + std::string("\n")};
                 I2cFault fault;
                 if (!ParseI2cFault(args[1], &fault))
                 {
                     return ctl_.UsageError("i2c-fault", "'" + args[1] + "' is not a fault");
                 }
                 chip->SetFault(fault);
                 return CtlResult{};
             });
    ctl_.Add("at-log", "", "print every AT command received, one per line", 0, 0,
             [this](const CtlCommands::Args&) {
                 return CtlResult{CtlOk, CtlLines(modem_.Log())};
             });
    ctl_.Add("at-fault", "[none|silent]",
             "print or set the AT modem's fault: silent takes and records every command but "
             "answers none",
             0, 1,
             [this](const CtlCommands::Args& args)
             {
                 // Without an argument the command only reports. The word printed is one that the
                 // same command accepts, so a script can save the state and restore it.
                 if (args.empty()) return CtlResult{CtlOk, modem_.Silent() ? "silent\n" : "none\n"};
                 if (args[0] != "none" && args[0] != "silent")
                     return ctl_.UsageError("at-fault", "'" + args[0] + "' is not a fault");
                 modem_.SetSilent(args[0] == "silent");
                 return CtlResult{};
             });
    ctl_.Add("reboots", "", "print how many reboot requests arrived", 0, 0,
             [this](const CtlCommands::Args&) {
                 return CtlResult{CtlOk, std::to_string(Reboots()) + "\n"};
             });
    ctl_.Add("reboot-log", "", "print the reason of every reboot request, one per line", 0, 0,
             [this](const CtlCommands::Args&) {
                 return CtlResult{CtlOk, CtlLines(rebootReasons_)};
             });
    AddConverterCommands(ctl_, [this](uint8_t address) { return FindConverter(address); });
    AddExpanderCommands(ctl_, [this](uint8_t address) { return FindExpander(address); });
    // The pointer is fetched at each call and is null unless the add-on is the Modbus board.
    AddModbusBoardCommands(ctl_, [this] { return board_.get(); });
    enocean_.AddCommands(ctl_);
}

}  // namespace sim
