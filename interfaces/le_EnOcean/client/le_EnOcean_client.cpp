/*
 * Turns calls on an EnOceanClient into request messages, and the events that come back into
 * handler calls. A sending method checks the session, packs its parameters in wire order and hands
 * the message to Call, with a reader only where a result is expected. Receive handlers live in
 * handlers_ under a context number that goes out with the registration and comes back first in
 * each event, which is how OnEvent finds the one to run. The C functions at the end forward to one
 * shared object, so all C callers in a process share one session.
 */
#include "le_EnOcean_client.h"

#include <algorithm>
#include <cstring>

#include "le_EnOcean_wire.h"
#include "le_log.h"

// Record of one registration, owned by handlers_. Its address doubles as the HandlerRef given to
// the caller, so a reference is good only while the record is in the map.
struct le_EnOceanClient_ReceiveHandler
{
    EnOceanClient* owner;
    // context is chosen on this side and identifies the record in events; serviceRef is chosen by
    // the service and is needed to remove the handler there.
    uint64_t context;
    uint64_t serviceRef;
    EnOceanClient::Handler handler;
};

EnOceanClient::EnOceanClient(std::string instanceName)
    : ServiceClient(std::move(instanceName), le_EnOcean_wire::Protocol)
{
}

EnOceanClient::~EnOceanClient() = default;

void EnOceanClient::DropHandlers()
{
    handlers_.clear();
}

// Reads the fields in the order the service writes them. The chain stops at the first field that
// fails, so a handler runs only with a packet that was read in full.
void EnOceanClient::OnEvent(uint32_t msgId, le_pack_Reader& params)
{
    using namespace le_EnOcean_wire;
    uint64_t context;
    Packet p;
    if (msgId != ReceiveEvent || !params.U64(context) || !params.U8(p.packetType) ||
        !params.Bytes(p.data, MaxData) || !params.String(p.unitId, MaxUnitId) ||
        !params.String(p.eep, MaxEep) || !params.String(p.json, MaxJson) || !params.Bool(p.secure))
    {
        LE_ERROR("Malformed le_EnOcean event %u", msgId);
        return;
    }
    auto it = handlers_.find(context);
    // Removed here while the event was on its way.
    if (it == handlers_.end()) return;
    // A copy: the handler may remove itself.
    Handler handler = it->second->handler;
    handler(p);
}

// LE_CLOSED covers three cases: no session, a failed call, and a reply without a readable result.
// Apart from the LE_OVERFLOW below, other codes are the service's own.
le_result_t EnOceanClient::SendData(uint8_t packetType, const uint8_t* data, size_t dataSize,
                                    const uint8_t* optionalData, size_t optionalDataSize)
{
    if (!Connected()) return LE_CLOSED;
    // More than the wire carries could never make an ESP3 frame either.
    if (dataSize > le_EnOcean_wire::MaxData || optionalDataSize > le_EnOcean_wire::MaxOptionalData)
    {
        return LE_OVERFLOW;
    }
    le_pack_Writer w = NewRequest(le_EnOcean_wire::SendData);
    w.U8(packetType);
    w.Bytes(data, dataSize, le_EnOcean_wire::MaxData);
    w.Bytes(optionalData, optionalDataSize, le_EnOcean_wire::MaxOptionalData);
    le_pack_Reader r;
    int32_t result = LE_CLOSED;
    if (!Call(w, &r) || !r.I32(result)) return LE_CLOSED;
    return static_cast<le_result_t>(result);
}

le_result_t EnOceanClient::SendData(uint8_t packetType, const std::vector<uint8_t>& data,
                                    const std::vector<uint8_t>& optionalData)
{
    return SendData(packetType, data.data(), data.size(), optionalData.data(), optionalData.size());
}

void EnOceanClient::DeleteSensor(const std::string& sensorId)
{
    if (!Connected()) return;
    // An id of 10 characters is still sent, one of 11 is logged and dropped; the caller gets no
    // result either way.
    if (sensorId.size() > le_EnOcean_wire::MaxSensorId)
    {
        LE_ERROR("Sensor id '%s' is over %zu characters", sensorId.c_str(),
                 le_EnOcean_wire::MaxSensorId);
        return;
    }
    le_pack_Writer w = NewRequest(le_EnOcean_wire::DeleteSensor);
    w.String(sensorId, le_EnOcean_wire::MaxSensorId);
    Call(w, nullptr);
}

void EnOceanClient::LearnModeON()
{
    if (!Connected()) return;
    le_pack_Writer w = NewRequest(le_EnOcean_wire::LearnModeON);
    Call(w, nullptr);
}

// The record enters handlers_ only after the service answered with a reference other than 0, so a
// refused registration leaves nothing behind.
EnOceanClient::HandlerRef EnOceanClient::AddOnReceiveHandler(Handler handler)
{
    if (!Connected() || !handler) return nullptr;
    auto reg = std::make_unique<le_EnOceanClient_ReceiveHandler>(
        le_EnOceanClient_ReceiveHandler{this, NewContext(), 0, std::move(handler)});
    reg->serviceRef = AddRemoteHandler(le_EnOcean_wire::AddOnReceiveHandler, reg->context);
    if (reg->serviceRef == 0) return nullptr;
    // Taken before the move, which empties reg; the record itself stays at the same address.
    HandlerRef ref = reg.get();
    handlers_[reg->context] = std::move(reg);
    return ref;
}

void EnOceanClient::RemoveOnReceiveHandler(HandlerRef ref)
{
    // Found by address: after the session closed the record is gone, and ref may not be read.
    auto it = std::find_if(handlers_.begin(), handlers_.end(),
                           [ref](const auto& h) { return h.second.get() == ref; });
    if (ref == nullptr || it == handlers_.end()) return;
    // Copied first, because erase frees the record ref points to.
    uint64_t serviceRef = ref->serviceRef;
    handlers_.erase(it);
    RemoveRemoteHandler(le_EnOcean_wire::RemoveOnReceiveHandler, serviceRef);
}

// ---- C

namespace
{
// Never destroyed: a session closed during exit would outlive the platform it belongs to.
EnOceanClient& Shared()
{
    static auto* client = new EnOceanClient;
    return *client;
}
}  // namespace

extern "C"
{
    void le_EnOceanClient_ConnectService(void)
    {
        Shared().Connect();
    }

    int le_EnOceanClient_TryConnectService(void)
    {
        return Shared().TryConnect();
    }

    void le_EnOceanClient_DisconnectService(void)
    {
        Shared().Disconnect();
    }

    int le_EnOceanClient_SendData(uint8_t packetType, const uint8_t* data, size_t dataSize,
                                  const uint8_t* optionalData, size_t optionalDataSize)
    {
        return Shared().SendData(packetType, data, dataSize, optionalData, optionalDataSize);
    }

    void le_EnOceanClient_DeleteSensor(const char* sensorId)
    {
        // A std::string cannot be built from a null pointer, so null goes on as an empty id.
        Shared().DeleteSensor(sensorId ? sensorId : "");
    }

    void le_EnOceanClient_LearnModeON(void)
    {
        Shared().LearnModeON();
    }

    le_EnOceanClient_ReceiveHandlerRef_t le_EnOceanClient_AddOnReceiveHandler(
        le_EnOceanClient_ReceiveHandlerFunc_t handler, void* contextPtr)
    {
        // Checked here because the lambda below is never an empty function, so the check in the
        // class would not notice a null pointer.
        if (handler == nullptr) return nullptr;
        return Shared().AddOnReceiveHandler(
            [handler, contextPtr](const EnOceanClient::Packet& p)
            {
                // The pointers lead into the packet, which lives only for the length of this call;
                // a handler that needs the contents later must copy them.
                handler(p.packetType, p.data.data(), p.data.size(), p.unitId.c_str(), p.eep.c_str(),
                        p.json.c_str(), p.secure, contextPtr);
            });
    }

    void le_EnOceanClient_RemoveOnReceiveHandler(le_EnOceanClient_ReceiveHandlerRef_t ref)
    {
        Shared().RemoveOnReceiveHandler(ref);
    }
}
