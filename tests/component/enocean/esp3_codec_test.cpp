// The ESP3 frame reader and writer on their own: byte streams fed in every chunking, with the
// packets, events and drops each stream must give. Frames come from the simulator's encoder, an
// implementation apart from the gateway's.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "enocean/Esp3Codec.h"
#include "esp3.h"

namespace
{
using Bytes = std::vector<uint8_t>;

Bytes Frame(uint8_t type, const Bytes& data, const Bytes& optional = {})
{
    return sim::esp3::Encode({type, data, optional});
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes WithByte(Bytes b, size_t i, uint8_t v)
{
    b[i] = v;
    return b;
}

Bytes From(const Bytes& b, size_t first)
{
    return Bytes(b.begin() + static_cast<long>(first), b.end());
}

uint8_t Crc(const Bytes& b)
{
    return sim::esp3::Crc8(b);
}

const Bytes RADIO_OPTIONAL = {0x01, 0xff, 0xff, 0xff, 0xff, 0x2d, 0x00};
// 55 | 00 01 00 02 | CRC | 5a | CRC
const Bytes GOOD = Frame(2, {0x5a});
const Bytes TELEGRAM_4BS =
    Frame(1, {0xa5, 0x00, 0x22, 0x33, 0x0a, 0x01, 0x02, 0x03, 0x04, 0x00}, RADIO_OPTIONAL);
const Bytes TELEGRAM_RPS = Frame(1, {0xf6, 0x30, 0x0a, 0x0b, 0x0c, 0x0d, 0x30}, RADIO_OPTIONAL);

// What a reader made of a stream: one letter per event, the packets as "type:payload" hex.
struct Outcome
{
    std::string events;
    std::vector<std::string> packets;
    Esp3Drops drops{};
};

char Letter(Esp3Event e)
{
    switch (e)
    {
        case Esp3Event::SyncByte:
            return 'S';
        case Esp3Event::WrongHeaderCrc:
            return 'H';
        case Esp3Event::EmptyPacket:
            return 'E';
        case Esp3Event::TooLong:
            return 'L';
        case Esp3Event::PayloadComplete:
            return 'C';
        case Esp3Event::WrongDataCrc:
            return 'D';
        case Esp3Event::Packet:
            return 'P';
        case Esp3Event::CutOff:
            return 'X';
        case Esp3Event::None:
            return '?';
    }
    return '?';
}

// Feeds a reader the stream in chunks of the given size.
Outcome Feed(Esp3Reader* reader, const Bytes& stream, size_t chunk)
{
    Outcome out;
    for (size_t at = 0; at < stream.size(); at += chunk)
    {
        const uint8_t* bytes = stream.data() + at;
        size_t len = std::min(chunk, stream.size() - at);
        // Bytes read again after a frame on trial failed come out with no new ones.
        while (len > 0 || Esp3Reader_Replaying(*reader))
        {
            size_t taken = 0;
            Esp3Event e = Esp3Reader_Take(reader, bytes, len, &taken);
            EXPECT_LE(taken, len);
            if (e == Esp3Event::None)
            {
                EXPECT_EQ(taken, len) << "a reader that stops must say why";
            }
            else
            {
                out.events += Letter(e);
            }
            if (e == Esp3Event::Packet)
            {
                char type[4];
                snprintf(type, sizeof type, "%02x:", Esp3_PacketType(*reader));
                const uint8_t* p = reader->payload;
                out.packets.push_back(type +
                                      sim::esp3::ToHex(Bytes(p, p + Esp3_PayloadLength(*reader))));
            }
            bytes += taken;
            len -= taken;
        }
    }
    out.drops = reader->drops;
    return out;
}

Outcome Read(const Bytes& stream, size_t chunk)
{
    auto reader = std::make_unique<Esp3Reader>();
    Esp3Reader_Init(reader.get());
    return Feed(reader.get(), stream, chunk);
}

struct StreamCase
{
    const char* name;
    Bytes stream;
    const char* events;
    std::vector<std::string> packets;
    Esp3Drops drops;  // noise bytes, header CRC, data CRC, empty, too long, cut off
};

void PrintTo(const StreamCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReaderTest : public ::testing::TestWithParam<StreamCase>
{
};

// Every chunking of a stream gives the same events, packets and drops.
TEST_P(ReaderTest, GivesTheSameInEveryChunking)
{
    const StreamCase& c = GetParam();
    for (size_t chunk : {c.stream.size(), size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}})
    {
        if (chunk == 0) continue;
        Outcome got = Read(c.stream, chunk);
        EXPECT_EQ(got.events, c.events) << "chunks of " << chunk;
        EXPECT_EQ(got.packets, c.packets) << "chunks of " << chunk;
        EXPECT_EQ(got.drops.noiseBytes, c.drops.noiseBytes) << "chunks of " << chunk;
        EXPECT_EQ(got.drops.headerCrc, c.drops.headerCrc) << "chunks of " << chunk;
        EXPECT_EQ(got.drops.dataCrc, c.drops.dataCrc) << "chunks of " << chunk;
        EXPECT_EQ(got.drops.empty, c.drops.empty) << "chunks of " << chunk;
        EXPECT_EQ(got.drops.tooLong, c.drops.tooLong) << "chunks of " << chunk;
        EXPECT_EQ(got.drops.cutOff, 0u);
    }
}

// A header 00 00 00 c5 announces nothing and has the CRC 0x55.
const Bytes EMPTY_HEADER_CRC_55 = {0x55, 0x00, 0x00, 0x00, 0xc5, 0x55};
const Bytes OVERSIZED = {0x55, 0xff, 0xff, 0xff, 0x01, Crc({0xff, 0xff, 0xff, 0x01})};
const Bytes LARGEST = Frame(2, Bytes(65535, 0x11), {0x22});
const std::string LARGEST_PAYLOAD = "02:" + std::string(2 * 65535, '1') + "22";

INSTANTIATE_TEST_SUITE_P(
    Streams, ReaderTest,
    ::testing::Values(
        StreamCase{"OneResponse", GOOD, "SCP", {"02:5a"}, {}},
        StreamCase{"TelegramsBackToBack",
                   Concat({TELEGRAM_4BS, TELEGRAM_RPS}),
                   "SCPSCP",
                   {"01:a5002233"
                    "0a01020304"
                    "0001ffffffff2d00",
                    "01:f6300a0b0c0d30"
                    "01ffffffff2d00"},
                   {}},
        StreamCase{"NoiseBeforeSyncIsCounted",
                   Concat({{0x00, 0x13, 0xff}, GOOD}),
                   "SCP",
                   {"02:5a"},
                   {3, 0, 0, 0, 0, 0}},
        StreamCase{"DataCrcErrorDropsThePacket",
                   Concat({WithByte(GOOD, GOOD.size() - 1, 0x00), GOOD}),
                   "SCDSCP",
                   {"02:5a"},
                   {0, 0, 1, 0, 0, 0}},
        // The wrong data CRC is a sync byte: it starts the next header at once.
        StreamCase{"DataCrcErrorOnASyncByteStartsAHeader",
                   Concat({WithByte(GOOD, GOOD.size() - 1, 0x55), From(GOOD, 1)}),
                   "SCDCP",
                   {"02:5a"},
                   {0, 0, 1, 0, 0, 0}},
        StreamCase{"HeaderCrcErrorThenGoodFrame",
                   Concat({WithByte(GOOD, 5, 0x00), GOOD}),
                   "SHSCP",
                   {"02:5a"},
                   {2, 1, 0, 0, 0, 0}},
        // 55 | 00 01 55 02 | bad CRC: the 0x55 in the third header byte starts the next header,
        // with the fourth byte and the received CRC byte as its first two bytes. That header
        // fails in turn, and the search inside it finds the good frame that follows.
        StreamCase{"SyncInsideTheHeader",
                   Concat({{0x55, 0x00, 0x01, 0x55, 0x02, 0x00}, GOOD, GOOD}),
                   "SHHCPSCP",
                   {"02:5a", "02:5a"},
                   {0, 2, 0, 0, 0, 0}},
        // 55 | 55 00 01 00 | wrong CRC 0x02: the first header byte was the real sync, so
        // 00 01 00 02 is the header and the next byte its CRC.
        StreamCase{"SyncAsFirstHeaderByte",
                   Concat({{0x55, 0x55, 0x00, 0x01, 0x00, 0x02}, From(GOOD, 5)}),
                   "SHCP",
                   {"02:5a"},
                   {0, 1, 0, 0, 0, 0}},
        StreamCase{
            "EmptyPacketIsDropped",
            Concat({Bytes{0x55, 0x00, 0x00, 0x00, 0x02, Crc({0x00, 0x00, 0x00, 0x02})}, GOOD}),
            "SESCP",
            {"02:5a"},
            {0, 0, 0, 1, 0, 0}},
        StreamCase{"EmptyHeaderWhoseCrcIsSyncStartsANewHeader",
                   Concat({EMPTY_HEADER_CRC_55, From(GOOD, 1)}),
                   "SECP",
                   {"02:5a"},
                   {0, 0, 0, 1, 0, 0}},
        StreamCase{"OversizedHeaderIsDropped",
                   Concat({OVERSIZED, GOOD}),
                   "SLSCP",
                   {"02:5a"},
                   {0, 0, 0, 0, 1, 0}},
        StreamCase{"LargestPacket", LARGEST, "SCP", {LARGEST_PAYLOAD}, {}},
        StreamCase{"TruncatedFrameWaits", Bytes(GOOD.begin(), GOOD.end() - 1), "SC", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReaderTest, RestartDropsAHalfReadFrame)
{
    auto reader = std::make_unique<Esp3Reader>();
    Esp3Reader_Init(reader.get());
    size_t taken = 0;
    Esp3Reader_Restart(reader.get());
    EXPECT_EQ(reader->drops.cutOff, 0u) << "nothing was being read";
    EXPECT_EQ(Esp3Reader_Take(reader.get(), GOOD.data(), 4, &taken), Esp3Event::SyncByte);
    EXPECT_EQ(Esp3Reader_Take(reader.get(), GOOD.data() + 1, 3, &taken), Esp3Event::None);
    Esp3Reader_Restart(reader.get());
    EXPECT_EQ(reader->drops.cutOff, 1u);
    // The rest of the cut frame is noise; the next frame is whole.
    Outcome out = Feed(reader.get(), Concat({From(GOOD, 4), GOOD}), 64);
    EXPECT_EQ(out.events, "SCP");
    EXPECT_EQ(out.drops.noiseBytes, 4u);
}

// ---- a gap in the middle of a frame: a late read looks like a pause of the line

struct GapCase
{
    const char* name;
    Bytes before;  // bytes read before the gap
    Bytes after;   // bytes read after it
    std::vector<std::string> packets;
    Esp3Drops drops;  // noise bytes, header CRC, data CRC, empty, too long, cut off
};

void PrintTo(const GapCase& c, std::ostream* os)
{
    *os << c.name;
}

class GapTest : public ::testing::TestWithParam<GapCase>
{
};

TEST_P(GapTest, FrameChecksDecideWhatTheGapDrops)
{
    const GapCase& c = GetParam();
    // After the gap the bytes come in every chunking, whatever size the late read takes.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}, size_t{4096}})
    {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        auto reader = std::make_unique<Esp3Reader>();
        Esp3Reader_Init(reader.get());
        Outcome first = Feed(reader.get(), c.before, 4096);
        Esp3Reader_Gap(reader.get());
        Outcome second = Feed(reader.get(), c.after, chunk);
        std::vector<std::string> packets = first.packets;
        packets.insert(packets.end(), second.packets.begin(), second.packets.end());
        EXPECT_EQ(packets, c.packets);
        EXPECT_EQ(second.drops.noiseBytes, c.drops.noiseBytes);
        EXPECT_EQ(second.drops.headerCrc, c.drops.headerCrc);
        EXPECT_EQ(second.drops.dataCrc, c.drops.dataCrc);
        EXPECT_EQ(second.drops.cutOff, c.drops.cutOff);
        EXPECT_FALSE(Esp3Reader_Replaying(*reader));
    }
}

// A frame's packet as Outcome shows it: "type:payload", the payload after the six header bytes.
std::string PacketOf(const Bytes& frame)
{
    return sim::esp3::ToHex(Bytes(frame.begin() + 4, frame.begin() + 5)) + ":" +
           sim::esp3::ToHex(Bytes(frame.begin() + 6, frame.end() - 1));
}
const std::string PACKET_4BS = PacketOf(TELEGRAM_4BS);
const std::string PACKET_RPS = PacketOf(TELEGRAM_RPS);
const std::string PACKET_GOOD = PacketOf(GOOD);
const Bytes NOISE(20, 0x11);

INSTANTIATE_TEST_SUITE_P(
    Gaps, GapTest,
    ::testing::Values(
        GapCase{"FrameSplitInItsPayloadIsKept",
                Bytes(TELEGRAM_4BS.begin(), TELEGRAM_4BS.begin() + 10),
                Concat({From(TELEGRAM_4BS, 10), GOOD}),
                {PACKET_4BS, PACKET_GOOD},
                {}},
        GapCase{"FrameSplitInItsHeaderIsKept",
                Bytes(TELEGRAM_4BS.begin(), TELEGRAM_4BS.begin() + 3),
                Concat({From(TELEGRAM_4BS, 3), GOOD}),
                {PACKET_4BS, PACKET_GOOD},
                {}},
        GapCase{"FrameSplitBeforeItsDataCrcIsKept",
                Bytes(TELEGRAM_4BS.begin(), TELEGRAM_4BS.end() - 1),
                Concat({From(TELEGRAM_4BS, TELEGRAM_4BS.size() - 1), GOOD}),
                {PACKET_4BS, PACKET_GOOD},
                {}},
        // The line paused: the partial frame takes the next frame's bytes as its payload and
        // fails its data CRC; they are read again and the next frame is whole.
        GapCase{"PartialFrameThenAnotherFrameDropsOnlyThePartial",
                Bytes(TELEGRAM_4BS.begin(), TELEGRAM_4BS.begin() + 10),
                Concat({TELEGRAM_RPS, GOOD}),
                {PACKET_RPS, PACKET_GOOD},
                {0, 0, 0, 0, 0, 1}},
        GapCase{"PartialHeaderThenAnotherFrameDropsOnlyThePartial",
                Bytes(TELEGRAM_4BS.begin(), TELEGRAM_4BS.begin() + 3),
                Concat({GOOD, GOOD}),
                {PACKET_GOOD, PACKET_GOOD},
                {0, 0, 0, 0, 0, 1}},
        GapCase{"PartialFrameThenNoiseThenAFrame",
                Bytes(TELEGRAM_4BS.begin(), TELEGRAM_4BS.begin() + 10),
                Concat({NOISE, GOOD}),
                {PACKET_GOOD},
                {20, 0, 0, 0, 0, 1}},
        GapCase{"GapBetweenFramesDropsNothing", GOOD, GOOD, {PACKET_GOOD, PACKET_GOOD}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- writer

struct WriteCase
{
    const char* name;
    uint8_t type;
    Bytes data;
    Bytes optional;
    std::string frame;  // hex
};

void PrintTo(const WriteCase& c, std::ostream* os)
{
    *os << c.name;
}

class WriterTest : public ::testing::TestWithParam<WriteCase>
{
};

TEST_P(WriterTest, FramesAndReadsBack)
{
    const WriteCase& c = GetParam();
    Bytes out(ESP3_FRAME_OVERHEAD + c.data.size() + c.optional.size());
    size_t n = Esp3_WriteFrame(c.type, c.data.data(), c.data.size(), c.optional.data(),
                               c.optional.size(), out.data(), out.size());
    ASSERT_EQ(n, out.size());
    EXPECT_EQ(sim::esp3::ToHex(out), c.frame);
    Outcome back = Read(out, out.size());
    ASSERT_EQ(back.packets.size(), 1u);
    EXPECT_EQ(back.packets[0].substr(3), sim::esp3::ToHex(Concat({c.data, c.optional})));
}

// Reference frames with their CRCs worked out by hand.
INSTANTIATE_TEST_SUITE_P(
    Frames, WriterTest,
    ::testing::Values(WriteCase{"LearnModeOn",
                                5,
                                {0x17, 0x01, 0x00, 0x00, 0x00, 0x00},
                                {0x00},
                                "55000601057317010000000000e9"},
                      WriteCase{"SecureDeviceDelete",
                                5,
                                {0x1a, 0x01, 0x80, 0xa1, 0xb2},
                                {0x00},
                                "5500050105ce1a0180a1b20096"},
                      WriteCase{"NoOptionalData", 2, {0x5a}, {}, sim::esp3::ToHex(GOOD)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriterTest, RefusesWhatCannotBeFramed)
{
    Bytes big(65536 + 300, 0);
    Bytes frame(big.size() + ESP3_FRAME_OVERHEAD);
    uint8_t* out = frame.data();
    size_t cap = frame.size();
    EXPECT_EQ(Esp3_WriteFrame(5, big.data(), 0, nullptr, 0, out, cap), 0u) << "empty";
    EXPECT_EQ(Esp3_WriteFrame(5, nullptr, 1, nullptr, 0, out, cap), 0u) << "no data";
    EXPECT_EQ(Esp3_WriteFrame(5, big.data(), 65536, nullptr, 0, out, cap), 0u) << "data field";
    EXPECT_EQ(Esp3_WriteFrame(5, big.data(), 10, big.data(), 256, out, cap), 0u) << "optional";
    EXPECT_EQ(Esp3_WriteFrame(5, big.data(), 65500, big.data(), 100, out, cap), 0u) << "slot";
    EXPECT_EQ(Esp3_WriteFrame(5, big.data(), 10, nullptr, 0, out, 16), 0u) << "buffer";
    EXPECT_EQ(Esp3_WriteFrame(5, big.data(), 10, nullptr, 0, out, 17), 17u);
}
}  // namespace
