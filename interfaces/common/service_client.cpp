/*
 * Holds at most one session, with a null session_ standing for not connected. Connect and
 * TryConnect both end in Adopt, which routes the session's events to the derived class's OnEvent
 * and its end to OnSessionClosed. Whichever side ends the session, the derived handlers are
 * dropped, but onClosed_ runs only when the service did it.
 */
#include "service_client.h"

#include "le_log.h"

ServiceClient::ServiceClient(std::string instanceName, const le_msg_Protocol& protocol)
    : instanceName_(std::move(instanceName)), protocol_(protocol)
{
}

// The derived client's handlers are gone with it; only the session is left to close.
ServiceClient::~ServiceClient()
{
    if (session_ != nullptr) le_msg_CloseSession(session_);
}

// The session holds this as a raw context pointer, so the object must keep its address while
// connected.
void ServiceClient::Adopt(le_msg_SessionRef_t session)
{
    session_ = session;
    le_msg_SetEventHandler(session_, OnSessionEvent, this);
    le_msg_SetSessionCloseHandler(session_, OnSessionClosed, this);
}

void ServiceClient::Connect()
{
    if (session_ == nullptr) Adopt(le_msg_Connect(instanceName_.c_str(), protocol_));
}

le_result_t ServiceClient::TryConnect()
{
    if (session_ != nullptr) return LE_OK;
    le_msg_SessionRef_t s = nullptr;
    le_result_t r = le_msg_TryConnect(instanceName_.c_str(), protocol_, &s);
    if (r == LE_OK) Adopt(s);
    return r;
}

void ServiceClient::Disconnect()
{
    // Comes before the null test, so handlers go even when no session is open.
    DropHandlers();
    if (session_ == nullptr) return;
    le_msg_CloseSession(session_);
    session_ = nullptr;
}

void ServiceClient::OnSessionClosed(le_msg_SessionRef_t, void* contextPtr)
{
    auto* self = static_cast<ServiceClient*>(contextPtr);
    LE_ERROR("The %s service closed the session", self->instanceName_.c_str());
    // Cleared before the callbacks, so onClosed_ sees Connected() false and a Connect made there
    // is not skipped.
    self->session_ = nullptr;
    self->DropHandlers();
    if (self->onClosed_) self->onClosed_();
}

void ServiceClient::OnSessionEvent(le_msg_SessionRef_t, uint32_t msgId, le_pack_Reader& params,
                                   void* contextPtr)
{
    static_cast<ServiceClient*>(contextPtr)->OnEvent(msgId, params);
}

bool ServiceClient::Call(const le_pack_Writer& request, le_pack_Reader* reply)
{
    if (session_ == nullptr)
    {
        LE_ERROR("Not connected to the %s service", instanceName_.c_str());
        return false;
    }
    return le_msg_RequestSync(session_, request, replyBuf_, reply) == LE_OK;
}

uint64_t ServiceClient::AddRemoteHandler(uint32_t msgId, uint64_t context,
                                         const std::function<void(le_pack_Writer&)>& params)
{
    if (session_ == nullptr) return 0;
    le_pack_Writer w = NewRequest(msgId);
    if (params) params(w);
    w.U64(context);
    le_pack_Reader r;
    uint64_t serviceRef = 0;
    // r is read only after a successful call; a reply too short for a reference counts as a
    // refusal, 0.
    if (!Call(w, &r) || !r.U64(serviceRef)) return 0;
    return serviceRef;
}

void ServiceClient::RemoveRemoteHandler(uint32_t msgId, uint64_t serviceRef)
{
    if (session_ == nullptr) return;
    le_pack_Writer w = NewRequest(msgId);
    w.U64(serviceRef);
    Call(w, nullptr);
}
