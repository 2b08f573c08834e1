// The profile catalogue: the engine on hand-worked telegrams of every kind of field, the reader
// of profile files (faults, replacement of a built-in profile) and the catalogue's numbers.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "enocean/EnOceanProfiles.h"
#include "test_support.h"

namespace
{
struct DecodeCase
{
    const char* name;
    const char* profile;
    std::vector<uint8_t> telegram;  // RORG first, sender and status optional
    const char* json;               // nullptr: no values
};

std::ostream& operator<<(std::ostream& os, const DecodeCase& c)
{
    return os << c.name;
}

// Values worked by hand from the profiles' field definitions.
const DecodeCase DECODE_CASES[] = {
    // 128 on a scale of 255..0 to 0..40 °C: 127 * 40 / 255.
    {"InvertedRange", "A5-02-05", {0xA5, 0x00, 0x00, 0x80, 0x08}, R"({"Temperature":19.92})"},
    {"InvertedRangeLowEnd",
     "A5-02-01",
     {0xA5, 0x00, 0x00, 0xFF, 0x08},
     R"({"Temperature":-40.00})"},
    {"InvertedRangeZero", "A5-02-01", {0xA5, 0x00, 0x00, 0x00, 0x08}, R"({"Temperature":0.00})"},
    // Ten bits over DB2.1 to DB1.0: 0x200 = 512, -10 + 511 * 51.2 / 1023.
    {"TenBitsAcrossBytes", "A5-02-20", {0xA5, 0x00, 0x02, 0x00, 0x08}, R"({"Temperature":15.575})"},
    // Twelve bits over DB2.3 to DB1.0: 0x320 = 800 on 0..1599 to -40..119.9.
    {"TwelveBitsAcrossBytes",
     "A5-04-04",
     {0xA5, 0x64, 0x03, 0x20, 0x09},
     R"({"Humidity":50.0,"Temperature":40.0,"Telegram_type":{"value":1,"text":"event triggered"}})"},
    // DB0.1 tells whether the temperature is there.
    {"AvailabilityBitClear", "A5-04-01", {0xA5, 0x00, 0x7D, 0x7D, 0x08}, R"({"Humidity":50.0})"},
    {"AvailabilityBitSet",
     "A5-04-01",
     {0xA5, 0x00, 0x7D, 0x7D, 0x0A},
     R"({"Humidity":50.0,"Temperature":20.00})"},
    {"TeachInTelegram", "A5-02-05", {0xA5, 0x00, 0x00, 0x80, 0x00}, nullptr},
    {"TeachIn1BS", "D5-00-01", {0xD5, 0x01}, nullptr},
    {"Contact1BS", "D5-00-01", {0xD5, 0x09}, R"({"Contact":{"value":1,"text":"closed"}})"},
    {"EnumerationRanges",
     "A5-10-01",
     {0xA5, 0xC8, 0x80, 0x00, 0x09},
     R"({"Fan_speed":{"value":200,"text":"stage 0"},"Set_point":128,"Temperature":40.00,)"
     R"("Occupancy_button":{"value":1,"text":"released"}})"},
    {"ValueNotInEnumeration",
     "F6-05-02",
     {0xF6, 0x20},
     R"({"Smoke_alarm":{"value":32,"text":"reserved"}})"},
    // 3125 with DIV = 2, tariff 1, cumulative.
    {"DivisorField", "A5-12-01", {0xA5, 0x00, 0x0C, 0x35, 0x1A}, R"({"Tariff":1,"Energy":31.25})"},
    {"DivisorFieldCurrentValue",
     "A5-12-01",
     {0xA5, 0x00, 0x0C, 0x35, 0x0C},
     R"({"Tariff":0,"Power":3125})"},
    // A VLD message picked by its command: 4 the actuator's status, 7 a measurement.
    {"CommandStatus",
     "D2-01-00",
     {0xD2, 0x04, 0x21, 0xE4},
     R"({"Power_failure":{"value":0,"text":"not detected"},"Power_failure_detection":)"
     R"({"value":0,"text":"disabled"},"Over_current_switch_off":{"value":0,"text":"ready"},)"
     R"("Error_level":{"value":1,"text":"hardware warning"},"Channel":1,)"
     R"("Local_control":{"value":1,"text":"enabled"},"Output":{"value":100,"text":"on"}})"},
    {"CommandMeasurement",
     "D2-01-0B",
     {0xD2, 0x07, 0x61, 0x00, 0x00, 0x01, 0xF4},
     R"({"Measurement_unit":{"value":3,"text":"W"},"Channel":1,"Power":500})"},
    {"CommandNotDescribed", "D2-01-00", {0xD2, 0x01, 0x00, 0x64}, nullptr},
    {"CommandTooShort", "D2-01-00", {0xD2, 0x07, 0x61, 0x00}, nullptr},
    // Seventeen bits over three bytes: illumination 0x186A0 = 100000 lx.
    {"WideFieldAcrossThreeBytes",
     "D2-14-41",
     {0xD2, 0x7D, 0x19, 0x30, 0xD4, 0x03, 0xE8, 0xFA, 0x3E, 0x80},
     R"({"Temperature":10.0,"Humidity":50.0,"Illumination":100000,"Acceleration_status":)"
     R"({"value":0,"text":"periodic update"},"Acceleration_X":0.000,"Acceleration_Y":0.000,)"
     R"("Acceleration_Z":0.000,"Contact":{"value":0,"text":"open"}})"},
    // The same layout without the contact: -40 + 150 / 10 °C, 87 / 2 %, 1234 lx over DB6..DB4,
    // threshold 2, and the axes at either end of their range and 600 over DB1..DB0.
    {"AccelerationAxesAtBothEnds",
     "D2-14-40",
     {0xD2, 0x25, 0x95, 0xC0, 0x9A, 0x57, 0xD0, 0x00, 0x4B, 0x00},
     R"({"Temperature":-25.0,"Humidity":43.5,"Illumination":1234,"Acceleration_status":)"
     R"({"value":2,"text":"threshold 2 exceeded"},"Acceleration_X":2.500,)"
     R"("Acceleration_Y":-2.500,"Acceleration_Z":0.500})"},
    // Three probes in half degrees from -20 °C; 0xFE is a probe without a reading: no value.
    {"ProbeWithoutReadingLeftOut",
     "D2-0A-01",
     {0xD2, 0x80, 0x00, 0xFD, 0xFE},
     R"({"Battery":{"value":1,"text":"low"},"Temperature_1":-20.0,"Temperature_2":106.5})"},
    // Position 127 is "unknown": no value.
    {"UnknownValueLeftOut",
     "D2-05-00",
     {0xD2, 0x7F, 0x32, 0x00, 0x04},
     R"({"Angle":50,"Lock":{"value":0,"text":"normal"},"Channel":0})"},
    // RPS layouts chosen by the status byte's T21 and NU (after the sender's four bytes).
    {"RockerWithStatusNU",
     "F6-02-01",
     {0xF6, 0x30, 0x01, 0x02, 0x03, 0x04, 0x30},
     R"({"Rocker_1":{"value":1,"text":"AO"},"Energy_bow":{"value":1,"text":"pressed"},)"
     R"("Rocker_2":{"value":0,"text":"AI"},"Second_action":{"value":0,"text":"none"}})"},
    {"RockerWithStatusNotNU",
     "F6-02-01",
     {0xF6, 0x70, 0x01, 0x02, 0x03, 0x04, 0x20},
     R"({"Buttons_pressed":{"value":3,"text":"three or four"},)"
     R"("Energy_bow":{"value":1,"text":"pressed"}})"},
    {"RockerWithoutStatus", "F6-02-01", {0xF6, 0x30}, nullptr},
    {"WindowHandleTilted",
     "F6-10-00",
     {0xF6, 0xD0},
     R"({"Window_handle":{"value":13,"text":"tilted"}})"},
    {"OtherRorg", "A5-02-05", {0xF6, 0x30}, nullptr},
    // A 4BS command chosen by DB3: switching on for 12.3 s (123 tenths), as a duration.
    {"CommandIn4BS",
     "A5-38-08",
     {0xA5, 0x01, 0x00, 0x7B, 0x09},
     R"({"Time":12.3,"Lock":{"value":0,"text":"unlocked"},)"
     R"("Time_meaning":{"value":0,"text":"duration"},"Switch":{"value":1,"text":"on"}})"},
    // Dimming (command 2): DB2 is the value as sent, 0..255 or a percentage as DB0.2 says.
    {"DimmingValueAsSent",
     "A5-38-08",
     {0xA5, 0x02, 0xBF, 0x05, 0x0F},
     R"({"Dimming_value":191,"Ramping_time":5,"Dimming_range":{"value":1,"text":"relative"},)"
     R"("Store_final_value":{"value":1,"text":"yes"},"Switch":{"value":1,"text":"on"}})"},
    // DB0.1..0 multiplies the concentration: 0 by 0.01, 3 by 10.
    {"ScaleMultiplierHundredth",
     "A5-09-05",
     {0xA5, 0x15, 0xDB, 0x01, 0x08},
     R"({"Concentration":55.95,"VOC_identification":1})"},
    {"ScaleMultiplierTen",
     "A5-09-05",
     {0xA5, 0x00, 0x07, 0x00, 0x0B},
     R"({"Concentration":70,"VOC_identification":0})"},
    // DB0.0 picks the range: set, DB2 on 300..30000 lx; clear, DB1 on 600..60000 lx.
    {"LightRangeLow",
     "A5-06-01",
     {0xA5, 0x00, 0x80, 0x40, 0x09},
     R"({"Supply_voltage":0.00,"Illumination":15208})"},
    {"LightRangeHigh",
     "A5-06-01",
     {0xA5, 0xC8, 0x00, 0x80, 0x08},
     R"({"Supply_voltage":4.00,"Illumination":30416})"},
    // A valve's flags in DB2, one bit each: service on, the temperature sensor failed, the
    // actuator obstructed; 128 on 0..40 °C.
    {"HeatingValveFlags",
     "A5-20-01",
     {0xA5, 0x32, 0x85, 0x80, 0x08},
     R"({"Valve_position":50,"Service":{"value":1,"text":"on"},)"
     R"("Energy_input":{"value":0,"text":"disabled"},)"
     R"("Energy_storage":{"value":0,"text":"not charged"},"Cover":{"value":0,"text":"closed"},)"
     R"("Temperature_sensor":{"value":1,"text":"failure"},)"
     R"("Window":{"value":0,"text":"no open window detected"},)"
     R"("Actuator":{"value":1,"text":"obstructed"},"Temperature":20.08})"},
    // DB0.7 set: DB1 is the feed temperature, 45 on 0..160 to 0..80 °C; the local offset of
    // DB2 is not read.
    {"ValveTemperatureChosenByBit",
     "A5-20-06",
     {0xA5, 0x32, 0x7F, 0x2D, 0xAA},
     R"({"Valve_position":50,"Feed_temperature":22.5,)"
     R"("Energy_input":{"value":0,"text":"not harvesting"},)"
     R"("Energy_storage":{"value":1,"text":"sufficiently charged"},)"
     R"("Window":{"value":0,"text":"no open window detected"},)"
     R"("Radio_communication":{"value":0,"text":"OK"},"Radio_signal":{"value":1,"text":"weak"},)"
     R"("Actuator":{"value":0,"text":"OK"}})"},
    // A blind's status: the angle in 2° steps with its sign in DB2.7; DB1 two flags, the
    // error, the end position and the motion in pairs of bits.
    {"BlindStatus",
     "A5-11-03",
     {0xA5, 0x32, 0x85, 0xC6, 0x88},
     R"({"Position":50,"Angle_sign":{"value":1,"text":"negative"},"Angle":10,)"
     R"("Position_value":{"value":1,"text":"available"},)"
     R"("Angle_value":{"value":1,"text":"available"},"Error":{"value":0,"text":"none"},)"
     R"("End_position":{"value":1,"text":"not reached"},"Status":{"value":2,"text":"opening"},)"
     R"("Service_mode":{"value":1,"text":"service"},)"
     R"("Position_mode":{"value":0,"text":"normal, 0 % fully open"}})"},
    // A direction: the elevation is DB3 whole on 0..180 to -90..90 °, the azimuth DB2.0..DB1.0.
    {"DirectionElevationBelowHorizon",
     "A5-13-05",
     {0xA5, 0x04, 0x0D, 0x00, 0x58},
     R"({"Elevation":-86,"Azimuth":256})"},
    // A current meter's channel in DB0.7..4; DB0.2 set: a current, 1234 / 10 A.
    {"CurrentMeterChannel",
     "A5-12-10",
     {0xA5, 0x00, 0x04, 0xD2, 0xFD},
     R"({"Channel":15,"Current":123.4})"},
    // Set point and temperature both on 250..0 to 0..40 °C; the fan speed is DB0.6..4 alone
    // (DB0.7 set, 7 off), then the occupancy enable and button bits.
    {"PanelInvertedSetPointAndFanBits",
     "A5-10-18",
     {0xA5, 0x7D, 0x32, 0xC8, 0xFA},
     R"({"Illumination":500,"Set_point":32.00,"Temperature":8.00,)"
     R"("Fan_speed":{"value":7,"text":"off"},"Occupancy_enable":{"value":1,"text":"disabled"},)"
     R"("Occupancy_button":{"value":0,"text":"pressed"}})"},
    // DB0.1 clear: no temperature; DB0.0 set: the supply voltage DB0.7..4, 15 on 0..15 to 2..5 V.
    {"HydrogenAvailabilityBits",
     "A5-09-0A",
     {0xA5, 0x01, 0x00, 0x80, 0xF9},
     R"({"Hydrogen":256,"Supply_voltage":5.0})"},
    // DB0.2 picks µg/m³ (a field of its own, for its unit), DB0.1..0 = 1 multiplies by 0.1:
    // 4660 reads 466.0.
    {"UnitBitAndScaleMultiplier",
     "A5-09-0C",
     {0xA5, 0x12, 0x34, 0x02, 0x0D},
     R"({"Mass_concentration":466.0,"VOC_identification":2})"},
    // A controller's fan stage with a gap in its values (0x12 stage 2, automatic); 100 on
    // 0..255 to 0..51.2 °C; alarm, cooling, override and frost in DB0's pairs and single bits.
    {"ControllerOutput",
     "A5-11-02",
     {0xA5, 0xFF, 0x12, 0x64, 0xDB},
     R"({"Control_variable":100.00,"Fan_stage":{"value":18,"text":"stage 2, automatic"},)"
     R"("Set_point":20.08,"Alarm":{"value":1,"text":"alarm"},)"
     R"("Controller_mode":{"value":2,"text":"cooling"},)"
     R"("Controller_state":{"value":1,"text":"override"},)"
     R"("Energy_hold_off":{"value":0,"text":"normal"},)"
     R"("Room_occupancy":{"value":3,"text":"frost"}})"},
    // Fourteen bits DB3.7..DB2.2, the two bits below them set and not read.
    {"FourteenBitsAcrossBytes",
     "A5-12-04",
     {0xA5, 0xFF, 0xFF, 0xFF, 0x08},
     R"({"Load":16383,"Temperature":40.00})"},
    // Identifier 7 in DB0.7..4; DB3.7..1 the elevation, DB3.0 night, DB2 0 the azimuth's -90 °.
    // The radiation's high bits are DB1, its low three DB0.2..0: 0xFA and 0 make 2000.
    {"SunPosition",
     "A5-13-10",
     {0xA5, 0x5B, 0x00, 0xFA, 0x78},
     R"({"Sun_elevation":45,"Day_night":{"value":1,"text":"night"},"Sun_azimuth":-90,)"
     R"("Solar_radiation":2000})"},
    // Latitude DB3.7..4 then DB2, longitude DB3.3..0 then DB1: 0x800 and 0xFFF of 0..4095,
    // -90 + 2048 * 180 / 4095 and 180.
    {"FieldsSplitOverTwoPlaces",
     "A5-13-06",
     {0xA5, 0x8F, 0x00, 0xFF, 0x68},
     R"({"Latitude":0.022,"Longitude":180.000})"},
    {"SunPositionOtherIdentifier", "A5-13-10", {0xA5, 0x5B, 0x00, 0x00, 0x58}, nullptr},
    // The whole data byte is the rocker action, with or without the status byte.
    {"RockerActionByte", "F6-02-03", {0xF6, 0x50}, R"({"Rocker_action":{"value":80,"text":"BI"}})"},
};

class Decode : public testing::TestWithParam<DecodeCase>
{
  protected:
    void SetUp() override { Eep_Reset(); }
};

TEST_P(Decode, HandWorkedValues)
{
    const DecodeCase& c = GetParam();
    EepNumber number = 0;
    ASSERT_TRUE(Eep_ParseNumber(c.profile, &number));
    long index = Eep_Find(number);
    ASSERT_GE(index, 0) << c.profile;
    EepTelegram t{};
    ASSERT_TRUE(Eep_SplitTelegram(c.telegram.data(), c.telegram.size(), false, &t));
    std::string json = "unchanged";
    bool decoded = Eep_DecodeJson(static_cast<size_t>(index), t, &json);
    if (c.json == nullptr)
    {
        EXPECT_FALSE(decoded) << json;
        EXPECT_EQ(json, "unchanged");
    }
    else
    {
        EXPECT_TRUE(decoded);
        EXPECT_EQ(json, c.json);
    }
}

INSTANTIATE_TEST_SUITE_P(Fields, Decode, testing::ValuesIn(DECODE_CASES),
                         [](const testing::TestParamInfo<DecodeCase>& info)
                         { return std::string(info.param.name); });

TEST(ProfileNumber, ReadsBothSpellings)
{
    EepNumber n = 0;
    EXPECT_TRUE(Eep_ParseNumber("A5-02-05", &n));
    EXPECT_EQ(n, 0xA50205u);
    EXPECT_TRUE(Eep_ParseNumber("d2010b", &n));
    EXPECT_EQ(n, 0xD2010Bu);
    EXPECT_EQ(Eep_NumberText(0xD2010B), "D2-01-0B");
    for (const char* bad : {"", "A5-02", "A5020", "A5_02_05", "G50205", "A5-02-05x", "A50-2-05"})
        EXPECT_FALSE(Eep_ParseNumber(bad, &n)) << bad;
}

TEST(Split, VldSenderAndStatus)
{
    const uint8_t t[] = {0xD2, 0x04, 0x21, 0xE4, 0x01, 0x02, 0x03, 0x04, 0x80};
    EepTelegram out{};
    ASSERT_TRUE(Eep_SplitTelegram(t, sizeof t, true, &out));
    EXPECT_EQ(out.size, 3u);
    EXPECT_EQ(out.status, 0x80);
    ASSERT_TRUE(Eep_SplitTelegram(t, sizeof t, false, &out));
    EXPECT_EQ(out.size, 8u);
    EXPECT_EQ(out.status, -1);
    EXPECT_FALSE(Eep_SplitTelegram(t, 6, true, &out));
    const uint8_t short4bs[] = {0xA5, 0x00, 0x00};
    EXPECT_FALSE(Eep_SplitTelegram(short4bs, sizeof short4bs, false, &out));
}

struct ReaderFault
{
    const char* name;
    const char* text;
    const char* error;
};

std::ostream& operator<<(std::ostream& os, const ReaderFault& c)
{
    return os << c.name;
}

const ReaderFault READER_FAULTS[] = {
    {"FieldBeforeProfile", "number T 0:8\n", "line 1: 'number' before the first profile"},
    {"UnknownKeyword", "profile A5-02-05 T\nnumbr T 16:8\n", "line 2: unknown keyword 'numbr'"},
    {"BadNumber", "profile A5-2-05 T\n",
     "line 1: profile wants a number such as A5-02-05 and a title"},
    {"OtherRorg", "profile D4-00-01 T\nnumber X 0:8\n", "line 1: RORG D4 is not F6, D5, A5 or D2"},
    {"BadPosition", "profile A5-02-05 T\nnumber T 16-8\n",
     "line 2: '16-8' is not a position OFFSET:SIZE"},
    {"FieldTooWide", "profile A5-02-05 T\nnumber T 0:33\n",
     "line 2: '0:33' is not a position OFFSET:SIZE"},
    {"EmptyRawRange", "profile A5-02-05 T\nnumber T 16:8 5..5 0..40\n",
     "line 2: an empty raw range"},
    {"BadCondition", "profile A5-02-05 T\nnumber T 16:8 if 30:1\n",
     "line 2: condition '30:1' has no '='"},
    {"EnumWithoutValues", "profile A5-02-05 T\nenum E 0:1\nnumber T 16:8\n",
     "line 3: enumeration without values"},
    {"ValueOutsideEnum", "profile A5-02-05 T\nnumber T 16:8\n0 off\n",
     "line 3: a value line outside an enumeration"},
    {"ProfileWithoutFields", "profile A5-02-05 T\n", "line 1: profile without fields"},
    {"QuoteInText", "profile A5-02-05 T\nenum E 0:1\n0 \"x\n",
     "line 3: quotes and backslashes are not allowed in texts"},
    {"NameNotPlain", "profile A5-02-05 T\nnumber T-1 16:8\n",
     "line 2: name 'T-1' is not letters, digits and '_'"},
    {"TextNotUtf8", "profile A5-02-05 T\nenum E 0:1\n0 \xC5\xC5\n",
     "line 3: a text that is not UTF-8"},
    {"TitleWithControl", "profile A5-02-05 T\x01\nnumber T 16:8\n",
     "line 1: a text that is not UTF-8"},
    {"SplitFieldTooWide", "profile A5-02-05 T\nnumber T 0:24+24:9\n",
     "line 2: '0:24+24:9' is not a position OFFSET:SIZE"},
    {"SplitFieldBadLowPart", "profile A5-02-05 T\nnumber T 0:4+8\n",
     "line 2: '0:4+8' is not a position OFFSET:SIZE"},
    {"TwoUnits", "profile A5-02-05 T\nnumber T 16:8 °C K\n", "line 2: unexpected 'K'"},
};

class Reader : public testing::TestWithParam<ReaderFault>
{
  protected:
    void SetUp() override { Eep_Reset(); }
};

TEST_P(Reader, FaultNamedAndCatalogueUnchanged)
{
    const ReaderFault& c = GetParam();
    size_t count = Eep_Count();
    size_t bytes = Eep_MemoryBytes();
    std::string error;
    EXPECT_FALSE(Eep_LoadText(c.text, strlen(c.text), &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(Eep_Count(), count);
    EXPECT_LE(Eep_MemoryBytes(), bytes + 4096);
    long index = Eep_Find(0xA50205);
    ASSERT_GE(index, 0);
    EXPECT_STREQ(Eep_TitleAt(static_cast<size_t>(index)), "Temperature sensor, 0 to 40 °C");
}

INSTANTIATE_TEST_SUITE_P(Faults, Reader, testing::ValuesIn(READER_FAULTS),
                         [](const testing::TestParamInfo<ReaderFault>& info)
                         { return std::string(info.param.name); });

TEST(UserProfiles, ReplaceBuiltInAndAddNew)
{
    Eep_Reset();
    size_t count = Eep_Count();
    const char text[] =
        "# a user's own\r\n"
        "profile A5-02-05 My thermometer\r\n"
        "number Kelvin 16:8 255..0 273.15..313.15 K\r\n"
        "profile A5-3F-7F My gadget\n"
        "enum State 0:8\n"
        "  0..9 low\n"
        "  10..255 high\n";
    std::string error;
    ASSERT_TRUE(Eep_LoadText(text, sizeof text - 1, &error)) << error;
    EXPECT_EQ(Eep_Count(), count + 1);
    long index = Eep_Find(0xA50205);
    ASSERT_GE(index, 0);
    EXPECT_STREQ(Eep_TitleAt(static_cast<size_t>(index)), "My thermometer");
    const uint8_t t[] = {0xA5, 0x00, 0x00, 0x00, 0x08};
    EepTelegram telegram{};
    ASSERT_TRUE(Eep_SplitTelegram(t, sizeof t, false, &telegram));
    std::string json;
    ASSERT_TRUE(Eep_DecodeJson(static_cast<size_t>(index), telegram, &json));
    EXPECT_EQ(json, R"({"Kelvin":313.15})");
    const uint8_t g[] = {0xA5, 0x0C, 0x00, 0x00, 0x08};
    ASSERT_TRUE(Eep_SplitTelegram(g, sizeof g, false, &telegram));
    ASSERT_TRUE(Eep_DecodeJson(static_cast<size_t>(Eep_Find(0xA53F7F)), telegram, &json));
    EXPECT_EQ(json, R"({"State":{"value":12,"text":"high"}})");
}

TEST(UserProfiles, FolderSkipsFileThatDoesNotRead)
{
    Eep_Reset();
    TempRoot root;
    const std::string folder = root.Dir();
    std::ofstream(folder + "/a-good.eep") << "profile D2-99-01 Good one\nnumber X 0:8\n";
    std::ofstream(folder + "/b-bad.eep") << "profile D2-99-02 Bad one\nnumber X 0:99\n";
    std::ofstream(folder + "/notes.txt") << "not a profile file\n";
    EXPECT_EQ(Eep_LoadFolder(folder.c_str()), 1);
    EXPECT_GE(Eep_Find(0xD29901), 0);
    EXPECT_LT(Eep_Find(0xD29902), 0);
    EXPECT_EQ(Eep_LoadFolder((folder + "/missing").c_str()), 0);
}

TEST(Catalogue, SortedUniqueAndSmall)
{
    Eep_Reset();
    ASSERT_GT(Eep_Count(), 100u);
    for (size_t i = 1; i < Eep_Count(); i++)
        EXPECT_LT(Eep_NumberAt(i - 1), Eep_NumberAt(i));
    EXPECT_LT(Eep_MemoryBytes(), 256u * 1024);
}
}  // namespace
