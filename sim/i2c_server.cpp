/*
 * Makes an I2C bus model reachable over a Unix sequenced-packet socket, with one request packet
 * and one answer packet for each transfer. Start binds the socket and monitors it, Accept adds a
 * monitored connection to clients_, and Serve passes each packet through Transfer to the bus and
 * sends the answer back. The monitor callbacks find the server through their context pointer. Stop
 * closes everything but keeps the bus and device path, which Resume needs to start again.
 */
#include "i2c_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "le_i2c_wire.h"
#include "le_log.h"
#include "le_pack.h"
#include "le_root.h"
#include "pty_port.h"

namespace sim
{

namespace
{
constexpr size_t MaxPacket = le_i2c_wire::HeaderSize + le_i2c_wire::MaxTransfer;

// The answer to one request packet: the result, then the data of a read.
std::vector<uint8_t> Transfer(le_i2c_BusModel& bus, const uint8_t* packet, size_t size)
{
    le_pack_Writer answer(4 + le_i2c_wire::MaxTransfer);
    le_pack_Reader r(packet, size);
    uint8_t op = 0, address = 0;
    uint16_t len = 0;
    // Stays in place when a check below fails, so a malformed packet is answered with an error and
    // the connection lives on.
    int result = -EINVAL;
    std::vector<uint8_t> data;
    // A write must carry exactly len bytes after the header and a read none. A write that
    // announces 3 bytes but brings 2 never reaches the bus.
    if (r.U8(op) && r.U8(address) && r.U16(len) && len <= le_i2c_wire::MaxTransfer)
    {
        if (op == le_i2c_wire::Write && r.Remaining() == len)
        {
            result = bus.Write(address, packet + le_i2c_wire::HeaderSize, len);
        }
        else if (op == le_i2c_wire::Read && r.AtEnd())
        {
            data.resize(len);
            result = bus.Read(address, data.data(), len);
        }
    }
    if (result == -EINVAL)
    {
        LE_WARN("Malformed I2C request of %zu bytes (op %u, address 0x%02x, length %u)", size, op,
                address, len);
    }
    answer.I32(result);
    // Only the bytes the bus delivered go out: a read with result 2 gives a packet of 4 + 2 bytes.
    // On an error the packet is the result alone.
    if (op == le_i2c_wire::Read && result > 0)
    {
        for (int i = 0; i < result; i++)
            answer.U8(data[static_cast<size_t>(i)]);
    }
    return answer.Data();
}
}  // namespace

le_result_t I2cServer::Start(const std::string& devicePath, le_i2c_BusModel& bus)
{
    // Stored before anything can fail, so Resume can also retry after a Start that failed.
    bus_ = &bus;
    devicePath_ = devicePath;
    const std::string path = le_root_Path(devicePath);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The path needs room for its closing zero, so one that exactly fills sun_path is refused too.
    if (path.size() >= sizeof addr.sun_path)
    {
        LE_ERROR("Socket path too long: '%s'", path.c_str());
        return LE_FAULT;
    }
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // bind fails when the path already exists, so a leftover has to go first.
    if (!ClearStale(path)) return LE_FAULT;
    listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod(path.c_str(), 0660) != 0 || listen(listenFd_, 16) != 0)
    {
        LE_ERROR("Cannot serve the I2C bus at '%s': %s", path.c_str(), strerror(errno));
        Stop();
        return LE_FAULT;
    }
    path_ = path;
    listenMonitor_ = le_fdMonitor_Create("i2c", listenFd_, OnListen, POLLIN);
    le_fdMonitor_SetContextPtr(listenMonitor_, this);
    return LE_OK;
}

void I2cServer::Stop()
{
    // Drop erases the entry it is given, so the loop takes the first one afresh instead of holding
    // an iterator.
    while (!clients_.empty())
        Drop(clients_.begin()->first);
    // The monitor goes before its descriptor is closed, so that it never watches a number that may
    // already belong to something else.
    if (listenMonitor_) le_fdMonitor_Delete(listenMonitor_);
    listenMonitor_ = nullptr;
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
    if (!path_.empty()) unlink(path_.c_str());
    path_.clear();
}

le_result_t I2cServer::Resume()
{
    if (Serving()) return LE_OK;
    if (bus_ == nullptr) return LE_FAULT;
    return Start(devicePath_, *bus_);
}

void I2cServer::OnListen(int, short)
{
    static_cast<I2cServer*>(le_fdMonitor_GetContextPtr())->Accept();
}

void I2cServer::OnClient(int fd, short events)
{
    static_cast<I2cServer*>(le_fdMonitor_GetContextPtr())->Serve(fd, events);
}

void I2cServer::Accept()
{
    // One wake-up may stand for several waiting clients, so this accepts until the queue is empty.
    for (;;)
    {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
        {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                LE_ERROR("Cannot accept an I2C client: %s", strerror(errno));
            return;
        }
        le_fdMonitor_Ref_t m = le_fdMonitor_Create("i2c client", fd, OnClient, POLLIN);
        le_fdMonitor_SetContextPtr(m, this);
        clients_[fd] = m;
    }
}

void I2cServer::Serve(int fd, short events)
{
    // One byte over the largest packet tells an oversized one from a full one.
    std::vector<uint8_t> packet(MaxPacket + 1);
    for (;;)
    {
        ssize_t n = recv(fd, packet.data(), packet.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            // A hang-up counts only once nothing is left to read, so requests sent just before the
            // client closed are still carried out.
            if (events & (POLLHUP | POLLERR)) Drop(fd);
            return;
        }
        // Zero means that the peer closed. An empty packet reads the same and ends the connection
        // too.
        if (n <= 0)
        {
            Drop(fd);
            return;
        }
        std::vector<uint8_t> answer = Transfer(*bus_, packet.data(), static_cast<size_t>(n));
        if (send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
            static_cast<ssize_t>(answer.size()))
        {
            // Transfers are synchronous: a client that does not take its answer is gone or
            // broken.
            LE_WARN("Cannot answer an I2C client: %s", strerror(errno));
            Drop(fd);
            return;
        }
    }
}

void I2cServer::Drop(int fd)
{
    auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    le_fdMonitor_Delete(it->second);
    close(fd);
    clients_.erase(it);
}

}  // namespace sim
