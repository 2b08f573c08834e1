/*
 * Routes transfers to the chip model attached at an address and applies the fault set on that
 * model. Write and Read both ask Select first, which gives a negative errno or the number of bytes
 * to pass on, so a faulty transfer reaches the device shortened or not at all. The other functions
 * turn faults and bytes into text, and fault names back into faults.
 */
#include "i2c_bus.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace sim
{

namespace
{
struct FaultName
{
    I2cFault fault;
    const char* name;
};
constexpr FaultName FaultNames[] = {
    {I2cFault::None, "none"},
    {I2cFault::Nak, "nak"},
    {I2cFault::Short, "short"},
};
}  // namespace

bool ParseI2cFault(std::string_view text, I2cFault* fault)
{
    for (const auto& f : FaultNames)
    {
        if (text == f.name)
        {
            *fault = f.fault;
            return true;
        }
    }
    return false;
}

const char* I2cFaultName(I2cFault fault)
{
    for (const auto& f : FaultNames)
    {
        if (f.fault == fault) return f.name;
    }
    return "?";
}

std::string HexByte(uint8_t value)
{
    char buf[8];
    snprintf(buf, sizeof buf, "0x%02X", value);
    return buf;
}

void I2cBus::Attach(uint8_t address, I2cDevice& device)
{
    devices_[address] = &device;
}

void I2cBus::Detach(uint8_t address)
{
    devices_.erase(address);
}

I2cDevice* I2cBus::Find(uint8_t address) const
{
    auto it = devices_.find(address);
    return it == devices_.end() ? nullptr : it->second;
}

int I2cBus::Select(uint8_t address, size_t len, I2cDevice** device) const
{
    // The limit on len keeps the byte count within the int that is returned, where negative values
    // mean errors.
    if (address > 0x7F || len > INT_MAX) return -EINVAL;
    *device = Find(address);
    if (*device == nullptr) return -ENXIO;
    switch ((*device)->Fault())
    {
        case I2cFault::Nak:
            return -EREMOTEIO;
        case I2cFault::Short:
            // Four bytes asked become three; zero stays zero, since len - 1 would wrap around.
            return len == 0 ? 0 : static_cast<int>(len - 1);
        case I2cFault::None:
            break;
    }
    return static_cast<int>(len);
}

int I2cBus::Write(uint8_t address, const uint8_t* data, size_t len)
{
    I2cDevice* device = nullptr;
    int n = Select(address, len, &device);
    if (n < 0) return n;
    // A one-byte transfer under Short still calls the device, with length 0.
    return static_cast<int>(device->Write(data, static_cast<size_t>(n)));
}

int I2cBus::Read(uint8_t address, uint8_t* data, size_t len)
{
    I2cDevice* device = nullptr;
    int n = Select(address, len, &device);
    if (n < 0) return n;
    return static_cast<int>(device->Read(data, static_cast<size_t>(n)));
}

size_t BusCheckDevice::Read(uint8_t* data, size_t len)
{
    // memset needs a valid pointer even for a length of zero.
    if (len > 0) memset(data, 0, len);
    return len;
}

}  // namespace sim
