// EEP decoding of radio telegrams, and their publication on the sensor's Data Hub branch with
// the Data Hub running in the test process.
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "enocean/EnOcean.h"
#include "enocean/EnOceanEEP.h"
#include "hub.h"
#include "io.h"
#include "test_support.h"

namespace
{
// One row of the table. When decoded is true, text is what DecodeEEP must write. When it is false,
// text is what RawDataText must give for the same bytes, and DecodeEEP must refuse them.
struct DecodeCase
{
    const char* name;
    const char* profile;
    std::vector<uint8_t> data;  // D[0] is the RORG
    bool decoded;               // false: no decoded text, and text is the raw text
    std::string text;
};

// Decoded and Raw set the flag by their name, so a row of the table states its outcome up front.
// The vector and string come in by value and are moved on into the row.
DecodeCase Decoded(const char* name, const char* profile, std::vector<uint8_t> data,
                   std::string json)
{
    return DecodeCase{name, profile, std::move(data), true, std::move(json)};
}

DecodeCase Raw(const char* name, const char* profile, std::vector<uint8_t> data, std::string raw)
{
    return DecodeCase{name, profile, std::move(data), false, std::move(raw)};
}

// GoogleTest prints a failing parameter through this operator, so a report shows the row's name
// instead of a dump of its bytes. It has to stay in the namespace of DecodeCase to be found.
std::ostream& operator<<(std::ostream& os, const DecodeCase& c)
{
    return os << c.name;
}

// Hand-worked values; D[n] is data[n].
const DecodeCase DECODE_CASES[] = {
    // F60203: D[1] picks the text; trailing sender identifier and status are ignored.
    Decoded("F60203_NonePressed", "F60203", {0xF6, 0x00, 0xFE, 0xF6, 0x01, 0x02, 0x20},
            R"({"Button0":0,"Button1":0,"Button2":0,"Button3":0})"),
    Decoded("F60203_Button0", "F60203", {0xF6, 0x10},
            R"({"Button0":1,"Button1":0,"Button2":0,"Button3":0})"),
    Decoded("F60203_Button1", "F60203", {0xF6, 0x30},
            R"({"Button0":0,"Button1":1,"Button2":0,"Button3":0})"),
    Decoded("F60203_Button2", "F60203", {0xF6, 0x50},
            R"({"Button0":0,"Button1":0,"Button2":1,"Button3":0})"),
    Decoded("F60203_Button3", "F60203", {0xF6, 0x70},
            R"({"Button0":0,"Button1":0,"Button2":0,"Button3":1})"),
    Decoded("F60203_LowerCase", "f60203", {0xF6, 0x50},
            R"({"Button0":0,"Button1":0,"Button2":1,"Button3":0})"),
    Raw("F60203_Value20IsRaw", "F60203", {0xF6, 0x20, 0xFE, 0xF6, 0x01, 0x02, 0x30},
        R"({"RawData": "20FEF6010230"})"),
    Raw("F60203_Button0WithLowBitsIsRaw", "F60203", {0xF6, 0x17}, R"({"RawData": "17"})"),
    Raw("F60203_NoDataByteIsRaw", "F60203", {0xF6}, R"({"RawData": ""})"),

    // D50001: bit 0 of D[1] only.
    Decoded("D50001_Present", "D50001", {0xD5, 0x09}, R"({"Magnet_present":1})"),
    Decoded("D50001_AllOtherBitsIsAbsent", "D50001", {0xD5, 0xFE}, R"({"Magnet_present":0})"),
    Decoded("D50001_SecureRorgDecodedAlike", "D50001", {0x32, 0x01}, R"({"Magnet_present":1})"),
    Decoded("D50001_LowerCase", "d50001", {0xD5, 0x08}, R"({"Magnet_present":0})"),
    Raw("D50001_NoDataByteIsRaw", "D50001", {0xD5}, R"({"RawData": ""})"),

    // A50701: 165 x 0.02 = 3.30 V; 0x0E has bit 0 clear.
    Decoded("A50701_Volts165_Occupancy200", "A50701", {0xA5, 0xA5, 0x00, 0xC8, 0x09},
            R"({"Volts":3.30,"Occupancy":200})"),
    Decoded("A50701_Bit0ClearNoVolts", "A50701", {0xA5, 0xA5, 0x00, 0xC8, 0x0E},
            R"({"Volts":-1.00,"Occupancy":200})"),
    Decoded("A50701_Volts250_Occupancy255", "A50701", {0xA5, 0xFA, 0x00, 0xFF, 0x01},
            R"({"Volts":5.00,"Occupancy":255})"),
    Raw("A50701_ShortIsRaw", "A50701", {0xA5, 0xA5, 0x00, 0xC8}, R"({"RawData": "A500C8"})"),

    // A50403: 255 x 100/255 = 100; 0x3FF = 1023 -> 1023 x 80/1023 - 20 = 60.
    Decoded("A50403_Maximum", "A50403", {0xA5, 0xFF, 0x03, 0xFF, 0x08},
            R"({"Humidity":100.00,"Temperature":60.00})"),
    Decoded("A50403_Zero", "A50403", {0xA5, 0x00, 0x00, 0x00, 0x08},
            R"({"Humidity":0.00,"Temperature":-20.00})"),
    // 128 x 100/255 = 50.196; 0xFE AND 3 = 2 -> 512 x 80/1023 - 20 = 20.039.
    Decoded("A50403_HighBitsOfD2Ignored", "A50403", {0xA5, 0x80, 0xFE, 0x00, 0x08},
            R"({"Humidity":50.20,"Temperature":20.04})"),
    Raw("A50403_ShortIsRaw", "A50403", {0xA5, 0x80, 0x02}, R"({"RawData": "8002"})"),

    // A50401: 250 x 0.4 = 100, 250 x 0.16 = 40; 0x0A has bit 1 set, 0x0D has it clear.
    Decoded("A50401_WithTemperature", "A50401", {0xA5, 0x00, 0xFA, 0xFA, 0x0A},
            R"({"Humidity":100.00,"Temperature":40.00})"),
    Decoded("A50401_Bit1ClearNoTemperature", "A50401", {0xA5, 0x00, 0x7D, 0xFA, 0x0D},
            R"({"Humidity":50.00})"),
    // 125 x 0.4 = 50, 100 x 0.16 = 16.
    Decoded("A50401_LowerCase", "a50401", {0xA5, 0x00, 0x7D, 0x64, 0x02},
            R"({"Humidity":50.00,"Temperature":16.00})"),
    Raw("A50401_ShortIsRaw", "A50401", {0xA5, 0x00, 0x7D, 0xFA}, R"({"RawData": "007DFA"})"),

    // A50904: 45 x 10 = 450 ppm, 100 x 0.5 = 50 %, 125 x 0.2 = 25 degrees.
    Decoded("A50904_Both", "A50904", {0xA5, 0x64, 0x2D, 0x7D, 0x0E},
            R"({"CO2":450.00,"Humidity":50.00,"Temperature":25.00})"),
    Decoded("A50904_HumidityOnly", "A50904", {0xA5, 0x64, 0x2D, 0x7D, 0x0C},
            R"({"CO2":450.00,"Humidity":50.00})"),
    Decoded("A50904_TemperatureOnly", "A50904", {0xA5, 0x64, 0x2D, 0x7D, 0x0A},
            R"({"CO2":450.00,"Temperature":25.00})"),
    // 255 x 10 = 2550; 0x09 has bits 1 and 2 clear.
    Decoded("A50904_Neither", "A50904", {0xA5, 0x64, 0xFF, 0x7D, 0x09}, R"({"CO2":2550.00})"),
    Raw("A50904_ShortIsRaw", "A50904", {0xA5, 0x64, 0x2D, 0x7D}, R"({"RawData": "642D7D"})"),

    // D23200: 0xFF x 16 + 0xF = 4095, in tenths 409.5.
    Decoded("D23200_Tenths", "D23200", {0xD2, 0x40, 0xFF, 0xF0}, R"({"Current":409.50})"),
    Decoded("D23200_Whole", "D23200", {0xD2, 0x00, 0xFF, 0xF0}, R"({"Current":4095.00})"),
    // 0x12 x 16 + 0x3 = 291: the low nibble of D[3] is not part of it.
    Decoded("D23200_LowNibbleIgnored", "D23200",
            {0xD2, 0x00, 0x12, 0x3F, 0x01, 0x02, 0x03, 0x04, 0x00}, R"({"Current":291.00})"),
    Raw("D23200_PowerFailIsRaw", "D23200", {0xD2, 0x80, 0x12, 0x34}, R"({"RawData": "801234"})"),
    Raw("D23200_PowerFailInTenthsIsRaw", "D23200", {0xD2, 0xC0, 0xFF, 0xF0},
        R"({"RawData": "C0FFF0"})"),
    Raw("D23200_ShortIsRaw", "D23200", {0xD2, 0x00, 0x12}, R"({"RawData": "0012"})"),

    // D23201: 0x12 x 16 + 0x3 = 291; 0x4 x 256 + 0x56 = 1110.
    Decoded("D23201_Whole", "D23201", {0xD2, 0x00, 0x12, 0x34, 0x56},
            R"({"Current1":291.00, "Current2":1110.00})"),
    Decoded("D23201_TenthsLowerCase", "d23201", {0xD2, 0x40, 0x12, 0x34, 0x56},
            R"({"Current1":29.10, "Current2":111.00})"),
    Raw("D23201_PowerFailIsRaw", "D23201", {0xD2, 0x80, 0x12, 0x34, 0x56},
        R"({"RawData": "80123456"})"),
    Raw("D23201_ShortIsRaw", "D23201", {0xD2, 0x00, 0x12, 0x34}, R"({"RawData": "001234"})"),

    // D23202: as D23201, and 0x78 x 16 + 0x9 = 1929.
    Decoded("D23202_Whole", "D23202", {0xD2, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9A},
            R"({"Current1":291.00, "Current2":1110.00, "Current3":1929.00})"),
    Decoded("D23202_Tenths", "D23202", {0xD2, 0x40, 0x12, 0x34, 0x56, 0x78, 0x9A},
            R"({"Current1":29.10, "Current2":111.00, "Current3":192.90})"),
    Raw("D23202_PowerFailIsRaw", "D23202", {0xD2, 0x80, 0x12, 0x34, 0x56, 0x78, 0x9A},
        R"({"RawData": "80123456789A"})"),
    Raw("D23202_ShortIsRaw", "D23202", {0xD2, 0x00, 0x12, 0x34, 0x56, 0x78},
        R"({"RawData": "0012345678"})"),

    // D20A01: 80 x 0.5 - 20 = 20, 0 -> -20, 253 x 0.5 - 20 = 106.5, 81 -> 20.5.
    Decoded(
        "D20A01_BatteryOk", "D20A01", {0xD2, 0x00, 0x50, 0x00, 0xFD},
        R"({"Battery":"OK", "Temperature1":20.00, "Temperature2":-20.00, "Temperature3":106.50})"),
    Decoded(
        "D20A01_BatteryLowAndErrorBytes", "D20A01", {0xD2, 0x80, 0xFF, 0xFE, 0x51},
        R"({"Battery":"Low", "Temperature1":-1000.00, "Temperature2":-1000.00, "Temperature3":20.50})"),
    // The lowercase text a universal teach-in stores; bits 0 to 6 of D[1] leave the battery OK.
    Decoded(
        "D20A01_TeachInLowerCase", "d20a01", {0xD2, 0x7F, 0x50, 0xFF, 0xFE},
        R"({"Battery":"OK", "Temperature1":20.00, "Temperature2":-1000.00, "Temperature3":-1000.00})"),
    Raw("D20A01_ShortIsRaw", "D20A01", {0xD2, 0x00, 0x50, 0x00}, R"({"RawData": "005000"})"),

    // No decoder: every byte after the RORG, sender identifier and status included.
    Raw("EmptyProfile", "", {0xA5, 0x11, 0x22, 0x33, 0x08, 0x01, 0x02, 0x03, 0x04, 0x00},
        R"({"RawData": "112233080102030400"})"),
    Raw("UnknownProfileUpperCaseHex", "A50205", {0xA5, 0xAB, 0xCD, 0xEF, 0x0F},
        R"({"RawData": "ABCDEF0F"})"),
    Raw("ProfilePrefixIsUnknown", "A5040", {0xA5, 0x00, 0x7D, 0xFA, 0x0A},
        R"({"RawData": "007DFA0A"})"),
    Raw("ProfileWithMoreIsUnknown", "A504011", {0xA5, 0x00, 0x7D, 0xFA, 0x0A},
        R"({"RawData": "007DFA0A"})"),
    Raw("NoProfile", nullptr, {0xA5, 0x00, 0x7D, 0xFA, 0x0A}, R"({"RawData": "007DFA0A"})"),
    Raw("EmptyTelegram", "A50401", {}, R"({"RawData": ""})"),
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase>
{
};

// Runs once per row of DECODE_CASES. The NoProfile row passes a null profile, and the
// EmptyTelegram row passes length 0 with a data pointer that may be null, so both calls have to
// cope with that.
TEST_P(DecodeTest, GivesTheProfilesTextOrElseTheRawText)
{
    const DecodeCase& c = GetParam();
    // A marker that no decoder would write. If DecodeEEP refuses a telegram but has already
    // touched the output, the comparison with this text fails.
    const std::string before = "unchanged";
    std::string json = before;
    bool decoded = DecodeEEP(c.profile, c.data.data(), c.data.size(), &json);
    if (c.decoded)
    {
        EXPECT_TRUE(decoded);
        EXPECT_EQ(json, c.text);
    }
    else
    {
        EXPECT_FALSE(decoded);
        EXPECT_EQ(json, before);
        // The raw text comes from a separate call that takes no profile. It leaves out the first
        // byte: F6 17 gives "17", and F6 alone gives an empty value.
        EXPECT_EQ(RawDataText(c.data.data(), c.data.size()), c.text);
    }
}

// The row's name becomes the last part of the test's name. GoogleTest needs these to be unique and
// made of letters, digits and underscores, so a new row must keep to that.
INSTANTIATE_TEST_SUITE_P(Profiles, DecodeTest, ::testing::ValuesIn(DECODE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// SendOctave on record INDEX, whose branch exists in an in-process Data Hub.
constexpr int INDEX = 7;
// The digits match the sender bytes 01 80 A1 B2 in several telegrams below, but the record at
// INDEX decides the path: a telegram ending in 01 02 03 04 00 is still expected under this name.
constexpr const char* SENSOR_ID = "E0180a1b2";
const std::string DATA = std::string("sensors/") + SENSOR_ID + "/data";
const std::string SECURE = std::string("sensors/") + SENSOR_ID + "/secure";

// A push as the watch saw it. The strings own their text, so an entry stays valid after the
// callback has returned.
struct Push
{
    std::string path;
    std::string value;  // as JSON text: true, false, or the JSON pushed
    // Compares path and value, which lets whole vectors of pushes be checked with EXPECT_EQ.
    bool operator==(const Push&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Push& p)
{
    return os << p.path << " = " << p.value;
}

// Gives SendOctave a real hub and one filled sensor record, and collects the pushes and log lines
// it causes. GoogleTest builds a new fixture object for each test, so pushes_ starts empty, while
// the Sensor table is global and has to be reset by UseProfile.
class SendOctaveTest : public ::testing::Test
{
  protected:
    // The order matters: the in-process hub is chosen before connecting, and both inputs exist
    // before the watch is added, so pushes_ starts after the branch is in place. A failed ASSERT
    // leaves SetUp early, and GoogleTest then skips the test body but still runs TearDown.
    void SetUp() override
    {
        io_UseInProcessHub(":memory:");
        io_ConnectService();
        ASSERT_EQ(hub_Create(HUB_INPUT, DATA, IO_DATA_TYPE_JSON, ""), LE_OK);
        ASSERT_EQ(hub_Create(HUB_INPUT, SECURE, IO_DATA_TYPE_BOOLEAN, ""), LE_OK);
        // Record is static, so the fixture's address goes along as the context through which it
        // reaches pushes_.
        watch_ = hub_AddWatch("", Record, this);
        // A default for tests that don't care about the profile. The others call UseProfile again
        // and replace the whole record.
        UseProfile("A50401");
    }
    void TearDown() override
    {
        // The watch holds a pointer to this fixture, which is destroyed after TearDown, so it is
        // removed first, while the hub is still open.
        hub_RemoveWatch(watch_);
        hub_Close();
    }

    static void UseProfile(const char* profile)
    {
        // Clears the whole entry and not just the two names, so nothing an earlier test left in
        // this global record carries over. Calling this in the middle of a test therefore also
        // wipes what the record has gathered so far.
        Sensor[INDEX] = SensorEntry{};
        snprintf(Sensor[INDEX].SensorID, sizeof Sensor[INDEX].SensorID, "%s", SENSOR_ID);
        snprintf(Sensor[INDEX].Profile, sizeof Sensor[INDEX].Profile, "%s", profile);
        Sensor[INDEX].Enabled = 1;
    }

    // The length covers the whole telegram: RORG, data, and the sender identifier and status where
    // the test gives them.
    static void Send(const std::vector<uint8_t>& telegram)
    {
        SendOctave(INDEX, telegram.data(), telegram.size());
    }

    // Turns the value into JSON text at once, so boolean and JSON pushes can be held in one list
    // and compared alike: a secure flag becomes "true" or "false".
    static void Record(const hub_PushEvent& push, void* contextPtr)
    {
        static_cast<SendOctaveTest*>(contextPtr)
            ->pushes_.push_back(Push{push.path, hub_ValueJson(push.value)});
    }

    // Pushes to one path, in the order they came. Tests that compare pushes_ itself are stricter:
    // they also show that nothing went to another path.
    std::vector<Push> PushesTo(const std::string& path) const
    {
        std::vector<Push> out;
        for (const Push& p : pushes_)
        {
            if (p.path == path) out.push_back(p);
        }
        return out;
    }

    std::vector<std::string> RawLines() const
    {
        std::vector<std::string> out;
        for (const std::string& text : log_.Texts(LE_LOG_INFO))
        {
            // Searching backwards from position 0 can match only at the start of the text, so this
            // is a "starts with" test. Info lines with other beginnings are passed over.
            if (text.rfind(R"({"RawData")", 0) == 0) out.push_back(text);
        }
        return out;
    }

    LogCapture log_;
    std::vector<Push> pushes_;
    // Stays 0 if SetUp stops before adding the watch, and TearDown then passes that 0 on.
    uint64_t watch_ = 0;
};

// 0x7D = 125 gives 125 x 0.4 = 50, 0xFA = 250 gives 250 x 0.16 = 40, and 0x0A has bit 1 set, so
// the temperature is included. The five bytes after it must not affect the text.
TEST_F(SendOctaveTest, DecodedTextIsPublishedAndNotLogged)
{
    UseProfile("a50401");
    Send({0xA5, 0x00, 0x7D, 0xFA, 0x0A, 0x01, 0x80, 0xA1, 0xB2, 0x00});

    const std::string expected = R"({"Humidity":50.00,"Temperature":40.00})";
    EXPECT_EQ(pushes_, (std::vector<Push>{{DATA, expected}}));
    hub_Resource data;
    // The watch shows that a push happened; reading the resource back shows that the hub also kept
    // it as the current value.
    ASSERT_EQ(hub_Get(DATA, &data), LE_OK);
    EXPECT_EQ(data.value.text, expected);
    EXPECT_TRUE(RawLines().empty());
}

TEST_F(SendOctaveTest, RawTextIsLoggedAtInfoAndPublished)
{
    UseProfile("");
    Send({0xA5, 0x11, 0x22, 0x33, 0x08, 0x01, 0x02, 0x03, 0x04, 0x00});

    const std::string expected = R"({"RawData": "112233080102030400"})";
    EXPECT_EQ(RawLines(), std::vector<std::string>{expected});
    EXPECT_EQ(pushes_, (std::vector<Push>{{DATA, expected}}));
}

// Here the profile has a decoder, but D[1] = 0x80 is a case it refuses. The raw text then holds
// the sender identifier and status too, since all bytes after the RORG are written out.
TEST_F(SendOctaveTest, UncoveredValueIsLoggedAndPublishedRaw)
{
    UseProfile("D23200");
    Send({0xD2, 0x80, 0x12, 0x34, 0x01, 0x80, 0xA1, 0xB2, 0x00});

    const std::string expected = R"({"RawData": "8012340180A1B200"})";
    EXPECT_EQ(RawLines(), std::vector<std::string>{expected});
    EXPECT_EQ(pushes_, (std::vector<Push>{{DATA, expected}}));
}

// The two telegrams differ only in their RORG, 0xD5 or 0x32, and both have bit 0 of D[1] set. The
// decoded text is thus the same throughout, and just the secure flag can change.
TEST_F(SendOctaveTest, SecureFlagIsPushedOnlyWhenItChanges)
{
    UseProfile("D50001");
    const std::vector<uint8_t> plain = {0xD5, 0x01, 0x01, 0x80, 0xA1, 0xB2, 0x00};
    const std::vector<uint8_t> secure = {0x32, 0x01, 0x01, 0x80, 0xA1, 0xB2, 0x00};
    struct Step
    {
        const char* what;
        // A reference, so plain and secure have to outlive the steps; both are declared before the
        // array.
        const std::vector<uint8_t>& telegram;
        std::vector<Push> securePushes;
    };
    // The steps build on one another and must run in this order on one record. Calling UseProfile
    // between them would reset the record halfway through the sequence.
    const Step steps[] = {
        {"plain first: nothing published as secure before", plain, {}},
        {"first secure", secure, {{SECURE, "true"}}},
        {"secure again", secure, {}},
        {"plain after secure", plain, {{SECURE, "false"}}},
        {"plain again", plain, {}},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.what);
        // Leaves just the pushes of this step to compare; without it the "true" of the second step
        // would show up again in the third.
        pushes_.clear();
        Send(step.telegram);
        EXPECT_EQ(PushesTo(SECURE), step.securePushes);
        // Unlike the flag, the data is expected once per telegram, even when its value is the same
        // as before.
        EXPECT_EQ(PushesTo(DATA), (std::vector<Push>{{DATA, R"({"Magnet_present":1})"}}));
    }
    hub_Resource secureNow;
    ASSERT_EQ(hub_Get(SECURE, &secureNow), LE_OK);
    EXPECT_FALSE(secureNow.value.boolean);
}

TEST_F(SendOctaveTest, EmptyTelegramIsRawAndNotSecure)
{
    // The byte past the length would say secure.
    const uint8_t buffer[] = {0x32, 0x01};
    // With length 0 even buffer[0] is out of bounds. Were it read, 0x32 would lead to a push on
    // SECURE, which the comparison of the whole pushes_ list would catch.
    SendOctave(INDEX, buffer, 0);

    const std::string expected = R"({"RawData": ""})";
    EXPECT_EQ(RawLines(), std::vector<std::string>{expected});
    EXPECT_EQ(pushes_, (std::vector<Push>{{DATA, expected}}));
}

TEST_F(SendOctaveTest, IndexOutOfRangeDoesNothing)
{
    const std::vector<uint8_t> telegram = {0xA5, 0x11, 0x22, 0x33, 0x08};
    // -1 and SENSOR_COUNT are the nearest indexes outside the table on either side. The two
    // extremes would expose a check that does arithmetic on the index before comparing it.
    for (int index : {-1, SENSOR_COUNT, INT_MIN, INT_MAX})
    {
        SendOctave(index, telegram.data(), telegram.size());
    }
    EXPECT_TRUE(pushes_.empty());
    // No level is given here, so a warning about the bad index would fail the test as well.
    EXPECT_TRUE(log_.Texts().empty());
}

// Raw text of a telegram of n bytes, all 0xAB after the RORG 0xA5.
std::vector<uint8_t> TelegramOfAB(size_t n)
{
    std::vector<uint8_t> telegram(n, 0xAB);
    // Needs n of at least 1, as the first byte is overwritten.
    telegram[0] = 0xA5;
    return telegram;
}

std::string RawOfAB(size_t n)
{
    std::string text = R"({"RawData": ")";
    // Starts at 1 because the RORG is not part of the raw text: n = 3 gives "ABAB". The result has
    // 13 + 2 x (n - 1) + 2 characters.
    for (size_t i = 1; i < n; i++)
        text += "AB";
    return text + R"("})";
}

TEST_F(SendOctaveTest, LongestTelegramIsLoggedWholeButNotPublished)
{
    // 13 + 2 x 65534 + 2 characters: over the 50000 a Data Hub value may hold.
    UseProfile("");
    Send(TelegramOfAB(65535));

    const std::vector<std::string> raw = RawLines();
    ASSERT_EQ(raw.size(), 1u);
    // Checked before the text itself, so that a cut line shows up as a plain difference in length.
    EXPECT_EQ(raw[0].size(), 131083u);
    EXPECT_EQ(raw[0], RawOfAB(65535));
    EXPECT_TRUE(pushes_.empty());
    // The refused publication must leave exactly one warning, apart from the raw line at info
    // level.
    EXPECT_EQ(log_.Texts(LE_LOG_WARN).size(), 1u);
}

// The length is 15 plus twice the number of bytes after the RORG and so always odd. A text of
// exactly 50000 characters can't be made this way, and 49999 and 50001 are the closest on either
// side.
TEST_F(SendOctaveTest, LongestPublishableRawText)
{
    // 13 + 2 x 24992 + 2 = 49999 characters fit; one byte more gives 50001.
    UseProfile("");
    Send(TelegramOfAB(24993));
    EXPECT_EQ(pushes_, (std::vector<Push>{{DATA, RawOfAB(24993)}}));

    pushes_.clear();
    Send(TelegramOfAB(24994));
    EXPECT_TRUE(pushes_.empty());
    // Both telegrams were logged, including the one too long to publish: logging doesn't depend on
    // the push succeeding.
    EXPECT_EQ(RawLines().size(), 2u);
}
}  // namespace
