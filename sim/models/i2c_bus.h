// The simulator's I2C bus: chip models attached by 7-bit address. Unit tests attach the bus in
// process (le_i2c_AttachModel); the simulator serves it on its socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "le_i2c.h"
#include "le_result.h"

namespace sim
{

// How a chip misbehaves, for tests of the gateway's error paths.
enum class I2cFault
{
    None,
    Nak,    // the chip does not acknowledge: the transfer fails with -EREMOTEIO
    Short,  // the transfer moves one byte fewer than asked
};

// "none", "nak", "short"; false for any other text.
bool ParseI2cFault(std::string_view text, I2cFault* fault);
const char* I2cFaultName(I2cFault fault);

// "0x68", "0xCA": an address or a register byte.
std::string HexByte(uint8_t value);

// A chip on the bus. It sees only the bytes that reach it: the bus applies the faults.
class I2cDevice
{
  public:
    virtual ~I2cDevice() = default;
    // Returns the bytes taken.
    virtual size_t Write(const uint8_t* data, size_t len) = 0;
    // Fills data; returns the bytes given.
    virtual size_t Read(uint8_t* data, size_t len) = 0;

    void SetFault(I2cFault fault) { fault_ = fault; }
    I2cFault Fault() const { return fault_; }

  private:
    I2cFault fault_ = I2cFault::None;
};

class I2cBus : public le_i2c_BusModel
{
  public:
    // The device is not owned; it must outlive its attachment. A second device at an address
    // replaces the first.
    void Attach(uint8_t address, I2cDevice& device);
    void Detach(uint8_t address);
    I2cDevice* Find(uint8_t address) const;

    // -EINVAL for an address over 7 bits, -ENXIO when no device is there.
    int Write(uint8_t address, const uint8_t* data, size_t len) override;
    int Read(uint8_t address, uint8_t* data, size_t len) override;

  private:
    // The device that takes a transfer of len bytes and how many bytes reach it, or a
    // negative errno.
    int Select(uint8_t address, size_t len, I2cDevice** device) const;

    std::map<uint8_t, I2cDevice*> devices_;
};

// Answers any read with zeros and takes any write: the gateway probes it to see that the bus
// works at all.
class BusCheckDevice : public I2cDevice
{
  public:
    size_t Write(const uint8_t*, size_t len) override { return len; }
    size_t Read(uint8_t* data, size_t len) override;
};

}  // namespace sim
