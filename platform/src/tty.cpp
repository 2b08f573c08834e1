/*
 * Opens serial devices under the device root and changes their terminal settings. Each setter
 * checks its arguments, reads the current settings, alters its own bits and writes the whole back,
 * so what the other setters chose is kept. A bad argument is refused before the descriptor is
 * touched. No state is held here: le_tty_SetRaw learns of software flow control from the IXOFF bit
 * that le_tty_SetFlowControl left.
 */
#include "le_tty.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "le_log.h"
#include "le_root.h"

namespace
{

struct BaudCode
{
    int code;
    speed_t speed;
    // Kept beside speed because a constant such as B9600 is a code on Linux, not the number 9600.
    unsigned baud;
};

constexpr BaudCode kBaudCodes[] = {
    {11, B2400, 2400},     {12, B4800, 4800},     {13, B9600, 9600},
    {14, B19200, 19200},   {15, B38400, 38400},   {16, B57600, 57600},
    {17, B115200, 115200}, {18, B230400, 230400}, {19, B460800, 460800},
};

// The pointer leads into the constant table and stays valid; null means an unknown code.
const BaudCode* FindBaud(int code)
{
    for (const auto& b : kBaudCodes)
    {
        if (b.code == code) return &b;
    }
    return nullptr;
}

bool GetAttr(int fd, termios& tio, const char* what)
{
    if (tcgetattr(fd, &tio) == 0) return true;
    LE_ERROR("%s: cannot read the settings of descriptor %d: %s", what, fd, std::strerror(errno));
    return false;
}

le_result_t SetAttr(int fd, const termios& tio, const char* what)
{
    // TCSANOW applies the change at once, without waiting for queued output to be sent.
    if (tcsetattr(fd, TCSANOW, &tio) == 0) return LE_OK;
    LE_ERROR("%s: cannot change the settings of descriptor %d: %s", what, fd, std::strerror(errno));
    return LE_FAULT;
}

}  // namespace

// Returns the descriptor, or a result code on failure. A null path counts as empty, which
// le_root_Path turns into the root directory itself.
int le_tty_Open(const char* path, int flags)
{
    const std::string realPath = le_root_Path(path ? path : "");
    int fd;
    do
    {
        // Opening a serial line can block until a carrier shows, and a signal may interrupt that
        // wait.
        fd = open(realPath.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return fd;

    // Saved first, since logging may change errno.
    const int err = errno;
    LE_ERROR("Cannot open serial device '%s' (%s): %s", path ? path : "", realPath.c_str(),
             std::strerror(err));
    switch (err)
    {
        case ENOENT:
            return LE_NOT_FOUND;
        case EACCES:
            return LE_NOT_PERMITTED;
        default:
            return LE_IO_ERROR;
    }
}

unsigned le_tty_BaudOfCode(int baudCode)
{
    const BaudCode* b = FindBaud(baudCode);
    // Code 13 gives 9600; an unlisted code such as 10 gives 0.
    return b ? b->baud : 0;
}

le_result_t le_tty_SetBaudRate(int fd, int baudCode)
{
    const BaudCode* b = FindBaud(baudCode);
    if (!b)
    {
        LE_ERROR("Unknown speed code %d", baudCode);
        return LE_BAD_PARAMETER;
    }
    termios tio;
    if (!GetAttr(fd, tio, "SetBaudRate")) return LE_FAULT;
    // These change only the local copy; the line changes in SetAttr.
    if (cfsetispeed(&tio, b->speed) != 0 || cfsetospeed(&tio, b->speed) != 0)
    {
        LE_ERROR("Speed %u refused: %s", b->baud, std::strerror(errno));
        return LE_FAULT;
    }
    return SetAttr(fd, tio, "SetBaudRate");
}

le_result_t le_tty_SetFraming(int fd, char parity, int wordSize, int stopBits)
{
    tcflag_t size;
    switch (wordSize)
    {
        case 5:
            size = CS5;
            break;
        case 6:
            size = CS6;
            break;
        case 7:
            size = CS7;
            break;
        case 8:
            size = CS8;
            break;
        default:
            LE_ERROR("Bad word size %d", wordSize);
            return LE_BAD_PARAMETER;
    }
    if (parity != 'N' && parity != 'O' && parity != 'E')
    {
        LE_ERROR("Bad parity %d", parity);
        return LE_BAD_PARAMETER;
    }
    if (stopBits != 1 && stopBits != 2)
    {
        LE_ERROR("Bad number of stop bits %d", stopBits);
        return LE_BAD_PARAMETER;
    }

    termios tio;
    if (!GetAttr(fd, tio, "SetFraming")) return LE_FAULT;
    // The size is a field of several bits, so it is cleared first: adding CS7 to a leftover CS8
    // would still read as CS8.
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB);
    tio.c_cflag |= size;
    if (stopBits == 2) tio.c_cflag |= CSTOPB;
    if (parity == 'N')
    {
        tio.c_iflag &= ~INPCK;
    }
    else
    {
        tio.c_cflag |= PARENB;
        if (parity == 'O') tio.c_cflag |= PARODD;
        // PARENB puts parity on the line; INPCK has it checked on input.
        tio.c_iflag |= INPCK;
    }
    return SetAttr(fd, tio, "SetFraming");
}

le_result_t le_tty_SetRaw(int fd, int numChars, int timeout)
{
    // Both values end up in a single byte each, where 300 would turn into 44.
    if (numChars < 0 || numChars > 255 || timeout < 0 || timeout > 255)
    {
        LE_ERROR("Bad raw mode minimum %d or timeout %d", numChars, timeout);
        return LE_BAD_PARAMETER;
    }
    termios tio;
    if (!GetAttr(fd, tio, "SetRaw")) return LE_FAULT;
    // What cfmakeraw does, but the framing and flow control chosen by their own calls stay,
    // so that the order of the calls does not matter. Output XON/XOFF (IXON) is on by default
    // on a terminal and would swallow bytes 0x11 and 0x13 of binary data: it stays only when
    // software flow control was chosen, which IXOFF (off by default) tells.
    tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXANY);
    if (!(tio.c_iflag & IXOFF)) tio.c_iflag &= ~IXON;
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // CLOCAL ignores the modem's control lines, and CREAD lets bytes be received.
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = static_cast<cc_t>(numChars);
    // Counted in tenths of a second, so 5 is half a second. With a minimum above 0 the time runs
    // between bytes, starting after the first; with a minimum of 0 it limits the whole read. Both
    // at 0 make a read return at once.
    tio.c_cc[VTIME] = static_cast<cc_t>(timeout);
    return SetAttr(fd, tio, "SetRaw");
}

le_result_t le_tty_SetFlowControl(int fd, int mode)
{
    if (mode < 0 || mode > 2)
    {
        LE_ERROR("Bad flow control mode %d", mode);
        return LE_BAD_PARAMETER;
    }
    termios tio;
    if (!GetAttr(fd, tio, "SetFlowControl")) return LE_FAULT;
    // Both kinds are cleared first, so changing from one to the other leaves nothing behind, and
    // mode 0 means none. Mode 1 is RTS/CTS, mode 2 XON/XOFF.
    tio.c_cflag &= ~CRTSCTS;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (mode == 1) tio.c_cflag |= CRTSCTS;
    if (mode == 2) tio.c_iflag |= IXON | IXOFF;
    return SetAttr(fd, tio, "SetFlowControl");
}

le_result_t le_tty_FlowRequest(int fd, int action)
{
    if (action != TCOOFF && action != TCOON && action != TCIOFF && action != TCION)
    {
        LE_ERROR("Bad flow request %d", action);
        return LE_BAD_PARAMETER;
    }
    // TCOOFF and TCOON halt and resume our output; TCIOFF and TCION send the peer a stop or start
    // character.
    if (tcflow(fd, action) == 0) return LE_OK;
    LE_ERROR("Flow request %d on descriptor %d failed: %s", action, fd, std::strerror(errno));
    return LE_FAULT;
}

void le_tty_Close(int fd)
{
    // Not retried on EINTR: Linux frees the descriptor whatever close returns.
    if (close(fd) != 0 && errno != EINTR)
    {
        LE_ERROR("Closing descriptor %d: %s", fd, std::strerror(errno));
    }
}
