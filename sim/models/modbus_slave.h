// A generic Modbus RTU slave beside the add-on board on the simulated RS-485 line: a meter or
// an I/O module at an address of its own, whose coils, discrete inputs, holding and input
// registers (0 to 9999 each) the tests set and read through ctl, with libmodbus answering.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ctl.h"
#include "rtu_server.h"

namespace sim
{

class ModbusSlave
{
  public:
    enum class Table
    {
        Holding,
        Input,
        Coil,
        Discrete,
    };
    enum class Fault
    {
        None,
        Silent,     // hears, never answers
        Exception,  // answers every request with an exception code
    };
    static constexpr int TABLE_SIZE = 10000;

    explicit ModbusSlave(uint8_t address);

    // The answer to a frame heard whole at the slave's speed, its fault applied; empty when it
    // stays silent (another slave's frame, a broadcast, the silent fault).
    std::string Answer(std::string_view frame);

    // False past the table's end.
    bool Set(Table table, int first, const std::vector<uint16_t>& values);
    bool Get(Table table, int n, uint16_t* value) const;

    uint8_t Address() const { return address_; }
    unsigned Baud() const { return baud_; }
    void SetBaud(unsigned baud) { baud_ = baud; }
    void SetFault(Fault fault, uint8_t code = 0)
    {
        fault_ = fault;
        exceptionCode_ = code;
    }

    // The requests for this slave it heard, oldest first, as lowercase hex.
    const std::vector<std::string>& Heard() const { return heard_; }
    void ClearHeard() { heard_.clear(); }

  private:
    RtuServer server_;
    uint8_t address_;
    unsigned baud_ = 9600;
    Fault fault_ = Fault::None;
    uint8_t exceptionCode_ = 0;
    std::vector<std::string> heard_;
};

// The `modbus-slave` ctl command; find(address) is null when no slave is at that address.
void AddModbusSlaveCommands(CtlCommands& ctl, std::function<ModbusSlave*(int)> find);

}  // namespace sim
