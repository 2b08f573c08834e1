// A serial device of the simulated module: a pseudo-terminal whose slave side the device path
// (dev/ttyAT, ...) links to, and whose master side the simulator serves on the loop.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "le_fdMonitor.h"
#include "le_result.h"

namespace sim
{

class PtyPort
{
  public:
    // Bytes that the gateway wrote to the device.
    using DataHandler = std::function<void(std::string_view bytes)>;

    PtyPort() = default;
    PtyPort(const PtyPort&) = delete;
    PtyPort& operator=(const PtyPort&) = delete;
    ~PtyPort() { Close(); }

    // Creates the pty in raw mode and links devicePath ("/dev/ttyAT", under the root) to its
    // slave. A stale link or socket there is replaced; anything else is left alone (error).
    le_result_t Open(const std::string& devicePath, DataHandler handler);
    // Bytes to the gateway; kept and sent later while the pty cannot take them.
    void Send(std::string_view bytes);
    // Bytes kept back by Send that the pty has not taken yet, after trying once more.
    size_t Backlog();
    // Removes the link and closes the pty.
    void Close();
    // The device goes away as a pulled-out adapter does: the pty closes, so that a gateway
    // holding the device open sees a hang-up, and its link is removed. Bytes sent meanwhile are
    // lost. Plug offers a new pty at the same path, with the same handler.
    void Unplug();
    le_result_t Plug();
    bool Plugged() const { return master_ >= 0; }
    const std::string& SlavePath() const { return slavePath_; }
    // The speed the gateway set on its end, in baud; 0 when it cannot be read.
    unsigned Baud() const;

  private:
    static void OnReady(int fd, short events);
    void ReadAll();
    void Flush();

    int master_ = -1;
    // Held open so that the master never sees a hang-up when the gateway closes the device
    // between commands.
    int slave_ = -1;
    le_fdMonitor_Ref_t monitor_ = nullptr;
    std::string devicePath_;
    std::string link_;
    std::string slavePath_;
    std::string pending_;
    DataHandler handler_;
};

// Makes room for a link or socket at path: removes what a previous run left. false (with the
// reason logged) when something else is there.
bool ClearStale(const std::string& path);

}  // namespace sim
