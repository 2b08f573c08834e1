/*
 * Turns a learned sensor's radio telegram into JSON and pushes it for that sensor's record.
 * SendOctave takes the profile from the Sensor table, and DecodeEEP picks the matching row of
 * DECODERS, checks the telegram's length against it and runs its decoder. When any of these steps
 * gives no text, RawDataText supplies the hex form instead. PublishValues then adds a second push
 * for profiles that have no row here but are found in the catalogue. Nothing is kept from one
 * telegram to the next.
 */
#include "EnOceanEEP.h"

#include <strings.h>

#include <charconv>
#include <cstdio>
#include <cstring>

#include "EnOcean.h"
#include "EnOceanOctaveSensors.h"
#include "EnOceanProfiles.h"
#include "io.h"
#include "le_log.h"

namespace
{
// Upper case here, but compared with strcasecmp, so a record holding "a50401" finds its decoder
// too.
constexpr const char* EEP_F60203 = "F60203";
constexpr const char* EEP_D50001 = "D50001";
constexpr const char* EEP_A50701 = "A50701";
constexpr const char* EEP_A50403 = "A50403";
constexpr const char* EEP_A50401 = "A50401";
constexpr const char* EEP_A50904 = "A50904";
constexpr const char* EEP_D23200 = "D23200";
constexpr const char* EEP_D23202 = "D23202";
constexpr const char* EEP_D23201 = "D23201";
constexpr const char* EEP_D20A01 = "D20A01";

// Telegrams of this RORG are published as secure.
constexpr uint8_t RORG_SECURE = 0x32;

// Bits of D[1] in the current-clamp profiles.
constexpr int POWER_FAIL_BIT = 7;
constexpr int TENTHS_BIT = 6;

constexpr int MAGNET_BIT = 0;               // of D[1], D50001
constexpr int VOLTS_PRESENT_BIT = 0;        // of D[4], A50701
constexpr int TEMPERATURE_PRESENT_BIT = 1;  // of D[4], A50401 and A50904
constexpr int HUMIDITY_PRESENT_BIT = 2;     // of D[4], A50904
constexpr int BATTERY_LOW_BIT = 7;          // of D[1], D20A01

// D20A01 sensor bytes from this value up carry no temperature.
constexpr uint8_t TEMPERATURE_ERROR = 0xFE;
// Far below -20.00, the lowest value a valid byte gives, so a reader can tell it from a
// measurement while the key stays in the text.
constexpr double NO_TEMPERATURE = -1000.0;

constexpr const char* RAW_PREFIX = "{\"RawData\": \"";
constexpr const char* RAW_SUFFIX = "\"}";

// A JSON text built in place. Numbers go through to_chars, which gives the same digits as
// printf's "%0.2f" at a fraction of its cost: a busy radio channel brings thousands a second.
class Json
{
  public:
    // Appends as is, without JSON escaping: the caller supplies the quotes, commas and braces.
    Json& Raw(const char* text)
    {
        text_ += text;
        return *this;
    }
    // to_chars ignores the locale, so the decimal separator is always a point, as JSON needs. Its
    // error code is not looked at: values must fit the buffer, and the largest the decoders here
    // produce is 4095.00.
    Json& Fixed2(double value)
    {
        char buf[64];
        auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2).ptr;
        text_.append(buf, end);
        return *this;
    }
    Json& Int(int value)
    {
        char buf[16];
        auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
        text_.append(buf, end);
        return *this;
    }
    // Moves the text out, so it comes last in a chain.
    std::string Take() { return std::move(text_); }

  private:
    std::string text_;
};

// Bit 0 is the least significant: IsSet(0x80, 7) is true.
bool IsSet(uint8_t byte, int bit)
{
    return (byte >> bit) & 1;
}

struct RockerText
{
    uint8_t value;
    const char* json;
};

constexpr RockerText ROCKER_TEXTS[] = {
    {0x00, "{\"Button0\":0,\"Button1\":0,\"Button2\":0,\"Button3\":0}"},
    {0x10, "{\"Button0\":1,\"Button1\":0,\"Button2\":0,\"Button3\":0}"},
    {0x30, "{\"Button0\":0,\"Button1\":1,\"Button2\":0,\"Button3\":0}"},
    {0x50, "{\"Button0\":0,\"Button1\":0,\"Button2\":1,\"Button3\":0}"},
    {0x70, "{\"Button0\":0,\"Button1\":0,\"Button2\":0,\"Button3\":1}"},
};

// Decoders see D with D[0] the RORG; the table below guarantees the bytes they read.

bool DecodeF60203(const uint8_t* d, std::string* json)
{
    // The whole byte must match a row. A value such as 0x20 has none, so the telegram goes out as
    // raw text.
    for (const RockerText& rocker : ROCKER_TEXTS)
    {
        if (rocker.value == d[1])
        {
            *json = rocker.json;
            return true;
        }
    }
    return false;
}

// Only bit 0 counts: D[1] = 0x09 gives 1 and 0x08 gives 0.
bool DecodeD50001(const uint8_t* d, std::string* json)
{
    *json = IsSet(d[1], MAGNET_BIT) ? "{\"Magnet_present\":1}" : "{\"Magnet_present\":0}";
    return true;
}

bool DecodeA50701(const uint8_t* d, std::string* json)
{
    // -1.00 stands for a voltage the telegram does not carry; otherwise D[1] = 150 gives 3.00.
    double volts = IsSet(d[4], VOLTS_PRESENT_BIT) ? d[1] * 0.02 : -1.0;
    *json =
        Json().Raw("{\"Volts\":").Fixed2(volts).Raw(",\"Occupancy\":").Int(d[3]).Raw("}").Take();
    return true;
}

bool DecodeA50403(const uint8_t* d, std::string* json)
{
    // The factor maps the full byte to 0 to 100: D[1] = 255 gives 100.00.
    double humidity = d[1] * 0.39215686274509803;
    // A ten-bit count, its top two bits in the low bits of D[2], maps 0 to 1023 onto -20 to 60.
    // With D[2] = 0x02 and D[3] = 0x00 the count is 512, which gives 20.04. The mask keeps the
    // other bits of D[2] out of it.
    double temperature = ((d[2] & 0x03) * 256 + d[3]) * 0.07820136852394917 - 20;
    *json = Json()
                .Raw("{\"Humidity\":")
                .Fixed2(humidity)
                .Raw(",\"Temperature\":")
                .Fixed2(temperature)
                .Raw("}")
                .Take();
    return true;
}

bool DecodeA50401(const uint8_t* d, std::string* json)
{
    Json j;
    j.Raw("{\"Humidity\":").Fixed2(d[2] * 0.4);
    // Without its present bit the key is left out altogether, so readers must not count on it.
    // D[3] = 125 gives 20.00.
    if (IsSet(d[4], TEMPERATURE_PRESENT_BIT)) j.Raw(",\"Temperature\":").Fixed2(d[3] * 0.16);
    *json = j.Raw("}").Take();
    return true;
}

bool DecodeA50904(const uint8_t* d, std::string* json)
{
    Json j;
    // Ten per step, so D[2] = 80 gives 800.00. This value has no present bit checked and is
    // written each time, unlike the two that follow.
    j.Raw("{\"CO2\":").Fixed2(d[2] * 10.0);
    if (IsSet(d[4], HUMIDITY_PRESENT_BIT)) j.Raw(",\"Humidity\":").Fixed2(d[1] * 0.5);
    if (IsSet(d[4], TEMPERATURE_PRESENT_BIT)) j.Raw(",\"Temperature\":").Fixed2(d[3] * 0.2);
    *json = j.Raw("}").Take();
    return true;
}

// A clamp's count in amperes; D[1] tells whether it counts tenths.
double Amperes(int count, const uint8_t* d)
{
    return IsSet(d[1], TENTHS_BIT) ? count / 10.0 : count;
}

bool DecodeD23200(const uint8_t* d, std::string* json)
{
    // No current is published on a power failure: returning false makes SendOctave send the raw
    // text, so it cannot be mistaken for a reading of zero.
    if (IsSet(d[1], POWER_FAIL_BIT)) return false;
    *json = Json().Raw("{\"Current\":").Fixed2(Amperes(d[2] * 16 + (d[3] >> 4), d)).Raw("}").Take();
    return true;
}

// Two twelve-bit counts share D[3]: the first takes its high four bits as its lowest, the second
// its low four bits as its highest. D[2..4] = 12 34 56 (hex) give 0x123 = 291 and 0x456 = 1110, or
// 29.10 and 111.00 when the tenths bit is set.
bool DecodeD23201(const uint8_t* d, std::string* json)
{
    if (IsSet(d[1], POWER_FAIL_BIT)) return false;
    *json = Json()
                .Raw("{\"Current1\":")
                .Fixed2(Amperes(d[2] * 16 + (d[3] >> 4), d))
                .Raw(", \"Current2\":")
                .Fixed2(Amperes((d[3] & 0x0F) * 256 + d[4], d))
                .Raw("}")
                .Take();
    return true;
}

// The first two counts are packed as in DecodeD23201; the third starts afresh at D[5] and uses
// only the high four bits of D[6]. One tenths bit scales all three.
bool DecodeD23202(const uint8_t* d, std::string* json)
{
    if (IsSet(d[1], POWER_FAIL_BIT)) return false;
    *json = Json()
                .Raw("{\"Current1\":")
                .Fixed2(Amperes(d[2] * 16 + (d[3] >> 4), d))
                .Raw(", \"Current2\":")
                .Fixed2(Amperes((d[3] & 0x0F) * 256 + d[4], d))
                .Raw(", \"Current3\":")
                .Fixed2(Amperes(d[5] * 16 + (d[6] >> 4), d))
                .Raw("}")
                .Take();
    return true;
}

// Half a degree per step from -20: 80 gives 20.00, and 0xFD, the last valid byte, gives 106.50.
double Temperature(uint8_t byte)
{
    return byte >= TEMPERATURE_ERROR ? NO_TEMPERATURE : byte * 0.5 - 20;
}

// Each sensor byte is judged on its own, so one in error reads -1000.00 while the other two keep
// their values.
bool DecodeD20A01(const uint8_t* d, std::string* json)
{
    *json = Json()
                .Raw(IsSet(d[1], BATTERY_LOW_BIT) ? "{\"Battery\":\"Low\"" : "{\"Battery\":\"OK\"")
                .Raw(", \"Temperature1\":")
                .Fixed2(Temperature(d[2]))
                .Raw(", \"Temperature2\":")
                .Fixed2(Temperature(d[3]))
                .Raw(", \"Temperature3\":")
                .Fixed2(Temperature(d[4]))
                .Raw("}")
                .Take();
    return true;
}

void PublishValues(int index, const char* profile, const uint8_t* data, size_t length);

struct EepDecoder
{
    const char* profile;
    // D[0] to D[length - 1] are the bytes the decoder reads. A shorter telegram gets the raw
    // text: reading on would take bytes that were not received, and publishing what did arrive
    // keeps the fault visible instead of inventing values.
    size_t length;
    // Called only after the length check. False means that the bytes arrived but hold no value to
    // publish.
    bool (*decode)(const uint8_t* d, std::string* json);
};

// Each length is the highest index its decoder reads plus one: DecodeD23202 reads up to D[6],
// hence 7. A decoder changed to read further needs its length raised with it.
constexpr EepDecoder DECODERS[] = {
    {EEP_F60203, 2, DecodeF60203}, {EEP_D50001, 2, DecodeD50001}, {EEP_A50701, 5, DecodeA50701},
    {EEP_A50403, 4, DecodeA50403}, {EEP_A50401, 5, DecodeA50401}, {EEP_A50904, 5, DecodeA50904},
    {EEP_D23200, 4, DecodeD23200}, {EEP_D23202, 7, DecodeD23202}, {EEP_D23201, 5, DecodeD23201},
    {EEP_D20A01, 5, DecodeD20A01},
};
}  // namespace

// Tells only whether a row exists, not whether a given telegram decodes. The profile must not be
// null.
bool HasOwnDecoder(const char* profile)
{
    for (const EepDecoder& decoder : DECODERS)
    {
        if (strcasecmp(profile, decoder.profile) == 0) return true;
    }
    return false;
}

bool DecodeEEP(const char* profile, const uint8_t* data, size_t length, std::string* json)
{
    if (profile == nullptr || data == nullptr) return false;
    for (const EepDecoder& decoder : DECODERS)
    {
        if (strcasecmp(profile, decoder.profile) != 0) continue;
        if (length < decoder.length) return false;
        // Decoded into a local text, so that a decoder that gives up leaves the caller's *json
        // untouched.
        std::string text;
        if (!decoder.decode(data, &text)) return false;
        *json = std::move(text);
        return true;
    }
    return false;
}

namespace
{
// Does nothing for profiles with a row in DECODERS, even when their telegram failed to decode. For
// the others each step needs the one before it, and the first to fail ends the work without a log
// line.
void PublishValues(int index, const char* profile, const uint8_t* data, size_t length)
{
    EepNumber number;
    if (HasOwnDecoder(profile) || !Eep_ParseNumber(profile, &number)) return;
    long at = Eep_Find(number);
    EepTelegram telegram;
    std::string json;
    // The sign is tested first: a negative position cast to size_t would become a huge index.
    if (at < 0 || !Eep_SplitTelegram(data, length, true, &telegram) ||
        !Eep_DecodeJson(static_cast<size_t>(at), telegram, &json))
        return;
    if (json.size() > IO_MAX_STRING_VALUE_LEN) return;
    PushValuesSensor(index, json.c_str());
}
}  // namespace

std::string RawDataText(const uint8_t* data, size_t length)
{
    std::string text = RAW_PREFIX;
    // The RORG is skipped, so A5 01 FF gives {"RawData": "01FF"}. Null data or a lone RORG gives
    // an empty value; the test also keeps length - 1 from wrapping in the reserve.
    if (data != nullptr && length > 1)
    {
        text.reserve(text.size() + 2 * (length - 1) + strlen(RAW_SUFFIX));
        static const char digits[] = "0123456789ABCDEF";
        for (size_t i = 1; i < length; i++)
        {
            text += digits[data[i] >> 4];
            text += digits[data[i] & 0x0f];
        }
    }
    text.append(RAW_SUFFIX);
    return text;
}

void SendOctave(int index, const uint8_t* data, size_t length)
{
    // The index goes straight into the Sensor array, so one outside the table is dropped here.
    if (index < 0 || index >= SENSOR_COUNT) return;
    // With length 0 the RORG test further down never reads data[0] of a null pointer.
    if (data == nullptr) length = 0;
    const SensorEntry& sensor = Sensor[index];
    // A profile that fills the whole field has no NUL.
    std::string profile(sensor.Profile, strnlen(sensor.Profile, sizeof sensor.Profile));

    std::string json;
    if (!DecodeEEP(profile.c_str(), data, length, &json))
    {
        json = RawDataText(data, length);
        LE_INFO("%s", json.c_str());
    }
    // The Data Hub client ends the process on a longer value; a radio telegram must not.
    if (json.size() > IO_MAX_STRING_VALUE_LEN)
    {
        LE_WARN("Telegram of %zu bytes not published: text over %u characters", length,
                IO_MAX_STRING_VALUE_LEN);
        // Leaves before PublishValues too, so an overlong text also costs the telegram its
        // catalogue values.
        return;
    }
    PushDataSensor(index, json.c_str(), length > 0 && data[0] == RORG_SECURE);
    // Runs after a raw text as well: a profile known only to the catalogue has no row in DECODERS,
    // so its first push is always raw and its values come from here.
    PublishValues(index, profile.c_str(), data, length);
}
