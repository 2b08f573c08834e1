// The register map reader, whatever a user's file holds: it accepts or refuses with a line,
// never crashes, and what it accepts keeps the promises the poller relies on (points within
// the address space, reads within the protocol's limits, every point in one read).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "poll_plan.h"
#include "register_map.h"
#include "value_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    modbus_map::Map map;
    std::string error;
    if (!modbus_map::Parse(std::string(reinterpret_cast<const char*>(data), size), &map, &error))
    {
        if (error.rfind("line ", 0) != 0) abort();
        return 0;
    }
    const std::vector<uint16_t> zeros(modbus_map::MAX_READ_REGISTERS, 0);
    for (const auto& d : map.devices)
    {
        std::vector<int> reads(d.points.size(), 0);
        for (const auto& b : modbus_plan::GroupBlocks(d))
        {
            const uint16_t limit = modbus_map::IsBitKind(b.kind) ? modbus_map::MAX_READ_BITS
                                                                 : modbus_map::MAX_READ_REGISTERS;
            if (b.count == 0 || b.count > limit || b.start + b.count > 65536) abort();
            for (size_t i : b.points)
                reads[i]++;
        }
        for (size_t i = 0; i < d.points.size(); i++)
        {
            const auto& p = d.points[i];
            if (reads[i] != 1 || p.count == 0 || p.address + p.count > 65536) abort();
            if (!modbus_map::IsBitKind(p.kind)) modbus_codec::DecodeRegisters(p, zeros.data());
        }
    }
    return 0;
}
