/*
 * Deletes the Modbus board's Data Hub resources: three bus settings, then six resources for each
 * of the eight channels.
 */
#include "ModbusBoard8i8oOctave.h"

#include <string>

#include "io.h"
#include "le_log.h"

namespace
{
constexpr const char* const CHANNEL_PREFIXES[] = {"addon/analog_input",     "addon/digital_input",
                                                  "addon/modbus_interface", "addon/digital_output",
                                                  "addon/h_to_l",           "addon/l_to_h"};
}

void DeleteMainResourcesBoard8i8o()
{
    LE_INFO("Clear Main Resources Board8i8o.");
    io_DeleteResource("addon/modbus_interval");
    io_DeleteResource("addon/modbus_address");
    io_DeleteResource("addon/modbus_baudrate");
    for (int n = 1; n <= 8; n++)
    {
        for (const char* prefix : CHANNEL_PREFIXES)
        {
            // The channel number follows the prefix directly, as in "addon/h_to_l3". The temporary
            // string lives until the call returns, so its c_str() stays valid.
            io_DeleteResource((prefix + std::to_string(n)).c_str());
        }
    }
}
