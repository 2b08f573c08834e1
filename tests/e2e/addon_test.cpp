// The add-on cards end to end with the real programs: the cloud chooses a card through
// "settings/addon_type", inputs changed on the simulated device reach addon/inputN in the Data
// Hub, pushes of addon/outputN reach the pins or the expander's latch, and a bus that fails is
// logged and reported to the simulator as a reboot request.
#include <signal.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "device_fixture.h"

namespace
{
using Lines = std::vector<std::string>;

class AddOnE2eTest : public DeviceTest
{
  protected:
    // The device with the card and add-on, the gateway started, and the add-on chosen.
    void Start(const std::string& card, Lines addon, int type, const std::string& last)
    {
        Lines args = {"--card", card};
        args.insert(args.end(), addon.begin(), addon.end());
        StartDevice(args);
        StartGateway();
        ASSERT_EQ(Dhub({"create", "output", "addon/probe", "trigger"}), 0);
        ASSERT_EQ(Dhub({"push", "settings/addon_type", std::to_string(type)}), 0);
        // The card is up once its last resource is there.
        ASSERT_TRUE(Until([&] { return Exists(last); })) << gateway_->Output();
    }

    // Checks cond until it holds, reading the gateway's log meanwhile so that it never waits on
    // a full pipe.
    bool Until(const std::function<bool()>& cond)
    {
        return Eventually(
            [&]
            {
                gatewayLog_ += gateway_->Output().substr(gatewayLog_.size());
                return cond();
            });
    }
    // The gateway logged this line, or does before the deadline: its lines of a turn of the
    // loop are written at the turn's end, after what the turn pushed to the Data Hub.
    bool Logged(const std::string& line)
    {
        return Eventually(
            [&]
            {
                gatewayLog_ = gateway_->Output();
                return gatewayLog_.find(" | " + line + "\n") != std::string::npos;
            });
    }
    bool GatewayRuns() { return kill(gateway_->Pid(), 0) == 0; }

    // Watches addon/ from now on.
    void Watch()
    {
        watch_ = std::make_unique<Program>("dhub", Lines{"--root", root_.Dir(), "watch", "addon/"});
        // In place once a probe push shows up.
        ASSERT_TRUE(Eventually(
            [&]
            {
                Dhub({"push", "addon/probe"});
                return watch_->WaitForLine("addon/probe\t-", 500);
            }));
        seen_ = watch_->Output().size();
    }
    // The pushes under addon/ since the last look, once the last of them is want's last: a probe
    // pushed after that marks the end, so that a push that came twice shows.
    Lines Pushed(const Lines& want)
    {
        auto lines = [&]
        {
            Lines out;
            std::istringstream in(watch_->Output().substr(seen_));
            for (std::string l; std::getline(in, l);)
            {
                if (l.rfind("addon/probe\t", 0) != 0) out.push_back(l);
            }
            return out;
        };
        Until(
            [&]
            {
                Lines got = lines();
                return got.size() >= want.size() && !want.empty() && got.back() == want.back();
            });
        const size_t probes = Probes();
        Dhub({"push", "addon/probe"});
        Until([&] { return Probes() > probes; });
        Lines got = lines();
        seen_ = watch_->Output().size();
        return got;
    }

    size_t Probes()
    {
        std::string out = "\n";
        out += watch_->Output();
        size_t n = 0;
        for (size_t at = out.find("\naddon/probe\t-\n"); at != std::string::npos;
             at = out.find("\naddon/probe\t-\n", at + 1))
        {
            n++;
        }
        return n;
    }

    std::string Register(const std::string& address, const std::string& name)
    {
        std::istringstream in(Ctl({"expander", address, "regs"}));
        for (std::string l; std::getline(in, l);)
        {
            if (l.rfind(name + " ", 0) == 0) return l.substr(name.size() + 1);
        }
        return "";
    }

    std::unique_ptr<Program> watch_;
    size_t seen_ = 0;
    std::string gatewayLog_;
};

TEST_F(AddOnE2eTest, ModulePinInputsArePublishedOncePerChange)
{
    Start("converter", {"--addon", "gpio"}, 1, "addon/input4");
    EXPECT_TRUE(Logged("Outputs ON."));
    Watch();
    Ctl({"gpio", "42", "1"});
    EXPECT_EQ(Pushed({"addon/input1\ttrue"}), Lines{"addon/input1\ttrue"});
    Ctl({"gpio", "42", "1"});  // no edge
    Ctl({"gpio", "13", "1"});
    EXPECT_EQ(Pushed({"addon/input3\ttrue"}), Lines{"addon/input3\ttrue"});
    Ctl({"gpio", "42", "0"});
    EXPECT_EQ(Pushed({"addon/input1\tfalse"}), Lines{"addon/input1\tfalse"});
    Ctl({"gpio", "8", "0"});
    EXPECT_EQ(Pushed({"addon/input4\tfalse"}), Lines{"addon/input4\tfalse"});
    EXPECT_EQ(Get("addon/input1"), "false\n");
}

TEST_F(AddOnE2eTest, ModulePinOutputsDriveTheirPins)
{
    Start("converter", {"--addon", "gpio"}, 2, "addon/output4");
    EXPECT_TRUE(Logged("Inputs ON."));
    const Lines pins = {"42", "33", "13", "8"};
    for (const auto& pin : pins)
        EXPECT_EQ(Ctl({"gpio", pin}), "output low\n") << pin;
    ASSERT_EQ(Dhub({"push", "addon/output3", "true"}), 0);
    EXPECT_TRUE(Until([&] { return Ctl({"gpio", "13"}) == "output high\n"; }));
    ASSERT_EQ(Dhub({"push", "addon/output4", "true"}), 0);
    EXPECT_TRUE(Until([&] { return Ctl({"gpio", "8"}) == "output high\n"; }));
    ASSERT_EQ(Dhub({"push", "addon/output3", "false"}), 0);
    EXPECT_TRUE(Until([&] { return Ctl({"gpio", "13"}) == "output low\n"; }));
    EXPECT_EQ(Ctl({"gpio", "42"}), "output low\n");
}

// The EnOcean gateway offers the same choice.
TEST_F(AddOnE2eTest, MixedCardBesideTheEnOceanGateway)
{
    Start("enocean", {"--addon", "gpio"}, 3, "addon/output4");
    EXPECT_TRUE(Logged("Outputs/Inputs ON."));
    EXPECT_EQ(Ctl({"gpio", "42"}), "input low\n");
    Watch();
    Ctl({"gpio", "33", "1"});
    EXPECT_EQ(Pushed({"addon/input2\ttrue"}), Lines{"addon/input2\ttrue"});
    ASSERT_EQ(Dhub({"push", "addon/output4", "true"}), 0);
    EXPECT_TRUE(Until([&] { return Ctl({"gpio", "8"}) == "output high\n"; }));
    EXPECT_FALSE(Exists("addon/input3"));
}

TEST_F(AddOnE2eTest, ExpanderInputsArePublishedInChannelOrderOncePerChange)
{
    // Pins 0 and 2 held low from the start: the port reads 0x05.
    StartDevice({"--card", "converter", "--addon", "expander"});
    Ctl({"expander", "20", "in", "FA"});
    StartGateway();
    ASSERT_EQ(Dhub({"create", "output", "addon/probe", "trigger"}), 0);
    ASSERT_EQ(Dhub({"push", "settings/addon_type", "4"}), 0);
    ASSERT_TRUE(Until([&] { return Exists("addon/input8"); }));
    EXPECT_EQ(Get("addon/input1"), "true\n");
    EXPECT_EQ(Get("addon/input2"), "false\n");
    EXPECT_EQ(Get("addon/input3"), "true\n");
    EXPECT_EQ(Register("20", "IOCON"), "0x24");
    EXPECT_EQ(Register("20", "GPINTEN"), "0xFF");

    Watch();
    Ctl({"expander", "20", "in", "BD"});  // pins 1 and 6 go low, 0 and 2 back high
    EXPECT_EQ(Pushed({"addon/input7\ttrue"}), (Lines{"addon/input1\tfalse", "addon/input2\ttrue",
                                                     "addon/input3\tfalse", "addon/input7\ttrue"}));
    EXPECT_TRUE(Logged("Gpio 7 - value:1"));
    // The interrupt was taken: the line is released again.
    EXPECT_EQ(Ctl({"gpio", "8"}), "input high\n");
    EXPECT_EQ(Register("20", "INTF"), "0x00");
    Ctl({"expander", "20", "in", "FF"});
    EXPECT_EQ(Pushed({"addon/input7\tfalse"}),
              (Lines{"addon/input2\tfalse", "addon/input7\tfalse"}));
}

TEST_F(AddOnE2eTest, FourInFourOutLatchCarriesItsOutputs)
{
    Start("converter", {"--addon", "expander"}, 7, "addon/output8");
    EXPECT_TRUE(Logged("Board 4i4o."));
    EXPECT_EQ(Register("20", "IODIR"), "0x0F");
    ASSERT_EQ(Dhub({"push", "addon/output6", "true"}), 0);
    EXPECT_TRUE(Until([&] { return Register("20", "OLAT") == "0x20"; })) << Register("20", "OLAT");
    ASSERT_EQ(Dhub({"push", "addon/output8", "true"}), 0);
    EXPECT_TRUE(Until([&] { return Register("20", "OLAT") == "0xA0"; })) << Register("20", "OLAT");
    // An input beside the outputs.
    Watch();
    Ctl({"expander", "20", "in", "FD"});
    EXPECT_EQ(Pushed({"addon/input2\ttrue"}), Lines{"addon/input2\ttrue"});
}

TEST_F(AddOnE2eTest, AddressPushMovesTheExpander)
{
    Start("converter", {"--addon", "expander", "--addon-address", "0x21"}, 4, "addon/input8");
    // Nothing answers at 0x20.
    EXPECT_TRUE(Logged("0x01 Failed."));
    EXPECT_EQ(Register("21", "GPINTEN"), "0x00");
    ASSERT_EQ(Dhub({"push", "addon/i2c_address", "1"}), 0);
    EXPECT_TRUE(Until([&] { return Register("21", "IOCON") == "0x24"; }));
    EXPECT_EQ(Register("21", "IPOL"), "0xFF");
    EXPECT_EQ(Register("21", "GPINTEN"), "0xFF");
    Watch();
    Ctl({"expander", "21", "in", "7F"});
    EXPECT_EQ(Pushed({"addon/input8\ttrue"}), Lines{"addon/input8\ttrue"});
}

TEST_F(AddOnE2eTest, ExpanderThatDoesNotAnswerIsLoggedAndNothingBreaks)
{
    Start("converter", {"--addon", "none"}, 4, "addon/input8");
    for (const char* reg : {"0x01", "0x02", "0x05", "0x06"})
        EXPECT_TRUE(Logged(std::string(reg) + " Failed.")) << reg;
    EXPECT_EQ(Get("addon/input1"), "false\n");
    EXPECT_EQ(Ctl({"reboots"}), "0\n");
    // Still there for the next choice.
    ASSERT_EQ(Dhub({"push", "settings/addon_type", "2"}), 0);
    EXPECT_TRUE(Until([&] { return Exists("addon/output1") && !Exists("addon/input8"); }));
    EXPECT_TRUE(GatewayRuns());
}

TEST_F(AddOnE2eTest, MissingBusCheckDeviceAsksTheSimulatorForAReboot)
{
    StartDevice({"--card", "converter", "--addon", "expander"});
    StartGateway();
    Ctl({"i2c-fault", "0x53", "nak"});
    ASSERT_EQ(Dhub({"push", "settings/addon_type", "4"}), 0);
    ASSERT_TRUE(Until([&] { return Exists("addon/input8"); }));
    EXPECT_TRUE(Logged("I2C Address Error"));
    EXPECT_NE(Ctl({"reboots"}), "0\n");
    const std::string reasons = Ctl({"reboot-log"});
    EXPECT_EQ(reasons.substr(0, reasons.find('\n') + 1), "I2C Address Error\n");
    // The expander was set up all the same: the request rebooted nothing.
    EXPECT_EQ(Register("20", "IOCON"), "0x24");
    EXPECT_TRUE(GatewayRuns());
}
}  // namespace
