// Virtual EnOcean sensors: each sends the telegrams of one equipment profile, built from values
// given by the names the gateway publishes them under (Humidity, Temperature, ...).
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "esp3.h"

namespace sim
{

// One value a profile carries, kept as the raw number that goes into the telegram:
// value = offset + raw * scale.
struct EepValue
{
    const char* name;
    double scale;
    double offset;
    int rawMax;
    // Raw 0, 1, ... have these names instead of numbers (Battery: OK, Low).
    std::vector<const char*> words;
    bool integral;
    // May be absent ("none"): the telegram then says it is not there.
    bool optional;
    // What the gateway shows for an absent value, accepted in place of "none" (NaN: nothing).
    double noneValue;
    // Raw steps a periodic telegram moves the value by at most.
    int jitter;
};

// Raw values in the order of the profile's values; NoneRaw for an absent one.
using RawValues = std::vector<int>;
inline constexpr int NoneRaw = -1;

struct EepTelegram
{
    esp3::Bytes data;  // the profile's data bytes, after the RORG
    uint8_t status = 0;
};

struct EepProfile
{
    const char* name;  // "A50401"
    uint8_t rorg;
    uint8_t func;
    uint8_t type;
    std::vector<EepValue> values;
    EepTelegram (*encode)(const RawValues& raw);
};

inline constexpr uint8_t RorgRps = 0xF6;
inline constexpr uint8_t Rorg1bs = 0xD5;
inline constexpr uint8_t Rorg4bs = 0xA5;
inline constexpr uint8_t RorgVld = 0xD2;
inline constexpr uint8_t RorgUte = 0xD4;
inline constexpr uint8_t RorgSecure = 0x32;

// Case does not matter.
const EepProfile* FindProfile(const std::string& name);
std::vector<std::string> ProfileNames();

// The outcome of a value assignment for ctl: a text that is not a value at all, or a value
// out of its range.
struct ValueError
{
    bool usage = false;
    std::string message;
};

class VirtualSensor
{
  public:
    VirtualSensor(const EepProfile& profile, uint32_t id, bool secure);

    const EepProfile& Profile() const { return profile_; }
    uint32_t Id() const { return id_; }
    bool Secure() const { return secure_; }
    const RawValues& Raw() const { return raw_; }

    // "Name=Value" texts; every one is checked before any is taken. false with *error filled.
    bool Set(const std::vector<std::string>& assignments, ValueError* error);
    // Moves each value a little, as a real sensor's readings drift.
    void Vary(std::minstd_rand& random);

    esp3::Packet DataTelegram() const;
    // Universal teach-in for VLD profiles, 4BS teach-in for 4BS profiles, an ordinary telegram
    // for the others.
    esp3::Packet TeachInTelegram() const;

    // "Humidity=40.00 Temperature=21.12"
    std::string ValuesText() const;
    // The value as ctl shows it: a word, "none", or the number.
    std::string ValueText(size_t index) const;

  private:
    esp3::Packet Radio(uint8_t rorg, const EepTelegram& telegram) const;

    const EepProfile& profile_;
    uint32_t id_;
    bool secure_;
    RawValues raw_;
};

// Eight hex digits to an identifier.
bool ParseSensorId(const std::string& text, uint32_t* id);
std::string SensorIdText(uint32_t id);

}  // namespace sim
