// The whole simulated device: its chips, pins, modem and EnOcean transceiver, and the ctl commands
// that show and change them. The simulator program serves it; unit tests use it in process.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adc_converter.h"
#include "at_modem.h"
#include "ctl.h"
#include "enocean_transceiver.h"
#include "expander.h"
#include "i2c_bus.h"
#include "id_memory.h"
#include "modbus_board.h"
#include "pin.h"

namespace sim
{

enum class AddonKind
{
    None,
    Gpio,
    Expander,
    Board8i8o,
    Uc2i,
};

// An add-on board by its --addon name, and where its I2C part can be strapped.
struct Addon
{
    const char* name;
    AddonKind kind;
    // false: its models are still to come.
    bool available;
    // 0: no part on the bus.
    uint8_t defaultAddress = 0;
    uint8_t firstAddress = 0;
    uint8_t lastAddress = 0;
};

// Null for an unknown name.
const Addon* FindAddon(std::string_view name);
const Addon& AddonOf(AddonKind kind);
std::vector<std::string> AddonNames(bool availableOnly = false);

struct DeviceConfig
{
    // false: no identification memory answers at 0x52 (a missing or unreadable card).
    bool hasIdMemory = true;
    CardText card;
    // Module pins left out, as if no service offered them.
    std::vector<int> withoutPins;
    // The card's four-channel converter; 0: the card has none.
    uint8_t converterAddress = 0;
    AddonKind addon = AddonKind::None;
    // The add-on's I2C part; 0: where the board puts it unless strapped otherwise.
    uint8_t addonAddress = 0;
};

// Why the device cannot be built as configured (an address out of its part's range, two parts
// at one address), or "".
std::string CheckConfig(const DeviceConfig& config);

class Device
{
  public:
    // config must pass CheckConfig: of two parts at one address only the last answers.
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
    // Null when no converter sits at the address.
    Mcp342x* FindConverter(uint8_t address);
    // Null when no expander sits at the address.
    Mcp23008* FindExpander(uint8_t address);
    AtModem& Modem() { return modem_; }
    EnOceanTransceiver& EnOcean() { return enocean_; }
    // Null unless the Modbus board is the add-on.
    ModbusBoard* Board() { return board_.get(); }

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
    std::map<uint8_t, std::unique_ptr<Mcp342x>> converters_;
    // The expander cards' interrupt line is pin 8, with a pull-up on the card.
    uint8_t expanderAddress_ = 0;
    std::unique_ptr<Mcp23008> expander_;
    std::unique_ptr<ModbusBoard> board_;
    AtModem modem_;
    EnOceanTransceiver enocean_;
    std::vector<std::string> rebootReasons_;
    CtlCommands ctl_;
};

}  // namespace sim
