// I2C bus access, as the Linux I2C device interface gives it: open a bus, select a slave address,
// then plain writes and reads. What the bus path is decides the way: a Linux I2C character
// device (ioctl), a Unix socket (the simulator's bus), or a bus model attached in this process
// (unit tests).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Opens a bus named by its module path ("/dev/i2c-4"), resolved under the device root.
// Returns a descriptor above 0, or -1 with errno set.
int le_i2c_Open(const char* path);
// The Linux slave-address request (0x0706): 0, or -1 with errno set.
int le_i2c_SetSlave(int fd, uint8_t address);
// As write(2) and read(2) to the selected slave: bytes transferred, or -1 with errno set
// (ENXIO or EREMOTEIO when nothing answers at the address).
ssize_t le_i2c_Write(int fd, const uint8_t* data, size_t len);
ssize_t le_i2c_Read(int fd, uint8_t* data, size_t len);
int le_i2c_Close(int fd);

// A bus served inside the process.
class le_i2c_BusModel
{
  public:
    virtual ~le_i2c_BusModel() = default;
    // Bytes written or read, or a negative errno (-ENXIO when no device answers at address).
    virtual int Write(uint8_t address, const uint8_t* data, size_t len) = 0;
    virtual int Read(uint8_t address, uint8_t* data, size_t len) = 0;
};

// Serves opens of path (a module path such as "/dev/i2c-4") from bus; nullptr detaches.
void le_i2c_AttachModel(const char* path, le_i2c_BusModel* bus);
