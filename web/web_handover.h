// The hand-over between the HTTP server's threads and the event loop, which alone talks to the
// Data Hub and keeps the console's state: calls that run on the loop while an HTTP thread
// waits for their answer, and event streams that the loop fills and writes to the pages' sockets
// while it can without waiting, the HTTP threads doing the rest.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "web_state.h"

// An HTTP answer made on the loop.
struct web_Reply
{
    int status = 503;
    std::string body;  // JSON
};

// From an HTTP thread: runs fn on the loop and waits at most timeoutMs of real time for it.
// False (replyPtr untouched) on time-out or once web_handover_Stop was called; fn may still
// run later then, into a reply nobody reads.
bool web_handover_Call(std::function<void(web_Reply&)> fn, web_Reply* replyPtr, int timeoutMs);

// Ends every wait and every stream, and makes later calls fail at once: before the HTTP server
// stops, so that none of its threads stays blocked.
void web_handover_Stop();
// For tests: undoes web_handover_Stop.
void web_handover_Restart();

struct web_Stream;
using web_StreamRef = std::shared_ptr<web_Stream>;

// The server-sent event text of the events of one turn of the loop. It is made once and shared
// by every stream that gets it: a page costs no copy of its own.
using web_StreamText = std::shared_ptr<const std::string>;

// On the loop: a new stream that gets every event published from now on; first is queued in
// it before any of them.
web_StreamRef web_stream_Open(const web_Event& first);
// On the loop: the event goes to every open stream at the end of this turn of the loop, with
// the others of the turn: one wake-up and one write per page for them all. A stream whose
// reader fell more than web_stream_MaxQueuedBytes behind is closed: its page connects again and
// starts afresh.
void web_stream_Publish(const web_Event& event);
inline constexpr size_t web_stream_MaxQueuedBytes = 8 * 1024 * 1024;

// From an HTTP thread: waits at most waitMs for events and hands over all that are queued, the
// texts of one turn after another (textsPtr empty when none came). Each stream has a lock and a
// wake-up of its own: its reader contends with no other page's. False once the stream is closed.
bool web_stream_Next(const web_StreamRef& stream, std::vector<web_StreamText>* textsPtr,
                     int waitMs);
// From an HTTP thread, in place of web_stream_Next: serves the stream on fd, its page's
// connection (whose response head went out already), as chunks of HTTP/1.1's chunked coding,
// until the stream is closed or the page is gone; a comment line goes out after keepAliveMs
// without events. While this thread waits with nothing queued, the loop writes a turn's events
// to the socket itself, without blocking: a page that keeps up costs no wake-up of its thread.
// What the socket does not take at once is left to this thread, which waits at most
// writeTimeoutMs for the page to take more. The terminating chunk is the caller's.
void web_stream_Serve(const web_StreamRef& stream, int fd, int keepAliveMs, int writeTimeoutMs);
// What a stream says after a while without events, so that a page that went away is noticed.
inline constexpr char web_stream_KeepAlive[] = ": keep-alive\n\n";
// The reader is gone: the stream gets no more events.
void web_stream_Close(const web_StreamRef& stream);
size_t web_stream_OpenCount();

// The server-sent event text of one event: data lines never hold a line break of the JSON.
std::string web_stream_Format(const web_Event& event);
