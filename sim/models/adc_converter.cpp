/*
 * Simulates MCP3422 and MCP3424 converters on the bus, with ctl commands to set their inputs and
 * inspect them. No timer runs: methods that depend on conversions first call Update, which works
 * out from the clock what has finished since Start. A bus write stores the configuration and may
 * restart the conversion, and a bus read returns the latest code and a status byte. Bus and ctl
 * calls share the state under lock_; Start and Update do not take it, so their callers must hold
 * it, except in the constructor.
 */
#include "adc_converter.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "le_clock.h"

namespace sim
{

namespace
{
// Conversions in 4 s at 12, 14, 16 and 18 bits (240, 60, 15 and 3.75 samples a second): whole
// numbers, so that the count of finished conversions stays exact.
constexpr uint64_t ConversionsPer4s[] = {960, 240, 60, 15};

// The result, 0 to 3, indexes the table above and also gives the resolution in Decode. A
// configuration of 0x08 gives 2, which means 16 bits and 60 conversions in 4 s.
int RateIndex(uint8_t config)
{
    return (config & Mcp342x::RateMask) >> 2;
}

// Beyond twice the reference every gain saturates; the bound keeps the integer sums in range.
constexpr double MaxInputVolts = 2 * Mcp342x::ReferenceVolts;
constexpr int64_t NanoPerVolt = 1000000000;
constexpr int64_t ReferenceNanovolts = 2048000000;

std::string VoltsText(double volts)
{
    // Fixed notation, as short as gives the value back.
    char buf[400];
    // 1.25 comes out as "1.25", where std::to_string would give "1.250000".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, volts, std::chars_format::fixed);
    return ec == std::errc() ? std::string(buf, end) : std::to_string(volts);
}
}  // namespace

Mcp342x::Settings Mcp342x::Decode(Part part, uint8_t config)
{
    int channelBits = (config & ChannelMask) >> 5;
    // The MCP3422 has two channels, so the upper channel bit is ignored and a request for channel
    // 3 selects channel 1.
    if (part == Part::Mcp3422) channelBits &= 1;
    // For example, 0x3D decodes to channel 2, 18 bits, gain 2, continuous.
    return {channelBits + 1, 12 + 2 * RateIndex(config), 1 << (config & GainMask),
            (config & ContinuousBit) != 0};
}

int32_t Mcp342x::Code(double volts, int gain, int bits)
{
    // In nanovolts, so that a decimal voltage on a step boundary lands on its step.
    const double bounded = std::clamp(volts, -MaxInputVolts, MaxInputVolts);
    // At 12 bits and gain 1, 1.024 V becomes 1024000000 * 2048, which the division below turns
    // into code 1024. The largest product, at 4.096 V, gain 8 and 18 bits, is about 4.3e15 and
    // fits easily in 64 bits.
    const int64_t scaled = std::llround(bounded * NanoPerVolt) * gain * (int64_t{1} << (bits - 1));
    int64_t code = scaled / ReferenceNanovolts;
    // Integer division rounds toward zero, so negative values between two steps are moved down to
    // the lower one. At 12 bits and gain 1, -0.0005 V is half a step below zero and gives -1, not
    // 0.
    if (scaled % ReferenceNanovolts != 0 && scaled < 0) code--;
    // At 12 bits the codes run from -2048 to 2047, so an input of exactly 2.048 V at gain 1 reads
    // 2047.
    const int64_t max = (int64_t{1} << (bits - 1)) - 1;
    return static_cast<int32_t>(std::clamp(code, -max - 1, max));
}

Mcp342x::Mcp342x(Part part) : part_(part)
{
    Start();
}

const char* Mcp342x::Name() const
{
    return part_ == Part::Mcp3424 ? "MCP3424" : "MCP3422";
}

void Mcp342x::Start()
{
    converting_ = true;
    startMs_ = le_clock_NowMs();
    // done_ counts conversions since startMs_, so the two are reset together. output_ is left
    // alone: until the first conversion ends, a read returns the old code with RDY at 1.
    done_ = 0;
    ready_ = false;
}

void Mcp342x::Update()
{
    const uint64_t now = le_clock_NowMs();
    // The process switched to a manual clock that reads earlier: start over from it.
    if (now < startMs_) startMs_ = now;
    if (!converting_ || stuck_) return;
    // Counted from the start each time, so rounding never adds up. At 18 bits, 266 ms give 3990 /
    // 4000, which is 0, and 267 ms give 4005 / 4000, which is 1.
    const uint64_t finished = (now - startMs_) * ConversionsPer4s[RateIndex(config_)] / 4000;
    const Settings s = Decode(part_, config_);
    // Continuous mode needs a conversion beyond those already counted, while one-shot mode needs
    // just its first.
    if (s.continuous ? finished <= done_ : finished == 0) return;
    done_ = finished;
    converting_ = s.continuous;
    // Using the present voltage is right even for a conversion that ended earlier, because
    // SetVoltage calls Update before it changes the input.
    output_ = Code(volts_[s.channel - 1], s.gain, s.bits);
    ready_ = true;
}

size_t Mcp342x::Write(const uint8_t* data, size_t len)
{
    if (len == 0) return 0;
    std::lock_guard<std::mutex> guard(lock_);
    // Elapsed time has to be counted at the old rate, before the new configuration replaces it.
    Update();
    // RDY is a start command when written and a status when read, so it is kept out of config_ and
    // added from ready_ on reading. The log keeps the byte as it was sent.
    config_ = data[0] & ~RdyBit;
    log_.push_back(data[0]);
    if (log_.size() > MaxLoggedConfigs) log_.pop_front();
    // A new configuration restarts the modulator; in one-shot mode without RDY the part
    // stands by and keeps its last result.
    if ((config_ & ContinuousBit) != 0 || (data[0] & RdyBit) != 0)
        Start();
    else
        converting_ = false;
    return len;
}

size_t Mcp342x::Read(uint8_t* data, size_t len)
{
    std::lock_guard<std::mutex> guard(lock_);
    Update();
    const Settings s = Decode(part_, config_);
    uint8_t out[4];
    size_t n = 0;
    // Data goes high byte first, in three bytes at 18 bits and in two otherwise.
    if (s.bits == 18) out[n++] = static_cast<uint8_t>(output_ >> 16);
    out[n++] = static_cast<uint8_t>(output_ >> 8);
    out[n++] = static_cast<uint8_t>(output_);
    // A read must cover all the data bytes to mark the result as read; a one-byte read leaves
    // ready_ set.
    const size_t dataBytes = n;
    out[n++] = static_cast<uint8_t>((ready_ ? 0 : RdyBit) | config_);
    // A read past the end repeats the status byte, so a client can poll RDY within one long read.
    // At 12 bits, five bytes are high, low and then the status three times.
    for (size_t i = 0; i < len; i++)
        data[i] = out[std::min(i, n - 1)];
    // In continuous mode RDY tells a result not read yet.
    if (s.continuous && len >= dataBytes) ready_ = false;
    return len;
}

bool Mcp342x::SetVoltage(int channel, double volts)
{
    if (channel < 1 || channel > Channels() || !std::isfinite(volts)) return false;
    std::lock_guard<std::mutex> guard(lock_);
    // Conversions finished so far saw the old voltage.
    Update();
    volts_[channel - 1] = volts + 0.0;  // no -0
    return true;
}

double Mcp342x::Voltage(int channel) const
{
    std::lock_guard<std::mutex> guard(lock_);
    return channel < 1 || channel > Channels() ? 0.0 : volts_[channel - 1];
}

uint8_t Mcp342x::Status()
{
    // Unlike Read, this leaves ready_ alone, so looking at the converter through ctl does not use
    // up a result that the bus client has yet to fetch.
    std::lock_guard<std::mutex> guard(lock_);
    Update();
    return static_cast<uint8_t>((ready_ ? 0 : RdyBit) | config_);
}

std::vector<uint8_t> Mcp342x::ConfigLog() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return {log_.begin(), log_.end()};
}

void Mcp342x::ClearConfigLog()
{
    std::lock_guard<std::mutex> guard(lock_);
    log_.clear();
}

void Mcp342x::SetStuck(bool stuck)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Conversions already due are counted before the switch changes. startMs_ keeps its value
    // while stuck, so after release the next Update counts the stuck time as well.
    Update();
    stuck_ = stuck;
}

bool Mcp342x::Stuck() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return stuck_;
}

std::string Mcp342x::Describe()
{
    // Status takes lock_ itself and the mutex is not recursive, so it has to be called before the
    // guard below or this would deadlock.
    const uint8_t status = Status();
    std::lock_guard<std::mutex> guard(lock_);
    std::string out = std::string(Name()) + "\n";
    for (int c = 1; c <= Channels(); c++)
        out += "ch" + std::to_string(c) + " " + VoltsText(volts_[c - 1]) + " V\n";
    out += "config " + HexByte(status) + "\n";
    out += std::string("stuck ") + (stuck_ ? "on" : "off") + "\n";
    return out;
}

namespace
{
bool ParseVolts(const std::string& text, double* volts)
{
    // The whole text must be a plain decimal number. "1.5V" and "1e3" leave characters over and
    // are refused, and "inf" parses but fails the finite check.
    auto [ptr, ec] =
        std::from_chars(text.data(), text.data() + text.size(), *volts, std::chars_format::fixed);
    return !text.empty() && ec == std::errc() && ptr == text.data() + text.size() &&
           std::isfinite(*volts);
}

bool ParseSwitch(const std::string& text, bool* on)
{
    if (text != "on" && text != "off") return false;
    *on = text == "on";
    return true;
}
}  // namespace

void AddConverterCommands(CtlCommands& ctl, std::function<Mcp342x*(uint8_t address)> find)
{
    // The handlers are stored in ctl and point back to it, so ctl must stay at its address.
    CtlCommands* c = &ctl;
    // The converter at an ADDR argument once the other words parsed, or the error to give.
    auto converter = [c, find](const std::string& command, const std::string& text,
                               CtlResult* error) -> Mcp342x*
    {
        uint8_t address = 0;
        if (!ParseHexAddress(text, &address))
        {
            *error = c->UsageError(command, "'" + text + "' is not a 7-bit address in hex");
            return nullptr;
        }
        // Looked up on each command, so no pointer to a converter is kept between commands. A
        // well-formed address with no converter is a failure, not a usage error.
        Mcp342x* adc = find(address);
        if (adc == nullptr) *error = CtlFail("no converter at " + HexByte(address));
        return adc;
    };
    ctl.Add("adc", "ADDR [CHANNEL VOLTS]",
            "print the converter at ADDR (hex: 68 or 0x68): its part, inputs, configuration byte "
            "and stuck switch; with CHANNEL and VOLTS set that channel's differential input",
            1, 3,
            [c, converter](const CtlCommands::Args& args)
            {
                int channel = 0;
                double volts = 0;
                // The limits given to Add allow one to three words, so the meaningless case of two
                // is caught here.
                if (args.size() == 2) return c->UsageError("adc", "give CHANNEL and VOLTS both");
                if (args.size() == 3 && !ParseInt(args[1], 10, &channel))
                    return c->UsageError("adc", "'" + args[1] + "' is not a channel number");
                if (args.size() == 3 && !ParseVolts(args[2], &volts))
                    return c->UsageError("adc", "'" + args[2] + "' is not a voltage");
                CtlResult error;
                Mcp342x* adc = converter("adc", args[0], &error);
                if (adc == nullptr) return error;
                if (args.size() == 1) return CtlResult{CtlOk, adc->Describe()};
                // The voltage is known to be finite here, so a refusal can only mean the channel,
                // whose range depends on the part.
                if (!adc->SetVoltage(channel, volts))
                {
                    return CtlFail(std::string("the ") + adc->Name() + " has no channel " +
                                   args[1] + " (1 to " + std::to_string(adc->Channels()) + ")");
                }
                return CtlResult{};
            });
    ctl.Add("adc-log", "ADDR [--clear]",
            "print every configuration byte the converter received, one 0xHH a line, oldest "
            "first; --clear then forgets them",
            1, 2,
            [c, converter](const CtlCommands::Args& args)
            {
                if (args.size() == 2 && args[1] != "--clear")
                    return c->UsageError("adc-log", "'" + args[1] + "' is not --clear");
                CtlResult error;
                Mcp342x* adc = converter("adc-log", args[0], &error);
                if (adc == nullptr) return error;
                std::string out;
                for (uint8_t b : adc->ConfigLog())
                    out += HexByte(b) + "\n";
                // Clears only after the bytes were copied into out, so the command still prints
                // what it forgets.
                if (args.size() == 2) adc->ClearConfigLog();
                return CtlResult{CtlOk, out};
            });
    ctl.Add("adc-stuck", "ADDR on|off",
            "on: the converter never finishes a conversion (RDY stays 1); off: it works again", 2,
            2,
            [c, converter](const CtlCommands::Args& args)
            {
                bool on = false;
                if (!ParseSwitch(args[1], &on))
                    return c->UsageError("adc-stuck", "'" + args[1] + "' is not on or off");
                CtlResult error;
                Mcp342x* adc = converter("adc-stuck", args[0], &error);
                if (adc == nullptr) return error;
                adc->SetStuck(on);
                return CtlResult{};
            });
}

}  // namespace sim
