/*
 * Offers one GPIO pin to clients as a message service. Advertise publishes it under a name made
 * from the pin number; each request then arrives in Handle, which unpacks the parameters, calls
 * the pin and replies. A client's change handler is kept as a Registration owned by the Service:
 * the pin reports changes through it to Notify, and it ends with a remove request or with the
 * client's session. ChangeHandlers is a table of callbacks by id that can change while it is being
 * called.
 */
#include "le_gpio_service.h"

#include <algorithm>

#include "le_gpio_wire.h"
#include "le_log.h"

namespace le_gpio_service
{

namespace
{
// One map for every pin: references stay unique across the process's pin services.
le_ref_MapRef_t References()
{
    // Shared by all pins, so a reference found here may belong to another pin's Service; Remove
    // checks for that.
    static le_ref_MapRef_t map = le_ref_CreateMap("gpio handlers");
    return map;
}

void Answer(le_msg_Request& req, le_result_t result)
{
    req.reply.I32(result);
    le_msg_Respond(req);
}
}  // namespace

bool IsModulePin(int number)
{
    return std::find(std::begin(ModulePins), std::end(ModulePins), number) != std::end(ModulePins);
}

std::string ModulePinList()
{
    std::string out;
    for (int n : ModulePins)
        out += (out.empty() ? "" : ", ") + std::to_string(n);
    return out;
}

uint64_t ChangeHandlers::Add(ChangeHandler handler)
{
    uint64_t id = nextId_++;
    handlers_[id] = std::move(handler);
    return id;
}

// True only when this call removed the last handler. With ids 1 and 2 held, Drop(1) gives false
// and Drop(2) true; a second Drop(2) gives false, as it erases nothing.
bool ChangeHandlers::Drop(uint64_t id)
{
    return handlers_.erase(id) > 0 && handlers_.empty();
}

void ChangeHandlers::Call(bool active)
{
    // A handler may remove handlers (its client's session closing), so walk a snapshot.
    std::vector<uint64_t> ids;
    for (const auto& [id, h] : handlers_)
        ids.push_back(id);
    for (uint64_t id : ids)
    {
        // Looked up again because an earlier handler in this round may have erased the id. A
        // handler added during the round is not in the snapshot and waits for the next change.
        auto it = handlers_.find(id);
        if (it != handlers_.end()) it->second(active);
    }
}

void Service::Advertise()
{
    // The Service itself is the context pointer, so it must stay at its address while advertised.
    service_ = le_msg_AdvertiseService(le_gpio_wire::ServiceName(pin_.Number()).c_str(),
                                       le_gpio_wire::Protocol, OnRequest, this);
    le_msg_SetServiceCloseHandler(service_, OnClose, this);
}

void Service::Hide()
{
    if (service_ == nullptr) return;
    le_msg_HideService(service_);
    service_ = nullptr;
}

void Service::OnRequest(le_msg_Request& req, void* contextPtr)
{
    static_cast<Service*>(contextPtr)->Handle(req);
}

void Service::OnClose(le_msg_SessionRef_t session, void* contextPtr)
{
    auto* self = static_cast<Service*>(contextPtr);
    // Collected first, because Drop erases from registrations_ and would invalidate the loop over
    // it.
    std::vector<Registration*> gone;
    for (auto& r : self->registrations_)
    {
        if (r->session == session) gone.push_back(r.get());
    }
    for (Registration* r : gone)
        self->Drop(r);
}

// The erase comes last: it frees reg, which the two calls before it still read.
void Service::Drop(Registration* reg)
{
    pin_.DropChangeEventHandler(reg->pinHandler);
    le_ref_DeleteRef(References(), reg->ref);
    std::erase_if(registrations_, [reg](const auto& r) { return r.get() == reg; });
}

void Service::Notify(const Registration& reg, bool active)
{
    le_pack_Writer ev = le_msg_NewEvent(reg.session, le_gpio_wire::ChangeEvent);
    ev.U64(reg.clientContext);
    ev.Bool(active);
    le_msg_SendEvent(reg.session, ev);
}

void Service::Add(le_msg_Request& req, le_gpio_Edge_t edge, uint64_t clientContext)
{
    auto reg = std::make_unique<Registration>(Registration{this, req.session, clientContext, 0, 0});
    Registration* r = reg.get();
    // The callback keeps the raw pointer r. It stays valid when the unique_ptr moves into
    // registrations_, since the Registration itself does not move.
    r->pinHandler =
        pin_.AddChangeEventHandler(edge, [r](bool active) { r->service->Notify(*r, active); });
    // Handler id 0 means the pin refused. The client then gets reference 0, and reg is freed on
    // return.
    if (r->pinHandler == 0)
    {
        LE_WARN("Pin %d: change handler with edge %u refused", pin_.Number(), edge);
        req.reply.U64(0);
        le_msg_Respond(req);
        return;
    }
    r->ref = le_ref_CreateRef(References(), r);
    registrations_.push_back(std::move(reg));
    req.reply.U64(r->ref);
    le_msg_Respond(req);
}

void Service::Remove(le_msg_Request& req, le_ref_Ref_t ref)
{
    auto* r = static_cast<Registration*>(le_ref_Lookup(References(), ref));
    // A reference counts only on the pin and in the session it was given to. Otherwise the request
    // is logged, and the client still gets a reply, which carries no result.
    if (r != nullptr && r->service == this && r->session == req.session)
    {
        pin_.RemoveChangeEventHandler(r->pinHandler);
        Drop(r);
    }
    else
    {
        LE_WARN("Pin %d: client (pid %d) removed a change handler it does not hold (%llu)",
                pin_.Number(), le_msg_GetClientPid(req.session),
                static_cast<unsigned long long>(ref));
    }
    le_msg_Respond(req);
}

// A case whose parameters cannot be read breaks to the end, where the session is closed without a
// reply.
void Service::Handle(le_msg_Request& req)
{
    using namespace le_gpio_wire;
    uint32_t u32 = 0;
    switch (req.msgId)
    {
        case SetInput:
            if (!req.params.U32(u32)) break;
            return Answer(req, pin_.SetInput(static_cast<le_gpio_Polarity_t>(u32)));
        case SetPushPullOutput:
        {
            bool value;
            if (!req.params.U32(u32) || !req.params.Bool(value)) break;
            return Answer(req, pin_.SetPushPullOutput(static_cast<le_gpio_Polarity_t>(u32), value));
        }
        case EnablePullUp:
            return Answer(req, pin_.EnablePullUp());
        case EnablePullDown:
            return Answer(req, pin_.EnablePullDown());
        case DisableResistors:
            return Answer(req, pin_.DisableResistors());
        case Activate:
            return Answer(req, pin_.Activate());
        case Deactivate:
            return Answer(req, pin_.Deactivate());
        case Read:
            req.reply.Bool(pin_.Read());
            le_msg_Respond(req);
            return;
        case AddChangeEventHandler:
        {
            uint64_t clientContext;
            int32_t sampleMs;
            // sampleMs is read to check that the message is complete; Add does not receive it.
            if (!req.params.U32(u32) || !req.params.U64(clientContext) || !req.params.I32(sampleMs))
            {
                break;
            }
            return Add(req, static_cast<le_gpio_Edge_t>(u32), clientContext);
        }
        case RemoveChangeEventHandler:
        {
            uint64_t ref;
            if (!req.params.U64(ref)) break;
            return Remove(req, ref);
        }
        case DisableEdgeSense:
            return Answer(req, pin_.DisableEdgeSense());
        default:
            LE_ERROR("Pin %d: unknown message %u from client (pid %d)", pin_.Number(), req.msgId,
                     le_msg_GetClientPid(req.session));
            return;
    }
    LE_ERROR("Pin %d: malformed message %u from client (pid %d); closing its session",
             pin_.Number(), req.msgId, le_msg_GetClientPid(req.session));
    le_msg_CloseSession(req.session);
}

}  // namespace le_gpio_service
