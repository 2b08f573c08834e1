// What the 32-bit target must agree on with the development machine: the bytes of an IPC
// message, lengths that no longer fit a size_t there, and clock readings past 32 bits.
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "le_clock.h"
#include "le_event.h"
#include "le_pack.h"
#include "le_timer.h"

namespace
{
using Bytes = std::vector<uint8_t>;

struct WireCase
{
    const char* what;
    std::function<void(le_pack_Writer&)> write;
    Bytes bytes;
};

TEST(WireBytes, EveryFieldIsLittleEndianAndFixedWidthOnEveryMachine)
{
    const std::vector<WireCase> cases = {
        {"u16", [](le_pack_Writer& w) { w.U16(0x1234); }, {0x34, 0x12}},
        {"u32", [](le_pack_Writer& w) { w.U32(0xA1B2C3D4); }, {0xD4, 0xC3, 0xB2, 0xA1}},
        {"i32 negative", [](le_pack_Writer& w) { w.I32(-2); }, {0xFE, 0xFF, 0xFF, 0xFF}},
        // A time in milliseconds: past 32 bits, which a long of the target no longer holds.
        {"u64 timestamp",
         [](le_pack_Writer& w) { w.U64(1797425244123ull); },
         {0xDB, 0xA7, 0xE4, 0x7E, 0xA2, 0x01, 0x00, 0x00}},
        {"i64 negative",
         [](le_pack_Writer& w) { w.I64(-1); },
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"double", [](le_pack_Writer& w) { w.Double(1.5); }, {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
        {"bool", [](le_pack_Writer& w) { w.Bool(true); }, {0x01}},
        // A length is 32 bits on the wire whatever size_t is.
        {"text", [](le_pack_Writer& w) { w.String("ab", 10); }, {0x02, 0, 0, 0, 'a', 'b'}},
        {"bytes",
         [](le_pack_Writer& w)
         {
             const uint8_t b[] = {9, 8, 7};
             w.Bytes(b, 3, 3);
         },
         {0x03, 0, 0, 0, 9, 8, 7}},
        {"fields follow each other unpadded",
         [](le_pack_Writer& w)
         {
             w.U8(1);
             w.Double(-2.0);
             w.U16(3);
         },
         {0x01, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0x03, 0x00}},
    };
    for (const auto& c : cases)
    {
        le_pack_Writer w(64);
        c.write(w);
        ASSERT_TRUE(w.Ok()) << c.what;
        EXPECT_EQ(w.Data(), c.bytes) << c.what;
    }
}

TEST(WireBytes, ReadBackFromAnyOffsetWhateverTheAlignment)
{
    // A double right after a byte sits at an odd address: the target must not fault on it.
    Bytes msg = {0x01, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F, 0xDB, 0xA7, 0xE4, 0x7E, 0xA2, 0x01, 0, 0};
    le_pack_Reader r(msg.data(), msg.size());
    uint8_t b = 0;
    double d = 0;
    uint64_t u = 0;
    ASSERT_TRUE(r.U8(b) && r.Double(d) && r.U64(u));
    EXPECT_EQ(b, 1);
    EXPECT_EQ(d, 1.5);
    EXPECT_EQ(u, 1797425244123ull);
    EXPECT_EQ(r.Remaining(), 0u);
}

TEST(WireBytes, LengthsBeyondTheMessageFailInsteadOfWrapping)
{
    // On a 32-bit target a length near 4 GiB added to a pointer would wrap around.
    const struct
    {
        const char* what;
        Bytes msg;
    } cases[] = {
        {"text of 0xFFFFFFFF bytes", {0xFF, 0xFF, 0xFF, 0xFF, 'a'}},
        {"text one byte short", {0x03, 0, 0, 0, 'a', 'b'}},
        {"array of 0xFFFFFFF0 bytes", {0xF0, 0xFF, 0xFF, 0xFF, 1, 2}},
    };
    for (const auto& c : cases)
    {
        le_pack_Reader r(c.msg.data(), c.msg.size());
        std::string s;
        std::vector<uint8_t> v;
        bool ok = std::strstr(c.what, "array") ? r.Bytes(v, std::numeric_limits<size_t>::max())
                                               : r.String(s, std::numeric_limits<size_t>::max());
        EXPECT_FALSE(ok) << c.what;
        EXPECT_FALSE(r.Ok()) << c.what;
    }
}

TEST(WireBytes, WriterLimitsAreCheckedInSizeT)
{
    le_pack_Writer w(8);
    w.String("abcd", std::numeric_limits<size_t>::max());
    EXPECT_TRUE(w.Ok());
    w.String("x", std::numeric_limits<size_t>::max());  // 4 + 1 bytes more than the 8 allowed
    EXPECT_FALSE(w.Ok());
}

// Timers with a clock reading of today's epoch milliseconds, which needs all 64 bits.
TEST(WireClock, TimersFireOnTimeWithReadingsPast32Bits)
{
    const uint64_t start = 1797425244000ull;
    le_clock_UseManual(start);
    EXPECT_EQ(le_clock_NowMs(), start);
    static uint64_t firedAt;
    firedAt = 0;
    le_timer_Ref_t t = le_timer_Create("past 32 bits");
    le_timer_SetMsInterval(t, 65000);
    le_timer_SetHandler(t, [](le_timer_Ref_t) { firedAt = le_clock_NowMs(); });
    le_timer_Start(t);
    le_clock_Advance(64999);
    EXPECT_EQ(firedAt, 0u);
    le_clock_Advance(1);
    EXPECT_EQ(firedAt, start + 65000);
}
}  // namespace
