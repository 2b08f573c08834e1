// The Modbus 8-input/8-output add-on board as an RTU slave: its registers and coils are a
// libmodbus mapping, and libmodbus reads each request and builds the answer, so that the
// gateway's master is checked against an implementation that is not ours. The line itself
// (speeds, timing, faults in delivery) is the relay's (sim/rtu_relay.h).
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

class ModbusBoard
{
  public:
    // How the board misbehaves when it answers.
    enum class Fault
    {
        None,
        Silent,     // never answers
        Crc,        // answers with a wrong CRC
        Split,      // answers in pieces with pauses between them
        Late,       // answers after the master gave up waiting
        Function,   // answers with the next function code (3 as 4), its CRC right for it
        Exception,  // answers every request with exception 04, server device failure
    };

    ModbusBoard();
    ~ModbusBoard();
    ModbusBoard(const ModbusBoard&) = delete;
    ModbusBoard& operator=(const ModbusBoard&) = delete;

    // The answer to a frame heard whole on the line, as the board would send it (no fault
    // applied); empty when there is none: a frame for another address, a broadcast, one that
    // is not a request.
    std::string Answer(std::string_view frame);

    void SetDigitalInputs(uint8_t bits);
    // Analog input n (1 to 8): holding register 48 + n.
    void SetAnalog(int n, uint16_t value);
    // Coil 0 in bit 0.
    uint8_t Coils() const;
    // Holding register n; false past the board's registers.
    bool Register(int n, uint16_t* value) const;

    uint8_t Address() const { return address_; }
    void SetAddress(uint8_t address) { address_ = address; }
    unsigned Baud() const { return baud_; }
    void SetBaud(unsigned baud) { baud_ = baud; }
    Fault CurrentFault() const { return fault_; }
    void SetFault(Fault fault) { fault_ = fault; }

    // The answer as the fault makes its bytes (a wrong CRC, function or exception); the faults
    // of timing are the line's.
    static std::string Spoil(Fault fault, std::string answer);

    // The rates a board can be set to.
    static bool IsBaud(unsigned baud);

    // Every frame the board heard whole, oldest first, as lowercase hex; answered or not.
    const std::vector<std::string>& Heard() const { return heard_; }
    void ClearHeard() { heard_.clear(); }
    // A frame the line carried at another speed than the board's: it heard nothing of it.
    void Missed(std::string_view frame);
    // Every frame the line carried to the board, oldest first: lowercase hex, a space, and
    // `heard` or `missed`. What a test waits on to know the line was read.
    const std::vector<std::string>& Line() const { return line_; }
    void ClearLine() { line_.clear(); }

  private:
    RtuServer server_;
    uint8_t address_ = 1;
    unsigned baud_ = 9600;
    Fault fault_ = Fault::None;
    std::vector<std::string> heard_;
    std::vector<std::string> line_;
};

// The `board8i8o`, `board8i8o-heard` and `board8i8o-line` ctl commands; board() is null when no
// such board is plugged in.
void AddModbusBoardCommands(CtlCommands& ctl, std::function<ModbusBoard*()> board);

}  // namespace sim
