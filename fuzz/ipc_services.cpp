// The gateway's three services (le_EnOcean, le_ExtAdc, le_EModbus) fed any requests through
// their sockets: the frame, the unpacking of each message's parameters and the handling. A
// malformed request closes its session; anything else is answered at most once.
#include <cstring>
#include <string>
#include <vector>

#include "enocean/EnOcean.h"
#include "fuzz_ipc.h"
#include "fuzz_root.h"
#include "le_EModbus_server.h"
#include "le_EModbus_wire.h"
#include "le_EnOcean_server.h"
#include "le_EnOcean_wire.h"
#include "le_ExtAdc_server.h"
#include "le_ExtAdc_wire.h"
#include "le_clock.h"
#include "modbus/Modbus.h"

namespace
{
struct Target
{
    FuzzClient client;
    uint32_t messages;  // message ids 0 .. messages - 1, and one past them
};

Target* Targets()
{
    static Target* targets = []
    {
        FuzzRoot();
        le_clock_UseManual();
        // Handlers can be registered: the receive handler pools exist (no port is opened).
        CreateReceiveHandlerPool();
        le_EModbus_Start();
        le_EnOcean_AdvertiseService(le_EnOcean_wire::ServiceName);
        le_ExtAdc_AdvertiseService(le_ExtAdc_wire::ServiceName);
        le_EModbus_AdvertiseService(le_EModbus_wire::ServiceName);
        return new Target[3]{
            {FuzzClient(le_EnOcean_wire::ServiceName, le_EnOcean_wire::Protocol), 5},
            {FuzzClient(le_ExtAdc_wire::ServiceName, le_ExtAdc_wire::Protocol), 16},
            {FuzzClient(le_EModbus_wire::ServiceName, le_EModbus_wire::Protocol), 6},
        };
    }();
    return targets;
}
// One fixed-width read; *want is its size.
template <typename T>
bool Fixed(le_pack_Reader& r, bool (le_pack_Reader::*read)(T&), size_t* want)
{
    T v;
    *want = sizeof v;
    return (r.*read)(v);
}

// The parameter reader every service unpacks with, driven directly: ops[i] picks each read
// (and, for texts and byte arrays, the limit) over the bytes. A read takes exactly its bytes
// or fails, and once failed the reader stays failed without moving.
void PackReader(const uint8_t* ops, size_t opCount, const uint8_t* bytes, size_t size)
{
    le_pack_Reader r(bytes, size);
    for (size_t i = 0; i < opCount; i++)
    {
        size_t before = r.Remaining();
        bool wasOk = r.Ok();
        size_t limit = ops[i] >> 3;
        size_t want = 0;
        bool ok = false;
        switch (ops[i] & 7)
        {
            case 0:
                ok = Fixed(r, &le_pack_Reader::U8, &want);
                break;
            case 1:
                ok = Fixed(r, &le_pack_Reader::U16, &want);
                break;
            case 2:
                ok = Fixed(r, &le_pack_Reader::U32, &want);
                break;
            case 3:
                ok = Fixed(r, &le_pack_Reader::I64, &want);
                break;
            case 4:
                ok = Fixed(r, &le_pack_Reader::Double, &want);
                break;
            case 5:
            {
                bool v = false;
                ok = r.Bool(v);
                want = 1;
                FUZZ_CHECK(!ok || bytes[size - before] == (v ? 1 : 0));
                break;
            }
            case 6:
            {
                std::string text = "kept";
                ok = r.String(text, limit);
                FUZZ_CHECK(ok || text == "kept");
                if (ok)
                {
                    FUZZ_CHECK(text.size() <= limit && text.find('\0') == std::string::npos);
                    want = 4 + text.size();
                }
                break;
            }
            default:
            {
                std::vector<uint8_t> out;
                ok = r.Bytes(out, limit);
                if (ok)
                {
                    FUZZ_CHECK(out.size() <= limit);
                    FUZZ_CHECK(out.empty() ||
                               memcmp(out.data(), bytes + size - before + 4, out.size()) == 0);
                    want = 4 + out.size();
                }
                break;
            }
        }
        FUZZ_CHECK(ok == r.Ok());
        if (!wasOk) FUZZ_CHECK(!ok && r.Remaining() == before);
        if (ok) FUZZ_CHECK(want <= before && r.Remaining() == before - want);
        FUZZ_CHECK(r.AtEnd() == (r.Remaining() == 0));
    }
}
}  // namespace

// Input: one byte, the service (taken mod 4; 3 is the parameter reader alone), then messages as
// ForEachMessage reads them; a message id is taken mod (the service's count + 1), so that one
// unknown id is sent too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    if (data[0] % 4 == 3)
    {
        // Then: the number of reads, the reads, the bytes they read.
        if (size < 2) return 0;
        size_t n = data[1];
        if (n > size - 2) n = size - 2;
        PackReader(data + 2, n, data + 2 + n, size - 2 - n);
        return 0;
    }
    Target& t = Targets()[data[0] % 4];
    bool adc = data[0] % 4 == 1;
    t.client.Connect();
    ForEachMessage(data + 1, size - 1,
                   [&](uint8_t id, const uint8_t* params, size_t length)
                   {
                       uint32_t msgId = id % (t.messages + 1);
                       // A bus path is opened as given: nothing outside the fuzz root, and
                       // nothing that leads out of it.
                       if (adc && msgId == le_ExtAdc_wire::SetFileDescriptor &&
                           memchr(params, '.', length) != nullptr)
                       {
                           return true;
                       }
                       return t.client.Request(msgId, params, length);
                   });
    // Closing the session drops what it registered and the locks it holds.
    t.client.Close();
    return 0;
}
