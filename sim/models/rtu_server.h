// A Modbus RTU slave's protocol side in libmodbus: it reads a request frame heard on the line
// and builds the answer from its register and coil tables, so that the gateway's master is
// checked against an implementation that is not ours. Used by the 8-input/8-output board and
// the generic slaves; the line (speeds, timing) is the relay's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

typedef struct _modbus modbus_t;
typedef struct _modbus_mapping_t modbus_mapping_t;

namespace sim
{

class RtuServer
{
  public:
    // The tables' sizes: coils, discrete inputs, holding registers, input registers. A request
    // past them is answered with exception 02 (illegal data address), as a device does.
    RtuServer(int coils, int discretes, int holding, int input);
    ~RtuServer();
    RtuServer(const RtuServer&) = delete;
    RtuServer& operator=(const RtuServer&) = delete;

    // The answer of the slave at address to a whole frame; empty when there is none (a
    // broadcast, a garbled frame).
    std::string Reply(uint8_t address, std::string_view frame);
    modbus_mapping_t* Map() const { return map_; }

  private:
    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* map_ = nullptr;
    // libmodbus reads requests from one end; the slave writes them into the other.
    int requestIn_ = -1;
    int slaveSide_ = -1;
};

// CRC-16/MODBUS appended, low byte first.
void AppendModbusCrc(std::string* frame);
// Lowercase hex of a frame, as the heard logs print them.
std::string ModbusHexOf(std::string_view frame);

}  // namespace sim
