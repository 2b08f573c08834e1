// Descriptor monitors: a handler called on the loop's thread when a descriptor is ready.
// Events are the poll() bits: POLLIN, POLLOUT, and POLLHUP / POLLERR / POLLRDHUP, which are
// always reported. A monitor may be deleted from inside any handler, its own included.
#pragma once

#include <poll.h>

struct le_fdMonitor;
using le_fdMonitor_Ref_t = le_fdMonitor*;
using le_fdMonitor_HandlerFunc_t = void (*)(int fd, short events);

le_fdMonitor_Ref_t le_fdMonitor_Create(const char* name, int fd,
                                       le_fdMonitor_HandlerFunc_t handlerFunc, short events);
// Adds or removes readiness kinds (POLLIN, POLLOUT) that call the handler.
void le_fdMonitor_Enable(le_fdMonitor_Ref_t monitorRef, short events);
void le_fdMonitor_Disable(le_fdMonitor_Ref_t monitorRef, short events);
// A deferrable monitor would not wake the module from suspend; there is no suspend here.
void le_fdMonitor_SetDeferrable(le_fdMonitor_Ref_t monitorRef, bool isDeferrable);
// An edge-triggered monitor calls its handler once each time the descriptor becomes ready (a
// timer descriptor's expiry), whether or not the handler reads what made it ready: for a
// descriptor whose readiness is cleared some other way (a timer armed again), which then needs
// no read to keep the loop from spinning on it.
void le_fdMonitor_SetEdgeTriggered(le_fdMonitor_Ref_t monitorRef, bool isEdgeTriggered);
void le_fdMonitor_SetContextPtr(le_fdMonitor_Ref_t monitorRef, void* contextPtr);
// Inside a handler: the context of the monitor being handled.
void* le_fdMonitor_GetContextPtr();
// Inside a handler: the monitor being handled.
le_fdMonitor_Ref_t le_fdMonitor_GetMonitor();
int le_fdMonitor_GetFd(le_fdMonitor_Ref_t monitorRef);
short le_fdMonitor_GetEvents(le_fdMonitor_Ref_t monitorRef);
// Does not close the descriptor.
void le_fdMonitor_Delete(le_fdMonitor_Ref_t monitorRef);
