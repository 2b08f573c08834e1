/*
 * Deletes the add-on converter's twelve Data Hub resources: two settings, then five for each of
 * its two inputs.
 */
#include "UniversalConverterOctaveAddON.h"

#include <string>

#include "io.h"

namespace
{
constexpr const char* const INPUT_SUFFIXES[] = {"/value", "/enable", "/period", "/trigger",
                                                "/interface"};
}

void DeleteMainResourcesAddONUC()
{
    io_DeleteResource("addon/settings/i2c_address");
    io_DeleteResource("addon/settings/i2c_high_resolution");
    for (int n = 1; n <= 2; n++)
    {
        for (const char* suffix : INPUT_SUFFIXES)
        {
            // The number goes between prefix and suffix, giving for instance
            // "addon/uc_input2/period".
            io_DeleteResource(("addon/uc_input" + std::to_string(n) + suffix).c_str());
        }
    }
}
