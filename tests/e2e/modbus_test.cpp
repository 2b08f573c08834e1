// The Modbus board end to end: datahubd, quenmira-sim with the 8-input/8-output board on
// dev/ttyHS1 (libmodbus behind a line that keeps the speeds), and the gateway with the board
// chosen as its add-on; le_EModbus reached through quenmira-cli.
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_fixture.h"
#include "test_support.h"

namespace
{
class ModbusBoardTest : public DeviceTest
{
  protected:
    // Polls come every 200 ms.
    void SetUp() override { StartModbusBoard("0.2"); }

    int Cli(std::vector<std::string> args, std::string* out = nullptr)
    {
        args.insert(args.begin(), {"--root", root_.Dir(), "modbus"});
        std::string ignored;
        return RunProgram("quenmira-cli", args, out != nullptr ? out : &ignored);
    }
    Program Listener(int count)
    {
        return Program("quenmira-cli", {"--root", root_.Dir(), "modbus", "listen", "--count",
                                        std::to_string(count), "--timeout", "30"});
    }
    // The value published on a path, once it is within 0.01 of what is wanted.
    bool Reaches(const std::string& path, double wanted)
    {
        return Eventually(
            [&]
            {
                std::string v = Get(path);
                return !v.empty() && std::fabs(std::strtod(v.c_str(), nullptr) - wanted) < 0.01;
            });
    }
    bool Reads(const std::string& path, const std::string& value)
    {
        return Eventually([&] { return Get(path) == value + "\n"; });
    }
};

TEST_F(ModbusBoardTest, InputsArePublishedWithTheBoardsScalings)
{
    Ctl({"board8i8o", "di", "05"});
    ASSERT_EQ(Dhub({"push", "addon/modbus_interface2", "1"}), 0);
    Ctl({"board8i8o", "ai", "1", "1023"});
    Ctl({"board8i8o", "ai", "2", "982"});
    Ctl({"board8i8o", "ai", "3", "64528"});
    // Plain range: 1023 x 100 / 982.08; live zero: (982 - 197.016) x 100 / 785.064; the plain
    // range reads ten bits only: 64528 as 16.
    EXPECT_TRUE(Reaches("addon/analog_input1", 1023 * 100 / 982.08));
    EXPECT_TRUE(Reaches("addon/analog_input2", (982 - 197.016) * 100 / 785.064));
    EXPECT_TRUE(Reaches("addon/analog_input3", 16 * 100 / 982.08));
    EXPECT_TRUE(Reads("addon/digital_input1", "true"));
    EXPECT_TRUE(Reads("addon/digital_input2", "false"));
    EXPECT_TRUE(Reads("addon/digital_input3", "true"));
    EXPECT_TRUE(Reads("addon/digital_input8", "false"));
    Ctl({"board8i8o", "di", "80"});
    EXPECT_TRUE(Reads("addon/digital_input8", "true"));
    EXPECT_TRUE(Reads("addon/digital_input1", "false"));
}

TEST_F(ModbusBoardTest, OutputsAndThresholdsLandOnTheBoard)
{
    ASSERT_EQ(Dhub({"push", "addon/digital_output8", "true"}), 0);
    EXPECT_TRUE(Eventually([&] { return Ctl({"board8i8o", "coils"}) == "80\n"; }));
    ASSERT_EQ(Dhub({"push", "addon/modbus_interface3", "1"}), 0);
    ASSERT_EQ(Dhub({"push", "addon/l_to_h3", "50"}), 0);
    ASSERT_EQ(Dhub({"push", "addon/h_to_l3", "50"}), 0);
    // 50 % on the live-zero range: 0.5 x 784.064 + 197.016 = 589; on the plain one 490.
    EXPECT_TRUE(Eventually([&] { return Ctl({"board8i8o", "reg", "17"}) == "589\n"; }));
    EXPECT_TRUE(Eventually([&] { return Ctl({"board8i8o", "reg", "16"}) == "589\n"; }));
    ASSERT_EQ(Dhub({"push", "addon/l_to_h1", "50"}), 0);
    EXPECT_TRUE(Eventually([&] { return Ctl({"board8i8o", "reg", "13"}) == "490\n"; }));
    ASSERT_EQ(Dhub({"push", "addon/digital_output8", "false"}), 0);
    EXPECT_TRUE(Eventually([&] { return Ctl({"board8i8o", "coils"}) == "00\n"; }));
}

TEST_F(ModbusBoardTest, BaudRatePushMovesTheLink)
{
    Ctl({"board8i8o", "ai", "1", "100"});
    ASSERT_TRUE(Reaches("addon/analog_input1", 100 * 100 / 982.08));
    ASSERT_EQ(Dhub({"push", "addon/modbus_baudrate", "19200"}), 0);
    ASSERT_TRUE(
        Eventually([&] { return gateway_->Output().find("Baud Rate.") != std::string::npos; }));
    // The board follows; at 9600 it heard nothing it could answer.
    Ctl({"board8i8o", "baud", "19200"});
    Ctl({"board8i8o", "ai", "1", "500"});
    EXPECT_TRUE(Reaches("addon/analog_input1", 500 * 100 / 982.08));
}

TEST_F(ModbusBoardTest, EveryClientHearsEveryAnswer)
{
    // Slower polls, so that the write's answer is easy to tell among them; enough answers for
    // quenmira-cli's send to start on a busy machine while the listeners still listen.
    ASSERT_EQ(Dhub({"push", "addon/modbus_interval", "1"}), 0);
    Program first = Listener(8);
    Program second = Listener(8);
    ASSERT_TRUE(Eventually(
        [&] { return Ctl({"board8i8o-heard"}).find("0103002f000af404") != std::string::npos; }));
    EXPECT_EQ(Cli({"send", "01 05 00 00 ff 00"}), 0);
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(second.Wait(), 0);
    EXPECT_EQ(first.Output(), second.Output());
    // The coil write's answer (its CRC 8c3a is the textbook one), among the polls' answers.
    EXPECT_NE(first.Output().find("01050000ff008c3a\n"), std::string::npos) << first.Output();
    EXPECT_EQ(Ctl({"board8i8o", "coils"}), "01\n");
}

TEST_F(ModbusBoardTest, AnotherAddOnStopsTheLink)
{
    EXPECT_EQ(Cli({"send", "01 05 00 00 ff 00"}), 0);
    ASSERT_TRUE(Eventually(
        [&] {
            return Ctl({"board8i8o", "coils"}) == "01\n";
        }))
        << gateway_->Output();
    ASSERT_EQ(Dhub({"push", "settings/addon_type", "1"}), 0);
    ASSERT_TRUE(Eventually([&] { return !Exists("addon/modbus_address"); }));
    std::string out;
    EXPECT_EQ(Cli({"send", "01 05 00 00 ff 00"}, &out), 1);
    EXPECT_EQ(out, "LE_FAULT\n");
    // Started again by a client, the link serves it without the board's resources.
    EXPECT_EQ(Cli({"start"}), 0);
    EXPECT_EQ(Cli({"send", "01 05 00 01 ff 00"}), 0);
    EXPECT_TRUE(Eventually([&] { return Ctl({"board8i8o", "coils"}) == "03\n"; }));
}

struct CliCase
{
    const char* name;
    std::vector<std::string> args;
    int exit;
    const char* out;
};

const CliCase CLI_CASES[] = {
    {"SendFiveBytes", {"send", "0105000000"}, 2, ""},
    {"SendNotHex", {"send", "01050000ff0g"}, 2, ""},
    {"BaudNotARate", {"baud", "1200"}, 1, "LE_BAD_PARAMETER\n"},
    {"BaudAlreadyStored", {"baud", "9600"}, 1, "LE_DUPLICATE\n"},
    {"BaudStored", {"baud", "115200"}, 0, ""},
    {"NoSuchCommand", {"reset"}, 2, ""},
};

class ModbusCliTest : public ModbusBoardTest, public ::testing::WithParamInterface<CliCase>
{
};

TEST_P(ModbusCliTest, ExitCodeAndOutput)
{
    std::string out;
    EXPECT_EQ(Cli(GetParam().args, &out), GetParam().exit);
    EXPECT_EQ(out, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Modbus, ModbusCliTest, ::testing::ValuesIn(CLI_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ModbusCliAlone, NoGatewayIsExitFour)
{
    TempRoot root;
    std::string out;
    EXPECT_EQ(RunProgram("quenmira-cli", {"--root", root.Dir(), "modbus", "stop"}, &out), 4);
}
}  // namespace
