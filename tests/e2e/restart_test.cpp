// A restart of the gateway keeps what the cloud set: the running add-on comes back with its
// settings and output levels as the Data Hub holds them, and the converter card keeps its own.
// Each case sets the add-on up, changes what a user would, restarts the gateway program (the
// Data Hub and the simulated device go on) and checks the Data Hub and the device.
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "device_fixture.h"

namespace
{
using Lines = std::vector<std::string>;
using Pushes = std::vector<std::pair<std::string, std::string>>;

class RestartTest;

struct RestartCase
{
    const char* name;
    Lines sim;         // the simulator's arguments
    int addOnType;     // 0: none chosen
    const char* last;  // the resource that the add-on creates last
    Pushes set;        // what the user sets once the add-on runs, in order
    // Once the restarted gateway logged this, its add-on is built again ("": at its start).
    const char* restarted;
    // What the device must show again after the restart (checked until it holds).
    std::function<bool(RestartTest&)> device;
};

void PrintTo(const RestartCase& c, std::ostream* os)
{
    *os << c.name;
}

class RestartTest : public DeviceTest, public ::testing::WithParamInterface<RestartCase>
{
  public:
    using DeviceTest::Ctl;
    using DeviceTest::Get;

    std::string Register(const std::string& address, const std::string& name)
    {
        const std::string regs = Ctl({"expander", address, "regs"});
        const size_t at = regs.find(name + " ");
        if (at == std::string::npos) return "";
        return regs.substr(at + name.size() + 1, regs.find('\n', at) - at - name.size() - 1);
    }
    bool Logged(const std::string& line)
    {
        return gateway_->Output().find(" | " + line + "\n") != std::string::npos;
    }
};

TEST_P(RestartTest, WhatTheCloudSetSurvivesARestart)
{
    const RestartCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartDevice(c.sim));
    ASSERT_NO_FATAL_FAILURE(StartGateway());
    if (c.addOnType != 0)
    {
        ASSERT_EQ(Dhub({"push", "settings/addon_type", std::to_string(c.addOnType)}), 0);
        ASSERT_TRUE(Eventually([&] { return Exists(c.last); })) << gateway_->Output();
    }
    for (const auto& [path, value] : c.set)
    {
        ASSERT_EQ(Dhub({"push", path, value}), 0) << path;
        ASSERT_TRUE(Eventually([&] { return Get(path) == value + "\n"; })) << path;
    }
    ASSERT_TRUE(Eventually([&] { return c.device(*this); })) << "before the restart";

    ASSERT_NO_FATAL_FAILURE(StartGateway());
    if (*c.restarted != '\0')
    {
        ASSERT_TRUE(Eventually([&] { return Logged(c.restarted); })) << gateway_->Output();
    }
    for (const auto& [path, value] : c.set)
        EXPECT_EQ(Get(path), value + "\n") << path;
    EXPECT_TRUE(Eventually([&] { return c.device(*this); })) << gateway_->Output();
}

// A converter input's value in percent, once it lies within 0.5 of want.
bool ValueNear(RestartTest& t, const std::string& path, double want)
{
    const std::string v = t.Get(path);
    return !v.empty() && std::abs(std::strtod(v.c_str(), nullptr) - want) < 0.5;
}

INSTANTIATE_TEST_SUITE_P(
    AddOns, RestartTest,
    ::testing::Values(
        RestartCase{"ModulePinOutputs",
                    {"--card", "converter", "--addon", "gpio"},
                    2,
                    "addon/output4",
                    {{"addon/output3", "true"}},
                    "Inputs ON.",
                    [](RestartTest& t) {
                        return t.Ctl({"gpio", "13"}) == "output high\n";
                    }},
        RestartCase{"ExpanderOutputs",
                    {"--card", "enocean", "--addon", "expander"},
                    7,
                    "addon/output8",
                    {{"addon/output6", "true"}},
                    "Board 4i4o.",
                    [](RestartTest& t) { return t.Register("20", "OLAT") == "0x20"; }},
        // The expander answers at 0x21 only: after a restart it must be found there again,
        // which an input change at 0x21 reaching the Data Hub shows.
        RestartCase{"ExpanderAddress",
                    {"--card", "converter", "--addon", "expander", "--addon-address", "0x21"},
                    4,
                    "addon/input8",
                    {{"addon/i2c_address", "1"}},
                    "8 Inputs ON.",
                    [](RestartTest& t)
                    {
                        // Input 8 released, then held low: both changes must reach the Data Hub.
                        t.Ctl({"expander", "21", "in", "FF"});
                        if (!Eventually([&] { return t.Get("addon/input8") == "false\n"; }, 3000))
                            return false;
                        t.Ctl({"expander", "21", "in", "7F"});
                        return Eventually([&] { return t.Get("addon/input8") == "true\n"; }, 3000);
                    }},
        RestartCase{"ModbusBoard",
                    {"--card", "terminal", "--addon", "board8i8o"},
                    5,
                    "addon/l_to_h8",
                    {{"addon/modbus_address", "1"},
                     {"addon/modbus_interval", "1"},
                     {"addon/digital_output8", "true"}},
                    "Board 8i8o.",
                    [](RestartTest& t) {
                        return t.Ctl({"board8i8o", "coils"}) == "80\n";
                    }},
        // Beside the converter card, whose part is at 0x68, the add-on's part answers at 0x6C
        // (address code 1): its input 1 reads 50 %, the card's 5 % (2 V is 100 %).
        RestartCase{"AddOnConverter",
                    {"--card", "converter", "--addon", "uc2i", "--addon-address", "0x6C"},
                    6,
                    "addon/uc_input2/interface",
                    {{"addon/settings/i2c_address", "1"},
                     {"addon/uc_input1/period", "1"},
                     {"addon/uc_input1/enable", "true"}},
                    "UC2i.",
                    [](RestartTest& t)
                    {
                        t.Ctl({"adc", "6C", "1", "1.0"});
                        t.Ctl({"adc", "68", "1", "0.1"});
                        return ValueNear(t, "addon/uc_input1/value", 50);
                    }},
        RestartCase{
            "ConverterCard",
            {"--card", "converter", "--addon", "none"},
            0,
            "",
            {{"uc_input2/period", "1"}, {"uc_input2/enable", "true"}, {"uc_input2/interface", "1"}},
            "",
            // Live zero: 0.4 V is 0 %, 1.2 V 50 %.
            [](RestartTest& t)
            {
                t.Ctl({"adc", "68", "2", "1.2"});
                return ValueNear(t, "uc_input2/value", 50);
            }}),
    [](const auto& info) { return std::string(info.param.name); });
}  // namespace
