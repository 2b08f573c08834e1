// The fault switches of quenmira-sim through the program: serial devices unplugged and plugged
// again, the I2C bus gone and back, a silent AT modem and noise on the radio line, seen from
// the device paths as the gateway opens them.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hex_bytes.h"
#include "le_i2c.h"
#include "le_tty.h"
#include "sim_program.h"

namespace
{
using hex_bytes::Bytes;
using hex_bytes::H;

// Runs the simulator as a program, switches faults through its ctl commands and checks the result
// where a client would see it, on the opened device paths. A test calls Start first, then opens
// ports with OpenPort, which remembers the descriptors for TearDown to close. The usual course is
// a ctl command, a read or write on the descriptor, and a ctl query that confirms the state.
// Switching a port or the bus off ends the handles already open, so tests open new ones after
// switching it on again.
class SimFaultTest : public SimProgramTest
{
  protected:
    // Hides the base's Start, so tests of this fixture call it without arguments and share one
    // card and add-on.
    void Start() { SimProgramTest::Start({"--card", "enocean", "--addon", "board8i8o"}); }
    void TearDown() override
    {
        for (int fd : fds_)
            le_tty_Close(fd);
    }

    // A serial device opened raw, as the gateway opens it; closed at the end of the test.
    int OpenPort(const std::string& name)
    {
        int fd = le_tty_Open(("/dev/" + name).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(fd, 0) << name;
        // A failed open is not recorded, so TearDown closes valid descriptors only; callers must
        // still check the result.
        if (fd < 0) return fd;
        EXPECT_EQ(le_tty_SetRaw(fd, 0, 0), LE_OK);
        fds_.push_back(fd);
        return fd;
    }
    static std::string Read(int fd, size_t n) { return hex_bytes::Hex(ReadBytes(fd, n)); }
    bool LinkExists(const std::string& name)
    {
        // lstat looks at the entry itself, so a link whose target is gone still counts as present.
        struct stat st;
        return lstat(root_.Path("dev/" + name).c_str(), &st) == 0;
    }

    // Serial descriptors only, hung-up ones included; I2C handles are closed by the test that
    // opened them.
    std::vector<int> fds_;
};

// ---- serial devices

class SimPortTest : public SimFaultTest, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(SimPortTest, OffHangsUpTheOpenDeviceAndOnOffersANewOne)
{
    const std::string name = GetParam();
    Start();
    EXPECT_EQ(CtlOut({"port", name}), "on\n");
    int before = OpenPort(name);
    ASSERT_GE(before, 0);

    EXPECT_EQ(CtlOut({"port", name, "off"}), "");
    // poll reports POLLHUP without being asked for it, so requesting POLLIN is enough to see the
    // hang-up.
    struct pollfd p = {before, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, WaitLimitMs), 1);
    EXPECT_NE(p.revents & POLLHUP, 0) << p.revents;
    uint8_t b;
    // End of file (0) and an error (-1) both count as hung up; only delivered data would fail.
    EXPECT_LE(read(before, &b, 1), 0);
    EXPECT_FALSE(LinkExists(name));
    EXPECT_EQ(CtlOut({"port", name}), "off\n");
    // Twice is no error either way.
    EXPECT_EQ(CtlOut({"port", name, "off"}), "");

    EXPECT_EQ(CtlOut({"port", name, "on"}), "");
    EXPECT_EQ(CtlOut({"port", name, "on"}), "");
    EXPECT_EQ(CtlOut({"port", name}), "on\n");
    EXPECT_TRUE(LinkExists(name));
    // A fresh open is needed here, as the earlier descriptor belongs to the port that went away.
    EXPECT_GE(OpenPort(name), 0);
}

INSTANTIATE_TEST_SUITE_P(Ports, SimPortTest, ::testing::Values("ttyAT", "ttyHS0", "ttyHS1"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(SimFaultTest, RadioLineWorksAgainOnceBackAndWhatCameMeanwhileIsLost)
{
    Start();
    CtlOut({"port", "ttyHS0", "off"});
    // Bytes of a transceiver that is not there go nowhere.
    EXPECT_EQ(CtlOut({"esp3-send", "01 02 03"}), "");
    CtlOut({"port", "ttyHS0", "on"});
    int fd = OpenPort("ttyHS0");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(CtlOut({"esp3-send", "55 00"}), "");
    // Had 01 02 03 been kept for the new port, this read would begin with 01 02 instead.
    EXPECT_EQ(Read(fd, 2), "55 00 ");
    // And the transceiver hears the new port: a common command is answered.
    const Bytes learnOn = H("55 0006 01 05 73 17 01 00000000 00 E9");
    // An ESP3 packet: data length 0006 covers 17 01 00 00 00 00 and optional length 01 the 00
    // after it. The reply is 8 bytes: sync, four header bytes, header CRC, return code 00 and data
    // CRC.
    ASSERT_EQ(write(fd, learnOn.data(), learnOn.size()), static_cast<ssize_t>(learnOn.size()));
    EXPECT_EQ(Read(fd, 8), hex_bytes::Hex(H("55 0001 00 02 65 00 00")));
    EXPECT_EQ(CtlOut({"learn"}), "on\n");
}

TEST_F(SimFaultTest, SilentModemRecordsCommandsAndAnswersNone)
{
    Start();
    EXPECT_EQ(CtlOut({"at-fault"}), "none\n");
    CtlOut({"at-fault", "silent"});
    EXPECT_EQ(CtlOut({"at-fault"}), "silent\n");
    int fd = OpenPort("ttyAT");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "AT!MAPUART?\r", 12), 12);
    // The command must be in the log before the fault is lifted; otherwise the modem could take it
    // up afterwards and answer it.
    ASSERT_TRUE(Eventually([&] { return CtlOut({"at-log"}) == "AT!MAPUART?\n"; }));
    // Answering again, the modem's first answer is the next command's.
    CtlOut({"at-fault", "none"});
    ASSERT_EQ(write(fd, "AT\r", 3), 3);
    // The bytes are CR LF "OK" CR LF. A late answer to the first command would come ahead of them
    // and could show here.
    EXPECT_EQ(Read(fd, 6), hex_bytes::Hex(H("0d0a4f4b0d0a")));
    EXPECT_EQ(CtlOut({"at-log"}), "AT!MAPUART?\nAT\n");
}

// ---- the I2C bus

TEST_F(SimFaultTest, BusOffClosesItsConnectionsAndOnServesAgain)
{
    Start();
    EXPECT_EQ(CtlOut({"i2c-bus"}), "on\n");
    int open = le_i2c_Open("/dev/i2c-4");
    ASSERT_GT(open, 0);
    ASSERT_EQ(le_i2c_SetSlave(open, 0x53), 0);
    uint8_t b = 0xFF;
    // Proves the handle works beforehand, so the failure below comes from the bus going off.
    ASSERT_EQ(le_i2c_Read(open, &b, 1), 1);

    CtlOut({"i2c-bus", "off"});
    EXPECT_EQ(CtlOut({"i2c-bus"}), "off\n");
    EXPECT_LT(le_i2c_Read(open, &b, 1), 0);
    le_i2c_Close(open);
    EXPECT_FALSE(LinkExists("i2c-4"));
    EXPECT_LE(le_i2c_Open("/dev/i2c-4"), 0);

    CtlOut({"i2c-bus", "on"});
    EXPECT_EQ(CtlOut({"i2c-bus"}), "on\n");
    int again = le_i2c_Open("/dev/i2c-4");
    ASSERT_GT(again, 0);
    // The slave address was chosen on the old handle, so the new one needs it set again.
    ASSERT_EQ(le_i2c_SetSlave(again, 0x53), 0);
    EXPECT_EQ(le_i2c_Read(again, &b, 1), 1);
    le_i2c_Close(again);
}

// ---- noise on the radio line

TEST_F(SimFaultTest, NoiseIsPrintedAsWrittenAndTheSameForTheSameSeed)
{
    Start();
    int fd = OpenPort("ttyHS0");
    ASSERT_GE(fd, 0);
    const std::string first = CtlOut({"esp3-noise", "600", "--seed", "3"});
    // Two hex digits per byte and a closing newline: 600 * 2 + 1 = 1201. The newline is cut off
    // before parsing.
    ASSERT_EQ(first.size(), 1201u);
    Bytes printed = H(first.substr(0, 1200));
    EXPECT_EQ(Read(fd, 600), hex_bytes::Hex(printed));
    // 600 bytes of any value hold sync bytes.
    EXPECT_NE(std::find(printed.begin(), printed.end(), 0x55), printed.end());
    EXPECT_EQ(CtlOut({"esp3-noise", "600", "--seed", "3"}), first);
    // The earlier read took the first 600 bytes off the line, so these are from the second run.
    EXPECT_EQ(Read(fd, 600), hex_bytes::Hex(printed));
    EXPECT_NE(CtlOut({"esp3-noise", "600", "--seed", "4"}), first);
    // One byte without a seed: two digits and the newline.
    EXPECT_EQ(CtlOut({"esp3-noise", "1"}).size(), 3u);
}

struct UsageCase
{
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
    const char* name;
    std::vector<std::string> words;
};

class SimFaultUsageTest : public SimFaultTest, public ::testing::WithParamInterface<UsageCase>
{
};

TEST_P(SimFaultUsageTest, IsRefusedAsUsage)
{
    Start();
    std::string out;
    // Exit status 2 marks a usage error, and nothing may be printed to standard output.
    EXPECT_EQ(Ctl(GetParam().words, &out), 2);
    EXPECT_EQ(out, "");
}

// The noise counts sit at the edges: 0 and 4097 are refused, while 1 and 600 are accepted above.
INSTANTIATE_TEST_SUITE_P(Faults, SimFaultUsageTest,
                         ::testing::Values(UsageCase{"PortUnknown", {"port", "ttyHS9", "off"}},
                                           UsageCase{"PortNotOnOrOff", {"port", "ttyHS0", "down"}},
                                           UsageCase{"BusNotOnOrOff", {"i2c-bus", "down"}},
                                           UsageCase{"AtFaultUnknown", {"at-fault", "error"}},
                                           UsageCase{"NoiseNone", {"esp3-noise", "0"}},
                                           UsageCase{"NoiseTooMuch", {"esp3-noise", "4097"}},
                                           UsageCase{"SeedMissing", {"esp3-noise", "4", "--seed"}},
                                           UsageCase{"SeedNotANumber",
                                                     {"esp3-noise", "4", "--seed", "x"}},
                                           UsageCase{"SeedWithoutFlag", {"esp3-noise", "4", "7"}}),
                         [](const auto& info) { return std::string(info.param.name); });
}  // namespace
