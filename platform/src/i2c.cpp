/*
 * Gives one descriptor-based interface to I2C buses of three kinds: a Linux device, a simulator's
 * socket or a model object in this process. le_i2c_Open picks the kind and records it in Opens
 * under the descriptor; le_i2c_SetSlave stores the target address there, and reads and writes go
 * through Transfer, which branches on the kind. Socket and model buses need an address before the
 * first transfer. Lock guards both maps but is not held during a transfer.
 */
#include "le_i2c.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "le_i2c_wire.h"
#include "le_root.h"

namespace
{
enum class Kind
{
    Device,  // Linux I2C character device
    Socket,  // the simulator's bus
    Model,   // a bus model in this process
};

struct Open
{
    Kind kind;
    uint8_t address = 0;
    // Tells a chosen address 0 from no address chosen yet.
    bool addressSet = false;
    le_i2c_BusModel* model = nullptr;
};

// The converters' sampling threads use the bus beside the loop.
std::mutex Lock;
std::map<int, Open> Opens;
std::map<std::string, le_i2c_BusModel*> Models;

ssize_t Fail(int err)
{
    errno = err;
    return -1;
}

// The request is one packet: op, address, a 16-bit length in host byte order, then the data for a
// write. A read sends the header alone, its length saying how much is wanted. The answer starts
// with a 32-bit result, where a negative value is an errno: -6 becomes errno 6 and a return of -1.
ssize_t SocketTransfer(int fd, uint8_t op, uint8_t address, uint8_t* data, size_t len)
{
    if (len > le_i2c_wire::MaxTransfer) return Fail(EINVAL);
    uint8_t packet[le_i2c_wire::HeaderSize + le_i2c_wire::MaxTransfer];
    packet[0] = op;
    packet[1] = address;
    uint16_t n16 = static_cast<uint16_t>(len);
    memcpy(packet + 2, &n16, 2);
    size_t size = le_i2c_wire::HeaderSize;
    if (op == le_i2c_wire::Write)
    {
        memcpy(packet + size, data, len);
        size += len;
    }
    if (send(fd, packet, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) return Fail(EIO);
    uint8_t answer[4 + le_i2c_wire::MaxTransfer];
    ssize_t got;
    do
    {
        got = recv(fd, answer, sizeof answer, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 4) return Fail(EIO);
    int32_t result;
    memcpy(&result, answer, 4);
    if (result < 0) return Fail(-result);
    if (op == le_i2c_wire::Read)
    {
        // The count is held to what arrived and to the caller's buffer. If result is 6 but 8 bytes
        // came, 4 of them are data, so a 6-byte read returns 4.
        size_t n = std::min<size_t>(static_cast<size_t>(result), static_cast<size_t>(got) - 4);
        memcpy(data, answer + 4, std::min(n, len));
        return static_cast<ssize_t>(std::min(n, len));
    }
    return result;
}

ssize_t Transfer(int fd, uint8_t op, uint8_t* data, size_t len)
{
    Open o;
    {
        std::lock_guard<std::mutex> guard(Lock);
        auto it = Opens.find(fd);
        if (it == Opens.end()) return Fail(EBADF);
        // Copied so that the lock can go before the transfer, and a slow bus does not hold up the
        // others. The copy still points to the same model.
        o = it->second;
    }
    switch (o.kind)
    {
        case Kind::Device:
            return op == le_i2c_wire::Write ? write(fd, data, len) : read(fd, data, len);
        case Kind::Socket:
            if (!o.addressSet) return Fail(ENXIO);
            return SocketTransfer(fd, op, o.address, data, len);
        case Kind::Model:
        {
            if (!o.addressSet) return Fail(ENXIO);
            int r = op == le_i2c_wire::Write ? o.model->Write(o.address, data, len)
                                             : o.model->Read(o.address, data, len);
            return r < 0 ? Fail(-r) : r;
        }
    }
    return Fail(EINVAL);
}
}  // namespace

// A null bus detaches the path. Descriptors already open keep their model pointer, so the model
// must outlive them.
void le_i2c_AttachModel(const char* path, le_i2c_BusModel* bus)
{
    std::lock_guard<std::mutex> guard(Lock);
    if (bus)
        Models[path] = bus;
    else
        Models.erase(path);
}

int le_i2c_Open(const char* path)
{
    {
        std::lock_guard<std::mutex> guard(Lock);
        // Models are matched by the path as given, before le_root_Path is applied, and win over a
        // file of the same name.
        auto m = Models.find(path);
        if (m != Models.end())
        {
            // A real descriptor keeps the numbers unique and "above 0" as callers expect.
            int fd = eventfd(0, EFD_CLOEXEC);
            if (fd < 0) return -1;
            Opens[fd] = Open{Kind::Model, 0, false, m->second};
            return fd;
        }
    }
    std::string real = le_root_Path(path);
    struct stat st;
    if (stat(real.c_str(), &st) != 0) return -1;
    int fd;
    Kind kind;
    if (S_ISSOCK(st.st_mode))
    {
        fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        // The terminating zero must fit too: with the 108 bytes Linux gives sun_path, 107
        // characters are the longest path.
        if (real.size() >= sizeof addr.sun_path)
        {
            close(fd);
            return static_cast<int>(Fail(ENAMETOOLONG));
        }
        memcpy(addr.sun_path, real.c_str(), real.size() + 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        {
            // Saved because close may overwrite errno.
            int err = errno;
            close(fd);
            return static_cast<int>(Fail(err));
        }
        kind = Kind::Socket;
    }
    else
    {
        fd = open(real.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return -1;
        kind = Kind::Device;
    }
    std::lock_guard<std::mutex> guard(Lock);
    Opens[fd] = Open{kind, 0, false, nullptr};
    return fd;
}

int le_i2c_SetSlave(int fd, uint8_t address)
{
    std::lock_guard<std::mutex> guard(Lock);
    auto it = Opens.find(fd);
    if (it == Opens.end()) return static_cast<int>(Fail(EBADF));
    // Only 7-bit addresses are taken. A device also has to accept the address through ioctl; if
    // that fails, the stored one stays as it was.
    if (address > 0x7f) return static_cast<int>(Fail(EINVAL));
    if (it->second.kind == Kind::Device && ioctl(fd, I2C_SLAVE, address) != 0) return -1;
    it->second.address = address;
    it->second.addressSet = true;
    return 0;
}

ssize_t le_i2c_Write(int fd, const uint8_t* data, size_t len)
{
    return Transfer(fd, le_i2c_wire::Write, const_cast<uint8_t*>(data), len);
}

ssize_t le_i2c_Read(int fd, uint8_t* data, size_t len)
{
    return Transfer(fd, le_i2c_wire::Read, data, len);
}

int le_i2c_Close(int fd)
{
    {
        std::lock_guard<std::mutex> guard(Lock);
        // Erased before close: once closed, the number can be reused by an open in another thread,
        // whose new entry would then be lost.
        Opens.erase(fd);
    }
    return close(fd);
}
