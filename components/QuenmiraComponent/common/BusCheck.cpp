/*
 * Bus failures from any thread add to one atomic count.
 */
#include "BusCheck.h"

#include <atomic>

#include "le_log.h"
#include "le_sys.h"

namespace
{
std::atomic<uint64_t> Failed{0};
}

void BusCheckFailed(const char* why)
{
    Failed.fetch_add(1);
    // The fixed format prints percent signs in why literally.
    LE_INFO("%s", why);
    le_sys_ForceReboot(why);
}

uint64_t BusChecksFailed()
{
    return Failed.load();
}
