/*
 * Wraps a ServiceClient session in Modbus requests and hands each received frame to the handler it
 * is addressed to. A handler is known by two numbers: the context chosen here, which comes back in
 * its events and keys handlers_, and the reference the service gives, which is needed to
 * unregister it. Commands wait for their reply, and a lost connection shows as LE_CLOSED. The C
 * functions at the end forward to one shared client.
 */
#include "le_EModbus_client.h"

#include "le_EModbus_wire.h"
#include "le_log.h"

// handlers_ owns these records, and a HandlerRef is a plain pointer to one, so it is good only
// until the handler is removed or the session ends.
struct le_EModbusClient_ReceiveHandler
{
    ModbusClient* owner;
    uint64_t context;
    uint64_t serviceRef;
    ModbusClient::Handler handler;
};

ModbusClient::ModbusClient(std::string instanceName)
    : ServiceClient(std::move(instanceName), le_EModbus_wire::Protocol)
{
}

// Defined here because destroying handlers_ needs the complete record type, which the header only
// declares.
ModbusClient::~ModbusClient() = default;

void ModbusClient::DropHandlers()
{
    handlers_.clear();
}

void ModbusClient::OnEvent(uint32_t msgId, le_pack_Reader& params)
{
    uint64_t context;
    std::vector<uint8_t> frame;
    // Nothing is used before the whole event has unpacked; a malformed one is logged and dropped,
    // and the session stays open.
    if (msgId != le_EModbus_wire::ReceiveEvent || !params.U64(context) ||
        !params.Bytes(frame, le_EModbus_wire::MaxData) || !params.AtEnd())
    {
        LE_ERROR("Malformed le_EModbus event %u", msgId);
        return;
    }
    auto it = handlers_.find(context);
    // Removed here while the event was on its way.
    if (it == handlers_.end()) return;
    // A copy: the handler may remove itself.
    Handler handler = it->second->handler;
    handler(frame);
}

le_result_t ModbusClient::CallForResult(const le_pack_Writer& request)
{
    le_pack_Reader r;
    int32_t result = LE_CLOSED;
    if (!Call(request, &r) || !r.I32(result)) return LE_CLOSED;
    return static_cast<le_result_t>(result);
}

le_result_t ModbusClient::CallWithoutResult(uint32_t msgId)
{
    // Tested here because NewRequest uses the session before Call gets to check for one. LE_OK
    // means the service replied, not that the link changed state.
    if (!Connected()) return LE_CLOSED;
    return Call(NewRequest(msgId), nullptr) ? LE_OK : LE_CLOSED;
}

le_result_t ModbusClient::Start()
{
    return CallWithoutResult(le_EModbus_wire::Start);
}

le_result_t ModbusClient::Stop()
{
    return CallWithoutResult(le_EModbus_wire::Stop);
}

le_result_t ModbusClient::SendRequest(const uint8_t* data, size_t length)
{
    if (!Connected()) return LE_CLOSED;
    // The service would close the session over a longer array.
    if (length > le_EModbus_wire::MaxData) return LE_OVERFLOW;
    le_pack_Writer w = NewRequest(le_EModbus_wire::SendRequest);
    w.Bytes(data, length, le_EModbus_wire::MaxData);
    return CallForResult(w);
}

le_result_t ModbusClient::SendRequest(const std::vector<uint8_t>& request)
{
    return SendRequest(request.data(), request.size());
}

le_result_t ModbusClient::SetBaudRate(uint32_t baud)
{
    if (!Connected()) return LE_CLOSED;
    le_pack_Writer w = NewRequest(le_EModbus_wire::SetBaudRate);
    w.U32(baud);
    return CallForResult(w);
}

ModbusClient::HandlerRef ModbusClient::AddOnReceiveHandler(Handler handler)
{
    if (!Connected() || !handler) return nullptr;
    auto reg = std::make_unique<le_EModbusClient_ReceiveHandler>(
        le_EModbusClient_ReceiveHandler{this, nextContext_++, 0, std::move(handler)});
    le_pack_Writer w = NewRequest(le_EModbus_wire::AddOnReceiveHandler);
    w.U64(reg->context);
    le_pack_Reader r;
    // On failure reg frees the record and its context number is not used again: if the handler
    // with context 1 is refused, the next gets 2.
    if (!Call(w, &r) || !r.U64(reg->serviceRef) || reg->serviceRef == 0) return nullptr;
    HandlerRef ref = reg.get();
    handlers_[reg->context] = std::move(reg);
    return ref;
}

void ModbusClient::RemoveOnReceiveHandler(HandlerRef ref)
{
    if (ref == nullptr) return;
    auto it = handlers_.find(ref->context);
    if (it == handlers_.end() || it->second.get() != ref) return;
    // Copied out because the erase frees the record ref points to.
    uint64_t serviceRef = ref->serviceRef;
    handlers_.erase(it);
    if (!Connected()) return;
    le_pack_Writer w = NewRequest(le_EModbus_wire::RemoveOnReceiveHandler);
    w.U64(serviceRef);
    Call(w, nullptr);
}

// ---- C

namespace
{
// Never destroyed: a session closed during exit would outlive the platform it belongs to.
ModbusClient& Shared()
{
    static auto* client = new ModbusClient;
    return *client;
}
}  // namespace

// All C callers in a process share one session, so a disconnect by one drops the handlers of the
// others.
extern "C"
{
    void le_EModbusClient_ConnectService(void)
    {
        Shared().Connect();
    }

    int le_EModbusClient_TryConnectService(void)
    {
        return Shared().TryConnect();
    }

    void le_EModbusClient_DisconnectService(void)
    {
        Shared().Disconnect();
    }

    void le_EModbusClient_Start(void)
    {
        Shared().Start();
    }

    void le_EModbusClient_Stop(void)
    {
        Shared().Stop();
    }

    int le_EModbusClient_SendRequest(const uint8_t* data, size_t length)
    {
        return Shared().SendRequest(data, length);
    }

    int le_EModbusClient_SetBaudRate(uint32_t baud)
    {
        return Shared().SetBaudRate(baud);
    }

    le_EModbusClient_ReceiveHandlerRef_t le_EModbusClient_AddOnReceiveHandler(
        le_EModbusClient_ReceiveHandlerFunc_t handler, void* contextPtr)
    {
        // Must be tested here: the lambda around a null function would still be a non-empty
        // Handler and pass the check in AddOnReceiveHandler.
        if (handler == nullptr) return nullptr;
        return Shared().AddOnReceiveHandler([handler, contextPtr](const std::vector<uint8_t>& f)
                                            { handler(f.data(), f.size(), contextPtr); });
    }

    void le_EModbusClient_RemoveOnReceiveHandler(le_EModbusClient_ReceiveHandlerRef_t ref)
    {
        Shared().RemoveOnReceiveHandler(ref);
    }
}
