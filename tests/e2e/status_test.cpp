// The gateway's status/ branch with the real programs: what it counts when the radio line is
// noisy, the Modbus board is silent and the converter is stuck, read back through dhub.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_fixture.h"
#include "esp3.h"

namespace
{
class StatusE2eTest : public DeviceTest
{
  protected:
    // The counters are published every second rather than every minute.
    void SetUp() override { setenv("QUENMIRA_STATUS_PERIOD_MS", "1000", 1); }
    void TearDown() override { unsetenv("QUENMIRA_STATUS_PERIOD_MS"); }
    // The number a status resource holds; -1 without one.
    double Counter(const std::string& path)
    {
        const std::string text = Get(path);
        return text.empty() ? -1 : std::strtod(text.c_str(), nullptr);
    }
    bool Reaches(const std::string& path, double atLeast)
    {
        return Eventually([&] { return Counter(path) >= atLeast; });
    }
};

// A header that fails its CRC, a packet that fails its data CRC and one that announces no data:
// each reason its own count, and the good telegram beside them counted as received.
TEST_F(StatusE2eTest, RadioNoiseRaisesTheDropCountersOfItsReasons)
{
    ASSERT_NO_FATAL_FAILURE(StartDevice({"--card", "enocean"}));
    ASSERT_NO_FATAL_FAILURE(StartGateway());
    ASSERT_TRUE(Reaches("status/radio/telegrams", 0));
    const sim::esp3::Bytes telegram = {0xa5, 0x11, 0x22, 0x33, 0x08, 0x01, 0x02, 0x03, 0x04, 0x00};
    const sim::esp3::Bytes optional = {0x01, 0xff, 0xff, 0xff, 0xff, 0x2d, 0x00};
    sim::esp3::Bytes badHeader = sim::esp3::Encode({1, telegram, optional});
    badHeader[5] ^= 0xff;
    sim::esp3::Bytes badData = sim::esp3::Encode({1, telegram, optional});
    badData.back() ^= 0xff;
    // A header with its CRC right that announces no data.
    sim::esp3::Bytes empty = {0x55, 0x00, 0x00, 0x00, 0x01};
    empty.push_back(sim::esp3::Crc8(sim::esp3::Bytes(empty.begin() + 1, empty.end())));
    for (const auto& frame :
         {badHeader, badData, empty, sim::esp3::Encode({1, telegram, optional})})
        ASSERT_EQ(Ctl({"esp3-send", sim::esp3::ToHex(frame)}), "");
    ASSERT_TRUE(Reaches("status/radio/telegrams", 1)) << gateway_->Output();
    const double headerCrc = Counter("status/radio/dropped/header_crc");
    const double dataCrc = Counter("status/radio/dropped/data_crc");
    const double length = Counter("status/radio/dropped/length");
    const double cutOff = Counter("status/radio/dropped/timeout");
    const std::string counts = "header_crc " + std::to_string(headerCrc) + ", data_crc " +
                               std::to_string(dataCrc) + ", length " + std::to_string(length) +
                               ", timeout " + std::to_string(cutOff);
    // Every dropped frame is counted once. A loaded machine may hand the gateway a frame in two
    // reads more than 100 ms apart: the frame then counts as cut off (its checks decide only
    // whether the bytes after the pause complete it), so its own reason shows one less.
    EXPECT_EQ(headerCrc + dataCrc + length + cutOff, 3) << counts;
    EXPECT_LE(headerCrc, 1) << counts;
    EXPECT_LE(dataCrc, 1) << counts;
    EXPECT_LE(length, 1) << counts;
    if (cutOff == 0)
    {
        EXPECT_EQ(headerCrc, 1) << counts;
        EXPECT_EQ(dataCrc, 1) << counts;
        EXPECT_EQ(length, 1) << counts;
    }
    EXPECT_EQ(Counter("status/radio/unknown_telegrams"), 1);
}

// Every poll of a board that says nothing is dropped by the anti-lock timer and counted.
TEST_F(StatusE2eTest, ASilentModbusBoardRaisesTimeouts)
{
    ASSERT_NO_FATAL_FAILURE(StartModbusBoard("1"));
    ASSERT_TRUE(Reaches("status/modbus/answers", 1));
    EXPECT_EQ(Counter("status/modbus/timeouts"), 0);
    ASSERT_EQ(Ctl({"board8i8o", "fault", "silent"}), "");
    EXPECT_TRUE(Reaches("status/modbus/timeouts", 2)) << Get("status/modbus/timeouts");
    EXPECT_GE(Counter("status/modbus/requests"), Counter("status/modbus/answers") + 2);
    EXPECT_GE(Counter("status/modbus/queue_high"), 1);
}

// A converter that never finishes a conversion fails all five trials of every reading.
TEST_F(StatusE2eTest, AStuckConverterRaisesFailedTrials)
{
    ASSERT_NO_FATAL_FAILURE(StartDevice({"--card", "converter"}));
    ASSERT_NO_FATAL_FAILURE(StartGateway());
    ASSERT_EQ(Dhub({"push", "uc_input1/enable", "true"}), 0);
    ASSERT_EQ(Dhub({"push", "uc_input1/trigger"}), 0);
    ASSERT_TRUE(Reaches("status/converter/readings", 1));
    EXPECT_EQ(Counter("status/converter/failed_trials"), 0);
    ASSERT_EQ(Ctl({"adc-stuck", "68", "on"}), "");
    ASSERT_EQ(Dhub({"push", "uc_input1/trigger"}), 0);
    EXPECT_TRUE(Reaches("status/converter/failed_trials", 5))
        << Get("status/converter/failed_trials");
    EXPECT_GE(Counter("status/converter/readings"), 2);
}
}  // namespace
