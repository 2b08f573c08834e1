// The converter services end to end: quenmira-cli and the client library (from C) against the
// real gateway on the simulated converter card.
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_fixture.h"
#include "le_ExtAdc_client.h"

extern "C"
{
    int adc_c_client_start(uint16_t expectedRaw);
    int adc_c_client_readings(void);
    int adc_c_client_unexpected(void);
    int adc_c_client_percent(le_ExtAdcClient_Service_t service, uint32_t input, double* percentPtr);
}

namespace
{
class AdcE2ETest : public DeviceTest
{
  protected:
    void SetUp() override
    {
        StartDevice({"--card", "converter"});
        StartGateway();
    }
    int Cli(std::vector<std::string> args, std::string* out = nullptr, const std::string& root = "")
    {
        args.insert(args.begin(), {"--root", root.empty() ? root_.Dir() : root, "adc"});
        std::string o;
        int rc = RunProgram("quenmira-cli", args, &o);
        if (out) *out = o;
        return rc;
    }
    // The output of a command that must exit with code.
    std::string Run(const std::vector<std::string>& args, int code = 0)
    {
        std::string out;
        EXPECT_EQ(Cli(args, &out), code) << args[0] << ": " << out;
        return out;
    }
};

TEST_F(AdcE2ETest, EachMessageHasItsCommand)
{
    // The gateway's converter is at 0x68, 16 bits, gain 1: 1 V is 16000 of 32000 counts.
    ASSERT_EQ(Ctl({"adc", "68", "1", "1.0"}), "");
    struct Case
    {
        std::vector<std::string> args;
        std::string out;
        int code;
    };
    const Case cases[] = {
        {{"address", "0"}, "OK\n", 0},
        {{"speed", "1"}, "OK\n", 0},
        {{"gain", "1", "0"}, "OK\n", 0},
        {{"device", "/dev/i2c-4"}, "OK\n", 0},
        {{"interface", "1", "0"}, "", 0},
        {{"converter", "1", "0", "100"}, "OK\n", 0},
        {{"get", "1"}, "OK 16000 50 50\n", 0},
        {{"converter", "1", "5", "5"}, "BAD_PARAMETER\n", 1},
        {{"edges", "1", "10", "0", "1"}, "BAD_PARAMETER\n", 1},
        {{"edges", "1", "0", "1000", "10"}, "OK\n", 0},
        {{"interval", "10000"}, "OK\n", 0},
        {{"measure-now"}, "", 0},
        {{"lock"}, "", 0},
        {{"unlock"}, "", 0},
        // Passed on as given: not one input.
        {{"get", "3"}, "BAD_PARAMETER 0 0 0\n", 0},
        // The add-on converter is not started on this card.
        {{"--addon", "get", "1"}, "FAULT 0 0 0\n", 0},
        {{"--addon", "interval", "1000"}, "FAULT\n", 1},
        {{"get", "1", "--addon"}, "FAULT 0 0 0\n", 0},
    };
    for (const Case& k : cases)
        EXPECT_EQ(Run(k.args, k.code), k.out) << k.args[0];
    // The same reading through the library from C.
    double percent = -1;
    EXPECT_EQ(adc_c_client_percent(LE_EXTADCCLIENT_CARD, LE_EXTADCCLIENT_ADC1, &percent), 0);
    EXPECT_EQ(percent, 50);
    EXPECT_EQ(adc_c_client_percent(LE_EXTADCCLIENT_ADDON, LE_EXTADCCLIENT_ADC1, &percent), -6);
    EXPECT_EQ(percent, 0);
}

TEST_F(AdcE2ETest, NumbersReadBackAsTheSameDouble)
{
    ASSERT_EQ(Ctl({"adc", "68", "1", "1.0"}), "");
    ASSERT_EQ(Run({"interface", "1", "0"}), "");
    // A third can only be written in full: 50 % of it is 0.16666666666666666.
    ASSERT_EQ(Run({"converter", "1", "0", "0.3333333333333333"}), "OK\n");
    std::vector<std::string> f = Words(Run({"get", "1"}));
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0], "OK");
    EXPECT_EQ(std::strtod(f[2].c_str(), nullptr), 50);
    EXPECT_EQ(std::strtod(f[3].c_str(), nullptr), 0.5 * 0.3333333333333333) << f[3];
}

TEST_F(AdcE2ETest, EveryWatcherGetsEachReadingAndAnEndedLockHoldsNothing)
{
    ASSERT_EQ(Ctl({"adc", "68", "1", "1.0"}), "");
    ASSERT_EQ(Run({"interface", "1", "0"}), "");
    ASSERT_EQ(Run({"converter", "1", "0", "100"}), "OK\n");
    ASSERT_EQ(Run({"edges", "1", "0", "10", "1"}), "OK\n");
    ASSERT_EQ(Run({"interval", "1000"}), "OK\n");
    // Its lock goes with the command: sampling is not held back.
    ASSERT_EQ(Run({"lock"}), "");

    // 50 is above 10: the first cycle raises the alert, and only the first.
    EXPECT_EQ(Run({"watch", "--alerts", "--mask", "1", "--count", "1", "--timeout", "20"}),
              "alert 1 2 16000 50 50\n");
    ASSERT_EQ(adc_c_client_start(16000), 1);
    EXPECT_EQ(Run({"watch", "--mask", "1", "--count", "2", "--timeout", "20"}),
              "value 1 16000 50 50\nvalue 1 16000 50 50\n");
    EXPECT_TRUE(RunLoopUntil([] { return adc_c_client_readings() >= 2; }));
    EXPECT_EQ(adc_c_client_unexpected(), 0);
    // No reading in time.
    EXPECT_EQ(Run({"interval", "60000"}), "OK\n");
    EXPECT_EQ(Run({"watch", "--mask", "0", "--count", "1", "--timeout", "0.5"}, 1), "");
}

TEST_F(AdcE2ETest, CommandLinesNotUnderstoodAndNoService)
{
    const std::vector<std::string> notUnderstood[] = {
        {"get"},
        {"get", "one"},
        {"watch", "--mask", "256"},
        {"device", std::string(201, 'x')},
        {"converter", "1", "0"},
        {"reset"},
    };
    for (const auto& args : notUnderstood)
        EXPECT_EQ(Cli(args), 2) << args[0];
    std::string empty = root_.Path("empty");
    ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
    EXPECT_EQ(Cli({"get", "1"}, nullptr, empty), 4);
    EXPECT_EQ(Cli({"--addon", "lock"}, nullptr, empty), 4);
}
}  // namespace
