/*
 * Turns calls on an ExtAdcClient into requests to one of two converter services, and their events
 * into handler calls. The setters go through ResultOf, which reads a result code from the reply,
 * or Answered, which learns only that a reply came; the Put overloads pick the wire type from each
 * parameter's C++ type. GetValue packs its own message because its reply varies with the outputs
 * asked for. Value and alert handlers share one map and one record type and are told apart by
 * message ids. The C functions choose between two shared objects, one for each service.
 */
#include "le_ExtAdc_client.h"

#include "le_ExtAdc_wire.h"
#include "le_log.h"

// Record of one registration, owned by handlers_; its address is the reference the caller holds.
struct le_ExtAdcClient_Handler
{
    uint32_t eventId;  // that of its Add message
    // Tells a value handler from an alert handler on removal, since both kinds of reference have
    // the same type.
    uint32_t removeMsgId;
    // Key of the record in handlers_, sent with the registration and returned in each event.
    // serviceRef is the service's own number for the handler, used to remove it there.
    uint64_t context;
    uint64_t serviceRef;
    ExtAdcClient::Handler handler;
};

namespace
{
// The argument's type alone decides what is written, so callers must pass exactly the type the
// message expects. A plain int would not compile: it converts equally well to uint32_t and to
// double.
void Put(le_pack_Writer& w, uint32_t v)
{
    w.U32(v);
}

void Put(le_pack_Writer& w, double v)
{
    w.Double(v);
}

void Put(le_pack_Writer& w, const std::string& path)
{
    w.String(path, le_ExtAdc_wire::MaxPath);
}
}  // namespace

// The base is built before service_ is set, so the name is taken from the parameter through a
// static function.
ExtAdcClient::ExtAdcClient(le_ExtAdcClient_Service_t service)
    : ServiceClient(InstanceName(service), le_ExtAdc_wire::Protocol), service_(service)
{
}

ExtAdcClient::~ExtAdcClient() = default;

void ExtAdcClient::DropHandlers()
{
    handlers_.clear();
}

// Any value other than LE_EXTADCCLIENT_ADDON means the card, the same rule Shared follows.
const char* ExtAdcClient::InstanceName(le_ExtAdcClient_Service_t service)
{
    return service == LE_EXTADCCLIENT_ADDON ? le_ExtAdc_wire::AddOnServiceName
                                            : le_ExtAdc_wire::ServiceName;
}

void ExtAdcClient::OnEvent(uint32_t msgId, le_pack_Reader& params)
{
    using namespace le_ExtAdc_wire;
    uint64_t context;
    // Zeroed so that edge stays LE_EXTADCCLIENT_EDGE_NONE for a value event, which carries none.
    Reading r = {};
    // Both kinds of event are read by one chain in wire order. Only an alert has an edge between
    // input and raw, so for a value event the middle term is true without reading anything.
    bool ok = (msgId == ValueEvent || msgId == AlertEvent) && params.U64(context) &&
              params.U32(r.input) && (msgId != AlertEvent || params.U32(r.edge)) &&
              params.U16(r.raw) && params.Double(r.percent) && params.Double(r.value);
    if (!ok)
    {
        LE_ERROR("Malformed %s event %u", InstanceName(service_), msgId);
        return;
    }
    // The context alone does not decide: the record's eventId must match too, so that a value
    // event cannot reach an alert handler or the reverse.
    auto it = handlers_.find(context);
    // Removed here while the event was on its way.
    if (it == handlers_.end() || it->second->eventId != msgId) return;
    // A copy: the handler may remove itself.
    Handler handler = it->second->handler;
    handler(r);
}

// The comma fold calls Put for each parameter from left to right, so argument order is wire order:
// SetGain(3, 1) packs mask 3, then gain 1. LE_CLOSED covers a missing session, a failed call and a
// reply without a readable result.
template <typename... Params>
le_result_t ExtAdcClient::ResultOf(uint32_t msgId, const Params&... params)
{
    if (!Connected()) return LE_CLOSED;
    le_pack_Writer w = NewRequest(msgId);
    (Put(w, params), ...);
    le_pack_Reader r;
    int32_t result = LE_CLOSED;
    if (!Call(w, &r) || !r.I32(result)) return LE_CLOSED;
    return static_cast<le_result_t>(result);
}

// Packs like ResultOf but passes no reader, so LE_OK says only that a reply came, not what the
// driver did.
template <typename... Params>
le_result_t ExtAdcClient::Answered(uint32_t msgId, const Params&... params)
{
    if (!Connected()) return LE_CLOSED;
    le_pack_Writer w = NewRequest(msgId);
    (Put(w, params), ...);
    return Call(w, nullptr) ? LE_OK : LE_CLOSED;
}

le_result_t ExtAdcClient::SetDeviceAddress(uint32_t address)
{
    return ResultOf(le_ExtAdc_wire::SetDeviceAddress, address);
}

le_result_t ExtAdcClient::SetGain(uint32_t mask, uint32_t gain)
{
    return ResultOf(le_ExtAdc_wire::SetGain, mask, gain);
}

le_result_t ExtAdcClient::SetConversionSpeed(uint32_t speed)
{
    return ResultOf(le_ExtAdc_wire::SetConversionSpeed, speed);
}

// Connected is asked before the length, so that without a session even an overlong path gives
// LE_CLOSED from ResultOf, as the other calls do.
le_result_t ExtAdcClient::SetFileDescriptor(const std::string& path)
{
    // The service would close the session for a longer one.
    if (Connected() && path.size() > le_ExtAdc_wire::MaxPath) return LE_OVERFLOW;
    return ResultOf(le_ExtAdc_wire::SetFileDescriptor, path);
}

le_result_t ExtAdcClient::GetValue(uint32_t input, uint16_t* rawPtr, double* percentPtr,
                                   double* valuePtr)
{
    using namespace le_ExtAdc_wire;
    if (!Connected()) return LE_CLOSED;
    // One bit for each output the caller passed. The reply is read by the same pattern: the
    // result, then raw, percent and value, each only if it was asked for. With valuePtr alone,
    // wanted is WantConvertedValue and the double is read straight after the result.
    uint32_t wanted = (rawPtr ? WantRaw : 0) | (percentPtr ? WantPercentage : 0) |
                      (valuePtr ? WantConvertedValue : 0);
    le_pack_Writer w = NewRequest(le_ExtAdc_wire::GetValue);
    w.U32(wanted);
    w.U32(input);
    le_pack_Reader r;
    int32_t result;
    // Read into locals first: if a later field is missing, the call returns LE_CLOSED and the
    // caller's variables are left untouched.
    uint16_t raw = 0;
    double percent = 0, value = 0;
    if (!Call(w, &r) || !r.I32(result) || (rawPtr && !r.U16(raw)) ||
        (percentPtr && !r.Double(percent)) || (valuePtr && !r.Double(value)))
    {
        return LE_CLOSED;
    }
    // Written whatever the result says, so the caller must look at the returned code before using
    // the values.
    if (rawPtr) *rawPtr = raw;
    if (percentPtr) *percentPtr = percent;
    if (valuePtr) *valuePtr = value;
    return static_cast<le_result_t>(result);
}

le_result_t ExtAdcClient::SetInterval(uint32_t intervalMs)
{
    return ResultOf(le_ExtAdc_wire::SetInterval, intervalMs);
}

le_result_t ExtAdcClient::MeasureNow()
{
    return Answered(le_ExtAdc_wire::MeasureNow);
}

le_result_t ExtAdcClient::SetConverter(uint32_t mask, double min, double max)
{
    return ResultOf(le_ExtAdc_wire::SetConverter, mask, min, max);
}

le_result_t ExtAdcClient::SetInterface(uint32_t mask, uint32_t interfaceType)
{
    return Answered(le_ExtAdc_wire::SetInterface, mask, interfaceType);
}

le_result_t ExtAdcClient::SetEdges(uint32_t mask, double low, double high, double hysteresis)
{
    return ResultOf(le_ExtAdc_wire::SetEdges, mask, low, high, hysteresis);
}

// Without LE_OK no reply came, and the caller cannot count on holding the lock.
le_result_t ExtAdcClient::MutexLock()
{
    return Answered(le_ExtAdc_wire::MutexLock);
}

le_result_t ExtAdcClient::MutexUnlock()
{
    return Answered(le_ExtAdc_wire::MutexUnlock);
}

// msgId serves twice: it is the request to send and the eventId that OnEvent later compares. The
// record enters handlers_ only after the service gave a reference other than 0; until then reg
// frees it on return.
ExtAdcClient::HandlerRef ExtAdcClient::AddHandler(uint32_t msgId, uint32_t removeMsgId,
                                                  uint8_t mask, Handler handler)
{
    if (!Connected() || !handler) return nullptr;
    auto reg = std::make_unique<le_ExtAdcClient_Handler>(
        le_ExtAdcClient_Handler{msgId, removeMsgId, NewContext(), 0, std::move(handler)});
    // The mask is added to the request through a callback. It is one byte here, written with U8
    // directly, whereas the masks of the setters go out as U32.
    reg->serviceRef =
        AddRemoteHandler(msgId, reg->context, [mask](le_pack_Writer& w) { w.U8(mask); });
    if (reg->serviceRef == 0) return nullptr;
    // Taken before the move empties reg; the record keeps its address.
    HandlerRef ref = reg.get();
    handlers_[reg->context] = std::move(reg);
    return ref;
}

// The reference is not read before it is found among this client's: it may be gone with a
// closed session.
void ExtAdcClient::RemoveHandler(uint32_t msgId, HandlerRef ref)
{
    // Only addresses are compared. A null ref matches nothing, as the map holds no null pointers.
    auto it = handlers_.begin();
    while (it != handlers_.end() && it->second.get() != ref)
        ++it;
    // A value reference given to the alert removal, or the reverse, is ignored and its handler
    // stays registered.
    if (it == handlers_.end() || it->second->removeMsgId != msgId) return;
    // Copied before erase frees the record. The local record goes before the service is told, so
    // an event still on its way finds no handler.
    uint64_t serviceRef = ref->serviceRef;
    handlers_.erase(it);
    RemoveRemoteHandler(msgId, serviceRef);
}

ExtAdcClient::HandlerRef ExtAdcClient::AddOnValueHandler(uint8_t mask, Handler handler)
{
    return AddHandler(le_ExtAdc_wire::AddOnValueHandler, le_ExtAdc_wire::RemoveOnValueHandler, mask,
                      std::move(handler));
}

ExtAdcClient::HandlerRef ExtAdcClient::AddOnAlertHandler(uint8_t mask, Handler handler)
{
    return AddHandler(le_ExtAdc_wire::AddOnAlertHandler, le_ExtAdc_wire::RemoveOnAlertHandler, mask,
                      std::move(handler));
}

void ExtAdcClient::RemoveOnValueHandler(HandlerRef ref)
{
    RemoveHandler(le_ExtAdc_wire::RemoveOnValueHandler, ref);
}

void ExtAdcClient::RemoveOnAlertHandler(HandlerRef ref)
{
    RemoveHandler(le_ExtAdc_wire::RemoveOnAlertHandler, ref);
}

// ---- C

namespace
{
// Never destroyed: a session closed during exit would outlive the platform it belongs to.
ExtAdcClient& Shared(le_ExtAdcClient_Service_t service)
{
    // Both objects are created at the first call, whichever service it names.
    static auto* card = new ExtAdcClient(LE_EXTADCCLIENT_CARD);
    static auto* addOn = new ExtAdcClient(LE_EXTADCCLIENT_ADDON);
    return service == LE_EXTADCCLIENT_ADDON ? *addOn : *card;
}

// For the two removal functions, whose reference does not say which service it belongs to.
constexpr le_ExtAdcClient_Service_t BothServices[] = {LE_EXTADCCLIENT_CARD, LE_EXTADCCLIENT_ADDON};
}  // namespace

extern "C"
{
    void le_ExtAdcClient_ConnectService(le_ExtAdcClient_Service_t service)
    {
        Shared(service).Connect();
    }

    int le_ExtAdcClient_TryConnectService(le_ExtAdcClient_Service_t service)
    {
        return Shared(service).TryConnect();
    }

    void le_ExtAdcClient_DisconnectService(le_ExtAdcClient_Service_t service)
    {
        Shared(service).Disconnect();
    }

    int le_ExtAdcClient_SetDeviceAddress(le_ExtAdcClient_Service_t service, uint32_t address)
    {
        return Shared(service).SetDeviceAddress(address);
    }

    int le_ExtAdcClient_SetGain(le_ExtAdcClient_Service_t service, uint32_t mask, uint32_t gain)
    {
        return Shared(service).SetGain(mask, gain);
    }

    int le_ExtAdcClient_SetConversionSpeed(le_ExtAdcClient_Service_t service, uint32_t speed)
    {
        return Shared(service).SetConversionSpeed(speed);
    }

    int le_ExtAdcClient_SetFileDescriptor(le_ExtAdcClient_Service_t service, const char* path)
    {
        // A null path goes on as an empty string, because a std::string cannot be built from null.
        return Shared(service).SetFileDescriptor(path ? path : "");
    }

    int le_ExtAdcClient_GetValue(le_ExtAdcClient_Service_t service, uint32_t input,
                                 uint16_t* rawPtr, double* percentPtr, double* valuePtr)
    {
        return Shared(service).GetValue(input, rawPtr, percentPtr, valuePtr);
    }

    int le_ExtAdcClient_SetInterval(le_ExtAdcClient_Service_t service, uint32_t intervalMs)
    {
        return Shared(service).SetInterval(intervalMs);
    }

    void le_ExtAdcClient_MeasureNow(le_ExtAdcClient_Service_t service)
    {
        // The C function returns nothing, so a missing session is not reported to the caller; the
        // same holds for SetInterface and the two mutex calls.
        Shared(service).MeasureNow();
    }

    int le_ExtAdcClient_SetConverter(le_ExtAdcClient_Service_t service, uint32_t mask, double min,
                                     double max)
    {
        return Shared(service).SetConverter(mask, min, max);
    }

    void le_ExtAdcClient_SetInterface(le_ExtAdcClient_Service_t service, uint32_t mask,
                                      uint32_t interfaceType)
    {
        Shared(service).SetInterface(mask, interfaceType);
    }

    int le_ExtAdcClient_SetEdges(le_ExtAdcClient_Service_t service, uint32_t mask, double low,
                                 double high, double hysteresis)
    {
        return Shared(service).SetEdges(mask, low, high, hysteresis);
    }

    void le_ExtAdcClient_MutexLock(le_ExtAdcClient_Service_t service)
    {
        Shared(service).MutexLock();
    }

    void le_ExtAdcClient_MutexUnlock(le_ExtAdcClient_Service_t service)
    {
        Shared(service).MutexUnlock();
    }

    le_ExtAdcClient_ValueHandlerRef_t le_ExtAdcClient_AddOnValueHandler(
        le_ExtAdcClient_Service_t service, uint8_t mask, le_ExtAdcClient_ValueHandlerFunc_t handler,
        void* contextPtr)
    {
        // The lambda below always counts as a handler, so a null function pointer has to be caught
        // here.
        if (handler == nullptr) return nullptr;
        return Shared(service).AddOnValueHandler(
            mask, [handler, contextPtr](const ExtAdcClient::Reading& r)
            { handler(r.input, r.raw, r.percent, r.value, contextPtr); });
    }

    void le_ExtAdcClient_RemoveOnValueHandler(le_ExtAdcClient_ValueHandlerRef_t ref)
    {
        // Both objects are asked, and one that does not own the reference ignores it. The first
        // may already have freed the record, which does not matter to the second, as it compares
        // the address without reading through it.
        for (le_ExtAdcClient_Service_t s : BothServices)
            Shared(s).RemoveOnValueHandler(ref);
    }

    le_ExtAdcClient_AlertHandlerRef_t le_ExtAdcClient_AddOnAlertHandler(
        le_ExtAdcClient_Service_t service, uint8_t mask, le_ExtAdcClient_AlertHandlerFunc_t handler,
        void* contextPtr)
    {
        // As for value handlers, null must be refused before it is wrapped. Unlike them, an alert
        // handler also receives the edge.
        if (handler == nullptr) return nullptr;
        return Shared(service).AddOnAlertHandler(
            mask, [handler, contextPtr](const ExtAdcClient::Reading& r)
            { handler(r.input, r.edge, r.raw, r.percent, r.value, contextPtr); });
    }

    void le_ExtAdcClient_RemoveOnAlertHandler(le_ExtAdcClient_AlertHandlerRef_t ref)
    {
        // Asks both objects, as the value removal does; a reference to a value handler fits the
        // parameter type but is turned down by its removeMsgId.
        for (le_ExtAdcClient_Service_t s : BothServices)
            Shared(s).RemoveOnAlertHandler(ref);
    }
}
