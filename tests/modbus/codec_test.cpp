// Values to and from registers in every type and order, scaling, the grouping of points into
// reads, and the frames of reads and writes and the answers that belong to them.
#include <gtest/gtest.h>

#include <cmath>

#include "poll_plan.h"
#include "register_map.h"
#include "value_codec.h"

namespace
{
using namespace modbus_map;
using modbus_codec::DecodeRegisters;
using modbus_codec::EncodeNumber;
using Regs = std::vector<uint16_t>;

// Only the first letter of order is looked at: "abcd" sets neither swap, "badc" sets byteSwap,
// "cdab" sets wordSwap and "dcba" sets both. The count comes from the type's width, so a test that
// needs another length, as the texts do, sets count on the returned point.
Point Make(Type type, const char* order = "abcd", double scale = 1, double offset = 0)
{
    Point p;
    p.name = "p";
    p.type = type;
    p.count = TypeWidth(type);
    p.order.wordSwap = order[0] == 'c' || order[0] == 'd';
    p.order.byteSwap = order[0] == 'b' || order[0] == 'd';
    p.scale = scale;
    p.offset = offset;
    return p;
}

// One row of the table, checked in both directions. The registers stand as they lie in the device,
// lowest address first, and value is the number after scaling, raw * scale + offset: the Offset
// row has raw 400, and 400 * 0.1 - 40 gives 0. Scale and offset come last with defaults so that
// unscaled rows can end at value.
struct Case
{
    const char* name;
    Type type;
    const char* order;
    Regs registers;
    double value;
    double scale = 1;
    double offset = 0;
};

// Reference values worked by hand: 0x41200000 is 10.0f, 0xC0490FDB is -3.1415927f, 0x400921FB
// 54442D18 is pi as a double.
const Case CASES[] = {
    {"Int16Negative", Type::Int16, "abcd", {0xFFFE}, -2},
    {"Int16BytesSwapped", Type::Int16, "badc", {0xFEFF}, -2},
    {"Uint16Top", Type::Uint16, "abcd", {0xFFFF}, 65535},
    {"Uint16Swapped", Type::Uint16, "badc", {0x3412}, 0x1234},
    {"Int32Negative", Type::Int32, "abcd", {0xFFFF, 0xFF85}, -123},
    {"Int32WordsSwapped", Type::Int32, "cdab", {0xFF85, 0xFFFF}, -123},
    {"Uint32PastUint16", Type::Uint32, "abcd", {0x0001, 0x0000}, 65536},
    {"Uint32CounterCdab", Type::Uint32, "cdab", {0x86A0, 0x0001}, 100000},
    {"Uint32Badc", Type::Uint32, "badc", {0x0100, 0xA086}, 100000},
    {"Uint32Dcba", Type::Uint32, "dcba", {0xA086, 0x0100}, 100000},
    {"Float32Abcd", Type::Float32, "abcd", {0x4120, 0x0000}, 10.0},
    {"Float32Cdab", Type::Float32, "cdab", {0x0000, 0x4120}, 10.0},
    {"Float32NegativeAbcd", Type::Float32, "abcd", {0xC049, 0x0FDB}, -3.1415927410125732},
    {"Float32NegativeCdab", Type::Float32, "cdab", {0x0FDB, 0xC049}, -3.1415927410125732},
    {"Float32Badc", Type::Float32, "badc", {0x2041, 0x0000}, 10.0},
    {"Float32Dcba", Type::Float32, "dcba", {0x0000, 0x2041}, 10.0},
    {"Int64Negative", Type::Int64, "abcd", {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFE}, -2},
    {"Int64WordsReversed", Type::Int64, "cdab", {0x0000, 0x0000, 0x0001, 0x0000}, 4294967296.0},
    {"Float64Abcd", Type::Float64, "abcd", {0x4009, 0x21FB, 0x5444, 0x2D18}, M_PI},
    {"Float64Dcba", Type::Float64, "dcba", {0x182D, 0x4454, 0xFB21, 0x0940}, M_PI},
    {"ScaledCounter", Type::Uint32, "cdab", {0x86A0, 0x0001}, 1000.0, 0.01},
    {"ScaledNegative", Type::Int16, "abcd", {0xFF06}, -25.0, 0.1},
    {"Offset", Type::Uint16, "abcd", {400}, 0.0, 0.1, -40},
};

class ModbusCodec : public ::testing::TestWithParam<Case>
{
};

TEST_P(ModbusCodec, DecodesAndEncodesBack)
{
    const Case& c = GetParam();
    const Point p = Make(c.type, c.order, c.scale, c.offset);
    // The tolerance has a relative part for large values and an absolute part for a value of 0,
    // where the relative one vanishes. For 4294967296 it is about 0.004, so a result one raw step
    // off still fails.
    EXPECT_NEAR(DecodeRegisters(p, c.registers.data()).number, c.value,
                std::fabs(c.value) * 1e-12 + 1e-9);
    Regs back;
    std::string error;
    // Encoding starts from the table's value, not from the number just decoded, so an error made
    // alike in both directions cannot cancel itself out. The registers are compared exactly.
    ASSERT_TRUE(EncodeNumber(p, c.value, &back, &error)) << error;
    EXPECT_EQ(back, c.registers);
}

// The row's name becomes the end of the test's name, so names in CASES must be unique and hold
// only letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Types, ModbusCodec, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ModbusCodecEdges, BoolsTextsAndValuesThatDoNotFit)
{
    // Only a bit of the high byte is set here, so a decoder that looked at the low bit or the low
    // byte alone would fail.
    EXPECT_TRUE(DecodeRegisters(Make(Type::Bool), Regs{0x0100}.data()).boolean);
    EXPECT_FALSE(DecodeRegisters(Make(Type::Bool), Regs{0}.data()).boolean);

    Point text = Make(Type::Text);
    // A text's count is in registers of two characters each, so this point holds up to 8.
    text.count = 4;
    // "AB", "C\x01", "  ", then NULs: the control byte shows, trailing spaces go.
    EXPECT_EQ(DecodeRegisters(text, Regs{0x4142, 0x4301, 0x2020, 0x0000}.data()).text, "ABC?");
    text.order.byteSwap = true;
    // With the bytes swapped the low byte comes first: 0x4241 is "AB" and 0x0043 is "C" followed
    // by a NUL. The text ends at that NUL, so the 0x4545 registers after it must not show as "EE".
    EXPECT_EQ(DecodeRegisters(text, Regs{0x4241, 0x0043, 0x4545, 0x4545}.data()).text, "ABC");
    Regs regs;
    std::string error;
    ASSERT_TRUE(modbus_codec::EncodeText(text, "ABC", &regs, &error));
    // A short text is padded with NULs to the point's full count, so that nothing of a longer
    // earlier text stays in the device.
    EXPECT_EQ(regs, (Regs{0x4241, 0x0043, 0, 0}));
    // Nine characters do not fit four registers: the text is refused, not cut short.
    EXPECT_FALSE(modbus_codec::EncodeText(text, "123456789", &regs, &error));

    struct Bad
    {
        Type type;
        double value;
        double scale;
    };
    // Each value lies just outside its type or has no raw form. The range applies to the raw
    // number, after scaling is undone: 6553.6 at scale 0.1 is raw 65536, one more than a uint16
    // holds. NAN has no integer form, and 1e39 is beyond the largest float.
    const Bad bad[] = {{Type::Int16, 32768, 1},         {Type::Int16, -32769, 1},
                       {Type::Uint16, -1, 1},           {Type::Uint16, 6553.6, 0.1},
                       {Type::Uint32, 4294967296.0, 1}, {Type::Int32, NAN, 1},
                       {Type::Float32, 1e39, 1}};
    for (const Bad& b : bad)
    {
        EXPECT_FALSE(EncodeNumber(Make(b.type, "abcd", b.scale), b.value, &regs, &error))
            << TypeName(b.type) << " " << b.value;
    }
    // Rounded to the nearest raw step.
    ASSERT_TRUE(EncodeNumber(Make(Type::Int16, "abcd", 0.1), 21.46, &regs, &error));
    // 21.46 / 0.1 is 214.6, which rounds to 215; cutting off the fraction would give 214.
    EXPECT_EQ(regs, Regs{215});
}

// Keeps the points in the order given, which matters because a block refers to its points by their
// index in this list.
Device DeviceOf(std::vector<Point> points)
{
    Device d;
    d.name = "d";
    d.address = 7;
    d.points = std::move(points);
    return d;
}

// A count of 0 keeps the width that Make took from the type.
Point At(Kind kind, uint16_t address, Type type = Type::Uint16, uint16_t count = 0)
{
    Point p = Make(type);
    p.kind = kind;
    p.address = address;
    if (count != 0) p.count = count;
    return p;
}

TEST(ModbusPlan, AdjacentPointsOfOneKindShareARead)
{
    Point gap = At(Kind::Holding, 4);
    // Register 4 directly follows the uint32 at 2 and 3, so this flag alone keeps it out of the
    // first block.
    gap.newBlock = true;
    const Device d = DeviceOf({
        At(Kind::Holding, 2, Type::Uint32),  // 2-3
        At(Kind::Holding, 0),                // 0
        At(Kind::Input, 1),                  // its own kind
        At(Kind::Holding, 1),                // 1: joins 0 and 2-3
        gap,                                 // 4: the map marks a gap
        At(Kind::Holding, 6),                // 6: not adjacent
        At(Kind::Coil, 0, Type::Bool),
        At(Kind::Coil, 1, Type::Bool),
    });
    const auto blocks = modbus_plan::GroupBlocks(d);
    ASSERT_EQ(blocks.size(), 5u);
    EXPECT_EQ(blocks[0].kind, Kind::Holding);
    EXPECT_EQ(blocks[0].start, 0);
    EXPECT_EQ(blocks[0].count, 4);
    // Indexes into the device's list, sorted by address: register 0 is the second point listed, 1
    // the fourth, and 2-3 the first.
    EXPECT_EQ(blocks[0].points, (std::vector<size_t>{1, 3, 0}));
    EXPECT_EQ(blocks[1].start, 4);
    EXPECT_EQ(blocks[2].start, 6);
    EXPECT_EQ(blocks[3].kind, Kind::Input);
    EXPECT_EQ(blocks[4].kind, Kind::Coil);
    EXPECT_EQ(blocks[4].count, 2);
}

TEST(ModbusPlan, AReadStopsAtTheProtocolsLimits)
{
    std::vector<Point> regs, bits;
    // 70 two-register points: 140 registers, 62 points in the first read (124 registers).
    for (uint16_t i = 0; i < 70; i++)
        regs.push_back(At(Kind::Holding, static_cast<uint16_t>(2 * i), Type::Uint32));
    for (uint16_t i = 0; i < 2001; i++)
        bits.push_back(At(Kind::Discrete, i, Type::Bool));
    auto blocks = modbus_plan::GroupBlocks(DeviceOf(regs));
    ASSERT_EQ(blocks.size(), 2u);
    // A read may ask for 125 registers at most. A 63rd point would make 126, and a point is not
    // split between two reads, so the block ends at 124.
    EXPECT_EQ(blocks[0].count, 124);
    EXPECT_EQ(blocks[1].start, 124);
    blocks = modbus_plan::GroupBlocks(DeviceOf(bits));
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].count, 2000);
    EXPECT_EQ(blocks[1].count, 1);
}

TEST(ModbusPlan, RequestsAndTheAnswersThatBelongToThem)
{
    modbus_plan::Block b{Kind::Holding, 0x0102, 3, {}};
    const auto read = modbus_plan::ReadRequest(7, b);
    // Slave, function, then start and quantity with the high byte first. The last two bytes are
    // the place of the CRC, which is still zero at this stage.
    EXPECT_EQ(read, (modbus_plan::Frame{7, 3, 1, 2, 0, 3, 0, 0}));
    // Slave, function and byte count, two bytes for each of the 3 registers, and the CRC: 3 + 6 +
    // 2.
    EXPECT_EQ(modbus_plan::AnswerLength(read), 11u);
    const uint8_t answer[] = {7, 3, 6, 0, 1, 0, 2, 0xFF, 0xFE, 0xAA, 0xBB};
    EXPECT_TRUE(modbus_plan::Answers(read, answer, sizeof answer));
    EXPECT_EQ(modbus_plan::AnswerRegisters(answer, sizeof answer), (Regs{1, 2, 0xFFFE}));
    // Another slave, another function, another length: someone else's.
    uint8_t other[sizeof answer];
    std::copy(std::begin(answer), std::end(answer), other);
    other[0] = 8;
    EXPECT_FALSE(modbus_plan::Answers(read, other, sizeof other));
    // Well formed in itself, but it carries 2 registers where the request asked for 3.
    const uint8_t shorter[] = {7, 3, 4, 0, 1, 0, 2, 0xAA, 0xBB};
    EXPECT_FALSE(modbus_plan::Answers(read, shorter, sizeof shorter));

    Point coil = At(Kind::Coil, 0x13, Type::Bool);
    const auto on = modbus_plan::WriteRequests(7, coil, {1}, true);
    ASSERT_EQ(on.size(), 1u);
    EXPECT_EQ(on[0], (modbus_plan::Frame{7, 5, 0, 0x13, 0xFF, 0, 0, 0}));
    const uint8_t echo[] = {7, 5, 0, 0x13, 0xFF, 0, 0x11, 0x22};
    EXPECT_TRUE(modbus_plan::Answers(on[0], echo, sizeof echo));
    // The echo of a coil write must match in its value too: this one confirms off where on was
    // asked for.
    const uint8_t offEcho[] = {7, 5, 0, 0x13, 0, 0, 0x11, 0x22};
    EXPECT_FALSE(modbus_plan::Answers(on[0], offEcho, sizeof offEcho));

    // One register: function 6; several: function 16 in one request, its echo the address and
    // quantity.
    Point narrow = At(Kind::Holding, 10, Type::Int16);
    EXPECT_EQ(modbus_plan::WriteRequests(7, narrow, {0x1234}, false),
              (std::vector<modbus_plan::Frame>{{7, 6, 0, 10, 0x12, 0x34, 0, 0}}));
    Point wide = At(Kind::Holding, 10, Type::Uint32);
    const auto writes = modbus_plan::WriteRequests(7, wide, {0x0001, 0x86A0}, false);
    ASSERT_EQ(writes.size(), 1u);
    // Function 16 puts the quantity (2 registers) and the byte count (4) before the data.
    EXPECT_EQ(writes[0], (modbus_plan::Frame{7, 16, 0, 10, 0, 2, 4, 0x00, 0x01, 0x86, 0xA0, 0, 0}));
    EXPECT_EQ(modbus_plan::AnswerLength(writes[0]), 8u);
    const uint8_t wideEcho[] = {7, 16, 0, 10, 0, 2, 0x11, 0x22};
    EXPECT_TRUE(modbus_plan::Answers(writes[0], wideEcho, sizeof wideEcho));
    const uint8_t otherQuantity[] = {7, 16, 0, 10, 0, 1, 0x11, 0x22};
    EXPECT_FALSE(modbus_plan::Answers(writes[0], otherQuantity, sizeof otherQuantity));
    // A text past one request's 123 registers goes in two, the second from register 133.
    Point text = At(Kind::Holding, 10, Type::Text);
    text.count = 125;
    const auto texts = modbus_plan::WriteRequests(7, text, Regs(125, 0x4142), false);
    ASSERT_EQ(texts.size(), 2u);
    // A 7-byte header, 246 bytes of data and the CRC make 255, within the 256 bytes a Modbus RTU
    // frame may have.
    EXPECT_EQ(texts[0].size(), 7u + 2 * 123 + 2);
    EXPECT_EQ(modbus_plan::Frame(texts[1].begin(), texts[1].begin() + 7),
              (modbus_plan::Frame{7, 16, 0, 133, 0, 2, 4}));

    // An exception answer to a request: its slave, its function with bit 7, 5 bytes.
    const uint8_t refused[] = {7, 0x83, 2, 0x11, 0x22};
    EXPECT_EQ(modbus_plan::ExceptionCode(read, refused, sizeof refused), 2);
    // A refusal does not count as an answer, so a caller has to ask ExceptionCode as well to tell
    // it from a frame that belongs to another request.
    EXPECT_FALSE(modbus_plan::Answers(read, refused, sizeof refused));
    const uint8_t refusedWrite[] = {7, 0x90, 4, 0x11, 0x22};
    EXPECT_EQ(modbus_plan::ExceptionCode(writes[0], refusedWrite, sizeof refusedWrite), 4);
    // -1 means that the frame is no exception to this request: 0x90 is function 16 with bit 7 set,
    // while the read used function 3.
    EXPECT_EQ(modbus_plan::ExceptionCode(read, refusedWrite, sizeof refusedWrite), -1);
    const uint8_t otherSlave[] = {8, 0x83, 2, 0x11, 0x22};
    EXPECT_EQ(modbus_plan::ExceptionCode(read, otherSlave, sizeof otherSlave), -1);
    EXPECT_EQ(modbus_plan::ExceptionCode(read, answer, sizeof answer), -1);
    EXPECT_STREQ(modbus_plan::ExceptionName(2), "illegal data address");
    EXPECT_STREQ(modbus_plan::ExceptionName(7), "");

    // Reads of the bit kinds: their byte count is the bits' bytes.
    const auto coils = modbus_plan::ReadRequest(7, {Kind::Coil, 0, 9, {}});
    EXPECT_EQ(coils, (modbus_plan::Frame{7, 1, 0, 0, 0, 9, 0, 0}));
    // 9 coils need 2 bytes, so the length is 3 + 2 + 2.
    EXPECT_EQ(modbus_plan::AnswerLength(coils), 7u);
    const auto inputs = modbus_plan::ReadRequest(7, {Kind::Input, 4, 2, {}});
    EXPECT_EQ(inputs, (modbus_plan::Frame{7, 4, 0, 4, 0, 2, 0, 0}));
    EXPECT_EQ(modbus_plan::AnswerLength(inputs), 9u);
    const uint8_t bitsAnswer[] = {7, 1, 1, 0b101, 0, 0};
    // Bits count from the lowest of the first data byte: in 0b101, bits 0 and 2 are on and bit 1
    // is off.
    EXPECT_TRUE(modbus_plan::AnswerBit(bitsAnswer, sizeof bitsAnswer, 2));
    EXPECT_FALSE(modbus_plan::AnswerBit(bitsAnswer, sizeof bitsAnswer, 1));
}

}  // namespace
