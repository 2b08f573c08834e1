/*
 * Serves a serial device through a pseudo-terminal: Open() makes the pair, links the device path
 * to the slave and watches the master on the loop. Bytes from the gateway go from OnReady()
 * through ReadAll() to the handler; bytes to it pass through pending_, which Flush() empties as
 * far as the pty accepts. Close() undoes the link, the monitor and the descriptors but keeps the
 * path and handler, which is what lets Plug() open the device again after Unplug().
 */
#include "pty_port.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "le_log.h"
#include "le_root.h"

namespace sim
{

namespace
{
// A gateway that stops reading must not make the simulator grow without end.
constexpr size_t MaxPending = 64 * 1024;
}  // namespace

bool ClearStale(const std::string& path)
{
    struct stat st;
    // lstat looks at the link itself, so a link whose pty is long gone is still found and removed;
    // stat would follow it and report ENOENT, and symlink() would then fail on the existing name.
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISLNK(st.st_mode) && !S_ISSOCK(st.st_mode))
    {
        LE_ERROR("'%s' exists and is not a link or socket of a simulator; not replacing it",
                 path.c_str());
        return false;
    }
    if (unlink(path.c_str()) != 0)
    {
        LE_ERROR("Cannot remove '%s': %s", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

le_result_t PtyPort::Open(const std::string& devicePath, DataHandler handler)
{
    char name[256];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
    {
        LE_ERROR("Cannot open a pty for %s: %s", devicePath.c_str(), strerror(errno));
        return LE_FAULT;
    }
    slavePath_ = name;
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    // ReadAll() reads until EAGAIN, and Flush() writes until the pty is full; on a blocking master
    // either could stall the whole loop.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    // Settings live with the slave while any descriptor holds it: the gateway finds it raw
    // whenever it opens the device.
    struct termios tio;
    if (tcgetattr(slave_, &tio) == 0)
    {
        cfmakeraw(&tio);
        tcsetattr(slave_, TCSANOW, &tio);
    }
    const std::string link = le_root_Path(devicePath);
    if (!ClearStale(link))
    {
        Close();
        return LE_FAULT;
    }
    if (symlink(slavePath_.c_str(), link.c_str()) != 0)
    {
        LE_ERROR("Cannot link '%s' to %s: %s", link.c_str(), slavePath_.c_str(), strerror(errno));
        Close();
        return LE_FAULT;
    }
    // Set only once the link is made, so that the Close() on the failure paths above does not
    // unlink a file that this port did not create.
    link_ = link;
    devicePath_ = devicePath;
    handler_ = std::move(handler);
    monitor_ = le_fdMonitor_Create(devicePath.c_str(), master_, OnReady, POLLIN);
    le_fdMonitor_SetContextPtr(monitor_, this);
    LE_INFO("%s is %s", devicePath.c_str(), slavePath_.c_str());
    return LE_OK;
}

void PtyPort::Close()
{
    // Each member is reset after its release, so a second Close(), such as the destructor's after
    // Unplug(), does nothing.
    if (!link_.empty()) unlink(link_.c_str());
    link_.clear();
    if (monitor_) le_fdMonitor_Delete(monitor_);
    monitor_ = nullptr;
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    master_ = slave_ = -1;
}

void PtyPort::Unplug()
{
    if (!Plugged()) return;
    LE_INFO("%s unplugged", devicePath_.c_str());
    // Otherwise bytes meant for the old pty would come out of the new one after Plug().
    pending_.clear();
    Close();
}

le_result_t PtyPort::Plug()
{
    if (Plugged()) return LE_OK;
    if (devicePath_.empty()) return LE_FAULT;
    // An empty path means that Open() never succeeded, so there is nothing to repeat. The handler
    // is passed by value: Open() moves from a copy, and handler_ stays usable until it is
    // assigned.
    return Open(devicePath_, handler_);
}

unsigned PtyPort::Baud() const
{
    struct termios tio;
    // Both ends of the slave share one set of terminal settings, so our own descriptor shows the
    // speed the gateway chose. termios gives it as a B constant, which the switch turns into a
    // number; a speed not listed counts as unreadable.
    if (slave_ < 0 || tcgetattr(slave_, &tio) != 0) return 0;
    switch (cfgetospeed(&tio))
    {
        case B2400:
            return 2400;
        case B4800:
            return 4800;
        case B9600:
            return 9600;
        case B19200:
            return 19200;
        case B38400:
            return 38400;
        case B57600:
            return 57600;
        case B115200:
            return 115200;
        case B230400:
            return 230400;
        case B460800:
            return 460800;
        default:
            return 0;
    }
}

void PtyPort::OnReady(int, short events)
{
    auto* self = static_cast<PtyPort*>(le_fdMonitor_GetContextPtr());
    if (events & POLLOUT) self->Flush();
    if (events & (POLLIN | POLLHUP | POLLERR)) self->ReadAll();
}

void PtyPort::ReadAll()
{
    char buf[4096];
    for (;;)
    {
        ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0)
        {
            // The view points into buf and holds only during the call. A long write arrives in
            // pieces of at most 4096 bytes, so the handler cannot take one call for one message.
            if (handler_) handler_(std::string_view(buf, static_cast<size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // With our own slave descriptor open this does not happen; should it, stop watching
        // rather than spin on a master that is always "ready".
        LE_ERROR("The pty %s failed (%s); no longer served", slavePath_.c_str(),
                 n == 0 ? "end of file" : strerror(errno));
        le_fdMonitor_Delete(monitor_);
        monitor_ = nullptr;
        return;
    }
}

void PtyPort::Send(std::string_view bytes)
{
    if (!Plugged())
    {
        LE_DEBUG("%zu bytes for an unplugged %s lost", bytes.size(), devicePath_.c_str());
        return;
    }
    // A message is queued whole or dropped whole: with 65000 bytes waiting, 600 more would make
    // 65600, over the limit of 65536, and none of them is kept.
    if (pending_.size() + bytes.size() > MaxPending)
    {
        LE_WARN("Nobody reads %s: %zu bytes dropped", slavePath_.c_str(), bytes.size());
        return;
    }
    // New bytes go behind those already waiting, which keeps the order even when the pty has room
    // again.
    pending_.append(bytes);
    Flush();
}

size_t PtyPort::Backlog()
{
    Flush();
    return pending_.size();
}

void PtyPort::Flush()
{
    if (!Plugged()) return;
    while (!pending_.empty())
    {
        ssize_t n = write(master_, pending_.data(), pending_.size());
        if (n > 0)
        {
            pending_.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        {
            LE_ERROR("Cannot write to the pty %s: %s", slavePath_.c_str(), strerror(errno));
            pending_.clear();
        }
        break;
    }
    if (monitor_)
    {
        // POLLOUT is watched only while bytes wait; a pty with room is always writable and would
        // wake the loop without end.
        if (pending_.empty())
            le_fdMonitor_Disable(monitor_, POLLOUT);
        else
            le_fdMonitor_Enable(monitor_, POLLOUT);
    }
}

}  // namespace sim
