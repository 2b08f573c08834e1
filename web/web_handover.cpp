#include "web_handover.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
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
    // A reader in web_stream_Serve: its page's socket, and whether it waits with nothing queued,
    // while the loop may write to the socket itself.
    int fd = -1;
    bool parked = false;
    size_t sentOfFirst = 0;  // of the chunk of queued[0], the bytes the loop wrote already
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

// On the loop only: the events published in this turn of the loop, formatted. They go to the
// streams together at its end: one write to each page for them all, and a wake-up of its reader
// only where the page's socket did not take them.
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

namespace
{
// A chunk of HTTP/1.1's chunked coding: the size in hexadecimal, the bytes, a line end.
struct Chunk
{
    char head[2 * sizeof(size_t) + 2];
    size_t headSize = 0;
    const std::string& text;

    explicit Chunk(const std::string& t) : text(t)
    {
        char digits[2 * sizeof(size_t)];
        size_t n = 0;
        for (size_t v = text.size(); n == 0 || v != 0; v >>= 4)
            digits[n++] = "0123456789abcdef"[v & 0xf];
        while (n > 0)
            head[headSize++] = digits[--n];
        head[headSize++] = '\r';
        head[headSize++] = '\n';
    }
    size_t Size() const { return headSize + text.size() + 2; }
};

// Sends the chunk from its byte `from` on without waiting: the bytes the socket took (0 when it
// takes none now), -1 when the connection is gone.
ssize_t SendChunk(int fd, const Chunk& chunk, size_t from)
{
    static const char LineEnd[] = "\r\n";
    iovec parts[3] = {{const_cast<char*>(chunk.head), chunk.headSize},
                      {const_cast<char*>(chunk.text.data()), chunk.text.size()},
                      {const_cast<char*>(LineEnd), 2}};
    size_t first = 0;
    while (first < 3 && from >= parts[first].iov_len)
        from -= parts[first++].iov_len;
    if (first == 3) return 0;
    parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + from;
    parts[first].iov_len -= from;
    msghdr msg{};
    msg.msg_iov = parts + first;
    msg.msg_iovlen = 3 - first;
    ssize_t n = sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return n;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

// On the reader's thread: the rest of the chunk, waiting at most timeoutMs whenever the page
// takes nothing. False when the page is gone or stalled.
bool SendWholeChunk(int fd, const std::string& text, size_t from, int timeoutMs)
{
    const Chunk chunk(text);
    while (from < chunk.Size())
    {
        ssize_t n = SendChunk(fd, chunk, from);
        if (n < 0) return false;
        from += static_cast<size_t>(n);
        pollfd p{fd, POLLOUT, 0};
        if (n == 0 && poll(&p, 1, timeoutMs) <= 0) return false;
    }
    return true;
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
            ssize_t sent = 0;
            if (s.parked && s.queued.empty())
            {
                // Its reader waits and has written everything before: the bytes go to the page
                // from here, and the reader is woken only for what the socket does not take.
                const Chunk chunk(*text);
                sent = SendChunk(s.fd, chunk, 0);
                if (sent == static_cast<ssize_t>(chunk.Size()))
                {
                    ++it;
                    continue;
                }
            }
            if (sent < 0 || s.queuedBytes + text->size() > web_stream_MaxQueuedBytes)
            {
                sg.unlock();
                CloseStream(s);
                it = Streams.erase(it);
                continue;
            }
            if (s.queued.empty()) s.sentOfFirst = static_cast<size_t>(sent);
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

void web_stream_Serve(const web_StreamRef& stream, int fd, int keepAliveMs, int writeTimeoutMs)
{
    static const std::string KeepAlive = web_stream_KeepAlive;
    web_Stream& s = *stream;
    std::vector<web_StreamText> texts;
    bool written = true;
    while (written)
    {
        size_t from = 0;
        {
            std::unique_lock<std::mutex> g(s.lock);
            s.fd = fd;
            s.parked = true;
            s.changed.wait_for(g, std::chrono::milliseconds(keepAliveMs),
                               [&] { return s.closed || !s.queued.empty(); });
            s.parked = false;
            if (s.closed) return;
            texts.swap(s.queued);
            from = s.sentOfFirst;
            s.sentOfFirst = 0;
            s.queuedBytes = 0;
        }
        if (texts.empty()) written = SendWholeChunk(fd, KeepAlive, 0, writeTimeoutMs);
        for (const auto& t : texts)
        {
            written = written && SendWholeChunk(fd, *t, from, writeTimeoutMs);
            from = 0;
        }
        texts.clear();
    }
    web_stream_Close(stream);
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
