/*
 * Simulates EnOcean sensors: it holds a sensor's readings as raw integers and encodes them as ESP3
 * radio packets. The profile table gives, for each profile, its values with their scale and range,
 * and a function that packs the raws into telegram bytes. A VirtualSensor starts from such a
 * profile; Set parses texts into raws, Vary moves them at random, and DataTelegram encodes
 * whatever they are then. The raws follow the order of the profile's value list, and the encoders
 * index them by that order, so list and encoder must change together.
 */
#include "enocean_sensor.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace sim
{

namespace
{
// NaN compares unequal to every number, so a value without a number of its own for "none" never
// matches the noneValue test in ParseValue.
constexpr double NoValue = std::numeric_limits<double>::quiet_NaN();

// 4BS and 1BS data telegrams have the LRN bit (bit 3 of the last data byte) set; clear means
// teach-in.
constexpr uint8_t LrnData = 0x08;
constexpr uint8_t RpsPressed = 0x30;   // T21 and NU: a rocker was pressed
constexpr uint8_t RpsReleased = 0x20;  // T21 alone
constexpr uint8_t Dbm = 45;            // -45 dBm received
// The manufacturer identifier meant for devices of any maker.
constexpr uint16_t AnyManufacturer = 0x7FF;

// Keeps the low 8 bits. Wider raws must be split by the caller, as the 10-bit temperature of
// A50403 is.
uint8_t U8(int v)
{
    return static_cast<uint8_t>(v);
}

// A missing reading goes out as 0; the encoder has to clear the value's flag bit as well, or the
// receiver would take the 0 for a measurement.
int Or0(int raw)
{
    return raw == NoneRaw ? 0 : raw;
}

// A reading is offset + raw * scale, with raw from 0 to rawMax. jitter is the largest step, in raw
// units, that Vary takes at once.
EepValue Number(const char* name, double scale, double offset, int rawMax, int jitter,
                bool optional = false, double noneValue = NoValue)
{
    return {name, scale, offset, rawMax, {}, false, optional, noneValue, jitter};
}

EepValue Whole(const char* name, int rawMax, int jitter)
{
    return {name, 1, 0, rawMax, {}, true, false, NoValue, jitter};
}

// The raw is the index of the word. The highest index is taken first, because the vector is moved
// from on the next line.
EepValue Words(const char* name, std::vector<const char*> words, int jitter)
{
    const int max = static_cast<int>(words.size()) - 1;
    return {name, 1, 0, max, std::move(words), true, false, NoValue, jitter};
}

// Currents are held in tenths. The divide-by-10 flag goes out only when a current needs the
// decimal and every current fits the 12 bits in tenths; otherwise whole amperes go out.
struct Currents
{
    // Tenths of an ampere when divided is true, whole amperes otherwise.
    std::vector<int> raw;
    bool divided;
};

// One flag covers all currents of a telegram, so they are scaled together. {123, 50} fits and 123
// needs its decimal, so both go out in tenths. {5000, 123} has a current above 4095 and goes out
// as 500 and 12 A, rounded to the nearest ampere. {120} needs no decimal and goes out as 12 A.
Currents CurrentsToSend(std::vector<int> tenths)
{
    bool fits = true, needsDecimal = false;
    for (int t : tenths)
    {
        fits = fits && t <= 0xFFF;
        needsDecimal = needsDecimal || t % 10 != 0;
    }
    if (fits && needsDecimal) return {tenths, true};
    for (int& t : tenths)
        t = (t + 5) / 10;
    return {tenths, false};
}

uint8_t CurrentFlags(bool powerFail, bool divided)
{
    return static_cast<uint8_t>((powerFail ? 0x80 : 0) | (divided ? 0x40 : 0));
}

EepValue Current(const char* name)
{
    // The limit of 40950 tenths is 4095 A, the most that 12 bits hold in whole amperes, so the
    // rounding in CurrentsToSend cannot overflow the field.
    return Number(name, 0.1, 0, 40950, 5);
}

const EepValue PowerFail = Whole("PowerFail", 1, 0);

// Built on the first call and kept until the program ends, so the pointers FindProfile gives out
// stay valid.
const std::vector<EepProfile>& Profiles()
{
    static const std::vector<EepProfile> profiles = {
        {"F60203",
         RorgRps,
         0x02,
         0x03,
         {Words("Button", {"none", "0", "1", "2", "3"}, 4)},
         [](const RawValues& r)
         {
             // Indexed by the raw of Button, 0 to 4, so there must be one code per word. Button
             // "3" has raw 4 and sends 0x70 as pressed; "none" sends 0x00 as released.
             static const uint8_t Codes[] = {0x00, 0x10, 0x30, 0x50, 0x70};
             return EepTelegram{{Codes[r[0]]}, r[0] == 0 ? RpsReleased : RpsPressed};
         }},
        {"D50001",
         Rorg1bs,
         0x00,
         0x01,
         {Whole("Magnet_present", 1, 1)},
         [](const RawValues& r) {
             return EepTelegram{{U8(LrnData | r[0])}, 0};
         }},
        {"A50701",
         Rorg4bs,
         0x07,
         0x01,
         {Number("Volts", 0.02, 0, 255, 2, true, -1), Whole("Occupancy", 255, 40)},
         [](const RawValues& r)
         {
             // Bit 0 of the last byte says that the voltage is present. 3.3 V is raw 165 and gives
             // 0xA5 first and 0x09 last; without a voltage these are 0x00 and 0x08.
             const bool volts = r[0] != NoneRaw;
             return EepTelegram{{U8(Or0(r[0])), 0, U8(r[1]), U8(LrnData | (volts ? 0x01 : 0))}, 0};
         }},
        {"A50403",
         Rorg4bs,
         0x04,
         0x03,
         {Number("Humidity", 100.0 / 255, 0, 255, 3),
          Number("Temperature", 80.0 / 1023, -20, 1023, 6)},
         [](const RawValues& r) {
             // The temperature's upper two bits go in the second byte and its lower eight in the
             // third. 21.5 degrees is raw 531 (0x213) and goes out as 0x02, 0x13.
             return EepTelegram{{U8(r[0]), U8(r[1] >> 8), U8(r[1] & 0xFF), LrnData}, 0};
         }},
        {"A50401",
         Rorg4bs,
         0x04,
         0x01,
         {Number("Humidity", 0.4, 0, 255, 3), Number("Temperature", 0.16, 0, 255, 3, true)},
         [](const RawValues& r)
         {
             const bool temperature = r[1] != NoneRaw;
             return EepTelegram{
                 {0, U8(r[0]), U8(Or0(r[1])), U8(LrnData | (temperature ? 0x02 : 0))}, 0};
         }},
        {"A50904",
         Rorg4bs,
         0x09,
         0x04,
         {Number("CO2", 10, 0, 255, 2), Number("Humidity", 0.5, 0, 255, 2, true),
          Number("Temperature", 0.2, 0, 255, 2, true)},
         [](const RawValues& r)
         {
             const bool humidity = r[1] != NoneRaw, temperature = r[2] != NoneRaw;
             // Each optional value has its own presence bit: with both the byte is 0x0E, with
             // humidity alone 0x0C. Note that humidity is sent first although CO2 is the first
             // value in the list.
             const int flags = LrnData | (humidity ? 0x04 : 0) | (temperature ? 0x02 : 0);
             return EepTelegram{{U8(Or0(r[1])), U8(r[0]), U8(Or0(r[2])), U8(flags)}, 0};
         }},
        {"D23200",
         RorgVld,
         0x32,
         0x00,
         {Current("Current"), PowerFail},
         [](const RawValues& r)
         {
             Currents c = CurrentsToSend({r[0]});
             const int a = c.raw[0];
             // The 12 bits are left-aligned in two bytes: 12.3 A is 123 (0x07B) in tenths and goes
             // out as 0x07, 0xB0 with the divide flag set.
             return EepTelegram{
                 {CurrentFlags(r[1] != 0, c.divided), U8(a >> 4), U8((a & 0x0F) << 4)}, 0};
         }},
        {"D23201",
         RorgVld,
         0x32,
         0x01,
         {Current("Current1"), Current("Current2"), PowerFail},
         [](const RawValues& r)
         {
             Currents c = CurrentsToSend({r[0], r[1]});
             const int a = c.raw[0], b = c.raw[1];
             // Two 12-bit currents share three bytes, the middle one holding the low four bits of
             // the first and the high four of the second. 123 and 50 (0x07B, 0x032) become 0x07,
             // 0xB0, 0x32.
             return EepTelegram{{CurrentFlags(r[2] != 0, c.divided), U8(a >> 4),
                                 U8((a & 0x0F) << 4 | b >> 8), U8(b & 0xFF)},
                                0};
         }},
        {"D23202",
         RorgVld,
         0x32,
         0x02,
         {Current("Current1"), Current("Current2"), Current("Current3"), PowerFail},
         [](const RawValues& r)
         {
             Currents c = CurrentsToSend({r[0], r[1], r[2]});
             const int a = c.raw[0], b = c.raw[1], d = c.raw[2];
             // The third current starts on a byte boundary again, so the low half of the last byte
             // is unused and stays 0.
             return EepTelegram{
                 {CurrentFlags(r[3] != 0, c.divided), U8(a >> 4), U8((a & 0x0F) << 4 | b >> 8),
                  U8(b & 0xFF), U8(d >> 4), U8((d & 0x0F) << 4)},
                 0};
         }},
        {"D20A01",
         RorgVld,
         0x0A,
         0x01,
         // 0xFE and 0xFF stand for a missing reading, so 253 is the highest temperature.
         {Words("Battery", {"OK", "Low"}, 0), Number("Temperature1", 0.5, -20, 253, 2, true, -1000),
          Number("Temperature2", 0.5, -20, 253, 2, true, -1000),
          Number("Temperature3", 0.5, -20, 253, 2, true, -1000)},
         [](const RawValues& r)
         {
             // There is no flag bit here: a missing temperature is marked in its own byte, which
             // is why the raws stop below 0xFE.
             auto t = [](int raw) { return raw == NoneRaw ? uint8_t{0xFF} : U8(raw); };
             return EepTelegram{{U8(r[0] << 7), t(r[1]), t(r[2]), t(r[3])}, 0};
         }},
    };
    return profiles;
}

std::string Format(double value, bool integral)
{
    char buf[32];
    if (integral)
        snprintf(buf, sizeof buf, "%lld", std::llround(value));
    else
        snprintf(buf, sizeof buf, "%.2f", value);
    return buf;
}

std::string Range(const EepValue& v)
{
    return Format(v.offset, v.integral) + " to " +
           Format(v.offset + v.rawMax * v.scale, v.integral);
}

bool ParseNumber(const std::string& text, double* value)
{
    // strtod would skip leading blanks, so they are refused beforehand. The test on its result
    // refuses trailing text and the words "nan" and "inf", which strtod accepts.
    if (text.empty() || text.find_first_of(" \t\n") != std::string::npos) return false;
    char* end = nullptr;
    *value = strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && std::isfinite(*value);
}

// The raw of one value text, or false with *error filled.
bool ParseValue(const EepValue& v, const std::string& text, int* raw, ValueError* error)
{
    const std::string name = v.name;
    // Words are tried before numbers, and for Button that matters: the text "0" is the word with
    // raw 1, not raw 0.
    for (size_t i = 0; i < v.words.size(); i++)
    {
        if (strcasecmp(text.c_str(), v.words[i]) == 0)
        {
            *raw = static_cast<int>(i);
            return true;
        }
    }
    if (v.optional && text == "none")
    {
        *raw = NoneRaw;
        return true;
    }
    double value;
    // A value with words never falls through to the number parser's result: Button=7 is refused
    // with the list of words. The flag in the error is true for text that is not understood and
    // false for a proper number outside the range.
    if (!v.words.empty() || !ParseNumber(text, &value))
    {
        std::string choices;
        for (const char* w : v.words)
            choices += (choices.empty() ? "" : ", ") + std::string(w);
        *error = {true, "'" + text + "' is not a value of " + name +
                            (choices.empty()
                                 ? " (a number" + std::string(v.optional ? " or none" : "") + ")"
                                 : " (" + choices + ")")};
        return false;
    }
    // Has to precede the range check, which would refuse these numbers: Volts=-1 means no voltage,
    // though the range starts at 0.
    if (v.optional && value == v.noneValue)
    {
        *raw = NoneRaw;
        return true;
    }
    if (v.integral && value != std::floor(value))
    {
        *error = {true, name + "=" + text + " is not a whole number"};
        return false;
    }
    // The reading is rounded to the nearest raw, so it may read back slightly changed: 21.5
    // degrees in A50403 becomes raw 531, which prints as 21.52.
    const long long r = std::llround((value - v.offset) / v.scale);
    if (r < 0 || r > v.rawMax)
    {
        *error = {false, name + "=" + text + " is out of range (" + Range(v) + ")"};
        return false;
    }
    *raw = static_cast<int>(r);
    return true;
}
}  // namespace

const EepProfile* FindProfile(const std::string& name)
{
    for (const auto& p : Profiles())
    {
        if (strcasecmp(p.name, name.c_str()) == 0) return &p;
    }
    return nullptr;
}

std::vector<std::string> ProfileNames()
{
    std::vector<std::string> names;
    for (const auto& p : Profiles())
        names.push_back(p.name);
    return names;
}

bool ParseSensorId(const std::string& text, uint32_t* id)
{
    // With exactly eight hex digits, strtoul below can meet no sign, blank or "0x" prefix, and the
    // result fits 32 bits.
    if (text.size() != 8 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    {
        return false;
    }
    *id = static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 16));
    return true;
}

std::string SensorIdText(uint32_t id)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%08x", id);
    return buf;
}

VirtualSensor::VirtualSensor(const EepProfile& profile, uint32_t id, bool secure)
    : profile_(profile), id_(id), secure_(secure)
{
    // Every value starts at zero, or at its first word (Button none, Battery OK).
    for (const auto& v : profile_.values)
    {
        // Solves offset + raw * scale = 0 for the raw. With an offset of -20 and steps of 0.5 that
        // is 40. In A50403 the exact answer is 255.75, so the sensor starts at raw 256 and shows
        // 0.02.
        const long long r = v.words.empty() ? std::llround(-v.offset / v.scale) : 0;
        raw_.push_back(static_cast<int>(std::clamp<long long>(r, 0, v.rawMax)));
    }
}

bool VirtualSensor::Set(const std::vector<std::string>& assignments, ValueError* error)
{
    // The assignments work on a copy, so one bad assignment leaves the sensor as it was, even if
    // earlier ones were good. A name given twice takes its last value.
    RawValues next = raw_;
    for (const auto& a : assignments)
    {
        const size_t eq = a.find('=');
        const std::string name = a.substr(0, eq);
        auto it = std::find_if(profile_.values.begin(), profile_.values.end(),
                               [&](const EepValue& v) { return name == v.name; });
        // Without "=" the whole text was taken as the name and may even match one, so eq is tested
        // too before eq + 1 is used.
        if (eq == std::string::npos || it == profile_.values.end())
        {
            std::string names;
            for (const auto& v : profile_.values)
                names += (names.empty() ? "" : ", ") + std::string(v.name);
            *error = {true, "'" + a + "' is not NAME=VALUE with a value of " + profile_.name +
                                " (" + names + ")"};
            return false;
        }
        const size_t index = static_cast<size_t>(it - profile_.values.begin());
        if (!ParseValue(*it, a.substr(eq + 1), &next[index], error)) return false;
    }
    raw_ = next;
    return true;
}

void VirtualSensor::Vary(std::minstd_rand& random)
{
    for (size_t i = 0; i < raw_.size(); i++)
    {
        const EepValue& v = profile_.values[i];
        // A missing reading stays missing until Set gives it a value, and values with jitter 0,
        // such as PowerFail, change only through Set.
        if (v.jitter == 0 || raw_[i] == NoneRaw) continue;
        std::uniform_int_distribution<int> step(-v.jitter, v.jitter);
        // Clamping keeps the raw encodable: from 0 with a jitter of 3, the next raw lies between 0
        // and 3.
        raw_[i] = std::clamp(raw_[i] + step(random), 0, v.rawMax);
    }
}

// Lays out the packet data as RORG, data bytes, sender ID and status, in that order. For a secure
// sensor only the RORG byte differs; the data bytes are those of the plain telegram.
esp3::Packet VirtualSensor::Radio(uint8_t rorg, const EepTelegram& telegram) const
{
    esp3::Packet p;
    p.type = esp3::RadioPacket;
    // Sized first: GCC 12 takes an insert into a one-byte vector for an overrun at -O2.
    p.data.reserve(1 + telegram.data.size() + 5);
    p.data.push_back(secure_ ? RorgSecure : rorg);
    for (uint8_t b : telegram.data)
        p.data.push_back(b);
    // The ID goes out most significant byte first: 0x0512abcd as 05, 12, ab, cd.
    for (int shift = 24; shift >= 0; shift -= 8)
        p.data.push_back(static_cast<uint8_t>(id_ >> shift));
    p.data.push_back(telegram.status);
    // One subtelegram, sent to everyone, its strength, not encrypted.
    p.optional = {0x01, 0xFF, 0xFF, 0xFF, 0xFF, Dbm, 0x00};
    return p;
}

esp3::Packet VirtualSensor::DataTelegram() const
{
    return Radio(profile_.rorg, profile_.encode(raw_));
}

esp3::Packet VirtualSensor::TeachInTelegram() const
{
    const uint8_t f = profile_.func, t = profile_.type;
    switch (profile_.rorg)
    {
        case RorgVld:
            // Unidirectional, no response expected, a teach-in request; all channels; the
            // profile last, as RORG, FUNC, TYPE from the end backwards.
            return Radio(RorgUte, {{0x40, 0xFF, U8(AnyManufacturer & 0xFF),
                                    U8(AnyManufacturer >> 8), t, f, profile_.rorg},
                                   0});
        // For A50403 (FUNC 4, TYPE 3) the bytes are 0x10, 0x1F, 0xFF, 0x80: TYPE straddles the
        // first two bytes, and the manufacturer's upper three bits fill the rest of the second.
        case Rorg4bs:
            // Teach-in with the profile: FUNC (6 bits), TYPE (7 bits), manufacturer (11 bits),
            // then the byte with the LRN type bit set and the LRN bit clear.
            return Radio(Rorg4bs, {{U8(f << 2 | t >> 5), U8((t & 0x1F) << 3 | AnyManufacturer >> 8),
                                    U8(AnyManufacturer & 0xFF), 0x80},
                                   0});
        default:
            return DataTelegram();
    }
}

std::string VirtualSensor::ValueText(size_t index) const
{
    const EepValue& v = profile_.values[index];
    const int raw = raw_[index];
    if (raw == NoneRaw) return "none";
    if (!v.words.empty()) return v.words[static_cast<size_t>(raw)];
    return Format(v.offset + raw * v.scale, v.integral);
}

// Gives NAME=VALUE pairs in profile order, parted by blanks, such as "Volts=3.30 Occupancy=0".
// Each pair is in the form that Set accepts, with "none" appearing only for optional values and
// for Button.
std::string VirtualSensor::ValuesText() const
{
    // Appended piece by piece: a chain of temporaries here trips GCC 12's -Wrestrict at -O3.
    std::string out;
    for (size_t i = 0; i < raw_.size(); i++)
    {
        if (i > 0) out += ' ';
        out += profile_.values[i].name;
        out += '=';
        out += ValueText(i);
    }
    return out;
}

}  // namespace sim
