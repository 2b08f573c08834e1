/*
 * Lets several client sessions share the one Modbus link. Handle unpacks each request completely
 * before acting on it, while the link's answers travel the other way through Deliver, once for
 * each registered handler. Registrations ties a client's session and context to the link's handler
 * entry, so that removing a handler or losing a session undoes both sides.
 */
#include "le_EModbus_server.h"

#include <memory>
#include <vector>

#include "le_EModbus_wire.h"
#include "le_log.h"
#include "modbus/Modbus.h"
#include "service_registrations.h"

namespace
{
// One receive handler a client registered: the link's handler record points back here.
struct Registration
{
    le_msg_SessionRef_t session;
    // Returned as it came at the head of each event; the client finds its handler by it.
    uint64_t clientContext;
    le_EModbus_ReceiveHandlerRef_t entry;
    le_ref_Ref_t ref;
};

le_msg_ServiceRef_t Service = nullptr;
ServiceRegistrations<Registration> Registrations("le_EModbus handlers");

void Deliver(const uint8_t* data, size_t length, void* contextPtr)
{
    auto* reg = static_cast<Registration*>(contextPtr);
    le_pack_Writer ev = le_msg_NewEvent(reg->session, le_EModbus_wire::ReceiveEvent);
    ev.U64(reg->clientContext);
    ev.Bytes(data, length, le_EModbus_wire::MaxData);
    // A client that is gone or too far behind is being closed; its close handler cleans up.
    le_msg_SendEvent(reg->session, ev);
}

void AddHandler(le_msg_Request& req, uint64_t clientContext)
{
    size_t held = 0;
    // Used as a plain loop: the predicate never accepts, so every registration is seen. With three
    // of this client's and two of another's, held ends at 3.
    Registrations.FindIf(
        [&](const Registration& r)
        {
            held += r.session == req.session;
            return false;
        });
    if (held >= LE_EMODBUS_HANDLERS_PER_CLIENT)
    {
        LE_WARN("le_EModbus: a client holds %zu receive handlers already; refused.", held);
        req.reply.U64(0);
        le_msg_Respond(req);
        return;
    }
    auto reg = std::make_unique<Registration>(Registration{req.session, clientContext, nullptr, 0});
    // The link is given the record's raw address, which stays valid because Add moves only the
    // unique_ptr. If the link refuses, reg frees the record on return.
    reg->entry = le_EModbus_AddOnReceiveHandler(Deliver, reg.get());
    // Null before the link's first start: refused with reference 0.
    req.reply.U64(reg->entry == nullptr ? 0 : Registrations.Add(std::move(reg)));
    le_msg_Respond(req);
}

void RemoveHandler(le_msg_Request& req, le_ref_Ref_t ref)
{
    Registration* reg = Registrations.FindOrReject(req, ref);
    if (reg == nullptr) return;
    // The pointer from Take lives to the end of the statement, so the record is still there while
    // the link removes its entry.
    le_EModbus_RemoveOnReceiveHandler(Registrations.Take(reg)->entry);
    le_msg_Respond(req);
}

void Answer(le_msg_Request& req, le_result_t result)
{
    req.reply.I32(result);
    le_msg_Respond(req);
}

void SessionClosed(le_msg_SessionRef_t session, void*)
{
    // The link keeps running for its other users; what the client queued and is not on the
    // line yet goes.
    ModbusDropRequestsOf(session);
    // TakeSession's vector lasts through the loop, so here too each record outlives its entry in
    // the link.
    for (const auto& reg : Registrations.TakeSession(session))
        le_EModbus_RemoveOnReceiveHandler(reg->entry);
}

void Handle(le_msg_Request& req, void*)
{
    using namespace le_EModbus_wire;
    le_pack_Reader& p = req.params;
    // A break means the parameters did not unpack or had bytes left over, and leads to the session
    // being closed below.
    switch (req.msgId)
    {
        case Start:
            if (!p.AtEnd()) break;
            le_EModbus_Start();
            le_msg_Respond(req);
            return;
        case Stop:
            if (!p.AtEnd()) break;
            le_EModbus_Stop();
            le_msg_Respond(req);
            return;
        case SendRequest:
        {
            std::vector<uint8_t> data;
            if (!p.Bytes(data, MaxData) || !p.AtEnd()) break;
            // The session goes along so that SessionClosed can drop this client's waiting
            // requests.
            return Answer(req, ModbusSendRequestOf(req.session, data.data(), data.size()));
        }
        case SetBaudRate:
        {
            uint32_t baud;
            if (!p.U32(baud) || !p.AtEnd()) break;
            return Answer(req, le_EModbus_SetBaudRate(baud));
        }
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

le_msg_ServiceRef_t le_EModbus_AdvertiseService(const char* instanceName)
{
    Service = le_msg_AdvertiseService(instanceName, le_EModbus_wire::Protocol, Handle, nullptr);
    le_msg_SetServiceCloseHandler(Service, SessionClosed, nullptr);
    return Service;
}

void le_EModbus_HideService()
{
    // A repeated call, or one before advertising, does nothing.
    if (Service == nullptr) return;
    le_msg_HideService(Service);
    Service = nullptr;
}
