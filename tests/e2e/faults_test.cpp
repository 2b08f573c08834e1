// The gateway with the real programs on a device that misbehaves, through the simulator's fault
// switches: the radio port pulled out and plugged in again, noise between radio frames, an AT
// modem that does not answer or is not there, an I2C bus or chip that is gone, and a Modbus
// board that answers wrongly or not at all. Each test watches what the gateway publishes then.
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_fixture.h"
#include "test_support.h"

namespace
{
using Words = std::vector<std::string>;

class FaultTest : public DeviceTest
{
  protected:
    // The gateway's log holds this text ("I2C BUS OK.") as a whole line's text.
    bool Logged(const std::string& text)
    {
        return gateway_->Output().find(" | " + text + "\n") != std::string::npos;
    }
    bool LoggedSoon(const std::string& text)
    {
        return Eventually([&] { return Logged(text); });
    }
    // Still running, not ended and waiting to be reaped.
    bool GatewayRuns()
    {
        std::ifstream stat("/proc/" + std::to_string(gateway_->Pid()) + "/stat");
        std::string pid, name, state;
        return static_cast<bool>(stat >> pid >> name >> state) && state != "Z";
    }
    bool Reads(const std::string& path, const std::string& value)
    {
        return Eventually([&] { return Get(path) == value + "\n"; });
    }
};

// ---- the radio

constexpr const char* HUMIDITY_SENSOR = "sensors/E0180a1b2/data";
constexpr const char* CONTACT_SENSOR = "sensors/E01020304/data";
// Humidity 40 %, 21.12 degrees; the contact closed. CRC-8 (polynomial 0x07) worked out apart.
constexpr const char* HUMIDITY_FRAME = "55000a0701eba50064840a0180a1b20001ffffffff2d0025";
constexpr const char* HUMIDITY_40 = "{\"Humidity\":40.00,\"Temperature\":21.12}";
constexpr const char* CONTACT_FRAME =
    "5500070701"
    "7ad509010203040001ffffffff2d00d0";
constexpr const char* CONTACT_CLOSED = "{\"Magnet_present\":1}";

class RadioFaultTest : public FaultTest
{
  protected:
    // Two sensors the gateway learned in an earlier run, with their profiles set.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartDevice({"--card", "enocean"}));
        ASSERT_EQ(Ctl({"sensor-add", "A50401", "0180a1b2"}), "");
        ASSERT_EQ(Ctl({"sensor-add", "D50001", "01020304"}), "");
        std::ofstream(root_.Path("mnt/userrw/EnOcean.txt")) << "E0180a1b2\nE01020304\n";
        ASSERT_NO_FATAL_FAILURE(StartGateway());
        ASSERT_EQ(Dhub({"push", "sensors/E0180a1b2/eep", "A50401"}), 0);
        ASSERT_EQ(Dhub({"push", "sensors/E01020304/eep", "D50001"}), 0);
        // The profiles reach the gateway a little later: decoded telegrams show they did.
        ASSERT_TRUE(HumidityReaches("10")) << Get(HUMIDITY_SENSOR);
        ASSERT_TRUE(Eventually(
            [&]
            {
                Ctl({"sensor-send", "01020304", "Magnet_present=0"});
                return Get(CONTACT_SENSOR) == "{\"Magnet_present\":0}\n";
            }));
    }
    // The humidity sensor sends until its telegram is published.
    bool HumidityReaches(const std::string& percent)
    {
        return Eventually(
            [&]
            {
                Ctl({"sensor-send", "0180a1b2", "Humidity=" + percent});
                return Get(HUMIDITY_SENSOR).find("\"Humidity\":" + percent + ".00,") !=
                       std::string::npos;
            });
    }
};

TEST_F(RadioFaultTest, PortPulledOutAndBackCarriesTelegramsBothWaysAgain)
{
    ASSERT_TRUE(HumidityReaches("40")) << Get(HUMIDITY_SENSOR);

    ASSERT_EQ(Ctl({"port", "ttyHS0", "off"}), "");
    ASSERT_TRUE(LoggedSoon("ESP3 port /dev/ttyHS0 lost; waiting for it to come back."))
        << gateway_->Output();
    // What the gateway sends meanwhile waits for the port; what the sensor sends is lost.
    std::string out;
    ASSERT_EQ(
        RunProgram("quenmira-cli", {"--root", root_.Dir(), "enocean", "send", "05", "03"}, &out), 0)
        << out;
    Ctl({"sensor-send", "0180a1b2", "Humidity=50"});
    Ctl({"esp3-sent", "--clear"});

    ASSERT_EQ(Ctl({"port", "ttyHS0", "on"}), "");
    ASSERT_TRUE(LoggedSoon("ESP3 port /dev/ttyHS0 is back.")) << gateway_->Output();
    EXPECT_TRUE(HumidityReaches("60")) << Get(HUMIDITY_SENSOR);
    // The common command queued while the port was away, framed whole.
    EXPECT_TRUE(Eventually([&] { return Ctl({"esp3-sent"}) == "5500010005700309\n"; }))
        << Ctl({"esp3-sent"});
    EXPECT_TRUE(GatewayRuns());
}

TEST_F(RadioFaultTest, NoiseBetweenFramesIsDroppedAndTheFramesDecoded)
{
    // Stray bytes and a header cut short by the next frame's sync, all in one read.
    ASSERT_EQ(Ctl({"esp3-send", std::string(HUMIDITY_FRAME) + "00ffa55a551234" + CONTACT_FRAME}),
              "");
    EXPECT_TRUE(Reads(HUMIDITY_SENSOR, HUMIDITY_40)) << Get(HUMIDITY_SENSOR);
    EXPECT_TRUE(Reads(CONTACT_SENSOR, CONTACT_CLOSED)) << Get(CONTACT_SENSOR);
    EXPECT_TRUE(LoggedSoon("Wrong CRC."));

    // Random noise: this seed's 64 bytes hold two sync bytes whose headers fail their CRC, and
    // end outside any frame.
    ASSERT_EQ(Ctl({"sensor-send", "01020304", "Magnet_present=0"}), "");
    ASSERT_TRUE(Reads(CONTACT_SENSOR, "{\"Magnet_present\":0}"));
    ASSERT_EQ(Ctl({"esp3-noise", "64", "--seed", "187"}).size(), 129u);
    ASSERT_EQ(Ctl({"sensor-send", "01020304", "Magnet_present=1"}), "");
    EXPECT_TRUE(Reads(CONTACT_SENSOR, CONTACT_CLOSED)) << Get(CONTACT_SENSOR);
    EXPECT_TRUE(GatewayRuns());
}

// ---- the AT modem

constexpr const char* RULE = "-----------------------------------------";

struct ModemCase
{
    const char* name;
    Words fault;
    const char* heard;  // at-log once the start is past the modem
};

void PrintTo(const ModemCase& c, std::ostream* os)
{
    *os << c.name;
}

class ModemFaultTest : public FaultTest, public ::testing::WithParamInterface<ModemCase>
{
};

// The gateway goes on past the modem, each command given up after its 2 s time-out; the rest of
// its start does not depend on the modem.
TEST_P(ModemFaultTest, StartGoesOnWithoutAnswers)
{
    ASSERT_NO_FATAL_FAILURE(StartDevice({"--card", "enocean"}));
    ASSERT_EQ(Ctl(GetParam().fault), "");
    gateway_ = std::make_unique<Program>("quenmira", Words{}, true);
    std::string log;
    ASSERT_TRUE(Eventually(
        [&]
        {
            log = gateway_->Output();
            size_t first = log.find(RULE);
            return first != std::string::npos && log.find(RULE, first + 1) != std::string::npos;
        }))
        << log;
    const size_t first = log.find(RULE);
    const std::string between = log.substr(first, log.find(RULE, first + 1) - first);
    // No answer of the modem's among the lines between the rules.
    EXPECT_EQ(between.find(" | OK\n"), std::string::npos) << between;
    EXPECT_EQ(between.find(" | !MAPUART: 17,1\n"), std::string::npos) << between;
    EXPECT_TRUE(Eventually([&] { return Ctl({"at-log"}) == GetParam().heard; })) << Ctl({"at-log"});
    EXPECT_TRUE(GatewayRuns());
    // Its start goes on blocking the loop for its 3 s pause, and a termination signal waits
    // for the loop.
    gateway_->Kill(SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(
    Modem, ModemFaultTest,
    ::testing::Values(ModemCase{"Silent", {"at-fault", "silent"}, "AT!MAPUART?\nAT!MAPUART=17,2\n"},
                      ModemCase{"Gone", {"port", "ttyAT", "off"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the I2C bus

struct BusCase
{
    const char* name;
    Words fault, repair;
    const char* value;   // uc_input1/value read with the fault ("50": nothing published)
    const char* reboot;  // the first reboot request's reason; "" none
};

void PrintTo(const BusCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConverterBusTest : public FaultTest
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartDevice({"--card", "converter"}));
        ASSERT_NO_FATAL_FAILURE(StartGateway());
        // 1 V is half the converter's range at its defaults (16 bits, zero-based, gain 1).
        ASSERT_EQ(Ctl({"adc", "68", "1", "1.0"}), "");
        ASSERT_EQ(Dhub({"push", "uc_input1/enable", "true"}), 0);
    }
    // The converter's outage was logged.
    bool Warned() { return gateway_->Output().find("does not answer") != std::string::npos; }
    // Reads input 1 once, by its trigger: true once the value published is value.
    bool Reading(const std::string& value)
    {
        if (Dhub({"push", "uc_input1/trigger"}) != 0) return false;
        return Reads("uc_input1/value", value);
    }
};

// A client's value handler makes the driver sample on a thread of its own, which asks for the
// reboot there.
TEST_F(ConverterBusTest, SamplingThreadAsksForARebootAndGoesOn)
{
    std::string out;
    ASSERT_EQ(RunProgram("quenmira-cli", {"--root", root_.Dir(), "adc", "interval", "200"}, &out),
              0)
        << out;
    Program watch("quenmira-cli",
                  {"--root", root_.Dir(), "adc", "watch", "--mask", "1", "--timeout", "30"});
    auto printed = [&](const std::string& line)
    { return Eventually([&] { return watch.Output().find(line + "\n") != std::string::npos; }); };
    ASSERT_TRUE(printed("value 1 16000 50 12")) << watch.Output();
    ASSERT_EQ(Ctl({"i2c-bus", "off"}), "");
    EXPECT_TRUE(Eventually([&] { return Ctl({"reboots"}) != "0\n"; }));
    // Every trial fails: no reading reaches the handler (not 0 %), and the outage is told once.
    EXPECT_TRUE(Eventually([&] { return Warned(); })) << gateway_->Output();
    EXPECT_EQ(watch.Output().find("value 1 0 "), std::string::npos) << watch.Output();
    ASSERT_EQ(Ctl({"i2c-bus", "on"}), "");
    Ctl({"adc", "68", "1", "1.5"});
    EXPECT_TRUE(printed("value 1 24000 75 16")) << watch.Output();
    EXPECT_TRUE(GatewayRuns());
}

class BusFaultTest : public ConverterBusTest, public ::testing::WithParamInterface<BusCase>
{
};

TEST_P(BusFaultTest, ConverterReadsAsItsFaultAllowsAndRecovers)
{
    const BusCase& c = GetParam();
    ASSERT_TRUE(Reading("50"));
    ASSERT_EQ(Ctl(c.fault), "");
    Ctl({"adc", "68", "1", "1.5"});
    EXPECT_TRUE(Reading(c.value)) << Get("uc_input1/value");
    if (std::string(c.value) == "50")
    {
        EXPECT_TRUE(Eventually([&] { return Warned(); })) << gateway_->Output();
        EXPECT_EQ(Get("uc_input1/value"), "50\n");
    }
    const std::string reasons = Ctl({"reboot-log"});
    EXPECT_EQ(reasons.substr(0, reasons.find('\n')), c.reboot);
    if (*c.reboot != '\0')
    {
        EXPECT_TRUE(LoggedSoon(c.reboot));
    }
    ASSERT_EQ(Ctl(c.repair), "");
    EXPECT_TRUE(Reading("75")) << Get("uc_input1/value");
    EXPECT_TRUE(GatewayRuns());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BusFaultTest,
    ::testing::Values(
        // Every trial fails: no reading, nothing published (not 0 %), a warning.
        BusCase{"BusGone", {"i2c-bus", "off"}, {"i2c-bus", "on"}, "50", "I2C BUS not presented"},
        BusCase{"ConverterSilent",
                {"i2c-fault", "0x68", "nak"},
                {"i2c-fault", "0x68", "none"},
                "50",
                ""},
        // The converter still answers; only the check asks for a reboot.
        BusCase{"BusCheckSilent",
                {"i2c-fault", "0x53", "nak"},
                {"i2c-fault", "0x53", "none"},
                "75",
                "I2C Address Error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FaultTest, ExpanderCardWithTheBusGoneLogsAndIsSetUpOnceItIsBack)
{
    ASSERT_NO_FATAL_FAILURE(StartDevice({"--card", "converter", "--addon", "expander"}));
    ASSERT_NO_FATAL_FAILURE(StartGateway());
    ASSERT_EQ(Ctl({"i2c-bus", "off"}), "");
    ASSERT_EQ(Dhub({"push", "settings/addon_type", "4"}), 0);
    ASSERT_TRUE(Eventually([&] { return Exists("addon/input8"); })) << gateway_->Output();
    for (const char* reg : {"0x01", "0x02", "0x05", "0x06"})
        EXPECT_TRUE(LoggedSoon(std::string(reg) + " Failed.")) << reg;
    EXPECT_TRUE(LoggedSoon("I2C BUS not presented"));
    EXPECT_EQ(Ctl({"reboot-log"}).substr(0, 22), "I2C BUS not presented\n");
    EXPECT_EQ(Get("addon/input1"), "false\n");

    // Back: an address push runs the setup writes again.
    ASSERT_EQ(Ctl({"i2c-bus", "on"}), "");
    ASSERT_EQ(Dhub({"push", "addon/i2c_address", "0"}), 0);
    EXPECT_TRUE(Eventually(
        [&] {
            return Ctl({"expander", "20", "regs"}).find("IOCON 0x24") != std::string::npos;
        }));
    EXPECT_TRUE(GatewayRuns());
}

TEST_F(FaultTest, ExpanderInputChangedWhileTheBusIsGoneIsPublishedOnceItIsBack)
{
    ASSERT_NO_FATAL_FAILURE(StartDevice({"--card", "converter", "--addon", "expander"}));
    ASSERT_NO_FATAL_FAILURE(StartGateway());
    ASSERT_EQ(Dhub({"push", "settings/addon_type", "4"}), 0);
    ASSERT_TRUE(Eventually([&] { return Exists("addon/input8"); })) << gateway_->Output();
    // Inputs are active low.
    Ctl({"expander", "20", "in", "FE"});
    ASSERT_TRUE(Reads("addon/input1", "true"));

    ASSERT_EQ(Ctl({"i2c-bus", "off"}), "");
    Ctl({"expander", "20", "in", "FC"});
    ASSERT_TRUE(LoggedSoon("Expander port not read; trying again in 1000 ms."))
        << gateway_->Output();
    EXPECT_EQ(Get("addon/input1"), "true\n");
    EXPECT_EQ(Get("addon/input2"), "false\n");
    ASSERT_EQ(Ctl({"i2c-bus", "on"}), "");
    EXPECT_TRUE(Reads("addon/input2", "true"));
    EXPECT_EQ(Get("addon/input1"), "true\n");
    EXPECT_TRUE(GatewayRuns());
}

// ---- the Modbus board

struct BoardCase
{
    const char* name;
    const char* fault;
    // true: the answers still reach the Data Hub; false: none is published while the fault
    // lasts.
    bool published;
    const char* logged;  // "" nothing particular
};

void PrintTo(const BoardCase& c, std::ostream* os)
{
    *os << c.name;
}

class BoardTest : public FaultTest
{
  protected:
    void SetUp() override
    {
        // Polls come every second: the few queued behind the board's first writes are soon
        // answered, and then none is on the line most of the time, when a test switches the
        // board's fault.
        ASSERT_NO_FATAL_FAILURE(StartModbusBoard("1"));
        watch_ = std::make_unique<Program>(
            "dhub", Words{"--root", root_.Dir(), "watch", "addon/analog_input1"});
    }
    // Analog input 1's register as the plain range publishes it.
    static double Percent(int reg) { return reg * 100 / 982.08; }
    // Every value pushed to analog input 1 since the watch began, in order.
    std::vector<double> Pushed()
    {
        std::vector<double> out;
        std::istringstream in(watch_->Output());
        for (std::string line; std::getline(in, line);)
            out.push_back(std::strtod(line.substr(line.find('\t') + 1).c_str(), nullptr));
        return out;
    }
    bool Watched(int reg)
    {
        return Eventually(
            [&]
            {
                std::vector<double> v = Pushed();
                return !v.empty() && std::fabs(v.back() - Percent(reg)) < 0.01;
            });
    }
    size_t PollsHeard()
    {
        const std::string heard = Ctl({"board8i8o-heard"});
        size_t n = 0;
        for (size_t at = heard.find("0103002f000af404"); at != std::string::npos;
             at = heard.find("0103002f000af404", at + 1))
            n++;
        return n;
    }

    std::unique_ptr<Program> watch_;
};

TEST_F(BoardTest, PortPulledOutAndBackIsPolledAgain)
{
    Ctl({"board8i8o", "ai", "1", "100"});
    ASSERT_TRUE(Watched(100));
    ASSERT_EQ(Ctl({"port", "ttyHS1", "off"}), "");
    ASSERT_TRUE(LoggedSoon("Modbus port /dev/ttyHS1 hung up; waiting for it to come back."))
        << gateway_->Output();
    ASSERT_EQ(Ctl({"port", "ttyHS1", "on"}), "");
    Ctl({"board8i8o", "ai", "1", "500"});
    EXPECT_TRUE(LoggedSoon("Modbus port /dev/ttyHS1 is back."));
    EXPECT_TRUE(Watched(500));
    EXPECT_TRUE(GatewayRuns());
}

TEST_F(BoardTest, WriteRefusedWithAnExceptionIsLoggedAndNotSentAgain)
{
    Ctl({"board8i8o", "ai", "1", "100"});
    ASSERT_TRUE(Watched(100));
    Ctl({"board8i8o", "fault", "exception"});
    Ctl({"board8i8o-heard", "--clear"});
    ASSERT_EQ(Dhub({"push", "addon/digital_output1", "true"}), 0);
    ASSERT_TRUE(LoggedSoon("Modbus write 01050000ff00 answered without its echo; dropped."))
        << gateway_->Output();
    // Polls go on meanwhile; the write was on the line once.
    ASSERT_TRUE(Eventually([&] { return PollsHeard() >= 2; }));
    const std::string heard = Ctl({"board8i8o-heard"});
    const size_t first = heard.find("01050000ff008c3a");
    ASSERT_NE(first, std::string::npos) << heard;
    EXPECT_EQ(heard.find("01050000ff008c3a", first + 1), std::string::npos) << heard;
    EXPECT_FALSE(Logged("Modbus write 01050000ff00 not answered; sending it again."));
    EXPECT_TRUE(GatewayRuns());
}

class BoardFaultTest : public BoardTest, public ::testing::WithParamInterface<BoardCase>
{
};

TEST_P(BoardFaultTest, PublishesWhatTheLinkAccepts)
{
    const BoardCase& c = GetParam();
    Ctl({"board8i8o", "ai", "1", "100"});
    ASSERT_TRUE(Watched(100));

    Ctl({"board8i8o", "fault", c.fault});
    Ctl({"board8i8o", "ai", "1", "500"});
    Ctl({"board8i8o-heard", "--clear"});
    if (c.published)
    {
        EXPECT_TRUE(Watched(500));
    }
    else
    {
        // A poll heard now draws an answer with 500 as the fault makes it (one heard before
        // the clear costs the link one more time-out). The next poll goes out once the link is
        // done with it, and draws a good answer with 900.
        ASSERT_TRUE(Eventually([&] { return PollsHeard() >= 1; }));
        Ctl({"board8i8o", "ai", "1", "900"});
        Ctl({"board8i8o", "fault", "none"});
        ASSERT_TRUE(Watched(900));
        for (double v : Pushed())
            EXPECT_GT(std::fabs(v - Percent(500)), 0.01);
    }
    if (*c.logged != '\0')
    {
        EXPECT_TRUE(LoggedSoon(c.logged));
    }
    EXPECT_TRUE(GatewayRuns());
}

// The answers after the link gave up on a request (the late fault) are checked on the manual
// clock beside the link's code: they take 3.5 s.
INSTANTIATE_TEST_SUITE_P(
    Faults, BoardFaultTest,
    ::testing::Values(
        // No answer: given up after 1.5 to 3 s. One of function 4 or an exception: accepted by
        // the link (its CRC is good) and passed over by the board, which reads its poll's
        // answers only.
        BoardCase{"Silent", "silent", false, ""}, BoardCase{"WrongFunction", "function", false, ""},
        BoardCase{"Exception", "exception", false, ""},
        BoardCase{"WrongCrc", "crc", false, "XXXXXXXXXXX  CRC Error  XXXXXXXXXXXXXXX"},
        BoardCase{"InPieces", "split", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });
}  // namespace
