// The ctl commands that take the module's devices away and give them back, as a pulled-out
// radio stick or a dead bus would: the serial ports' ptys and the I2C bus's socket.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ctl.h"
#include "i2c_server.h"
#include "pty_port.h"

namespace sim
{

// ports: each port by the name ctl gives it ("ttyHS0"). The ports and the bus must outlive the
// commands' use.
void AddUnplugCommands(CtlCommands& ctl, std::vector<std::pair<std::string, PtyPort*>> ports,
                       I2cServer& bus);

}  // namespace sim
