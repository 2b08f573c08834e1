/*
 * Removes one sensor's branch from the Data Hub and, on request, queues a command that makes the
 * transceiver forget the device.
 */
#include "EnOceanOctaveSensors.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "EnOcean.h"
#include "le_log.h"

namespace
{
constexpr const char* const SENSOR_SUFFIXES_IN_DELETE_ORDER[] = {
    "/description", "/eep", "/enable", "/secure", "/delete", "/data"};

// ESP3 common command that removes a device from the transceiver's secure-device table.
constexpr uint8_t CO_WR_SECUREDEVICE_DEL = 0x1A;
constexpr uint8_t PACKET_COMMON_COMMAND = 5;
}  // namespace

void DeleteResourceEO(const char* sensorId, bool sendDelete)
{
    // Checked before anything is built from the text: the paths below and the digit pairs read
    // further down both rely on exactly eight hex digits.
    if (!IsSensorId(sensorId))
    {
        LE_INFO("Not a sensor identifier: '%s'", le_log_SafeText(sensorId, 16).c_str());
        return;
    }
    std::string base = std::string("sensors/") + sensorId;
    for (const char* suffix : SENSOR_SUFFIXES_IN_DELETE_ORDER)
    {
        io_DeleteResource((base + suffix).c_str());
    }
    if (!sendDelete) return;

    uint8_t command[5] = {CO_WR_SECUREDEVICE_DEL};
    for (int i = 0; i < 4; i++)
    {
        // Two digits make one byte, most significant first: "E0180a2ff" gives "01", "80", "a2",
        // "ff", so the command becomes 1a 01 80 a2 ff.
        char hex[3] = {sensorId[1 + 2 * i], sensorId[2 + 2 * i], '\0'};
        command[1 + i] = static_cast<uint8_t>(strtoul(hex, nullptr, 16));
    }
    const uint8_t optional[1] = {0x00};
    le_EnOcean_SendData(PACKET_COMMON_COMMAND, command, sizeof command, optional, sizeof optional);
    LE_INFO("Del %02x %02x %02x %02x", command[1], command[2], command[3], command[4]);
}
