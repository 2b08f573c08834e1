// A client's session with one service instance: connecting, requests that wait for their reply,
// and the end of the session. Each service's client library derives from it and reads its own
// events. Every call runs on the thread that owns the event loop; events arrive from that loop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "le_msg.h"
#include "le_result.h"

class ServiceClient
{
  public:
    ServiceClient(const ServiceClient&) = delete;
    ServiceClient& operator=(const ServiceClient&) = delete;

    // Waits (real time) until the service is there.
    void Connect();
    // LE_OK when connected (or already); LE_UNAVAILABLE when no service is there;
    // LE_NOT_PERMITTED when it speaks another protocol.
    le_result_t TryConnect();
    // Closes the session; every handler registered through it goes with it.
    void Disconnect();
    bool Connected() const { return session_ != nullptr; }

    // Called when the service closes the session; its handlers are gone by then.
    void SetClosedHandler(std::function<void()> onClosed) { onClosed_ = std::move(onClosed); }

  protected:
    ServiceClient(std::string instanceName, const le_msg_Protocol& protocol);
    ~ServiceClient();

    // An event of the service.
    virtual void OnEvent(uint32_t msgId, le_pack_Reader& params) = 0;
    // The session is over: the handlers registered through it are gone.
    virtual void DropHandlers() = 0;

    // Only while connected.
    le_pack_Writer NewRequest(uint32_t msgId) { return le_msg_NewRequest(session_, msgId); }
    // Sends a request and waits for its reply, whose results reply (when given) then reads.
    // False when not connected or the service went away.
    bool Call(const le_pack_Writer& request, le_pack_Reader* reply);

    // A context for a new handler, for the service to put first in the handler's events.
    uint64_t NewContext() { return nextContext_++; }
    // Registers a handler with the service: the request carries what params writes, then the
    // context. The service's reference, or 0 (refused, not connected, or the service went
    // away).
    uint64_t AddRemoteHandler(uint32_t msgId, uint64_t context,
                              const std::function<void(le_pack_Writer&)>& params = {});
    void RemoveRemoteHandler(uint32_t msgId, uint64_t serviceRef);

  private:
    static void OnSessionEvent(le_msg_SessionRef_t session, uint32_t msgId, le_pack_Reader& params,
                               void* contextPtr);
    static void OnSessionClosed(le_msg_SessionRef_t session, void* contextPtr);
    void Adopt(le_msg_SessionRef_t session);

    std::string instanceName_;
    le_msg_Protocol protocol_;
    le_msg_SessionRef_t session_ = nullptr;
    std::vector<uint8_t> replyBuf_;
    std::function<void()> onClosed_;
    uint64_t nextContext_ = 1;
};
