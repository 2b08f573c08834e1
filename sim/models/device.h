// The whole simulated device: its chips, pins, modem and EnOcean transceiver, and the ctl commands
// that show and change them. The simulator program serves it; unit tests use it in process.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "at_modem.h"
#include "ctl.h"
#include "enocean_transceiver.h"
#include "i2c_bus.h"
#include "id_memory.h"
#include "pin.h"

namespace sim
{

struct DeviceConfig
{
    // false: no identification memory answers at 0x52 (a missing or unreadable card).
    bool hasIdMemory = true;
    CardText card;
    // Module pins left out, as if no service offered them.
    std::vector<int> withoutPins;
};

class Device
{
  public:
    explicit Device(const DeviceConfig& config);
    // The bus holds addresses of the device's own chips.
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    I2cBus& Bus() { return bus_; }
    // Null without identification memory.
    Eeprom* IdMemory() { return idMemory_.get(); }
    // Null for a pin that is not served.
    Pin* FindPin(int number);
    std::vector<Pin*> Pins();
    AtModem& Modem() { return modem_; }
    EnOceanTransceiver& EnOcean() { return enocean_; }

    void RebootRequested(const std::string& reason);
    size_t Reboots() const { return rebootReasons_.size(); }
    const std::vector<std::string>& RebootReasons() const { return rebootReasons_; }

    CtlCommands& Ctl() { return ctl_; }

  private:
    void AddCommands();
    // The pin named by a ctl argument, or the error to give.
    Pin* PinArg(const std::string& command, const std::string& text, CtlResult* error);

    I2cBus bus_;
    std::unique_ptr<Eeprom> idMemory_;
    BusCheckDevice busCheck_;
    std::map<int, std::unique_ptr<Pin>> pins_;
    AtModem modem_;
    EnOceanTransceiver enocean_;
    std::vector<std::string> rebootReasons_;
    CtlCommands ctl_;
};

}  // namespace sim
