// IPC between processes: services and their clients over Unix SOCK_SEQPACKET sockets in
// run/quenmira/ under the device root, one socket per service instance. docs/ipc.md describes
// the wire so that clients can be written in any language.
//
// Server: a service is advertised with its protocol; each connected client is a session with a
// context pointer of the service's own; requests are handled on the loop and answered with
// le_msg_Respond; events go to one session with le_msg_SendEvent. When a client goes, the
// service's close handler runs before the session is freed, so it can drop what the client
// registered.
//
// Client: le_msg_TryConnect / le_msg_Connect open a session; le_msg_RequestSync sends a
// request and waits for its reply; events arrive on the client's loop through the session's
// event handler, in the order the server sent them, also those that came in while a request
// was waiting for its reply.
#pragma once

#include <cstddef>
#include <cstdint>

#include "le_pack.h"
#include "le_result.h"

struct le_msg_Protocol
{
    const char* id;     // protocol identifier; server and client must agree
    size_t maxMsgSize;  // largest message, message id included
};

struct le_msg_Session;
using le_msg_SessionRef_t = le_msg_Session*;
struct le_msg_Service;
using le_msg_ServiceRef_t = le_msg_Service*;

// A request received by a service. The handler reads params and, to answer, writes results into
// reply (which already holds the message id) and calls le_msg_Respond. params is valid only
// during the handler call; a service that answers later keeps a copy of session and reply and
// may respond with them while the session lives (its close handler says when it goes).
struct le_msg_Request
{
    le_msg_SessionRef_t session;
    uint32_t msgId;
    le_pack_Reader params;
    le_pack_Writer reply;
};

using le_msg_RequestHandler_t = void (*)(le_msg_Request& request, void* contextPtr);
using le_msg_SessionHandler_t = void (*)(le_msg_SessionRef_t session, void* contextPtr);
// Event received by a client. msgId is the event's identifier.
using le_msg_EventHandler_t = void (*)(le_msg_SessionRef_t session, uint32_t msgId,
                                       le_pack_Reader& params, void* contextPtr);

// ---- service side ----

// Creates run/quenmira/<instanceName>.sock (owner and group only) and serves it on the loop.
// Ends the process when the socket cannot be created or a live service already owns the name.
le_msg_ServiceRef_t le_msg_AdvertiseService(const char* instanceName,
                                            const le_msg_Protocol& protocol,
                                            le_msg_RequestHandler_t handler, void* contextPtr);
void le_msg_SetServiceOpenHandler(le_msg_ServiceRef_t service, le_msg_SessionHandler_t handler,
                                  void* contextPtr);
void le_msg_SetServiceCloseHandler(le_msg_ServiceRef_t service, le_msg_SessionHandler_t handler,
                                   void* contextPtr);
// Closes every session (close handlers run) and removes the socket.
void le_msg_HideService(le_msg_ServiceRef_t service);

// Sends request.reply. Once per request at most.
void le_msg_Respond(le_msg_Request& request);
// A writer for an event message; send it with le_msg_SendEvent.
le_pack_Writer le_msg_NewEvent(le_msg_SessionRef_t session, uint32_t msgId);
// LE_CLOSED when the session is gone or closing; LE_OVERFLOW when the client falls so far
// behind that its backlog is over its limit (the session is then closed).
le_result_t le_msg_SendEvent(le_msg_SessionRef_t session, const le_pack_Writer& event);

void le_msg_SetSessionContextPtr(le_msg_SessionRef_t session, void* contextPtr);
void* le_msg_GetSessionContextPtr(le_msg_SessionRef_t session);
le_msg_ServiceRef_t le_msg_GetSessionService(le_msg_SessionRef_t session);
// Process id of the peer, from the socket's credentials.
int le_msg_GetClientPid(le_msg_SessionRef_t session);

// ---- both sides ----

// Closes a session. Inside a handler of that session, it closes once the handler returns.
// On the service side the close handler runs; on the client side the session is freed.
void le_msg_CloseSession(le_msg_SessionRef_t session);

// ---- client side ----

// LE_OK with *sessionPtr set; LE_UNAVAILABLE when no service is there; LE_NOT_PERMITTED when
// the service speaks another protocol; LE_COMM_ERROR when it went away during the handshake;
// LE_TIMEOUT when it took the connection but did not answer the handshake within 10 s.
le_result_t le_msg_TryConnect(const char* instanceName, const le_msg_Protocol& protocol,
                              le_msg_SessionRef_t* sessionPtr);
// Waits (real time) until the service is there, logging once while it waits. A protocol
// mismatch, or a service that does not answer the handshake, ends the process.
le_msg_SessionRef_t le_msg_Connect(const char* instanceName, const le_msg_Protocol& protocol);

// A writer for a request message.
le_pack_Writer le_msg_NewRequest(le_msg_SessionRef_t session, uint32_t msgId);
// Sends the request and waits for its reply, which is left in replyBuf. *replyPtr reads the
// reply's results (after the message id). LE_CLOSED when the service went away;
// LE_OVERFLOW when the request was over the protocol's size.
le_result_t le_msg_RequestSync(le_msg_SessionRef_t session, const le_pack_Writer& request,
                               std::vector<uint8_t>& replyBuf, le_pack_Reader* replyPtr);

// Sends a request that the service does not answer (its table says which), without waiting.
// Requests stay in order with those sent by le_msg_RequestSync. Waits only while the socket is
// full. LE_CLOSED when the service went away; LE_OVERFLOW when over the protocol's size.
le_result_t le_msg_Send(le_msg_SessionRef_t session, const le_pack_Writer& request);

// Bounds, in real milliseconds, how long le_msg_RequestSync waits for a reply (sending
// included) and le_msg_Send for room in the socket; -1 (the default) waits as long as it takes.
// Past the bound they return LE_TIMEOUT and the session counts as gone.
void le_msg_SetReplyTimeout(le_msg_SessionRef_t session, int timeoutMs);

void le_msg_SetEventHandler(le_msg_SessionRef_t session, le_msg_EventHandler_t handler,
                            void* contextPtr);
// Reads the session's events at most once every ms milliseconds of the loop's clock: the first
// after a quiet spell is delivered at once, those that follow within ms wait in the socket and
// are delivered together, at most ms later, in order. For a client whose cost is in each
// wake-up more than in each event (a watcher of every resource at the radio's line rate).
// 0 (the default): every packet of events as it comes. Replies are never held back.
void le_msg_SetEventIntervalMs(le_msg_SessionRef_t session, uint32_t ms);
// Called on the client's loop when the service closes the session; the session is freed after.
// Without one, the loss is logged at ERROR.
void le_msg_SetSessionCloseHandler(le_msg_SessionRef_t session, le_msg_SessionHandler_t handler,
                                   void* contextPtr);
