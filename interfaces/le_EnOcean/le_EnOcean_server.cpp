/*
 * Unpacks the requests of le_EnOcean clients, calls the gateway's functions and answers, and turns
 * received packets into events for clients that registered. Handle receives each request and, once
 * its parameters are read, passes it to QueuePacket, AddHandler or RemoveHandler or answers at
 * once. A registered handler is a Registration owned by Registrations, entered in the gateway with
 * Deliver as its callback, and known to the client by a number from References. Drop undoes all
 * three, whether the client asks for it or its session closes. Advertising has to come first,
 * since it creates References and installs both callbacks.
 */
#include "le_EnOcean_server.h"

#include <memory>
#include <string>
#include <vector>

#include "enocean/EnOcean.h"
#include "le_EnOcean_wire.h"
#include "le_log.h"
#include "le_ref.h"

namespace
{
// One receive handler a client registered: the gateway's list entry points back here.
struct Registration
{
    le_msg_SessionRef_t session;
    // Not interpreted here; it is sent back first in each event so that the client can find its
    // own handler.
    uint64_t clientContext;
    // entry is the gateway's handle for this handler, ref the number the client holds; Drop needs
    // both.
    le_EnOcean_ReceiveHandlerRef_t entry;
    le_ref_Ref_t ref;
};

le_msg_ServiceRef_t Service = nullptr;
// Gives clients a number instead of an address. Created once and kept when the service is hidden.
le_ref_MapRef_t References = nullptr;
// In registration order, so that a closing client's handlers leave in that order too.
std::vector<std::unique_ptr<Registration>> Registrations;

// The gateway hands the Registration back as contextPtr, so the event carries that registration's
// own context. The fields must be written in the order the client's OnEvent reads them.
void Deliver(uint8_t packetType, const uint8_t* data, size_t dataSize, const char* unitId,
             const char* eep, const char* json, bool secure, void* contextPtr)
{
    auto* reg = static_cast<Registration*>(contextPtr);
    le_pack_Writer ev = le_msg_NewEvent(reg->session, le_EnOcean_wire::ReceiveEvent);
    ev.U64(reg->clientContext);
    ev.U8(packetType);
    ev.Bytes(data, dataSize, le_EnOcean_wire::MaxData);
    ev.String(unitId, le_EnOcean_wire::MaxUnitId);
    ev.String(eep, le_EnOcean_wire::MaxEep);
    ev.String(json, le_EnOcean_wire::MaxJson);
    ev.Bool(secure);
    if (!ev.Ok())
    {
        LE_ERROR("A packet of %zu bytes does not fit an event; not delivered", dataSize);
        return;
    }
    // A client that is gone or too far behind is being closed; its close handler cleans up.
    le_msg_SendEvent(reg->session, ev);
}

// The gateway entry and the reference go before erase_if frees the record they point to. reg must
// not be used after the call.
void Drop(Registration* reg)
{
    le_EnOcean_RemoveOnReceiveHandler(reg->entry);
    le_ref_DeleteRef(References, reg->ref);
    std::erase_if(Registrations, [reg](const auto& r) { return r.get() == reg; });
}

void SessionClosed(le_msg_SessionRef_t session, void*)
{
    // Collected first, because Drop erases from Registrations and would invalidate the iterators
    // of a loop still running over it.
    std::vector<Registration*> gone;
    for (const auto& r : Registrations)
    {
        if (r->session == session) gone.push_back(r.get());
    }
    for (Registration* r : gone)
        Drop(r);
}

void QueuePacket(le_msg_Request& req, uint8_t packetType, const std::vector<uint8_t>& data,
                 const std::vector<uint8_t>& optionalData)
{
    le_result_t result;
    // Outside the EnOcean mode nothing would ever drain the queue.
    if (!GatewayRunning())
        result = LE_UNAVAILABLE;
    else
        result = le_EnOcean_SendData(packetType, data.data(), data.size(), optionalData.data(),
                                     optionalData.size());
    req.reply.I32(result);
    le_msg_Respond(req);
}

void AddHandler(le_msg_Request& req, uint64_t clientContext)
{
    // The record is on the heap before the gateway is called, because its address is the context
    // Deliver will receive. Moving reg into Registrations later moves only the owning pointer, so
    // that address stays good. On a refusal, reg frees the record on return.
    auto reg = std::make_unique<Registration>(Registration{req.session, clientContext, nullptr, 0});
    reg->entry = le_EnOcean_AddOnReceiveHandler(Deliver, reg.get());
    if (reg->entry == nullptr)
    {
        // Not the EnOcean mode: there is no handler pool, and no packet would ever come.
        req.reply.U64(0);
        le_msg_Respond(req);
        return;
    }
    reg->ref = le_ref_CreateRef(References, reg.get());
    req.reply.U64(reg->ref);
    Registrations.push_back(std::move(reg));
    le_msg_Respond(req);
}

void RemoveHandler(le_msg_Request& req, le_ref_Ref_t ref)
{
    auto* reg = static_cast<Registration*>(le_ref_Lookup(References, ref));
    // A reference held by another session is treated like an unknown one, so a client can remove
    // only its own handlers. The session is closed instead of answered.
    if (reg == nullptr || reg->session != req.session)
    {
        LE_EMERG("Invalid reference");
        le_msg_CloseSession(req.session);
        return;
    }
    Drop(reg);
    le_msg_Respond(req);
}

// A case that unpacks its parameters returns by itself; break means they could not be read, or
// that something was left over after the last one, and leads to the code after the switch, which
// closes the session.
void Handle(le_msg_Request& req, void*)
{
    using namespace le_EnOcean_wire;
    le_pack_Reader& p = req.params;
    switch (req.msgId)
    {
        case SendData:
        {
            uint8_t packetType;
            std::vector<uint8_t> data, optionalData;
            if (!p.U8(packetType) || !p.Bytes(data, MaxData) ||
                !p.Bytes(optionalData, MaxOptionalData) || !p.AtEnd())
            {
                break;
            }
            return QueuePacket(req, packetType, data, optionalData);
        }
        case DeleteSensor:
        {
            // Answered without acting: the gateway's own delete is the Data Hub trigger.
            std::string sensorId;
            if (!p.String(sensorId, MaxSensorId) || !p.AtEnd()) break;
            le_msg_Respond(req);
            return;
        }
        case LearnModeON:
            // Likewise: learn mode is switched through the Data Hub.
            if (!p.AtEnd()) break;
            le_msg_Respond(req);
            return;
        case AddOnReceiveHandler:
        {
            uint64_t clientContext;
            if (!p.U64(clientContext) || !p.AtEnd()) break;
            return AddHandler(req, clientContext);
        }
        case RemoveOnReceiveHandler:
        {
            uint64_t ref;
            if (!p.U64(ref) || !p.AtEnd()) break;
            return RemoveHandler(req, ref);
        }
        default:
            LE_ERROR("Unknowm msg id = %u", req.msgId);
            return;
    }
    LE_EMERG("Error unpacking message");
    le_msg_CloseSession(req.session);
}
}  // namespace

le_msg_ServiceRef_t le_EnOcean_AdvertiseService(const char* instanceName)
{
    if (References == nullptr) References = le_ref_CreateMap("le_EnOcean handlers");
    Service = le_msg_AdvertiseService(instanceName, le_EnOcean_wire::Protocol, Handle, nullptr);
    le_msg_SetServiceCloseHandler(Service, SessionClosed, nullptr);
    return Service;
}

void le_EnOcean_HideService()
{
    // Service is null before the first advertising and after a hide, so a repeated hide does
    // nothing.
    if (Service == nullptr) return;
    le_msg_HideService(Service);
    Service = nullptr;
}
