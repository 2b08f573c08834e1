/*
 * Moves work and events between threads under one mutex and one condition variable. A call is
 * queued to the event loop, run there without the lock, and its reply stored for the thread that
 * waits on it. An event is formatted once and appended to the text of each open stream, from which
 * web_stream_Next takes the whole queue at a time. Once stopped, waits end, and new calls and
 * streams are refused until a restart.
 */
#include "web_handover.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "le_event.h"

struct web_Stream
{
    std::string queued;  // formatted events not yet handed to the reader
    bool closed = false;
};

namespace
{
struct Call
{
    std::function<void(web_Reply&)> fn;
    web_Reply reply;
    bool done = false;
};

// One lock and one condition for the calls and the streams: the loop wakes every waiter at
// each event, and the waiters are few (one per open page and request in flight).
std::mutex Lock;
std::condition_variable Changed;
bool Stopped = false;
std::vector<web_StreamRef> Streams;

// The parameter is a shared_ptr on the heap, which is freed here. fn runs before Lock is taken: it
// may open a stream or publish, which lock the same non-recursive mutex.
void RunCall(void* param1, void*)
{
    auto* holder = static_cast<std::shared_ptr<Call>*>(param1);
    std::shared_ptr<Call> call = std::move(*holder);
    delete holder;
    web_Reply reply;
    call->fn(reply);
    {
        std::lock_guard<std::mutex> g(Lock);
        call->reply = std::move(reply);
        call->done = true;
    }
    Changed.notify_all();
}
}  // namespace

bool web_handover_Call(std::function<void(web_Reply&)> fn, web_Reply* replyPtr, int timeoutMs)
{
    auto call = std::make_shared<Call>();
    call->fn = std::move(fn);
    {
        std::lock_guard<std::mutex> g(Lock);
        if (Stopped) return false;
    }
    // The loop holds its own reference: a call that outlives its waiter still has its reply.
    le_event_QueueFunction(RunCall, new std::shared_ptr<Call>(call), nullptr);
    // RunCall may have finished before this lock is taken. wait_for tests its condition before it
    // sleeps, so that earlier wake-up is not lost.
    std::unique_lock<std::mutex> g(Lock);
    bool done = Changed.wait_for(g, std::chrono::milliseconds(timeoutMs),
                                 [&] { return call->done || Stopped; });
    // A stop ends the wait as well, so done alone does not mean that there is a reply; one that
    // came before the stop is still handed over.
    if (!done || !call->done) return false;
    *replyPtr = std::move(call->reply);
    return true;
}

void web_handover_Stop()
{
    {
        std::lock_guard<std::mutex> g(Lock);
        Stopped = true;
        for (auto& s : Streams)
            s->closed = true;
        Streams.clear();
    }
    Changed.notify_all();
}

void web_handover_Restart()
{
    std::lock_guard<std::mutex> g(Lock);
    Stopped = false;
}

std::string web_stream_Format(const web_Event& event)
{
    std::string out = "event: " + event.name + "\ndata: ";
    out.reserve(out.size() + event.json.size() + 2);
    for (char c : event.json)
    {
        // A line break inside the JSON starts a new data line, so "a\nb" is sent as "data: a" and
        // "data: b". A carriage return is dropped, as it would end the line too.
        if (c == '\n')
            out += "\ndata: ";
        else if (c != '\r')
            out += c;
    }
    out += "\n\n";
    return out;
}

web_StreamRef web_stream_Open(const web_Event& first)
{
    auto s = std::make_shared<web_Stream>();
    // Told once: how long a page waits before it connects again after the stream ended.
    s->queued = "retry: 1000\n\n" + web_stream_Format(first);
    std::lock_guard<std::mutex> g(Lock);
    if (Stopped)
        s->closed = true;
    else
        Streams.push_back(s);
    return s;
}

void web_stream_Publish(const web_Event& event)
{
    std::string text = web_stream_Format(event);
    {
        std::lock_guard<std::mutex> g(Lock);
        if (Streams.empty()) return;
        for (auto it = Streams.begin(); it != Streams.end();)
        {
            web_Stream& s = **it;
            // The stream is closed before the event is added, so a reader never sees a gap between
            // events: it gets the end of the stream instead.
            if (s.queued.size() + text.size() > web_stream_MaxQueuedBytes)
            {
                s.closed = true;
                s.queued.clear();
                it = Streams.erase(it);
                continue;
            }
            s.queued += text;
            ++it;
        }
    }
    Changed.notify_all();
}

bool web_stream_Next(const web_StreamRef& stream, std::string* textPtr, int waitMs)
{
    std::unique_lock<std::mutex> g(Lock);
    Changed.wait_for(g, std::chrono::milliseconds(waitMs),
                     [&] { return stream->closed || !stream->queued.empty(); });
    // The emptied string is what the swap leaves in the queue. Closed is tested first, so text
    // still queued at the close is not delivered.
    textPtr->clear();
    if (stream->closed) return false;
    textPtr->swap(stream->queued);
    return true;
}

void web_stream_Close(const web_StreamRef& stream)
{
    std::lock_guard<std::mutex> g(Lock);
    stream->closed = true;
    // Publish or Stop may have removed the stream already; then nothing matches and nothing is
    // erased.
    for (auto it = Streams.begin(); it != Streams.end(); ++it)
    {
        if (*it == stream)
        {
            Streams.erase(it);
            break;
        }
    }
}

size_t web_stream_OpenCount()
{
    std::lock_guard<std::mutex> g(Lock);
    return Streams.size();
}
