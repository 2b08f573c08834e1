#include "web_handover.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "le_event.h"
#include "le_timer.h"

// Locked by its own mutex, which is taken after the hand-over's Lock where both are.
struct web_Stream
{
    std::mutex lock;
    std::condition_variable changed;
    std::vector<web_StreamText> queued;  // turns not yet handed to the reader, oldest first
    size_t queuedBytes = 0;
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

// The calls' lock and condition, which also guards the list of streams and the stop.
std::mutex Lock;
std::condition_variable Changed;
bool Stopped = false;
std::vector<web_StreamRef> Streams;

// On the loop only: the events published in this turn of the loop, formatted. They are handed
// to the streams together at its end: one wake-up of each reader for them all, and one write to
// each page.
std::string Pending;
le_timer_Ref_t HandOverTimer = nullptr;

// Under Lock: the stream's reader is told at once, and what waited for it is dropped.
void CloseStream(web_Stream& s)
{
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.closed = true;
        s.queued.clear();
        s.queuedBytes = 0;
    }
    s.changed.notify_all();
}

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
    std::unique_lock<std::mutex> g(Lock);
    bool done = Changed.wait_for(g, std::chrono::milliseconds(timeoutMs),
                                 [&] { return call->done || Stopped; });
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
            CloseStream(*s);
        Streams.clear();
    }
    Changed.notify_all();
}

void web_handover_Restart()
{
    std::lock_guard<std::mutex> g(Lock);
    Stopped = false;
}

namespace
{
// Appends the event's text: a line break inside the JSON starts another data line.
void FormatInto(const web_Event& event, std::string* outPtr)
{
    std::string& out = *outPtr;
    out.reserve(out.size() + event.name.size() + event.json.size() + 16);
    out += "event: ";
    out += event.name;
    out += "\ndata: ";
    const std::string& json = event.json;
    size_t from = 0;
    for (size_t at = 0; at < json.size(); at++)
    {
        if (json[at] != '\n' && json[at] != '\r') continue;
        out.append(json, from, at - from);
        if (json[at] == '\n') out += "\ndata: ";
        from = at + 1;
    }
    out.append(json, from, json.size() - from);
    out += "\n\n";
}
}  // namespace

std::string web_stream_Format(const web_Event& event)
{
    std::string out;
    FormatInto(event, &out);
    return out;
}

namespace
{
// Gives the pending events to every open stream, the same bytes to each; a stream whose reader
// fell too far behind is closed.
void HandOver()
{
    if (Pending.empty()) return;
    auto text = std::make_shared<const std::string>(std::move(Pending));
    Pending.clear();
    std::lock_guard<std::mutex> g(Lock);
    for (auto it = Streams.begin(); it != Streams.end();)
    {
        web_Stream& s = **it;
        {
            std::unique_lock<std::mutex> sg(s.lock);
            if (s.queuedBytes + text->size() > web_stream_MaxQueuedBytes)
            {
                sg.unlock();
                CloseStream(s);
                it = Streams.erase(it);
                continue;
            }
            s.queued.push_back(text);
            s.queuedBytes += text->size();
        }
        s.changed.notify_one();
        ++it;
    }
}

void HandOverDue(le_timer_Ref_t)
{
    HandOver();
}
}  // namespace

web_StreamRef web_stream_Open(const web_Event& first)
{
    // What waits was published before first was made: it is for the streams open already.
    HandOver();
    auto s = std::make_shared<web_Stream>();
    // Told once: how long a page waits before it connects again after the stream ended.
    auto text = std::make_shared<const std::string>("retry: 1000\n\n" + web_stream_Format(first));
    s->queuedBytes = text->size();
    s->queued.push_back(std::move(text));
    std::lock_guard<std::mutex> g(Lock);
    if (Stopped)
        s->closed = true;
    else
        Streams.push_back(s);
    return s;
}

void web_stream_Publish(const web_Event& event)
{
    {
        std::lock_guard<std::mutex> g(Lock);
        if (Streams.empty()) return;
    }
    FormatInto(event, &Pending);
    if (HandOverTimer == nullptr)
    {
        // A timer of no time fires once the turn's handlers ran, without waking the loop as a
        // queued function would.
        HandOverTimer = le_timer_Create("StreamHandOver");
        le_timer_SetHandler(HandOverTimer, HandOverDue);
    }
    if (!le_timer_IsRunning(HandOverTimer)) le_timer_Start(HandOverTimer);
}

bool web_stream_Next(const web_StreamRef& stream, std::vector<web_StreamText>* textsPtr, int waitMs)
{
    web_Stream& s = *stream;
    textsPtr->clear();
    std::unique_lock<std::mutex> g(s.lock);
    s.changed.wait_for(g, std::chrono::milliseconds(waitMs),
                       [&] { return s.closed || !s.queued.empty(); });
    if (s.closed) return false;
    // The swap leaves the reader's emptied vector to the stream: neither allocates again.
    textsPtr->swap(s.queued);
    s.queuedBytes = 0;
    return true;
}

void web_stream_Close(const web_StreamRef& stream)
{
    std::lock_guard<std::mutex> g(Lock);
    CloseStream(*stream);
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
