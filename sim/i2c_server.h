// The simulated I2C bus served on a Unix socket at the bus's device path, one packet per
// transfer (le_i2c_wire.h).
#pragma once

#include <map>
#include <string>

#include "le_fdMonitor.h"
#include "le_i2c.h"
#include "le_result.h"

namespace sim
{

class I2cServer
{
  public:
    I2cServer() = default;
    I2cServer(const I2cServer&) = delete;
    I2cServer& operator=(const I2cServer&) = delete;
    ~I2cServer() { Stop(); }

    // Serves bus at devicePath ("/dev/i2c-4", under the root).
    le_result_t Start(const std::string& devicePath, le_i2c_BusModel& bus);
    // Closes every connection and removes the socket.
    void Stop();
    // After Stop: serves the same bus at the same path again.
    le_result_t Resume();
    bool Serving() const { return listenFd_ >= 0; }

  private:
    static void OnListen(int fd, short events);
    static void OnClient(int fd, short events);
    void Accept();
    void Serve(int fd, short events);
    void Drop(int fd);

    le_i2c_BusModel* bus_ = nullptr;
    std::string devicePath_;
    int listenFd_ = -1;
    le_fdMonitor_Ref_t listenMonitor_ = nullptr;
    std::map<int, le_fdMonitor_Ref_t> clients_;
    std::string path_;
};

}  // namespace sim
