// quenmira-modbus with the real programs: the Data Hub, the simulator with generic slaves on the
// RS-485 line (and the add-on board), the gateway offering le_EModbus, and the program polling
// a map. What the slaves hold is set through ctl; what arrives is read back through dhub.
#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_fixture.h"
#include "test_support.h"

namespace
{
class ModbusDevicesTest : public DeviceTest
{
  protected:
    // The device with the terminal card and these slaves, the gateway, and quenmira-modbus on
    // the map.
    void Start(const std::vector<std::string>& slaves, const std::string& map,
               std::vector<std::string> simArgs = {"--card", "terminal"})
    {
        for (const auto& s : slaves)
            simArgs.insert(simArgs.end(), {"--modbus-slave", s});
        ASSERT_NO_FATAL_FAILURE(StartDevice(simArgs));
        ASSERT_NO_FATAL_FAILURE(StartGateway());
        ASSERT_NO_FATAL_FAILURE(StartMapped(map));
    }
    void StartMapped(const std::string& map)
    {
        WriteMap(map);
        modbus_ = std::make_unique<Program>(
            Prog("quenmira-modbus"),
            std::vector<std::string>{"--root", root_.Dir(), "--map", MapPath()}, true);
        ASSERT_TRUE(modbus_->WaitForLine("ready")) << modbus_->Output();
    }
    std::string MapPath() const { return root_.Path("map.yaml"); }
    void WriteMap(const std::string& map) { std::ofstream(MapPath()) << map; }
    ::testing::AssertionResult Shows(const std::string& path, const std::string& value)
    {
        std::string last;
        if (Eventually([&] { return (last = Get(path)) == value + "\n"; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << path << " shows " << last;
    }
    std::vector<std::string> Heard(const std::string& slave, bool clear = false)
    {
        std::vector<std::string> args = {"modbus-slave", slave, "heard"};
        if (clear) args.push_back("--clear");
        return Words(Ctl(args));
    }
    void TearDown() override { modbus_.reset(); }

    std::unique_ptr<Program> modbus_;
};

// Every type and order, as a register table gives them.
const char* const TYPES_MAP = R"(devices:
  - name: m
    address: 7
    interval: 0.5
    points:
      - {name: i16, kind: holding, address: 0, type: int16}
      - {name: u16, kind: holding, address: 1, type: uint16, order: badc}
      - {name: i32, kind: holding, address: 2, type: int32}
      - {name: u32, kind: holding, address: 4, type: uint32, order: cdab}
      - {name: f32, kind: holding, address: 6, type: float32}
      - {name: f32cdab, kind: holding, address: 8, type: float32, order: cdab}
      - {name: i64, kind: holding, address: 10, type: int64, order: dcba}
      - {name: f64, kind: holding, address: 14, type: float64}
      - {name: label, kind: holding, address: 18, type: text, count: 3}
      - {name: flag, kind: holding, address: 21, type: bool}
      - {name: energy, kind: holding, address: 22, type: uint32, order: badc, scale: 0.01, unit: kWh}
      - {name: temp, kind: holding, address: 30, type: int16, scale: 0.1, offset: 1, unit: "°C", new_block: true}
)";

TEST_F(ModbusDevicesTest, EveryTypeAndOrderReadsAsTheMapSays)
{
    // Set before the program starts, so that its first poll reads them.
    ASSERT_NO_FATAL_FAILURE(StartDevice({"--card", "terminal", "--modbus-slave", "7"}));
    // From register 0 on: -2; 0x3412 byte-swapped; -123; 123456 words swapped; 10.0f;
    // -3.1415927f words swapped; -2 as int64 dcba; pi; "ABCD"; true; 12345678 hundredths of a
    // kWh in badc.
    std::vector<std::string> set = {"modbus-slave", "7", "holding", "0"};
    for (const auto& word : Words("65534 4660 65535 65413 57920 1 16672 0 4059 49225 65279 65535 "
                                  "65535 65535 16393 8699 21572 11544 16706 17220 0 1 48128 20065"))
        set.push_back(word);
    Ctl(set);
    // -25.0 + 1 degrees.
    Ctl({"modbus-slave", "7", "holding", "30", "65286"});
    ASSERT_NO_FATAL_FAILURE(StartGateway());
    Heard("7", true);
    ASSERT_NO_FATAL_FAILURE(StartMapped(TYPES_MAP));
    const std::pair<const char*, const char*> expected[] = {
        {"i16", "-2"},           {"u16", "13330"},
        {"i32", "-123"},         {"u32", "123456"},
        {"f32", "10"},           {"f32cdab", "-3.1415927410125732"},
        {"i64", "-2"},           {"f64", "3.141592653589793"},
        {"label", "\"ABCD\""},   {"flag", "true"},
        {"energy", "123456.78"}, {"temp", "-24"},
        {"online", "true"},
    };
    for (const auto& [point, value] : expected)
        EXPECT_TRUE(Shows(std::string("modbus/m/") + point, value));
    // Two blocks: registers 0 to 23 in one read, 30 after the gap the map marks. Every poll is
    // those two requests, nothing else.
    const std::set<std::string> blocks = {"07030000001845a6", "0703001e0001e46a"};
    ASSERT_TRUE(Eventually([&] { return Heard("7").size() >= 6; }));
    for (const auto& frame : Heard("7"))
        EXPECT_EQ(blocks.count(frame), 1u) << frame;
}

TEST_F(ModbusDevicesTest, EveryKindIsReadWithItsFunction)
{
    ASSERT_NO_FATAL_FAILURE(StartDevice({"--card", "terminal", "--modbus-slave", "7"}));
    Ctl({"modbus-slave", "7", "holding", "0", "11"});
    Ctl({"modbus-slave", "7", "input", "0", "22", "65535"});
    Ctl({"modbus-slave", "7", "coil", "3", "1", "0", "1"});
    Ctl({"modbus-slave", "7", "discrete", "8", "0", "1"});
    ASSERT_NO_FATAL_FAILURE(StartGateway());
    Heard("7", true);
    ASSERT_NO_FATAL_FAILURE(StartMapped(R"(devices:
  - name: m
    address: 7
    interval: 0.5
    points:
      - {name: h, kind: holding, address: 0}
      - {name: power, kind: input, address: 0, type: int32, unit: W}
      - {name: c3, kind: coil, address: 3}
      - {name: c4, kind: coil, address: 4}
      - {name: c5, kind: coil, address: 5}
      - {name: d8, kind: discrete, address: 8}
      - {name: d9, kind: discrete, address: 9}
)"));
    const std::pair<const char*, const char*> expected[] = {
        {"h", "11"},     {"power", "1507327"}, {"c3", "true"},
        {"c4", "false"}, {"c5", "true"},       {"d8", "false"},
        {"d9", "true"},  {"online", "true"},   {"failing", "\"\""},
    };
    for (const auto& [point, value] : expected)
        EXPECT_TRUE(Shows(std::string("modbus/m/") + point, value));
    // One read of each kind a poll: functions 3, 4, 1 and 2.
    const std::set<std::string> reads = {"070300000001846c", "07040000000271ad", "0701000300038c6d",
                                         "070200080002786f"};
    ASSERT_TRUE(Eventually([&] { return Heard("7").size() >= 8; }));
    std::set<std::string> seen;
    for (const auto& frame : Heard("7"))
    {
        EXPECT_EQ(reads.count(frame), 1u) << frame;
        seen.insert(frame);
    }
    EXPECT_EQ(seen, reads);
    // A coil changed in the slave shows at the next poll.
    Ctl({"modbus-slave", "7", "coil", "4", "1"});
    EXPECT_TRUE(Shows("modbus/m/c4", "true"));
}

TEST_F(ModbusDevicesTest, WritesOfEachWritableKindReachTheSlave)
{
    ASSERT_NO_FATAL_FAILURE(Start({"7"}, R"(devices:
  - name: io
    address: 7
    interval: 0.5
    points:
      - {name: relay, kind: coil, address: 3, writable: true}
      - {name: level, kind: holding, address: 0, type: int16, scale: 0.1, writable: true}
      - {name: limit, kind: holding, address: 1, type: uint32, order: cdab, writable: true}
      - {name: enable, kind: holding, address: 3, type: bool, writable: true}
      - {name: name, kind: holding, address: 4, type: text, count: 2, writable: true}
)"));
    ASSERT_TRUE(Shows("modbus/io/online", "true"));
    ASSERT_TRUE(Shows("modbus/io/relay", "false"));
    Heard("7", true);
    ASSERT_EQ(Dhub({"push", "modbus/io/relay/set", "true"}), 0);
    ASSERT_EQ(Dhub({"push", "modbus/io/level/set", "-12.5"}), 0);
    ASSERT_EQ(Dhub({"push", "modbus/io/limit/set", "70000"}), 0);
    ASSERT_EQ(Dhub({"push", "modbus/io/enable/set", "true"}), 0);
    ASSERT_EQ(Dhub({"push", "modbus/io/name/set", "ok"}), 0);
    auto reg = [&](const char* table, const char* n) {
        return Ctl({"modbus-slave", "7", "get", table, n});
    };
    EXPECT_TRUE(Eventually([&] { return reg("coil", "3") == "1\n"; }));
    EXPECT_TRUE(Eventually([&] { return reg("holding", "0") == "65411\n"; }));  // -125
    // 70000 = 0x00011170, the low word first.
    EXPECT_TRUE(Eventually([&] { return reg("holding", "1") == "4464\n"; }));
    EXPECT_TRUE(Eventually([&] { return reg("holding", "2") == "1\n"; }));
    EXPECT_TRUE(Eventually([&] { return reg("holding", "3") == "1\n"; }));
    EXPECT_TRUE(Eventually([&] { return reg("holding", "4") == "28523\n"; }));  // "ok"
    // Read back by the polls, the coil too.
    EXPECT_TRUE(Shows("modbus/io/level", "-12.5"));
    EXPECT_TRUE(Shows("modbus/io/limit", "70000"));
    EXPECT_TRUE(Shows("modbus/io/name", "\"ok\""));
    EXPECT_TRUE(Shows("modbus/io/relay", "true"));
    EXPECT_TRUE(Shows("modbus/io/enable", "true"));
    // Each write one request: function 5 for the coil, 6 for a value of one register, 16 for
    // those of two.
    const std::vector<std::string> heard = Heard("7");
    for (const char* write : {"07050003ff007c5c", "07060000ff8389fd", "0710000100020411700001e9cc",
                              "070600030001b86c", "071000040002046f6b0000801c"})
        EXPECT_EQ(std::count(heard.begin(), heard.end(), write), 1) << write;
    // A value the type cannot hold is refused, not written.
    ASSERT_EQ(Dhub({"push", "modbus/io/level/set", "4000"}), 0);
    EXPECT_TRUE(
        Eventually([&] { return modbus_->Output().find("not written") != std::string::npos; }));
    EXPECT_EQ(reg("holding", "0"), "65411\n");
}

TEST_F(ModbusDevicesTest, ASilentDeviceGoesOfflineAndComesBack)
{
    ASSERT_NO_FATAL_FAILURE(Start({"7"}, R"(devices:
  - {name: m, address: 7, interval: 0.5, timeout: 1, points: [{name: a, kind: holding, address: 0}]}
)"));
    Ctl({"modbus-slave", "7", "holding", "0", "42"});
    ASSERT_TRUE(Shows("modbus/m/a", "42"));
    ASSERT_TRUE(Shows("modbus/m/online", "true"));
    Ctl({"modbus-slave", "7", "fault", "silent"});
    EXPECT_TRUE(Shows("modbus/m/online", "false"));
    Ctl({"modbus-slave", "7", "holding", "0", "43"});
    Ctl({"modbus-slave", "7", "fault", "none"});
    EXPECT_TRUE(Shows("modbus/m/online", "true"));
    EXPECT_TRUE(Shows("modbus/m/a", "43"));
}

TEST_F(ModbusDevicesTest, TheLinkStartsAtTheMapsSpeed)
{
    ASSERT_NO_FATAL_FAILURE(StartDevice({"--card", "terminal", "--modbus-slave", "7"}));
    Ctl({"modbus-slave", "7", "baud", "19200"});
    Ctl({"modbus-slave", "7", "holding", "0", "7"});
    ASSERT_NO_FATAL_FAILURE(StartGateway());
    ASSERT_NO_FATAL_FAILURE(StartMapped(R"(baud: 19200
devices:
  - {name: m, address: 7, interval: 0.5, timeout: 1, points: [{name: a, kind: holding, address: 0}]}
)"));
    EXPECT_TRUE(Shows("modbus/m/a", "7"));
    EXPECT_TRUE(Shows("modbus/m/online", "true"));
    // A slave at another speed hears nothing.
    Ctl({"modbus-slave", "7", "baud", "9600"});
    EXPECT_TRUE(Shows("modbus/m/online", "false"));
}

TEST_F(ModbusDevicesTest, AnExceptionMarksThePointNotTheDevice)
{
    // Holding register 20000 is past the slave's table: it answers exception 02.
    ASSERT_NO_FATAL_FAILURE(Start({"7"}, R"(devices:
  - name: m
    address: 7
    interval: 0.5
    points:
      - {name: good, kind: holding, address: 0, writable: true}
      - {name: missing, kind: holding, address: 20000}
)"));
    Ctl({"modbus-slave", "7", "holding", "0", "5"});
    EXPECT_TRUE(Shows("modbus/m/failing", "\"missing\""));
    EXPECT_TRUE(Shows("modbus/m/online", "true"));
    EXPECT_TRUE(Shows("modbus/m/good", "5"));
    // Logged once, however many polls it fails.
    ASSERT_TRUE(Eventually([&] { return Heard("7").size() >= 6; }));
    const std::string log = modbus_->Output();
    const std::string refused =
        "m: the read of holding registers 20000 to 20000 is refused: exception 02 (illegal data "
        "address)";
    size_t n = 0;
    for (size_t at = log.find(refused); at != std::string::npos; at = log.find(refused, at + 1))
        n++;
    EXPECT_EQ(n, 1u) << log;
    EXPECT_EQ(Get("modbus/m/online"), "true\n");

    // A device that refuses everything for a while (busy) still answers: it stays online, every
    // read is marked, and a write it refuses is logged.
    Ctl({"modbus-slave", "7", "fault", "exception", "6"});
    EXPECT_TRUE(Shows("modbus/m/failing", "\"good,missing\""));
    ASSERT_EQ(Dhub({"push", "modbus/m/good/set", "9"}), 0);
    EXPECT_TRUE(Eventually(
        [&]
        {
            return modbus_->Output().find(
                       "modbus/m/good: write 070600000009 refused: exception 06 "
                       "(server device busy)") != std::string::npos;
        }))
        << modbus_->Output();
    EXPECT_EQ(Get("modbus/m/online"), "true\n");
    Ctl({"modbus-slave", "7", "fault", "none"});
    EXPECT_TRUE(Shows("modbus/m/failing", "\"missing\""));
}

TEST_F(ModbusDevicesTest, TheBoardPollsBesideTwoMappedDevicesAndNoAnswerGoesAstray)
{
    // Both slaves are read with the board's own poll (registers 47 to 56, function 3): only the
    // slave address tells the answers apart.
    std::string points;
    for (int r = 47; r <= 56; r++)
        points += "      - {name: r" + std::to_string(r) +
                  ", kind: holding, address: " + std::to_string(r) + "}\n";
    std::string yaml = "devices:\n";
    for (const char* d : {"7", "9"})
    {
        yaml += std::string("  - name: s") + d + "\n    address: " + d +
                "\n    interval: 0.5\n    points:\n" + points;
    }
    ASSERT_NO_FATAL_FAILURE(StartDevice({"--card", "terminal", "--addon", "board8i8o",
                                         "--modbus-slave", "7", "--modbus-slave", "9"}));
    ASSERT_NO_FATAL_FAILURE(StartGateway());
    ASSERT_EQ(Dhub({"push", "settings/addon_type", "5"}), 0);
    ASSERT_TRUE(Eventually([&] { return Exists("addon/l_to_h8"); }));
    ASSERT_EQ(Dhub({"push", "addon/modbus_address", "1"}), 0);
    ASSERT_EQ(Dhub({"push", "addon/modbus_interval", "0.5"}), 0);
    // The board's inputs 1 and 3 on; the slaves' register 47, which the board would take for its
    // inputs, is 0.
    Ctl({"board8i8o", "di", "05"});
    Ctl({"modbus-slave", "7", "holding", "49", "7777"});
    Ctl({"modbus-slave", "9", "holding", "49", "9999"});
    Program watch(Prog("dhub"), {"--root", root_.Dir(), "watch"});
    ASSERT_NO_FATAL_FAILURE(StartMapped(yaml));
    ASSERT_TRUE(Shows("modbus/s7/r49", "7777"));
    ASSERT_TRUE(Shows("modbus/s9/r49", "9999"));
    ASSERT_TRUE(Shows("addon/digital_input1", "true"));
    // Several polls of each, the board's among them.
    Ctl({"board8i8o-heard", "--clear"});
    ASSERT_TRUE(Eventually(
        [&]
        {
            return Heard("7").size() >= 6 && Heard("9").size() >= 6 &&
                   Words(Ctl({"board8i8o-heard"})).size() >= 18;
        }));
    const std::string out = watch.Output();
    for (const char* line : {"modbus/s7/r49\t9999", "modbus/s9/r49\t7777"})
        EXPECT_EQ(out.find(line), std::string::npos) << line;
    EXPECT_NE(out.find("modbus/s7/r49\t7777"), std::string::npos) << out.substr(0, 2000);
    const size_t on = out.find("addon/digital_input1\ttrue");
    ASSERT_NE(on, std::string::npos) << out.substr(0, 2000);
    EXPECT_EQ(out.find("addon/digital_input1\tfalse", on), std::string::npos);
}

TEST_F(ModbusDevicesTest, ABadMapIsRefusedWithItsLine)
{
    WriteMap(
        "devices:\n  - name: m\n    address: 7\n    points:\n"
        "      - {name: a, kind: holding, address: 0, type: uint33}\n");
    std::string out, err;
    EXPECT_EQ(RunProgram(Prog("quenmira-modbus"), {"--root", root_.Dir(), "--map", MapPath()}, &out,
                         &err),
              2);
    EXPECT_NE(err.find(MapPath() + ": line 5: point 'a': unknown type 'uint33'"), std::string::npos)
        << err;
}

}  // namespace
