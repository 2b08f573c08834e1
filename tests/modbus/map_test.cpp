// The register map reader: the documented form reads as written, and every refusal names its
// line.
#include <gtest/gtest.h>

#include "register_map.h"

namespace
{
using namespace modbus_map;

const char* const METER = R"(baud: 9600
devices:
  - name: meter
    address: 7
    interval: 1            # seconds
    points:
      - {name: voltage_l1, kind: input, address: 0, type: float32, order: abcd, unit: V}
      - {name: energy, kind: holding, address: 10, type: uint32, order: cdab, scale: 0.01, unit: kWh}
      - {name: temperature, kind: holding, address: 20, type: int16, scale: 0.1, unit: "°C"}
      - {name: relay, kind: coil, address: 0, type: bool, writable: true}
)";

// Sizes are checked with ASSERT before anything is indexed, so a short list ends the test instead
// of reading past the vector.
TEST(ModbusMap, TheDocumentedFormReads)
{
    Map map;
    std::string error;
    ASSERT_TRUE(Parse(METER, &map, &error)) << error;
    EXPECT_EQ(map.baud, 9600u);
    ASSERT_EQ(map.devices.size(), 1u);
    const Device& d = map.devices[0];
    EXPECT_EQ(d.name, "meter");
    EXPECT_EQ(d.address, 7);
    // The map gives seconds and the struct holds milliseconds: interval 1 becomes 1000.
    EXPECT_EQ(d.intervalMs, 1000u);
    ASSERT_EQ(d.points.size(), 4u);
    const Point& v = d.points[0];
    EXPECT_EQ(v.kind, Kind::Input);
    EXPECT_EQ(v.type, Type::Float32);
    // The map gives no count for this point; it follows from the type: 32 bits take two 16-bit
    // registers.
    EXPECT_EQ(v.count, 2);
    EXPECT_EQ(v.unit, "V");
    EXPECT_EQ(v.line, 7);
    const Point& e = d.points[1];
    // Orders are told relative to abcd: cdab exchanges the two registers (ab|cd to cd|ab) but
    // keeps the bytes within each, hence wordSwap without byteSwap.
    EXPECT_TRUE(e.order.wordSwap);
    EXPECT_FALSE(e.order.byteSwap);
    EXPECT_DOUBLE_EQ(e.scale, 0.01);
    EXPECT_EQ(d.points[2].unit, "°C");
    EXPECT_EQ(d.points[2].type, Type::Int16);
    EXPECT_TRUE(d.points[3].writable);
    EXPECT_EQ(d.points[3].kind, Kind::Coil);
    EXPECT_FALSE(d.points[0].writable);
}

TEST(ModbusMap, DefaultsAndTheOtherKeys)
{
    Map map;
    std::string error;
    ASSERT_FALSE(Parse(R"(devices:
  - name: io
    address: 0x10
    points:
      - {name: a, kind: holding, address: 0x100}
      - {name: b, kind: discrete, address: 3}
      - {name: label, kind: holding, address: 300, type: text, count: 8, order: badc}
      - {name: c, kind: holding, address: 257, type: float64, order: dcba, new_block: yes, offset: -5, timeout: 1}
)",
                       &map, &error))
        << "unknown keys are refused: " << error;
    // A typo'd key is refused rather than ignored (timeout belongs to the device).
    EXPECT_EQ(error.rfind("line 8:", 0), 0u) << error;
    // The same map and error go in again after a refusal, so Parse must also work on objects that
    // a failed call has used. The timeout now stands at the device, where it is a known key.
    ASSERT_TRUE(Parse(R"(devices:
  - name: io
    address: 0x10
    timeout: 1.5
    points:
      - {name: a, kind: holding, address: 0x100}
      - {name: b, kind: discrete, address: 3}
      - {name: label, kind: holding, address: 300, type: text, count: 8, order: badc}
      - {name: c, kind: holding, address: 257, type: float64, order: dcba, new_block: yes, offset: -5}
)",
                      &map, &error))
        << error;
    const Device& d = map.devices[0];
    // Neither baud nor interval is in this map: the defaults are 9600 and 10 s.
    EXPECT_EQ(map.baud, 9600u);
    EXPECT_EQ(d.address, 16);
    EXPECT_EQ(d.intervalMs, 10000u);
    // Fractions of a second are kept: 1.5 becomes 1500 ms.
    EXPECT_EQ(d.timeoutMs, 1500u);
    EXPECT_EQ(d.points[0].address, 256);
    // Without a type the kind decides: a holding register reads as uint16, a discrete input as
    // bool.
    EXPECT_EQ(d.points[0].type, Type::Uint16);
    EXPECT_EQ(d.points[1].type, Type::Bool);
    EXPECT_EQ(d.points[2].count, 8);
    // badc exchanges the bytes within each register, which text may ask for too.
    EXPECT_TRUE(d.points[2].order.byteSwap);
    // Derived from the type again: 64 bits are four registers.
    EXPECT_EQ(d.points[3].count, 4);
    EXPECT_TRUE(d.points[3].newBlock);
    EXPECT_DOUBLE_EQ(d.points[3].offset, -5);
}

struct Refused
{
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores, as GoogleTest demands.
    const char* name;
    const char* points;  // the point lines of device 'm' at line 5 on; or a whole map
    int line;
    // A part of the message, not the whole; an empty string matches whatever the parser says.
    const char* says;
};

// In Overlap, the int32 at 0 covers registers 0 and 1, so c at 1 collides with a; b has address 1
// too but is an input, and each kind has its own addresses. A count of 126 is one more than a
// Modbus read of registers can carry. A uint32 at 65535 would need register 65536. BadYaml never
// closes its brace, which shows only after the point's line, hence 6.
const Refused REFUSED[] = {
    {"UnknownKind", "      - {name: a, kind: register, address: 0}\n", 5,
     "unknown kind 'register'"},
    {"UnknownType", "      - {name: a, kind: holding, address: 0, type: uint33}\n", 5,
     "unknown type 'uint33'"},
    {"UnknownOrder", "      - {name: a, kind: holding, address: 0, type: int32, order: abdc}\n", 5,
     "unknown order"},
    {"WordOrderOf16Bits", "      - {name: a, kind: holding, address: 0, order: cdab}\n", 5,
     "no word order"},
    {"Overlap",
     "      - {name: a, kind: holding, address: 0, type: int32}\n"
     "      - {name: b, kind: input, address: 1}\n"
     "      - {name: c, kind: holding, address: 1}\n",
     7, "overlaps point 'a' (line 5)"},
    {"DuplicateName",
     "      - {name: a, kind: holding, address: 0}\n"
     "      - {name: a, kind: holding, address: 1}\n",
     6, "used already (line 5)"},
    {"CountPastReadLimit", "      - {name: a, kind: holding, address: 0, type: text, count: 126}\n",
     5, "out of range"},
    {"CountNotTheType", "      - {name: a, kind: holding, address: 0, type: int32, count: 3}\n", 5,
     "does not fit int32"},
    {"AddressOutOfRange", "      - {name: a, kind: holding, address: 65536}\n", 5, "out of range"},
    {"RegistersPastTheEnd", "      - {name: a, kind: holding, address: 65535, type: uint32}\n", 5,
     "pass address 65535"},
    {"NotABitType", "      - {name: a, kind: coil, address: 0, type: int16}\n", 5, "one bit"},
    {"WritableInput", "      - {name: a, kind: input, address: 0, writable: true}\n", 5,
     "cannot be written"},
    {"NotANumber", "      - {name: a, kind: holding, address: ten}\n", 5, "not a whole number"},
    {"ZeroScale", "      - {name: a, kind: holding, address: 0, scale: 0}\n", 5, "scale 0"},
    {"NameNoPathLevel", "      - {name: a/b, kind: holding, address: 0}\n", 5, "is not a name"},
    {"NameOfTheDevice", "      - {name: online, kind: holding, address: 0}\n", 5,
     "device's own resource"},
    {"UnknownKey", "      - {name: a, kind: holding, adress: 0}\n", 5, "unknown key 'adress'"},
    {"NoAddress", "      - {name: a, kind: holding}\n", 5, "no address"},
    {"BadYaml", "      - {name: a, kind: holding, address: 0\n", 6, ""},
};

class ModbusMapRefused : public ::testing::TestWithParam<Refused>
{
};

TEST_P(ModbusMapRefused, NamingTheLine)
{
    const Refused& c = GetParam();
    const std::string yaml =
        std::string("devices:\n  - name: m\n    address: 1\n    points:\n") + c.points;
    Map map;
    std::string error;
    ASSERT_FALSE(Parse(yaml, &map, &error));
    EXPECT_EQ(error.rfind("line " + std::to_string(c.line) + ":", 0), 0u) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
}

// Names each test after its case rather than its index, so a failure reads as
// NamingTheLine/Overlap.
INSTANTIATE_TEST_SUITE_P(Points, ModbusMapRefused, ::testing::ValuesIn(REFUSED),
                         [](const auto& info) { return std::string(info.param.name); });

// These cases are whole documents, since what they break lies outside the point lines that the
// table above can vary.
TEST(ModbusMap, MapLevelRefusals)
{
    struct Case
    {
        const char* yaml;
        int line;
        const char* says;
    };
    const Case cases[] = {
        {"baud: 1200\ndevices: []\n", 1, "not a speed of the link"},
        {"baud: 9600\n", 1, "a list of devices"},
        {"", 1, "empty"},
        {"devices:\n  - {name: a, address: 1, points: [{name: x, kind: holding, address: 0}]}\n"
         "  - {name: a, address: 2, points: [{name: x, kind: holding, address: 0}]}\n",
         3, "used already (line 2)"},
        {"devices:\n  - {name: a, address: 1, points: [{name: x, kind: holding, address: 0}]}\n"
         "  - {name: b, address: 1, points: [{name: x, kind: holding, address: 0}]}\n",
         3, "slave address 1"},
        {"devices:\n  - {name: a, address: 248, points: [{name: x, kind: holding, address: 0}]}\n",
         2, "out of range"},
        {"devices:\n  - {name: a, address: 1, interval: 0, points: [{name: x, kind: holding, "
         "address: 0}]}\n",
         2, "interval"},
        {"devices:\n  - {name: a, address: 1, points: []}\n", 2, "a list of points"},
    };
    // EXPECT lets the remaining cases run after a failure, and each gets a fresh map and error so
    // that no message carries over.
    for (const Case& c : cases)
    {
        Map map;
        std::string error;
        EXPECT_FALSE(Parse(c.yaml, &map, &error)) << c.yaml;
        EXPECT_EQ(error.rfind("line " + std::to_string(c.line) + ":", 0), 0u) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

// No text was read, so there is no line to name: the whole message is compared, without the line
// prefix that the refusals above carry.
TEST(ModbusMap, AFileThatCannotBeReadIsAnError)
{
    Map map;
    std::string error;
    EXPECT_FALSE(Load("/nonexistent/map.yaml", &map, &error));
    EXPECT_EQ(error, "cannot read the file");
}

}  // namespace
