// The four-input converter end to end with the real programs: voltages set on the simulated
// converter come out as percentages in the Data Hub, on a period and on a trigger, and the
// settings pushed from the cloud reach the converter as its configuration bytes.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "device_fixture.h"

namespace
{
class ConverterTest : public DeviceTest
{
  protected:
    void SetUp() override
    {
        StartDevice({"--card", "converter"});
        StartGateway();
    }
    // Every configuration byte the converter received since the last look.
    std::vector<std::string> Configs()
    {
        std::istringstream lines(Ctl({"adc-log", "68", "--clear"}));
        std::vector<std::string> out;
        for (std::string l; std::getline(lines, l);)
            out.push_back(l);
        return out;
    }
    double Percent(const std::string& path) { return std::atof(Get(path).c_str()); }
};

TEST_F(ConverterTest, InputsArePublishedOnTheirPeriodAndOnTrigger)
{
    // The defaults in force: 0x68, 16 bits, zero-based, gain 1. 1 V is half of 2.048 V full
    // scale less the 32000-count range: 16000 / 32000.
    ASSERT_EQ(Ctl({"adc", "68", "1", "1.0"}), "");
    ASSERT_EQ(Ctl({"adc", "68", "4", "0.25"}), "");
    ASSERT_EQ(Dhub({"push", "uc_input1/period", "1"}), 0);
    ASSERT_EQ(Dhub({"push", "uc_input1/enable", "true"}), 0);
    ASSERT_TRUE(Eventually([&] { return Get("uc_input1/value") == "50\n"; }))
        << Get("uc_input1/value");
    // It follows the input on its period.
    ASSERT_EQ(Ctl({"adc", "68", "1", "1.5"}), "");
    ASSERT_TRUE(Eventually([&] { return Get("uc_input1/value") == "75\n"; }))
        << Get("uc_input1/value");

    // Input 4 has no period: only its trigger reads it, and only once enabled.
    ASSERT_EQ(Dhub({"push", "uc_input4/trigger"}), 0);
    ASSERT_EQ(Dhub({"push", "uc_input4/enable", "true"}), 0);
    EXPECT_EQ(Dhub({"get", "uc_input4/value"}), 2) << "no value before a trigger";
    ASSERT_EQ(Dhub({"push", "uc_input4/trigger"}), 0);
    // 4000 / 32000
    ASSERT_TRUE(Eventually([&] { return Get("uc_input4/value") == "12.5\n"; }))
        << Get("uc_input4/value");
}

TEST_F(ConverterTest, SettingsReachTheConverterAsConfigurationBytes)
{
    ASSERT_EQ(Ctl({"adc", "68", "3", "0.3"}), "");
    ASSERT_EQ(Dhub({"push", "uc_input3/enable", "true"}), 0);
    auto reading = [&]
    {
        Configs();
        EXPECT_EQ(Dhub({"push", "uc_input3/trigger"}), 0);
        std::vector<std::string> got;
        EXPECT_TRUE(Eventually(
            [&]
            {
                auto more = Configs();
                got.insert(got.end(), more.begin(), more.end());
                return got.size() >= 5;
            }));
        return got;
    };
    // Channel 3, one-shot, 16 bits, gain 1.
    EXPECT_EQ(reading(), std::vector<std::string>(5, "0xC8"));
    ASSERT_EQ(Dhub({"push", "uc_input3/gain", "2"}), 0);
    EXPECT_EQ(reading(), std::vector<std::string>(5, "0xCA"));
    ASSERT_EQ(Dhub({"push", "settings/i2c_high_resolution", "false"}), 0);
    EXPECT_EQ(reading(), std::vector<std::string>(5, "0xC2"));
    // 12 bits, gain 4: 0.3 V x 4 is 1200 of 2000 counts; live zero takes 400 off both.
    ASSERT_EQ(Dhub({"push", "uc_input3/interface", "1"}), 0);
    reading();
    ASSERT_TRUE(Eventually([&] { return Get("uc_input3/value") == "50\n"; }))
        << Get("uc_input3/value");

    // Address selection 3 is 0x6E, where nothing answers: the part at 0x68 hears no more.
    ASSERT_EQ(Dhub({"push", "settings/i2c_address", "3"}), 0);
    Configs();
    ASSERT_EQ(Dhub({"push", "uc_input3/trigger"}), 0);
    ASSERT_TRUE(Eventually([&] { return gateway_->Output().find("6Eh") != std::string::npos; }));
    // Every trial fails: no value (not 0 %), and a warning for the outage.
    ASSERT_TRUE(Eventually(
        [&] { return gateway_->Output().find("does not answer") != std::string::npos; }));
    EXPECT_EQ(Get("uc_input3/value"), "50\n");
    EXPECT_TRUE(Configs().empty());
}
}  // namespace
