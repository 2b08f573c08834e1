/*
 * Checks the serial port functions of le_tty against a pseudo-terminal. The fixture opens a pty
 * pair, links the slave as /dev/ttyHS0 below a temporary root and opens it through le_tty_Open.
 * The tests then change settings through fd_ and read them back with tcgetattr, or pass bytes
 * between fd_ and master_. A tcsetattr defined here stands in front of the C library's, notes what
 * was asked and passes it on.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "le_log.h"
#include "le_tty.h"
#include "test_support.h"

namespace
{

// The pty driver forces 8 data bits and no parity whatever is asked, so the framing asked for
// is read from the last tcsetattr call instead of from the device.
termios g_lastSet;
// Lets a test show that refused settings did not reach the device: the count stays where it was.
int g_setCalls = 0;

}  // namespace

// The program's own definition is found before the C library's, so calls to tcsetattr land here;
// extern "C" gives it the same symbol name.
extern "C" int tcsetattr(int fd, int action, const termios* tio)
{
    using Real = int (*)(int, int, const termios*);
    // RTLD_NEXT looks for the next definition after this one. Calling tcsetattr by name would only
    // come back here, without end.
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "tcsetattr"));
    // Noted before the real call, so it holds what was asked even where the driver changes or
    // refuses it.
    g_lastSet = *tio;
    ++g_setCalls;
    return real(fd, action, tio);
}

namespace
{

// O_NOCTTY keeps the pty from becoming the test program's controlling terminal. O_NONBLOCK is what
// makes a write to suspended output fail with EAGAIN instead of waiting.
constexpr int kOpenFlags = O_RDWR | O_NOCTTY | O_NONBLOCK;

// A pty whose slave is reached as /dev/ttyHS0 under a temporary device root.
class TtyTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(openpty(&master_, &openSlave_, nullptr, nullptr, nullptr), 0) << strerror(errno);
        std::filesystem::create_directory(root_.Path("dev"));
        // ttyname gives the slave's real path, so the link leads out of the temporary root to the
        // actual device. It must exist before the open below.
        std::filesystem::create_symlink(ttyname(openSlave_), root_.Path("dev/ttyHS0"));
        fd_ = le_tty_Open("/dev/ttyHS0", kOpenFlags);
        ASSERT_GE(fd_, 0) << le_result_Txt(fd_);
        // A write that the pty cannot take then comes back short or fails, and the test reports it
        // instead of hanging.
        ASSERT_EQ(fcntl(master_, F_SETFL, O_NONBLOCK), 0);
    }
    void TearDown() override
    {
        // Negative when the open in SetUp failed, or when a test has closed the descriptor itself.
        if (fd_ >= 0) close(fd_);
        close(openSlave_);
        close(master_);
    }

    termios Attr() const
    {
        termios tio{};
        EXPECT_EQ(tcgetattr(fd_, &tio), 0);
        return tio;
    }

    // Whatever arrives on fd within timeoutMs, after at least `want` bytes or the timeout.
    static std::string ReadFor(int fd, size_t want, int timeoutMs = 2000)
    {
        std::string got;
        // One deadline for all rounds, so bytes that trickle in cannot stretch the wait.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got.size() < want)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            // Must end the loop here, because poll() takes a negative timeout as no limit.
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[512];
            // May bring more than is still wanted. All of it is kept, so surplus bytes show up
            // when the caller compares.
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

    TempRoot root_;
    int master_ = -1;
    // A second descriptor of the slave, held open beside fd_. On Linux, reads from the master fail
    // with EIO once no slave is open.
    int openSlave_ = -1;
    int fd_ = -1;
};

TEST_F(TtyTest, OpenResolvesUnderTheRootToTheSameDevice)
{
    struct stat opened, direct;
    ASSERT_EQ(fstat(fd_, &opened), 0);
    ASSERT_EQ(fstat(openSlave_, &direct), 0);
    // st_rdev identifies the device behind a node, so equal numbers mean that the link led to the
    // same slave.
    EXPECT_EQ(opened.st_rdev, direct.st_rdev);
    EXPECT_EQ(fcntl(fd_, F_GETFL) & O_NONBLOCK, O_NONBLOCK);

    le_tty_Close(fd_);
    EXPECT_EQ(fcntl(fd_, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    // Keeps TearDown from closing this number again.
    fd_ = -1;
}

TEST_F(TtyTest, OpenFailuresAreLoggedAndMapped)
{
    std::filesystem::create_directory(root_.Path("dev/dir"));
    std::ofstream(root_.Path("dev/locked")).put('x');
    chmod(root_.Path("dev/locked").c_str(), 0);

    struct Case
    {
        const char* path;
        int error;
        le_result_t expected;
        bool needsUnprivileged;
    };
    // ENOENT and EACCES have results of their own, while opening a directory for writing gives
    // EISDIR and is expected as LE_IO_ERROR.
    const Case cases[] = {
        {"/dev/ttyMissing", ENOENT, LE_NOT_FOUND, false},
        {"/dev/locked", EACCES, LE_NOT_PERMITTED, true},
        {"/dev/dir", EISDIR, LE_IO_ERROR, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        if (c.needsUnprivileged && geteuid() == 0) continue;  // root opens it anyway
        // A new capture for each row, so the single error line found below belongs to this open.
        LogCapture log;
        EXPECT_EQ(le_tty_Open(c.path, kOpenFlags), c.expected);
        const auto errors = log.Texts(LE_LOG_ERR);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(strerror(c.error)), std::string::npos) << errors[0];
        // Matches the path as asked and also as mapped below the root, since the mapped one ends
        // with it.
        EXPECT_NE(errors[0].find(c.path), std::string::npos) << errors[0];
    }
}

TEST_F(TtyTest, EveryBaudCodeSetsItsSpeed)
{
    struct Case
    {
        int code;
        speed_t speed;
        unsigned baud;
    };
    // The codes run from 11 to 19 in step with the speeds: 13 sets B9600, and
    // le_tty_BaudOfCode(13) gives 9600.
    const Case cases[] = {
        {11, B2400, 2400},     {12, B4800, 4800},     {13, B9600, 9600},
        {14, B19200, 19200},   {15, B38400, 38400},   {16, B57600, 57600},
        {17, B115200, 115200}, {18, B230400, 230400}, {19, B460800, 460800},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.code);
        ASSERT_EQ(le_tty_SetBaudRate(fd_, c.code), LE_OK);
        const termios tio = Attr();
        EXPECT_EQ(cfgetospeed(&tio), c.speed);
        EXPECT_EQ(cfgetispeed(&tio), c.speed);
        EXPECT_EQ(le_tty_BaudOfCode(c.code), c.baud);
    }
}

TEST_F(TtyTest, UnknownBaudCodeIsRefusedAndChangesNothing)
{
    // Gives the device a known speed that must survive each refusal. Among the codes tried, 10 and
    // 20 lie just outside the valid range, and 115200 is a speed passed in place of a code.
    ASSERT_EQ(le_tty_SetBaudRate(fd_, 13), LE_OK);
    for (int code : {-1, 0, 10, 20, 115200})
    {
        SCOPED_TRACE(code);
        EXPECT_EQ(le_tty_SetBaudRate(fd_, code), LE_BAD_PARAMETER);
        EXPECT_EQ(le_tty_BaudOfCode(code), 0u);
        const termios tio = Attr();
        EXPECT_EQ(cfgetospeed(&tio), B9600);
    }
}

TEST_F(TtyTest, FramingSetsParityDataAndStopBits)
{
    struct Case
    {
        char parity;
        int wordSize;
        int stopBits;
        tcflag_t size;
        tcflag_t parityBits;
    };
    // parityBits is compared with both flags masked, so 'E' must set PARENB and leave PARODD
    // clear, while 'O' must set both.
    const Case cases[] = {
        {'E', 7, 1, CS7, PARENB}, {'O', 8, 2, CS8, PARENB | PARODD},
        {'N', 5, 2, CS5, 0},      {'O', 6, 1, CS6, PARENB | PARODD},
        {'N', 8, 1, CS8, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.parity << c.wordSize << c.stopBits);
        ASSERT_EQ(le_tty_SetFraming(fd_, c.parity, c.wordSize, c.stopBits), LE_OK);
        // CSIZE is a field of several bits and not a flag, so it is compared as a whole.
        EXPECT_EQ(g_lastSet.c_cflag & CSIZE, c.size);
        EXPECT_EQ(g_lastSet.c_cflag & (PARENB | PARODD), c.parityBits);
        EXPECT_EQ((g_lastSet.c_cflag & CSTOPB) != 0, c.stopBits == 2);
        EXPECT_EQ((g_lastSet.c_iflag & INPCK) != 0, c.parity != 'N');
        // What the pty keeps of it.
        const termios tio = Attr();
        // Only the stop bits and PARODD are looked at here, because the pty overrides the data
        // bits and PARENB.
        EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.stopBits == 2);
        EXPECT_EQ((tio.c_cflag & PARODD) != 0, c.parity == 'O');
    }
}

TEST_F(TtyTest, BadFramingIsRefusedWithoutTouchingTheDevice)
{
    struct Case
    {
        char parity;
        int wordSize;
        int stopBits;
    };
    // The values lie just outside what is accepted: word sizes 4 and 9 around 5 to 8, stop bits 0
    // and 3 around 1 and 2. A lower-case 'n' is refused too.
    const Case cases[] = {{'X', 8, 1}, {'n', 8, 1}, {'N', 4, 1},
                          {'N', 9, 1}, {'N', 8, 0}, {'N', 8, 3}};
    const int before = g_setCalls;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.parity << c.wordSize << c.stopBits);
        EXPECT_EQ(le_tty_SetFraming(fd_, c.parity, c.wordSize, c.stopBits), LE_BAD_PARAMETER);
    }
    EXPECT_EQ(g_setCalls, before);
}

TEST_F(TtyTest, RawReadsWithoutDataHonourTheirConditions)
{
    struct Case
    {
        bool nonBlocking;
        // Minimum number of bytes for a read, and the time limit in tenths of a second; 2 stands
        // for 200 ms.
        int numChars, timeout;
        ssize_t result;
        int error;
        // Shortest time the read may take; 150 for a nominal 200 ms allows for coarse timers.
        int minMs;
    };
    const Case cases[] = {
        {false, 0, 0, 0, 0, 0},  // reads never wait
        {true, 0, 0, 0, 0, 0},
        {true, 1, 0, -1, EAGAIN, 0},
        {false, 0, 2, 0, 0, 150},  // gives up after 0.2 s
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.nonBlocking << " " << c.numChars << " " << c.timeout);
        // F_SETFL replaces the status flags but leaves the access mode alone, so 0 makes the
        // descriptor blocking and it stays open for reading and writing.
        ASSERT_EQ(fcntl(fd_, F_SETFL, c.nonBlocking ? O_NONBLOCK : 0), 0);
        ASSERT_EQ(le_tty_SetRaw(fd_, c.numChars, c.timeout), LE_OK);

        const auto start = std::chrono::steady_clock::now();
        // The read runs in a thread of its own, so one that never returns is noticed after two
        // seconds and does not hang the test.
        auto reader = std::async(std::launch::async,
                                 [fd = fd_]
                                 {
                                     char byte;
                                     const ssize_t n = read(fd, &byte, 1);
                                     // errno belongs to the thread that made the call, so it has
                                     // to be taken here along with the result.
                                     return std::pair{n, n < 0 ? errno : 0};
                                 });
        if (reader.wait_for(std::chrono::seconds(2)) != std::future_status::ready)
        {
            // Releases the reader that a line discipline still holds.
            ASSERT_EQ(write(master_, "\n", 1), 1);
            reader.wait();
            ADD_FAILURE() << "the read waited";
            continue;
        }
        const auto [n, error] = reader.get();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        EXPECT_EQ(n, c.result);
        EXPECT_EQ(error, c.error);
        EXPECT_GE(ms, c.minMs);
    }
}

TEST_F(TtyTest, RawPassesEveryByteUnchanged)
{
    ASSERT_EQ(le_tty_SetRaw(fd_, 0, 0), LE_OK);

    // No newline at the end: a line-buffered terminal would keep all of it back. Every byte
    // value goes through, including CR, XON/XOFF and the control characters.
    std::string all;
    // The counter is an int, as an 8-bit one would wrap before reaching 256 and the loop would not
    // end.
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    ASSERT_EQ(write(master_, all.data(), all.size()), static_cast<ssize_t>(all.size()));
    EXPECT_EQ(ReadFor(fd_, all.size()), all);

    // And out unchanged: no CR added before LF.
    const std::string out = "a\nb\x11";
    ASSERT_EQ(write(fd_, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    EXPECT_EQ(ReadFor(master_, out.size()), out);
}

TEST_F(TtyTest, RawSetsReadConditionsAndEnablesTheReceiver)
{
    // The 5 must arrive as VMIN and the 3, for 0.3 s, as VTIME; different values show up a swap.
    ASSERT_EQ(le_tty_SetRaw(fd_, 5, 3), LE_OK);
    const termios tio = Attr();
    EXPECT_EQ(tio.c_cc[VMIN], 5);
    EXPECT_EQ(tio.c_cc[VTIME], 3);
    // CLOCAL makes the port ignore the modem control lines, and CREAD turns the receiver on.
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), CLOCAL | CREAD);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);

    // VMIN and VTIME are single bytes, so only 0 to 255 fits; 256 would be stored as 0.
    for (auto [numChars, timeout] : {std::pair{-1, 0}, {256, 0}, {0, -1}, {0, 256}})
    {
        EXPECT_EQ(le_tty_SetRaw(fd_, numChars, timeout), LE_BAD_PARAMETER);
    }
}

TEST_F(TtyTest, FlowControlModes)
{
    struct Case
    {
        // 0 is no flow control, 1 is RTS/CTS, 2 is XON/XOFF in both directions.
        int mode;
        bool rtscts, ixon, ixoff;
    };
    // From each mode to each other, so that every bit is seen being cleared too.
    const Case cases[] = {
        {1, true, false, false}, {2, false, true, true},  {0, false, false, false},
        {2, false, true, true},  {1, true, false, false}, {0, false, false, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(le_tty_SetFlowControl(fd_, c.mode), LE_OK);
        const termios tio = Attr();
        EXPECT_EQ((tio.c_cflag & CRTSCTS) != 0, c.rtscts);
        EXPECT_EQ((tio.c_iflag & IXON) != 0, c.ixon);
        EXPECT_EQ((tio.c_iflag & IXOFF) != 0, c.ixoff);
    }
    EXPECT_EQ(le_tty_SetFlowControl(fd_, 3), LE_BAD_PARAMETER);
    EXPECT_EQ(le_tty_SetFlowControl(fd_, -1), LE_BAD_PARAMETER);
}

// Raw mode drops the terminal's default XON/XOFF but not software flow control asked for, in
// whichever order the calls come.
TEST_F(TtyTest, RawKeepsChosenFlowControlOnly)
{
    // Without IXON set at the start, finding it clear after le_tty_SetRaw would prove nothing.
    ASSERT_NE(Attr().c_iflag & IXON, 0u) << "a new pty starts with IXON";
    ASSERT_EQ(le_tty_SetRaw(fd_, 0, 0), LE_OK);
    EXPECT_EQ(Attr().c_iflag & IXON, 0u);

    // Asking after raw mode covers one order of the calls, and the second le_tty_SetRaw covers the
    // other.
    ASSERT_EQ(le_tty_SetFlowControl(fd_, 2), LE_OK);
    ASSERT_EQ(le_tty_SetRaw(fd_, 0, 0), LE_OK);
    EXPECT_EQ(Attr().c_iflag & (IXON | IXOFF), IXON | IXOFF);

    ASSERT_EQ(le_tty_SetFlowControl(fd_, 1), LE_OK);
    ASSERT_EQ(le_tty_SetRaw(fd_, 0, 0), LE_OK);
    EXPECT_NE(Attr().c_cflag & CRTSCTS, 0u);
}

TEST_F(TtyTest, FlowRequestSuspendsAndResumesOutput)
{
    ASSERT_EQ(le_tty_SetRaw(fd_, 0, 0), LE_OK);
    ASSERT_EQ(le_tty_FlowRequest(fd_, TCOOFF), LE_OK);
    EXPECT_EQ(write(fd_, "x", 1), -1);
    EXPECT_EQ(errno, EAGAIN);

    ASSERT_EQ(le_tty_FlowRequest(fd_, TCOON), LE_OK);
    ASSERT_EQ(write(fd_, "x", 1), 1);
    // The write refused during the suspension left nothing queued, so a single "x" arrives.
    EXPECT_EQ(ReadFor(master_, 1), "x");

    EXPECT_EQ(le_tty_FlowRequest(fd_, 99), LE_BAD_PARAMETER);
}

// A pipe is an open descriptor but no terminal. The arguments are ones that the other tests see
// accepted, such as code 13 or 'N', 8, 1, so the failure has to come from the descriptor.
TEST(TtyNotATerminal, SettingsFailOnADescriptorThatIsNoTerminal)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int fd = fds[0];
    EXPECT_LT(le_tty_SetBaudRate(fd, 13), 0);
    EXPECT_LT(le_tty_SetFraming(fd, 'N', 8, 1), 0);
    EXPECT_LT(le_tty_SetRaw(fd, 0, 0), 0);
    EXPECT_LT(le_tty_SetFlowControl(fd, 0), 0);
    EXPECT_LT(le_tty_FlowRequest(fd, TCOON), 0);
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
