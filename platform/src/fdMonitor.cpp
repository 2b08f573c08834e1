/*
 * Connects file descriptors to handler functions through the event loop's epoll set. Creating a
 * monitor registers its descriptor with a fresh id as epoll data; the loop later hands that id and
 * the ready events to Dispatch, which looks the monitor up and calls its handler. Because ids
 * travel through epoll instead of pointers, an event still waiting in the loop's batch for a
 * monitor deleted meanwhile finds nothing and is dropped. Once the batch is done, Collect frees
 * the monitors that handlers deleted. The shared tables have no lock.
 */
#include "le_fdMonitor.h"

#include <sys/epoll.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "le_log.h"
#include "loop_internal.h"

struct le_fdMonitor
{
    std::string name;
    int fd;
    le_fdMonitor_HandlerFunc_t handler;
    short events;
    void* context;
    uint64_t id;
    bool deferrable;
    bool edge = false;
};

namespace
{
// Ids start at 1 because the loop keeps 0 for its wake-up descriptor. They are not reused, so a
// stale event cannot reach a newer monitor on the same descriptor number.
uint64_t NextId = 1;
// Never destroyed: monitors still open at exit stay owned by it.
std::unordered_map<uint64_t, le_fdMonitor*>& Monitors =
    *new std::unordered_map<uint64_t, le_fdMonitor*>;
// Monitors deleted during a pass stay allocated until the pass ends, since the handler that
// deleted them may still be running.
std::vector<le_fdMonitor*> Deleted;
le_fdMonitor* Current = nullptr;
// Counts handler calls in progress. It exceeds 1 when a handler runs the loop again, and anything
// above 0 holds back the freeing of deleted monitors.
int DispatchDepth = 0;

uint32_t ToEpoll(short events, bool edge = false)
{
    // Asked for even when events is 0, so a peer closing its side is still reported. epoll reports
    // errors and full hang-ups unasked.
    uint32_t e = EPOLLRDHUP;
    if (edge) e |= EPOLLET;
    if (events & POLLIN) e |= EPOLLIN;
    if (events & POLLOUT) e |= EPOLLOUT;
    if (events & POLLPRI) e |= EPOLLPRI;
    return e;
}

short FromEpoll(uint32_t e)
{
    short events = 0;
    if (e & EPOLLIN) events |= POLLIN;
    if (e & EPOLLOUT) events |= POLLOUT;
    if (e & EPOLLPRI) events |= POLLPRI;
    if (e & EPOLLERR) events |= POLLERR;
    if (e & EPOLLHUP) events |= POLLHUP;
    if (e & EPOLLRDHUP) events |= POLLRDHUP;
    return events;
}

void Update(le_fdMonitor* m)
{
    struct epoll_event ev = {};
    ev.events = ToEpoll(m->events, m->edge);
    ev.data.u64 = m->id;
    if (epoll_ctl(le_event_EpollFd(), EPOLL_CTL_MOD, m->fd, &ev) != 0)
    {
        LE_ERROR("Cannot change monitor '%s' of fd %d: %m", m->name.c_str(), m->fd);
    }
}
}  // namespace

le_fdMonitor_Ref_t le_fdMonitor_Create(const char* name, int fd,
                                       le_fdMonitor_HandlerFunc_t handlerFunc, short events)
{
    auto* m = new le_fdMonitor{name, fd, handlerFunc, events, nullptr, NextId++, false};
    struct epoll_event ev = {};
    ev.events = ToEpoll(events);
    ev.data.u64 = m->id;
    if (epoll_ctl(le_event_EpollFd(), EPOLL_CTL_ADD, fd, &ev) != 0)
    {
        LE_FATAL("Cannot monitor fd %d for '%s': %m", fd, name);
    }
    Monitors[m->id] = m;
    return m;
}

void le_fdMonitor_Enable(le_fdMonitor_Ref_t monitorRef, short events)
{
    monitorRef->events = static_cast<short>(monitorRef->events | events);
    Update(monitorRef);
}

void le_fdMonitor_Disable(le_fdMonitor_Ref_t monitorRef, short events)
{
    monitorRef->events = static_cast<short>(monitorRef->events & ~events);
    Update(monitorRef);
}

void le_fdMonitor_SetDeferrable(le_fdMonitor_Ref_t monitorRef, bool isDeferrable)
{
    monitorRef->deferrable = isDeferrable;
}

void le_fdMonitor_SetEdgeTriggered(le_fdMonitor_Ref_t monitorRef, bool isEdgeTriggered)
{
    if (monitorRef->edge == isEdgeTriggered) return;
    monitorRef->edge = isEdgeTriggered;
    Update(monitorRef);
}

void le_fdMonitor_SetContextPtr(le_fdMonitor_Ref_t monitorRef, void* contextPtr)
{
    monitorRef->context = contextPtr;
}

void* le_fdMonitor_GetContextPtr()
{
    return Current ? Current->context : nullptr;
}

le_fdMonitor_Ref_t le_fdMonitor_GetMonitor()
{
    return Current;
}

int le_fdMonitor_GetFd(le_fdMonitor_Ref_t monitorRef)
{
    return monitorRef->fd;
}

short le_fdMonitor_GetEvents(le_fdMonitor_Ref_t monitorRef)
{
    return monitorRef->events;
}

void le_fdMonitor_Delete(le_fdMonitor_Ref_t monitorRef)
{
    if (monitorRef == nullptr) return;
    // The descriptor may be closed already, which removed it from epoll by itself.
    epoll_ctl(le_event_EpollFd(), EPOLL_CTL_DEL, monitorRef->fd, nullptr);
    Monitors.erase(monitorRef->id);
    if (DispatchDepth > 0)
        Deleted.push_back(monitorRef);
    else
        delete monitorRef;
}

void le_fdMonitor_Dispatch(uint64_t id, uint32_t epollEvents)
{
    auto it = Monitors.find(id);
    if (it == Monitors.end()) return;
    le_fdMonitor* m = it->second;
    short events = FromEpoll(epollEvents);
    // Drops events that an earlier handler of the same batch has disabled; errors and hang-ups
    // pass regardless. With only POLLOUT enabled, POLLIN | POLLHUP becomes POLLHUP.
    events = static_cast<short>(events & (m->events | POLLERR | POLLHUP | POLLRDHUP));
    if (events == 0) return;
    // Restored after the call, so that a nested pass gives the outer handler its own monitor and
    // context back.
    le_fdMonitor* previous = Current;
    Current = m;
    DispatchDepth++;
    m->handler(m->fd, events);
    DispatchDepth--;
    Current = previous;
}

void le_fdMonitor_Collect()
{
    // A nested pass frees nothing, since an outer handler may belong to one of the deleted
    // monitors.
    if (DispatchDepth > 0) return;
    for (auto* m : Deleted)
        delete m;
    Deleted.clear();
}
