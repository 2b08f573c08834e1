#include "device.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace sim
{

namespace
{
bool ParseInt(const std::string& text, int base, int* value)
{
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    {
        begin += 2;
    }
    auto [ptr, ec] = std::from_chars(begin, end, *value, base);
    return ec == std::errc() && ptr == end && begin != end;
}

// "0x52" or "82".
bool ParseAddress(const std::string& text, uint8_t* address)
{
    int v;
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (!ParseInt(text, hex ? 16 : 10, &v) || v < 0 || v > 0x7F) return false;
    *address = static_cast<uint8_t>(v);
    return true;
}

std::string Hex(uint8_t address)
{
    char buf[8];
    snprintf(buf, sizeof buf, "0x%02x", address);
    return buf;
}

std::string PinList()
{
    std::string out;
    for (int n : PinNumbers)
        out += (out.empty() ? "" : ", ") + std::to_string(n);
    return out;
}
}  // namespace

Device::Device(const DeviceConfig& config)
{
    if (config.hasIdMemory)
    {
        idMemory_ = std::make_unique<Eeprom>();
        WriteCard(*idMemory_, config.card);
        bus_.Attach(IdMemoryAddress, *idMemory_);
    }
    bus_.Attach(BusCheckAddress, busCheck_);
    for (int n : PinNumbers)
    {
        const auto& out = config.withoutPins;
        if (std::find(out.begin(), out.end(), n) == out.end()) pins_[n] = std::make_unique<Pin>(n);
    }
    AddCommands();
}

Pin* Device::FindPin(int number)
{
    auto it = pins_.find(number);
    return it == pins_.end() ? nullptr : it->second.get();
}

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

Pin* Device::PinArg(const std::string& command, const std::string& text, CtlResult* error)
{
    int n;
    if (!ParseInt(text, 10, &n) || !IsModulePin(n))
    {
        *error = ctl_.UsageError(command, "'" + text + "' is not a module pin (" + PinList() + ")");
        return nullptr;
    }
    Pin* pin = FindPin(n);
    if (pin == nullptr) *error = CtlFail("pin " + text + " is not served (--without-pin)");
    return pin;
}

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
                 I2cDevice* chip = bus_.Find(address);
                 if (chip == nullptr) return CtlFail("no chip at " + Hex(address));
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
    ctl_.Add("reboots", "", "print how many reboot requests arrived", 0, 0,
             [this](const CtlCommands::Args&) {
                 return CtlResult{CtlOk, std::to_string(Reboots()) + "\n"};
             });
    ctl_.Add("reboot-log", "", "print the reason of every reboot request, one per line", 0, 0,
             [this](const CtlCommands::Args&) {
                 return CtlResult{CtlOk, CtlLines(rebootReasons_)};
             });
    enocean_.AddCommands(ctl_);
}

}  // namespace sim
