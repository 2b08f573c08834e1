// The EnOcean transceiver of quenmira-sim end to end: dev/ttyHS0 opened under the root as the
// gateway opens it, and the ctl commands that drive the transceiver and its sensors.
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "hex_bytes.h"
#include "le_tty.h"
#include "sim_program.h"
#include "test_support.h"

namespace
{
using namespace hex_bytes;
using Bytes = std::vector<uint8_t>;
using Words = std::vector<std::string>;

// Frames worked out by hand (CRC-8, polynomial 0x07).
const Bytes ResponseOk = H("55 0001 00 02 65 00 00");
const Bytes LearnOn = H("55 0006 01 05 73 17 01 00000000 00 E9");
const Bytes DeleteSecure = H("55 0005 01 05 CE 1A 0180A1B2 00 96");
const Bytes UteD23202 =
    H("55 000D 07 01 FD D4 40 FF FF 07 02 32 D2 01020304 00 01 FFFFFFFF 2D 00 D8");
const Bytes TeachA50401 = H("55 000A 07 01 EB A5 10 0F FF 80 0180A1B2 00 01 FFFFFFFF 2D 00 39");
const Bytes A50401Telegram = H("55 000A 07 01 EB A5 00 64 84 0A 0180A1B2 00 01 FFFFFFFF 2D 00 25");
// A secure rocker switch: RORG 0x32 with the RPS byte, released, and then button 1.
const Bytes SecureReleased = H("55 0007 07 01 7A 32 00 0A0B0C0D 20 01 FFFFFFFF 2D 00 E9");
const Bytes SecurePressed1 = H("55 0007 07 01 7A 32 30 0A0B0C0D 30 01 FFFFFFFF 2D 00 5F");
const Bytes ContactOpen = H("55 0007 07 01 7A D5 08 01020304 00 01 FFFFFFFF 2D 00 44");
const Bytes ContactClosed = H("55 0007 07 01 7A D5 09 01020304 00 01 FFFFFFFF 2D 00 D0");

class EnOceanSimTest : public SimProgramTest
{
  protected:
    void SetUp() override { Start({"--card", "enocean"}); }

    void TearDown() override
    {
        if (fd_ >= 0) le_tty_Close(fd_);
    }

    // dev/ttyHS0 set up as the gateway sets it up.
    void OpenLink()
    {
        fd_ = le_tty_Open("/dev/ttyHS0", O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd_, 0);
        ASSERT_EQ(le_tty_SetBaudRate(fd_, 19), LE_OK);
        ASSERT_EQ(le_tty_SetFraming(fd_, 'N', 8, 1), LE_OK);
        ASSERT_EQ(le_tty_SetRaw(fd_, 0, 0), LE_OK);
        ASSERT_EQ(le_tty_SetFlowControl(fd_, 0), LE_OK);
    }

    void WriteLink(const Bytes& b)
    {
        ASSERT_EQ(write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }

    // Up to n bytes, waiting at most timeoutMs for them.
    Bytes ReadLink(size_t n, int timeoutMs = WaitLimitMs) { return ReadBytes(fd_, n, timeoutMs); }

    // Nothing more arrives for a moment.
    void ExpectQuiet() { EXPECT_EQ(Hex(ReadLink(1, 50)), ""); }

    int fd_ = -1;
};

TEST_F(EnOceanSimTest, LearnCommandIsAnsweredAndTheSensorsTeachIn)
{
    CtlOut({"sensor-add", "D23202", "01020304"});
    CtlOut({"sensor-add", "A50401", "0180a1b2"});
    CtlOut({"sensor-add", "F60203", "0a0b0c0d", "--secure"});
    OpenLink();
    EXPECT_EQ(CtlOut({"learn"}), "off\n");

    WriteLink(LearnOn);
    const Bytes expected = Cat({ResponseOk, UteD23202, TeachA50401, SecureReleased});
    EXPECT_EQ(Hex(ReadLink(expected.size())), Hex(expected));
    ExpectQuiet();
    EXPECT_EQ(CtlOut({"learn"}), "on\n");
    EXPECT_EQ(CtlOut({"esp3-sent"}), "55000601057317010000000000e9\n");

    // Written in two pieces, as a slow writer might.
    WriteLink(Bytes(DeleteSecure.begin(), DeleteSecure.begin() + 4));
    WriteLink(Bytes(DeleteSecure.begin() + 4, DeleteSecure.end()));
    EXPECT_EQ(Hex(ReadLink(ResponseOk.size())), Hex(ResponseOk));
    EXPECT_EQ(CtlOut({"esp3-deletes"}), "0180a1b2\n");
    EXPECT_EQ(CtlOut({"esp3-sent", "--clear"}),
              "55000601057317010000000000e9\n5500050105ce1a0180a1b20096\n");
    EXPECT_EQ(CtlOut({"esp3-sent"}), "");

    // A frame with a wrong data CRC is kept but not answered.
    Bytes bad = LearnOn;
    bad.back() = 0x00;
    WriteLink(bad);
    ExpectQuiet();
    EXPECT_EQ(CtlOut({"esp3-sent"}), "5500060105731701000000000000\n");
}

TEST_F(EnOceanSimTest, CtlCommandsPutTheirBytesOnTheLine)
{
    CtlOut({"sensor-add", "A50401", "0180A1B2"});
    CtlOut({"sensor-add", "D23202", "01020304"});
    CtlOut({"sensor-add", "F60203", "0a0b0c0d", "--secure"});
    OpenLink();
    struct Step
    {
        const char* name;
        Words words;
        int code;
        Bytes bytes;  // what the gateway reads
    };
    const std::vector<Step> steps = {
        {"RawFrame", {"esp3-send", "55 00 01 00 02 65 00 00"}, 0, ResponseOk},
        {"AnyBytesInPieces", {"esp3-send", "de ad", "BEEF", "55"}, 0, H("DE AD BE EF 55")},
        {"SensorValues",
         {"sensor-send", "0180a1b2", "Humidity=40", "Temperature=21.12"},
         0,
         A50401Telegram},
        {"SecureSwitch", {"sensor-send", "0a0b0c0d", "Button=1"}, 0, SecurePressed1},
        {"TeachIn", {"sensor-teach", "01020304"}, 0, UteD23202},
        {"OutOfRangeSendsNothing", {"sensor-send", "0180a1b2", "Humidity=103"}, 1, {}},
        {"UnknownSensorSendsNothing", {"sensor-teach", "01020399"}, 1, {}},
        {"BadHexSendsNothing", {"esp3-send", "55 0"}, 2, {}},
        {"ValuesWereKept", {"sensor-send", "0180a1b2"}, 0, A50401Telegram},
    };
    for (const auto& s : steps)
    {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(Ctl(s.words), s.code);
        EXPECT_EQ(Hex(ReadLink(s.bytes.size())), Hex(s.bytes));
        ExpectQuiet();
    }
    EXPECT_EQ(CtlOut({"sensor-list"}),
              "0180a1b2 A50401 Humidity=40.00 Temperature=21.12\n"
              "01020304 D23202 Current1=0.00 Current2=0.00 Current3=0.00 PowerFail=0\n"
              "0a0b0c0d F60203 secure Button=1\n");
    EXPECT_EQ(CtlOut({"esp3-sent"}), "") << "the gateway wrote nothing";
}

TEST_F(EnOceanSimTest, BurstKeepsToTheLineRate)
{
    CtlOut({"sensor-add", "A50401", "0180a1b2"});
    CtlOut({"sensor-send", "0180a1b2", "Humidity=40", "Temperature=21.12"});
    OpenLink();
    ASSERT_EQ(Hex(ReadLink(A50401Telegram.size())), Hex(A50401Telegram));
    // 200 frames of 24 bytes, 10 bits each, at 460800 baud: 104.2 ms.
    const std::string ms = CtlOut({"sensor-burst", "0180a1b2", "200"});
    ASSERT_FALSE(ms.empty());
    EXPECT_EQ(ms.back(), '\n');
    EXPECT_GE(std::stol(ms), 105);
    EXPECT_LT(std::stol(ms), 5000);
    const Bytes got = ReadLink(200 * A50401Telegram.size());
    ASSERT_EQ(got.size(), 200 * A50401Telegram.size());
    for (size_t i = 0; i < 200; i++)
    {
        ASSERT_EQ(Bytes(got.begin() + static_cast<std::ptrdiff_t>(i * 24),
                        got.begin() + static_cast<std::ptrdiff_t>(i * 24 + 24)),
                  A50401Telegram)
            << i;
    }
    ExpectQuiet();
}

TEST_F(EnOceanSimTest, PeriodicSensorKeepsSending)
{
    OpenLink();
    CtlOut({"sensor-add", "D50001", "01020304", "--every", "0.05"});
    // Its value may have moved already: the first tick can come before the list.
    EXPECT_EQ(CtlOut({"sensor-list"}).rfind("01020304 D50001 every=0.05 Magnet_present=", 0), 0u);
    for (int i = 0; i < 3; i++)
    {
        SCOPED_TRACE(i);
        const Bytes got = ReadLink(ContactOpen.size());
        EXPECT_TRUE(got == ContactOpen || got == ContactClosed) << Hex(got);
    }
}
}  // namespace
