// The MCP342x delta-sigma converters on the bus: the four-channel MCP3424 of the converter card
// and the two-channel MCP3422 of the uc2i add-on. A write sets the configuration register, a
// read gives the output register and then the configuration byte, with RDY, over and over.
//
// A write in continuous mode, or in one-shot mode with RDY 1, starts converting anew (RDY reads
// 1); one-shot with RDY 0 starts nothing and keeps the last result. A one-shot result stays
// ready (RDY 0) until the next start; in continuous mode RDY is 0 from each new result until a
// read has taken its data bytes.
//
// Conversions take their real time on le_clock, so tests advance the manual clock to finish
// one. Safe to use from a driver's sampling thread while a test sets voltages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ctl.h"
#include "i2c_bus.h"

namespace sim
{

// Where the address pins (or the part's ordering code) can put a converter.
inline constexpr uint8_t ConverterFirstAddress = 0x68;
inline constexpr uint8_t ConverterLastAddress = 0x6F;

class Mcp342x : public I2cDevice
{
  public:
    enum class Part
    {
        Mcp3422,  // two channels
        Mcp3424,  // four channels
    };

    // The configuration register.
    static constexpr uint8_t RdyBit = 0x80;         // read 1: no new result; write 1: start one
    static constexpr uint8_t ChannelMask = 0x60;    // 00 ch1 .. 11 ch4
    static constexpr uint8_t ContinuousBit = 0x10;  // 0: one-shot
    static constexpr uint8_t RateMask = 0x0C;       // 00 12 bits .. 11 18 bits
    static constexpr uint8_t GainMask = 0x03;       // 00 x1 .. 11 x8
    // Continuous conversions of channel 1, 12 bits, gain 1.
    static constexpr uint8_t PowerOnConfig = 0x90;
    // Full scale is +-Reference / gain.
    static constexpr double ReferenceVolts = 2.048;
    // The configuration bytes kept for ConfigLog(); older ones are dropped.
    static constexpr size_t MaxLoggedConfigs = 100000;

    // What a configuration byte selects on a part.
    struct Settings
    {
        int channel;  // 1 to 4, as the part selects it
        int bits;     // 12, 14, 16 or 18
        int gain;     // 1, 2, 4 or 8
        bool continuous;
    };
    // The MCP3422 has no channels 3 and 4: it ignores the upper channel bit, so 10 selects
    // channel 1 and 11 channel 2.
    static Settings Decode(Part part, uint8_t config);
    // The output code of volts: rounded down, saturated at the ends of the range.
    static int32_t Code(double volts, int gain, int bits);

    // Powers up in continuous mode (PowerOnConfig), the first conversion starting now.
    explicit Mcp342x(Part part);

    // The first byte is the configuration; the part takes and ignores the rest.
    size_t Write(const uint8_t* data, size_t len) override;
    // The output code, most significant byte first, sign-extended to 16 bits (to 24 bits in 3
    // bytes at 18 bits), then the configuration byte with RDY, repeated for as many bytes as
    // asked.
    size_t Read(uint8_t* data, size_t len) override;

    Part Kind() const { return part_; }
    // "MCP3422", "MCP3424".
    const char* Name() const;
    int Channels() const { return part_ == Part::Mcp3424 ? 4 : 2; }

    // The differential input of a channel (1-based); false for a channel the part lacks or a
    // value that is not finite. A conversion under way ends with the new voltage.
    bool SetVoltage(int channel, double volts);
    double Voltage(int channel) const;
    // The configuration byte a read returns now, RDY included.
    uint8_t Status();
    // Every configuration byte received, oldest first.
    std::vector<uint8_t> ConfigLog() const;
    void ClearConfigLog();
    // A stuck part never finishes a conversion: RDY stays 1.
    void SetStuck(bool stuck);
    bool Stuck() const;

    // The state as `ctl adc ADDR` prints it: the part, a line per channel, the configuration
    // byte, the stuck switch.
    std::string Describe();

  private:
    // Lets the conversions that are due finish. Both with lock_ held.
    void Update();
    void Start();

    const Part part_;
    mutable std::mutex lock_;
    // The register's settings; RDY comes from ready_.
    uint8_t config_ = PowerOnConfig & ~RdyBit;
    double volts_[4] = {};
    bool stuck_ = false;
    // A one-shot conversion is under way, or continuous conversions run, since startMs_.
    bool converting_ = false;
    uint64_t startMs_ = 0;
    // Continuous conversions finished since startMs_.
    uint64_t done_ = 0;
    // The output register.
    int32_t output_ = 0;
    // RDY reads 0: the output register holds a result that is new (continuous: not read yet).
    bool ready_ = false;
    std::deque<uint8_t> log_;
};

// The ctl commands of the converters: adc, adc-log, adc-stuck. find gives the converter at a
// 7-bit address, or null.
void AddConverterCommands(CtlCommands& ctl, std::function<Mcp342x*(uint8_t address)> find);

}  // namespace sim
