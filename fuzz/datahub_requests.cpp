// The Data Hub's io and datahub services fed any requests through their sockets, over a
// resource tree in memory: frames, the unpacking of every message and its values, and what the
// tree makes of them. A malformed request closes its session; anything else is answered at
// most once.
#include "dhub_wire.h"
#include "fuzz_ipc.h"
#include "fuzz_root.h"
#include "fuzz_support.h"
#include "hub.h"
#include "hub_services.h"
#include "io_wire.h"
#include "le_clock.h"

namespace
{
FuzzClient* Clients()
{
    static FuzzClient* clients = []
    {
        FuzzRoot();
        le_clock_UseManual();
        FUZZ_CHECK(hub_Open(":memory:") == LE_OK);
        hub_AdvertiseServices();
        return new FuzzClient[2]{FuzzClient(io_wire::ServiceName, io_wire::Protocol),
                                 FuzzClient(dhub_wire::ServiceName, dhub_wire::Protocol)};
    }();
    return clients;
}
}  // namespace

// Input: one byte, io (even) or datahub (odd), then messages as ForEachMessage reads them; a
// message id is taken mod (the service's count + 1), so that one unknown id is sent too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    FuzzClient& client = Clients()[data[0] & 1];
    const uint32_t messages = (data[0] & 1) ? 6 : 9;
    client.Connect();
    ForEachMessage(data + 1, size - 1,
                   [&](uint8_t id, const uint8_t* params, size_t length)
                   { return client.Request(id % (messages + 1), params, length); });
    // The session's handlers and watches go with it; the next input starts from an empty tree.
    client.Close();
    for (const hub_Resource& r : hub_List(""))
        FUZZ_CHECK(hub_Delete(r.path) == LE_OK);
    return 0;
}
