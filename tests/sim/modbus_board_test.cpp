// The simulated Modbus 8-input/8-output board: the libmodbus slave in process (requests and the
// answers it builds), and through quenmira-sim the line to it on dev/ttyHS1, with its speeds,
// slave address and faults, as the gateway meets them. Frames and CRCs are worked out by hand.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hex_bytes.h"
#include "modbus_board.h"
#include "sim_program.h"
#include "test_support.h"

namespace
{
using hex_bytes::Bytes;
using hex_bytes::H;

std::string S(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}

Bytes B(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// ---- the board's slave, in process

struct AnswerCase
{
    const char* name;
    Bytes request;
    Bytes answer;  // empty: none
};

// The board holds digital inputs 0x05 and 982 on analog input 1 (see Board()).
const AnswerCase ANSWER_CASES[] = {
    {"Poll", H("0103002f000af404"), H("0103140005000003d600000000000000000000000000007904")},
    {"CoilOn", H("01050007ff003dfb"), H("01050007ff003dfb")},
    {"Threshold", H("01060011024d189a"), H("01060011024d189a")},
    {"OtherAddress", H("0203002f000af437"), {}},
    {"WrongCrc", H("0103002f000af405"), {}},
    {"Shorter", H("0103002f00"), {}},
    // libmodbus answers what the board lacks with exceptions.
    {"RegisterPastTheMap", H("0103003c00014406"), H("018302c0f1")},
    {"CoilNeitherOnNorOff", H("010500011234917d"), H("0185030291")},
};

class BoardAnswerTest : public ::testing::TestWithParam<AnswerCase>
{
};

std::unique_ptr<sim::ModbusBoard> Board()
{
    auto board = std::make_unique<sim::ModbusBoard>();
    board->SetDigitalInputs(0x05);
    board->SetAnalog(1, 982);
    return board;
}

TEST_P(BoardAnswerTest, AnswersAsTheRegisterMapSays)
{
    auto board = Board();
    EXPECT_EQ(hex_bytes::Hex(B(board->Answer(S(GetParam().request)))),
              hex_bytes::Hex(GetParam().answer));
    // Whatever came before, the next request is read on its own.
    EXPECT_EQ(hex_bytes::Hex(B(board->Answer(S(H("01050007ff003dfb"))))),
              hex_bytes::Hex(H("01050007ff003dfb")));
}

INSTANTIATE_TEST_SUITE_P(Modbus, BoardAnswerTest, ::testing::ValuesIn(ANSWER_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ModbusBoardModel, WritesLandInCoilsAndRegisters)
{
    auto board = Board();
    board->Answer(S(H("01050007ff003dfb")));
    board->Answer(S(H("01060011024d189a")));
    EXPECT_EQ(board->Coils(), 0x80);
    uint16_t value = 0;
    ASSERT_TRUE(board->Register(17, &value));
    EXPECT_EQ(value, 589);
    EXPECT_FALSE(board->Register(57, &value));
}

TEST(ModbusBoardModel, BroadcastWriteIsAppliedAndNotAnswered)
{
    auto board = Board();
    EXPECT_EQ(board->Answer(S(H("00050003ff007deb"))), "");
    EXPECT_EQ(board->Coils(), 0x08);
}

struct SpoilCase
{
    const char* name;
    sim::ModbusBoard::Fault fault;
    Bytes answer;
    Bytes spoiled;
};

using Fault = sim::ModbusBoard::Fault;
const Bytes POLL_ANSWER = H("0103140005000003d600000000000000000000000000007904");

// The CRCs of the spoiled answers are CRC-16/MODBUS over their bytes, worked out apart: the
// exception's follows the textbook 01 83 02 c0 f1 with code 04.
const SpoilCase SPOIL_CASES[] = {
    {"NoneLeavesIt", Fault::None, POLL_ANSWER, POLL_ANSWER},
    {"CrcHighByteInverted", Fault::Crc, POLL_ANSWER,
     H("0103140005000003d6000000000000000000000000000079fb")},
    {"FunctionThreeAsFour", Fault::Function, POLL_ANSWER,
     H("0104140005000003d600000000000000000000000000004fe2")},
    {"FunctionFiveAsSix", Fault::Function, H("01050007ff003dfb"), H("01060007ff0079fb")},
    {"ExceptionFour", Fault::Exception, POLL_ANSWER, H("01830440f3")},
    {"ExceptionOfACoilWrite", Fault::Exception, H("01050007ff003dfb"), H("0185044353")},
    // The faults of timing leave the bytes alone.
    {"LateLeavesIt", Fault::Late, POLL_ANSWER, POLL_ANSWER},
};

class BoardSpoilTest : public ::testing::TestWithParam<SpoilCase>
{
};

TEST_P(BoardSpoilTest, AnswerBytesAsTheFaultMakesThem)
{
    const SpoilCase& c = GetParam();
    EXPECT_EQ(hex_bytes::Hex(B(sim::ModbusBoard::Spoil(c.fault, S(c.answer)))),
              hex_bytes::Hex(c.spoiled));
}

INSTANTIATE_TEST_SUITE_P(Modbus, BoardSpoilTest, ::testing::ValuesIn(SPOIL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- through quenmira-sim

class BoardLineTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        sim_ = std::make_unique<Program>(
            "quenmira-sim", std::vector<std::string>{"--root", root_.Dir(), "--card", "terminal",
                                                     "--addon", "board8i8o"});
        ASSERT_TRUE(sim_->WaitForLine("ready"));
        fd_ = open(root_.Path("dev/ttyHS1").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd_, 0);
        SetSpeed(B9600);
    }
    void TearDown() override { close(fd_); }

    void SetSpeed(speed_t speed)
    {
        struct termios tio;
        ASSERT_EQ(tcgetattr(fd_, &tio), 0);
        cfmakeraw(&tio);
        cfsetispeed(&tio, speed);
        cfsetospeed(&tio, speed);
        ASSERT_EQ(tcsetattr(fd_, TCSANOW, &tio), 0);
    }
    void Write(const Bytes& frame)
    {
        ASSERT_EQ(write(fd_, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    }
    // The next n bytes on the line, in hex; fewer when the wait ran out.
    std::string Read(size_t n) { return hex_bytes::Hex(ReadBytes(fd_, n)); }
    std::string Ctl(std::vector<std::string> args, int expected = 0)
    {
        args.insert(args.begin(), {"--root", root_.Dir(), "ctl", "board8i8o"});
        std::string out, err;
        EXPECT_EQ(RunProgram("quenmira-sim", args, &out, &err), expected) << err;
        return out;
    }

    // Waits until the board heard these frames whole: the line is free again.
    void Heard(const std::string& lines) { Listed("board8i8o-heard", lines); }
    // Waits until the line carried these frames to the board, heard or missed.
    void Carried(const std::string& lines) { Listed("board8i8o-line", lines); }
    void Listed(const char* command, const std::string& lines)
    {
        std::vector<std::string> args = {"--root", root_.Dir(), "ctl", command};
        std::string out;
        EXPECT_TRUE(Eventually(
            [&]
            {
                RunProgram("quenmira-sim", args, &out);
                return out == lines;
            }))
            << out;
    }

    TempRoot root_;
    std::unique_ptr<Program> sim_;
    int fd_ = -1;
};

const Bytes POLL_1 = H("0103002f000af404");
const Bytes POLL_2 = H("0203002f000af437");
const std::string ANSWER_982 =
    hex_bytes::Hex(H("0103140005000003d600000000000000000000000000007904"));
const std::string ANSWER_100 =
    hex_bytes::Hex(H("01031400050000006400000000000000000000000000000b80"));

TEST_F(BoardLineTest, PollIsAnsweredWithTheInputsSet)
{
    Ctl({"di", "05"});
    Ctl({"ai", "1", "982"});
    Write(POLL_1);
    EXPECT_EQ(Read(25), ANSWER_982);
    Write(H("01050007ff003dfb"));
    EXPECT_EQ(Read(8), hex_bytes::Hex(H("01050007ff003dfb")));
    EXPECT_EQ(Ctl({"coils"}), "80\n");
    Write(H("01060011024d189a"));
    Read(8);
    EXPECT_EQ(Ctl({"reg", "17"}), "589\n");
}

// Each case first sends a request the board must not answer, then changes analog input 1 and
// sends one it answers: the first answer on the line is the second request's.
TEST_F(BoardLineTest, AnotherAddressIsNotAnswered)
{
    Ctl({"address", "2"});
    Ctl({"di", "05"});
    Ctl({"ai", "1", "100"});
    Write(POLL_1);
    Heard("0103002f000af404\n");
    Ctl({"ai", "1", "982"});
    Write(POLL_2);
    EXPECT_EQ(Read(25), hex_bytes::Hex(H("0203140005000003d600000000000000000000000000002de1")));
}

TEST_F(BoardLineTest, BoardHearsOnlyAtItsOwnSpeed)
{
    Ctl({"di", "05"});
    Ctl({"ai", "1", "100"});
    Ctl({"baud", "19200"});
    // The line is at 9600: the board hears nothing a frame is made of. The board's speed
    // changes only once the line carried the frame.
    Write(POLL_1);
    Carried("0103002f000af404 missed\n");
    Ctl({"baud", "9600"});
    Ctl({"ai", "1", "982"});
    Write(POLL_1);
    EXPECT_EQ(Read(25), ANSWER_982);
    Heard("0103002f000af404\n");
    // The port follows the board to another speed.
    Ctl({"baud", "19200"});
    SetSpeed(B19200);
    Write(POLL_1);
    EXPECT_EQ(Read(25), ANSWER_982);
}

TEST_F(BoardLineTest, SilentBoardDoesNotAnswer)
{
    Ctl({"di", "05"});
    Ctl({"fault", "silent"});
    Ctl({"ai", "1", "100"});
    Write(POLL_1);
    Heard("0103002f000af404\n");
    Ctl({"fault", "none"});
    Ctl({"ai", "1", "982"});
    Write(POLL_1);
    EXPECT_EQ(Read(25), ANSWER_982);
}

TEST_F(BoardLineTest, CrcFaultSpoilsOnlyTheCrc)
{
    Ctl({"di", "05"});
    Ctl({"ai", "1", "982"});
    Ctl({"fault", "crc"});
    Write(POLL_1);
    // The CRC's high byte goes out inverted: 0x04 as 0xfb.
    EXPECT_EQ(Read(25), hex_bytes::Hex(H("0103140005000003d6000000000000000000000000000079fb")));
}

TEST_F(BoardLineTest, FunctionAndExceptionFaultsReachTheLine)
{
    Ctl({"di", "05"});
    Ctl({"ai", "1", "982"});
    Ctl({"fault", "function"});
    Write(POLL_1);
    EXPECT_EQ(Read(25), hex_bytes::Hex(H("0104140005000003d600000000000000000000000000004fe2")));
    Ctl({"fault", "exception"});
    Write(POLL_1);
    EXPECT_EQ(Read(5), hex_bytes::Hex(H("01830440f3")));
}

TEST_F(BoardLineTest, SplitAnswerArrivesWhole)
{
    Ctl({"di", "05"});
    Ctl({"ai", "1", "982"});
    Ctl({"fault", "split"});
    Write(POLL_1);
    EXPECT_EQ(Read(25), ANSWER_982);
}

struct CtlCase
{
    const char* name;
    std::vector<std::string> args;
    int exit;
};

const CtlCase CTL_CASES[] = {
    {"DigitalInputsNotHex", {"di", "1g"}, 2},
    {"AnalogInputNine", {"ai", "9", "5"}, 2},
    {"AnalogValueTooLarge", {"ai", "1", "65536"}, 2},
    {"RegisterPastTheMap", {"reg", "57"}, 1},
    {"AddressZero", {"address", "0"}, 2},
    {"BaudNotARate", {"baud", "1200"}, 2},
    {"FaultUnknown", {"fault", "noisy"}, 2},
    {"NoSuchForm", {"reset"}, 2},
    {"FaultLate", {"fault", "late"}, 0},
    {"FaultFunction", {"fault", "function"}, 0},
    {"FaultException", {"fault", "exception"}, 0},
};

class BoardCtlTest : public BoardLineTest, public ::testing::WithParamInterface<CtlCase>
{
};

TEST_P(BoardCtlTest, ExitCode)
{
    Ctl(GetParam().args, GetParam().exit);
}

INSTANTIATE_TEST_SUITE_P(Modbus, BoardCtlTest, ::testing::ValuesIn(CTL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BoardAbsent, CtlIsRefused)
{
    TempRoot root;
    Program sim("quenmira-sim", {"--root", root.Dir(), "--card", "terminal"});
    ASSERT_TRUE(sim.WaitForLine("ready"));
    std::string out, err;
    EXPECT_EQ(
        RunProgram("quenmira-sim", {"--root", root.Dir(), "ctl", "board8i8o", "coils"}, &out, &err),
        1);
}
}  // namespace
