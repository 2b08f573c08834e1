// The EnOcean gateway end to end with the real programs: sensors learned through the Data Hub,
// their data decoded and published, disabled, deleted, and found again after a restart.
#include <signal.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_fixture.h"

namespace
{
class EnOceanTest : public DeviceTest
{
  protected:
    void SetUp() override
    {
        StartDevice({"--card", "enocean"});
        ASSERT_EQ(Ctl({"sensor-add", "A50401", "0180a1b2"}), "");
        ASSERT_EQ(Ctl({"sensor-add", "D23200", "0a0b0c0d"}), "");
    }
};

TEST_F(EnOceanTest, LearnDecodeDisableDeleteAndRestart)
{
    StartGateway();

    // Learn: two pushes of the trigger less than 5 s apart; the transceiver's sensors teach in.
    ASSERT_EQ(Dhub({"push", "settings/learn"}), 0);
    ASSERT_EQ(Dhub({"push", "settings/learn"}), 0);
    ASSERT_TRUE(Eventually([&] { return Ctl({"learn"}) == "on\n"; }));
    ASSERT_TRUE(Eventually(
        [&] { return Exists("sensors/E0180a1b2/data") && Exists("sensors/E0a0b0c0d/data"); }));
    for (const char* s : {"description", "eep", "enable", "delete", "secure", "data"})
    {
        EXPECT_TRUE(Exists(std::string("sensors/E0180a1b2/") + s)) << s;
    }
    // The universal teach-in names the VLD sensor's profile.
    EXPECT_EQ(Get("sensors/E0a0b0c0d/eep"), "\"d23200\"\n");
    EXPECT_EQ(Get("sensors/E0180a1b2/enable"), "true\n");
    // The cloud names the profile of the sensor that taught in with a 4BS telegram; the VLD
    // sensor keeps the one its universal teach-in announced, across the restart below.
    ASSERT_EQ(Dhub({"push", "sensors/E0180a1b2/eep", "A50401"}), 0);

    // Learn mode lasts 65 s and ends with the process; a restart decodes at once and finds the
    // learned sensors again.
    StartGateway();
    ASSERT_EQ(Ctl({"sensor-send", "0180a1b2", "Humidity=40", "Temperature=21.12"}), "");
    ASSERT_TRUE(Eventually(
        [&] {
            return Get("sensors/E0180a1b2/data") == "{\"Humidity\":40.00,\"Temperature\":21.12}\n";
        }))
        << Get("sensors/E0180a1b2/data");
    ASSERT_EQ(Ctl({"sensor-send", "0a0b0c0d", "Current=12.5"}), "");
    ASSERT_TRUE(
        Eventually([&] { return Get("sensors/E0a0b0c0d/data") == "{\"Current\":12.50}\n"; }))
        << Get("sensors/E0a0b0c0d/data");

    // Disabled: its telegrams are no longer published; the other sensor's still are.
    ASSERT_EQ(Dhub({"push", "sensors/E0180a1b2/enable", "false"}), 0);
    ASSERT_EQ(Ctl({"sensor-send", "0180a1b2", "Humidity=60"}), "");
    ASSERT_EQ(Ctl({"sensor-send", "0a0b0c0d", "Current=3"}), "");
    ASSERT_TRUE(
        Eventually([&] { return Get("sensors/E0a0b0c0d/data") == "{\"Current\":3.00}\n"; }));
    EXPECT_EQ(Get("sensors/E0180a1b2/data"), "{\"Humidity\":40.00,\"Temperature\":21.12}\n");

    // Deleted by two pushes: the branch goes and the transceiver is told.
    ASSERT_EQ(Dhub({"push", "sensors/E0180a1b2/delete"}), 0);
    ASSERT_EQ(Dhub({"push", "sensors/E0180a1b2/delete"}), 0);
    ASSERT_TRUE(Eventually([&] { return !Exists("sensors/E0180a1b2/data"); }));
    ASSERT_TRUE(Eventually([&] { return Ctl({"esp3-deletes"}) == "0180a1b2\n"; }));
    EXPECT_NE(Ctl({"esp3-sent"}).find("1a0180a1b2"), std::string::npos);

    // After another restart only the remaining sensor is back.
    StartGateway();
    EXPECT_FALSE(Exists("sensors/E0180a1b2/data"));
    EXPECT_TRUE(Exists("sensors/E0a0b0c0d/data"));
    ASSERT_EQ(Ctl({"sensor-send", "0a0b0c0d", "Current=7"}), "");
    ASSERT_TRUE(
        Eventually([&] { return Get("sensors/E0a0b0c0d/data") == "{\"Current\":7.00}\n"; }));
}

// A Data Hub that is there but answers nothing (stopped, stuck) must not hold the gateway for
// good: past its bound the gateway ends, for its supervisor to start it again.
TEST_F(EnOceanTest, StuckDataHubEndsTheGatewayWithinTheBound)
{
    ASSERT_EQ(setenv("QUENMIRA_DATAHUB_TIMEOUT_MS", "500", 1), 0);
    StartGateway();
    unsetenv("QUENMIRA_DATAHUB_TIMEOUT_MS");
    ASSERT_EQ(Dhub({"push", "settings/learn"}), 0);
    ASSERT_EQ(Dhub({"push", "settings/learn"}), 0);
    ASSERT_TRUE(Eventually([&] { return Exists("sensors/E0a0b0c0d/data"); }));

    hub_->Kill(SIGSTOP);
    // A new sensor's teach-in makes the gateway create its resources: calls that wait.
    ASSERT_EQ(Ctl({"sensor-add", "A50401", "01020304"}), "");
    ASSERT_EQ(Ctl({"sensor-teach", "01020304"}), "");
    EXPECT_EQ(gateway_->Wait(), 1);
    hub_->Kill(SIGCONT);
    EXPECT_NE(gateway_->Output().find("The Data Hub stopped answering (nothing within 500 ms)"),
              std::string::npos)
        << gateway_->Output();
}

// A gateway that only publishes telegrams waits for no answer: its round trip finds the stopped
// Data Hub all the same, within the period and the bound together.
TEST_F(EnOceanTest, StuckDataHubEndsAGatewayThatOnlyPublishes)
{
    ASSERT_EQ(setenv("QUENMIRA_DATAHUB_TIMEOUT_MS", "500", 1), 0);
    StartGateway();
    ASSERT_EQ(Dhub({"push", "settings/learn"}), 0);
    ASSERT_EQ(Dhub({"push", "settings/learn"}), 0);
    ASSERT_TRUE(Eventually([&] { return Exists("sensors/E0a0b0c0d/data"); }));
    // Learn mode decodes nothing; a start ends it.
    StartGateway();
    unsetenv("QUENMIRA_DATAHUB_TIMEOUT_MS");
    ASSERT_EQ(Ctl({"sensor-send", "0a0b0c0d", "Current=7"}), "");
    ASSERT_TRUE(
        Eventually([&] { return Get("sensors/E0a0b0c0d/data") == "{\"Current\":7.00}\n"; }));

    hub_->Kill(SIGSTOP);
    ASSERT_EQ(Ctl({"sensor-send", "0a0b0c0d", "Current=8"}), "");
    EXPECT_EQ(gateway_->Wait(), 1);
    hub_->Kill(SIGCONT);
    EXPECT_NE(gateway_->Output().find("The Data Hub stopped answering (nothing within 500 ms)"),
              std::string::npos)
        << gateway_->Output();
}

// A sensor of a profile outside the ten (A5-02-05, sender 05060708) taught in with its profile
// and its telegram decoded into values. The frames as the transceiver writes them: RORG A5,
// data, sender, status, the optional data 01 ffffffff 2d 00 (-45 dBm), CRCs.
constexpr const char* TEACH_IN_A50205 = "55000a0701eba508280b80050607080001ffffffff2d0027";
constexpr const char* TEMPERATURE_A50205 = "55000a0701eba500008008050607080001ffffffff2d00c7";

TEST_F(EnOceanTest, CatalogueProfileLearnedByTeachInPublishesValues)
{
    StartGateway();
    ASSERT_EQ(Dhub({"push", "settings/teach_in_profile", "true"}), 0);
    ASSERT_EQ(Dhub({"push", "settings/learn"}), 0);
    ASSERT_EQ(Dhub({"push", "settings/learn"}), 0);
    ASSERT_TRUE(Eventually([&] { return Ctl({"learn"}) == "on\n"; }));
    ASSERT_EQ(Ctl({"esp3-send", TEACH_IN_A50205}), "");
    ASSERT_TRUE(Eventually([&] { return Get("sensors/E05060708/eep") == "\"a50205\"\n"; }))
        << Get("sensors/E05060708/eep");
    EXPECT_TRUE(Exists("sensors/E05060708/values"));

    // A start ends learn mode.
    StartGateway();
    ASSERT_EQ(Ctl({"esp3-send", TEMPERATURE_A50205}), "");
    ASSERT_TRUE(
        Eventually([&] { return Get("sensors/E05060708/values") == "{\"Temperature\":19.92}\n"; }))
        << Get("sensors/E05060708/values");
    EXPECT_EQ(Get("sensors/E05060708/data"), "{\"RawData\": \"000080080506070800\"}\n");
    EXPECT_EQ(Get("sensors/E05060708/rssi"), "-45\n");
}
}  // namespace
