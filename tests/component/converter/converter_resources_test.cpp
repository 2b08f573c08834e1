// The four-input converter in the Data Hub: its resources, the publication timers and every
// push handler, against a Data Hub and the converter chip model in the test process.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adc_converter.h"
#include "converter/UniversalConverter.h"
#include "converter/UniversalConverterOctave.h"
#include "hub.h"
#include "i2c_bus.h"
#include "io.h"
#include "le_clock.h"
#include "le_event.h"
#include "test_support.h"

namespace
{
class ConverterResourcesTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        le_clock_UseManual();
        io_UseInProcessHub(":memory:");
        io_ConnectService();
        bus_.Attach(0x53, check_);
        bus_.Attach(0x68, adc_);
        le_i2c_AttachModel("/dev/i2c-4", &bus_);
        StartUC();
        InitUC(2);
        adc_.ClearConfigLog();
        log_.Clear();
    }
    void TearDown() override
    {
        le_i2c_AttachModel("/dev/i2c-4", nullptr);
        hub_Close();
    }

    void Push(const std::string& path, double v)
    {
        io_Value value;
        value.type = IO_DATA_TYPE_NUMERIC;
        value.number = v;
        ASSERT_EQ(hub_Push(path, 0, value), LE_OK) << path;
    }
    void Push(const std::string& path, bool b)
    {
        io_Value value;
        value.type = IO_DATA_TYPE_BOOLEAN;
        value.boolean = b;
        ASSERT_EQ(hub_Push(path, 0, value), LE_OK) << path;
    }
    void Trigger(const std::string& path)
    {
        io_Value value;
        ASSERT_EQ(hub_Push(path, 0, value), LE_OK) << path;
    }
    // Lets the driver's thread take the readings asked for, moving the clock through its waits
    // on the converter, and the loop push them.
    void Settle()
    {
        auto pending = []
        { return Input1.Readings + Input2.Readings + Input3.Readings + Input4.Readings > 0; };
        ASSERT_TRUE(SettleOtherThread(pending, &sleepSeq_)) << "a reading did not come back";
    }
    // Every value published on a path since the last look.
    std::vector<double> Published(const std::string& path)
    {
        std::vector<double> out;
        std::swap(out, published_[path]);
        return out;
    }
    void Watch(const std::string& path)
    {
        hub_AddWatch(
            path,
            [](const hub_PushEvent& push, void* context)
            {
                auto* self = static_cast<ConverterResourcesTest*>(context);
                self->published_[push.path].push_back(push.value.number);
            },
            this);
    }

    sim::I2cBus bus_;
    sim::BusCheckDevice check_;
    sim::Mcp342x adc_{sim::Mcp342x::Part::Mcp3424};
    LogCapture log_;
    std::map<std::string, std::vector<double>> published_;
    uint64_t sleepSeq_ = 0;
};

TEST_F(ConverterResourcesTest, EveryResourceWithItsKindTypeAndDefault)
{
    std::vector<std::string> got;
    for (const hub_Resource& r : hub_List(""))
    {
        std::string line = r.path + " " + (r.kind == HUB_OUTPUT ? "out " : "in ") +
                           hub_TypeName(r.type) + " " + r.units + " " +
                           (r.hasDefault ? hub_ValueJson(r.defaultValue) : "-") +
                           (r.optional ? " optional" : "");
        got.push_back(line);
    }
    std::vector<std::string> want = {
        "settings/addon_type out numeric  0",
        "settings/i2c_address out numeric  0",
        "settings/i2c_high_resolution out boolean  true",
    };
    for (int n = 1; n <= 4; n++)
    {
        std::string p = "uc_input" + std::to_string(n);
        for (const std::string& line :
             {p + "/enable out boolean  false", p + "/gain out numeric  0",
              p + "/interface out numeric  0", p + "/period out numeric s 0",
              p + "/trigger out trigger  - optional", p + "/value in numeric percent -"})
        {
            want.push_back(line);
        }
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

TEST_F(ConverterResourcesTest, AddOnOnlyModeCreatesTheAddOnChoiceAlone)
{
    DeleteMainResourcesUC(1);
    EXPECT_EQ(hub_List("").size(), 1u);
    EXPECT_EQ(hub_List("")[0].path, "settings/addon_type");
    InitUC(1);
    EXPECT_EQ(hub_List("").size(), 1u);
    // Mode 0 takes the add-on choice too.
    DeleteMainResourcesUC(0);
    EXPECT_TRUE(hub_List("").empty());
}

// Defaults in force: 0x68, 16 bits, zero-based, gain 1: 1 V is 16000 of 32000 counts.
TEST_F(ConverterResourcesTest, PeriodAndEnablePublishTheInputOnItsTimer)
{
    Watch("uc_input2/value");
    adc_.SetVoltage(2, 1.0);
    Push("uc_input2/period", 10.0);
    le_clock_Advance(30000);
    EXPECT_TRUE(Published("uc_input2/value").empty()) << "not enabled";
    Push("uc_input2/enable", true);
    le_clock_Advance(9999);
    EXPECT_TRUE(Published("uc_input2/value").empty());
    le_clock_Advance(1);
    Settle();
    EXPECT_EQ(Published("uc_input2/value"), std::vector<double>{50});
    EXPECT_TRUE(log_.Contains("Value Pushed."));

    // 5 s while publishing at 10: the new interval without a restart.
    adc_.SetVoltage(2, 0.5);
    Push("uc_input2/period", 5.0);
    for (int i = 0; i < 2; i++)
    {
        le_clock_Advance(5000);
        Settle();
    }
    EXPECT_EQ(Published("uc_input2/value"), (std::vector<double>{25, 25}));

    // 0.9 s stops it; pushing 0.9 again changes nothing.
    Push("uc_input2/period", 0.9);
    Push("uc_input2/period", 0.9);
    le_clock_Advance(60000);
    EXPECT_TRUE(Published("uc_input2/value").empty());
    // A period that is back comes with the enable still set.
    Push("uc_input2/period", 2.0);
    le_clock_Advance(2000);
    Settle();
    EXPECT_EQ(Published("uc_input2/value").size(), 1u);
    Push("uc_input2/enable", false);
    le_clock_Advance(10000);
    EXPECT_TRUE(Published("uc_input2/value").empty());
}

TEST_F(ConverterResourcesTest, TriggerReadsOnlyWhenEnabled)
{
    Watch("uc_input1/value");
    adc_.SetVoltage(1, 1.5);
    Trigger("uc_input1/trigger");
    EXPECT_TRUE(Published("uc_input1/value").empty());
    EXPECT_TRUE(adc_.ConfigLog().empty()) << "nothing read";
    Push("uc_input1/enable", true);
    Trigger("uc_input1/trigger");
    Settle();
    EXPECT_EQ(Published("uc_input1/value"), std::vector<double>{75});
    EXPECT_TRUE(log_.Contains("Trigger fired."));
}

TEST_F(ConverterResourcesTest, UnderflowIsPublishedAsZero)
{
    Watch("uc_input3/value");
    Push("uc_input3/interface", 1.7);  // code 1: live zero
    adc_.SetVoltage(3, 0.1);           // 1600 counts, below 6400
    Push("uc_input3/enable", true);
    Trigger("uc_input3/trigger");
    Settle();
    EXPECT_EQ(Published("uc_input3/value"), std::vector<double>{0});
    EXPECT_TRUE(log_.Contains("ADC3 - 1"));
}

// The reading runs on the driver's thread: the loop's handler returns before any conversion
// (under the manual clock a wait on the loop's thread would move the clock), and the value is
// pushed from the loop once it is in. One reading at most waits behind the one being taken.
TEST_F(ConverterResourcesTest, AReadingNeverHoldsTheLoop)
{
    Watch("uc_input1/value");
    adc_.SetVoltage(1, 1.5);
    Push("uc_input1/enable", true);
    uint64_t before = le_clock_NowMs();
    for (int i = 0; i < 4; i++)
        Trigger("uc_input1/trigger");
    EXPECT_EQ(le_clock_NowMs(), before) << "the loop waited for conversions";
    EXPECT_TRUE(Published("uc_input1/value").empty());
    Settle();
    EXPECT_EQ(Published("uc_input1/value"), (std::vector<double>{75, 75}));
    EXPECT_EQ(adc_.ConfigLog().size(), 10u) << "two readings of five conversions";
}

// A converter that does not answer publishes nothing (not 0 %), with one warning per outage.
TEST_F(ConverterResourcesTest, AConverterThatDoesNotAnswerPublishesNothing)
{
    Watch("uc_input1/value");
    adc_.SetVoltage(1, 1.5);
    Push("uc_input1/enable", true);
    bus_.Detach(0x68);
    for (int i = 0; i < 3; i++)
    {
        Trigger("uc_input1/trigger");
        Settle();
    }
    EXPECT_TRUE(Published("uc_input1/value").empty());
    EXPECT_EQ(log_.Texts(LE_LOG_WARN).size(), 1u);
    EXPECT_FALSE(log_.Contains("Value Pushed."));
    bus_.Attach(0x68, adc_);
    Trigger("uc_input1/trigger");
    Settle();
    EXPECT_EQ(Published("uc_input1/value"), std::vector<double>{75});
}

// What pushes do to the configuration bytes that reach the converter.
TEST_F(ConverterResourcesTest, GainResolutionAndAddressReachTheConverter)
{
    Push("uc_input3/enable", true);
    auto configOfOneReading = [&]
    {
        adc_.ClearConfigLog();
        Trigger("uc_input3/trigger");
        Settle();
        std::vector<uint8_t> log = adc_.ConfigLog();
        return log.empty() ? -1 : log.back();
    };
    EXPECT_EQ(configOfOneReading(), 0xC8);  // channel 3, 16 bits, gain 0
    Push("uc_input3/gain", 2.0);
    EXPECT_EQ(configOfOneReading(), 0xCA);
    Push("uc_input3/gain", 7.0);  // ignored: 2 is sent again
    EXPECT_EQ(configOfOneReading(), 0xCA);
    Push("settings/i2c_high_resolution", false);
    EXPECT_EQ(configOfOneReading(), 0xC2);
    EXPECT_TRUE(log_.Contains("Low precision"));

    // Address 1 selects 0x6C: the part at 0x68 hears nothing more.
    sim::Mcp342x other(sim::Mcp342x::Part::Mcp3424);
    bus_.Attach(0x6C, other);
    Push("settings/i2c_address", 1.0);
    EXPECT_EQ(configOfOneReading(), -1);
    EXPECT_EQ(other.ConfigLog().size(), 5u);
    // 4 is refused: the address stays; 256 is code 0: back to 0x68.
    Push("settings/i2c_address", 4.0);
    EXPECT_EQ(configOfOneReading(), -1);
    Push("settings/i2c_address", 256.0);
    EXPECT_EQ(configOfOneReading(), 0xC2);
}

TEST_F(ConverterResourcesTest, EnOceanModeDeletionKeepsTheAddOnChoice)
{
    DeleteMainResourcesUC(3);
    std::vector<hub_Resource> left = hub_List("");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].path, "settings/addon_type");
    EXPECT_TRUE(log_.Contains("Clear Main Resources."));
}
}  // namespace
