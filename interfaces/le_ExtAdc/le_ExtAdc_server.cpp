#include "le_ExtAdc_server.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "converter/UniversalConverter.h"
#include "le_ExtAdc_wire.h"
#include "le_event.h"
#include "le_log.h"
#include "service_registrations.h"

namespace
{
using namespace le_ExtAdc_wire;

// The driver functions behind one service.
struct Driver
{
    le_result_t (*SetDeviceAddress)(uint32_t address);
    le_result_t (*SetGain)(uint32_t mask, uint32_t gainCode);
    le_result_t (*SetConversionSpeed)(uint32_t speed);
    le_result_t (*SetFileDescriptor)(const char* path);
    le_result_t (*RequestValue)(uint32_t channel, le_ExtAdc_ReadingDoneFunc_t done,
                                void* contextPtr);
    le_result_t (*SetInterval)(uint32_t intervalMs);
    void (*MeasureNow)();
    le_result_t (*SetConverter)(uint32_t mask, double min, double max);
    void (*SetInterface)(uint32_t mask, uint32_t interfaceType);
    le_result_t (*SetEdges)(uint32_t mask, double low, double high, double hysteresis);
    le_result_t (*MutexLock)();
    void (*MutexUnlock)();
    le_ExtAdc_ValueHandlerRef_t (*AddOnValueHandler)(uint8_t mask,
                                                     le_ExtAdc_ValueHandlerFunc_t handler,
                                                     void* contextPtr);
    void (*RemoveOnValueHandler)(le_ExtAdc_ValueHandlerRef_t ref);
    le_ExtAdc_AlertHandlerRef_t (*AddOnAlertHandler)(uint8_t mask,
                                                     le_ExtAdc_AlertHandlerFunc_t handler,
                                                     void* contextPtr);
    void (*RemoveOnAlertHandler)(le_ExtAdc_AlertHandlerRef_t ref);
};

constexpr Driver CardDriver = {
    le_ExtAdc_SetDeviceAddress,   le_ExtAdc_SetGain,
    le_ExtAdc_SetConversionSpeed, le_ExtAdc_SetFileDescriptor,
    le_ExtAdc_RequestValue,       le_ExtAdc_SetInterval,
    le_ExtAdc_MeasureNow,         le_ExtAdc_SetConverter,
    le_ExtAdc_SetInterface,       le_ExtAdc_SetEdges,
    le_ExtAdc_MutexLock,          le_ExtAdc_MutexUnlock,
    le_ExtAdc_AddOnValueHandler,  le_ExtAdc_RemoveOnValueHandler,
    le_ExtAdc_AddOnAlertHandler,  le_ExtAdc_RemoveOnAlertHandler,
};

constexpr Driver AddOnDriver = {
    le_ExtAdcAddON_SetDeviceAddress,   le_ExtAdcAddON_SetGain,
    le_ExtAdcAddON_SetConversionSpeed, le_ExtAdcAddON_SetFileDescriptor,
    le_ExtAdcAddON_RequestValue,       le_ExtAdcAddON_SetInterval,
    le_ExtAdcAddON_MeasureNow,         le_ExtAdcAddON_SetConverter,
    le_ExtAdcAddON_SetInterface,       le_ExtAdcAddON_SetEdges,
    le_ExtAdcAddON_MutexLock,          le_ExtAdcAddON_MutexUnlock,
    le_ExtAdcAddON_AddOnValueHandler,  le_ExtAdcAddON_RemoveOnValueHandler,
    le_ExtAdcAddON_AddOnAlertHandler,  le_ExtAdcAddON_RemoveOnAlertHandler,
};

// A request of a client whose GetValue is still being read: answered after it, in order.
struct HeldRequest
{
    uint32_t msgId;
    std::vector<uint8_t> params;
    le_pack_Writer reply;
};

// A GetValue being read on the driver's thread; session is null once the client went.
struct PendingGet
{
    le_msg_SessionRef_t session;
    le_pack_Writer reply;
    uint32_t wanted;
    struct Service* svc;
};

struct Service
{
    const Driver& driver;
    le_msg_ServiceRef_t msgService = nullptr;
    // The driver locks each client holds through MutexLock: a client that goes away must not
    // leave sampling stopped for good.
    std::map<le_msg_SessionRef_t, unsigned> locks = {};
    // GetValue is read off the loop: only its own client waits. Its later requests wait behind
    // it, so that every client gets its replies in the order of its requests.
    std::map<le_msg_SessionRef_t, PendingGet*> reading = {};
    std::map<le_msg_SessionRef_t, std::deque<HeldRequest>> held = {};
};

Service Card{CardDriver};
Service AddOn{AddOnDriver};

// A handler a client registered. The driver calls the forwarding function on its sampling
// thread with the tap as its context; the tap, not a pointer, travels to the loop thread, which
// looks the registration up again: it may be gone by then.
struct Registration
{
    le_msg_SessionRef_t session;
    uint64_t clientContext;
    uint32_t eventId;
    uintptr_t tap;
    std::function<void()> removeFromDriver;
    le_ref_Ref_t ref;
};

// Both services' registrations, touched on the loop thread only.
ServiceRegistrations<Registration> Registrations("le_ExtAdc handlers");
uintptr_t NextTap = 1;

// A reading on its way from a sampling thread to the loop.
struct Reading
{
    uintptr_t tap;
    uint32_t channel;
    uint32_t edge;
    uint16_t raw;
    double percent;
    double value;
};

struct Mailbox
{
    std::mutex lock;
    std::vector<Reading> readings;
    bool flushQueued = false;
};
// Never destroyed: a sampling thread may still deliver while the process exits.
Mailbox& Pending = *new Mailbox;

void Deliver(const Registration& reg, const Reading& r)
{
    le_pack_Writer ev = le_msg_NewEvent(reg.session, reg.eventId);
    ev.U64(reg.clientContext);
    ev.U32(r.channel);
    if (reg.eventId == AlertEvent) ev.U32(r.edge);
    ev.U16(r.raw);
    ev.Double(r.percent);
    ev.Double(r.value);
    // A client that is gone or too far behind is being closed; its close handler cleans up.
    le_msg_SendEvent(reg.session, ev);
}

void Flush(void*, void*)
{
    std::vector<Reading> readings;
    {
        std::lock_guard<std::mutex> guard(Pending.lock);
        readings.swap(Pending.readings);
        Pending.flushQueued = false;
    }
    for (const Reading& r : readings)
    {
        const Registration* reg =
            Registrations.FindIf([&r](const Registration& g) { return g.tap == r.tap; });
        if (reg != nullptr) Deliver(*reg, r);
    }
}

// On a sampling thread, with the driver's lock held: only copies and wakes the loop.
void Post(const Reading& r)
{
    bool wake;
    {
        std::lock_guard<std::mutex> guard(Pending.lock);
        Pending.readings.push_back(r);
        wake = !Pending.flushQueued;
        Pending.flushQueued = true;
    }
    if (wake) le_event_QueueFunction(Flush, nullptr, nullptr);
}

void ForwardValue(uint32_t channel, uint16_t raw, double percent, double value, void* contextPtr)
{
    Post({reinterpret_cast<uintptr_t>(contextPtr), channel, EDGE_NONE, raw, percent, value});
}

void ForwardAlert(uint32_t channel, uint32_t edge, uint16_t raw, double percent, double value,
                  void* contextPtr)
{
    Post({reinterpret_cast<uintptr_t>(contextPtr), channel, edge, raw, percent, value});
}

void Answer(le_msg_Request& req, le_result_t result)
{
    req.reply.I32(result);
    le_msg_Respond(req);
}

// An output the driver did not write travels as 0.
void AnswerValue(le_msg_Request& req, uint32_t wanted, le_result_t result, uint16_t raw,
                 double percent, double value)
{
    req.reply.I32(result);
    if (wanted & WantRaw) req.reply.U16(raw);
    if (wanted & WantPercentage) req.reply.Double(percent);
    if (wanted & WantConvertedValue) req.reply.Double(value);
    le_msg_Respond(req);
}

void Handle(le_msg_Request& req, void* contextPtr);

// On the loop: the reading is in. The client's held requests follow, until one reads again.
void ValueRead(le_result_t result, uint16_t raw, double percent, double value, void* contextPtr)
{
    std::unique_ptr<PendingGet> get(static_cast<PendingGet*>(contextPtr));
    if (get->session == nullptr) return;
    Service& svc = *get->svc;
    svc.reading.erase(get->session);
    le_msg_Request req{get->session, GetValue, le_pack_Reader(), std::move(get->reply)};
    AnswerValue(req, get->wanted, result, raw, percent, value);
    auto it = svc.held.find(get->session);
    while (it != svc.held.end() && !it->second.empty() && !svc.reading.count(get->session))
    {
        HeldRequest next = std::move(it->second.front());
        it->second.pop_front();
        le_msg_Request again{get->session, next.msgId,
                             le_pack_Reader(next.params.data(), next.params.size()),
                             std::move(next.reply)};
        Handle(again, &svc);
        it = svc.held.find(get->session);  // a request may have closed the session
    }
    if (it != svc.held.end() && it->second.empty()) svc.held.erase(it);
}

void ReadValue(le_msg_Request& req, Service& svc, uint32_t wanted, uint32_t channel)
{
    auto* get = new PendingGet{req.session, req.reply, wanted, &svc};
    le_result_t result = svc.driver.RequestValue(channel, ValueRead, get);
    if (result != LE_OK)
    {
        delete get;
        return AnswerValue(req, wanted, result, 0, 0, 0);
    }
    svc.reading[req.session] = get;
}

void Lock(le_msg_Request& req, Service& svc)
{
    // Counted only when the driver took it: a lock before the start is none.
    if (svc.driver.MutexLock() == LE_OK) svc.locks[req.session]++;
    le_msg_Respond(req);
}

void Unlock(le_msg_Request& req, Service& svc)
{
    auto it = svc.locks.find(req.session);
    // Only a lock this client took is its to release.
    if (it != svc.locks.end())
    {
        if (--it->second == 0) svc.locks.erase(it);
        svc.driver.MutexUnlock();
    }
    le_msg_Respond(req);
}

// A null handler from the driver (not started) is answered with reference 0.
template <typename HandlerRef>
void Register(le_msg_Request& req, uint64_t clientContext, uint32_t eventId, uintptr_t tap,
              HandlerRef handler, void (*remove)(HandlerRef))
{
    if (handler == nullptr)
    {
        req.reply.U64(0);
        le_msg_Respond(req);
        return;
    }
    req.reply.U64(Registrations.Add(std::make_unique<Registration>(Registration{
        req.session, clientContext, eventId, tap, [remove, handler] { remove(handler); }, 0})));
    le_msg_Respond(req);
}

void AddHandler(le_msg_Request& req, const Driver& d, uint32_t eventId, uint8_t mask,
                uint64_t clientContext)
{
    uintptr_t tap = NextTap++;
    void* context = reinterpret_cast<void*>(tap);
    if (eventId == AlertEvent)
    {
        Register(req, clientContext, eventId, tap, d.AddOnAlertHandler(mask, ForwardAlert, context),
                 d.RemoveOnAlertHandler);
    }
    else
    {
        Register(req, clientContext, eventId, tap, d.AddOnValueHandler(mask, ForwardValue, context),
                 d.RemoveOnValueHandler);
    }
}

// A reference of the other kind is no reference for this removal.
void RemoveHandler(le_msg_Request& req, le_ref_Ref_t ref, uint32_t eventId)
{
    Registration* reg = Registrations.FindOrReject(
        req, ref, [eventId](const Registration& r) { return r.eventId == eventId; });
    if (reg == nullptr) return;
    Registrations.Take(reg)->removeFromDriver();
    le_msg_Respond(req);
}

void SessionClosed(le_msg_SessionRef_t session, void* contextPtr)
{
    auto& svc = *static_cast<Service*>(contextPtr);
    // A reading on its way finds its client gone.
    if (auto it = svc.reading.find(session); it != svc.reading.end())
    {
        it->second->session = nullptr;
        svc.reading.erase(it);
    }
    svc.held.erase(session);
    // The locks first: the driver joins the sampling thread its last handler stopped only once no
    // client holds its lock.
    if (auto it = svc.locks.find(session); it != svc.locks.end())
    {
        unsigned held = it->second;
        svc.locks.erase(it);
        while (held-- > 0)
            svc.driver.MutexUnlock();
    }
    for (const auto& reg : Registrations.TakeSession(session))
        reg->removeFromDriver();
}

void Handle(le_msg_Request& req, void* contextPtr)
{
    auto& svc = *static_cast<Service*>(contextPtr);
    if (svc.reading.count(req.session))
    {
        le_pack_Reader copy = req.params;
        std::vector<uint8_t> params;
        params.reserve(copy.Remaining());
        for (uint8_t b; copy.U8(b);)
            params.push_back(b);
        svc.held[req.session].push_back({req.msgId, std::move(params), req.reply});
        return;
    }
    const Driver& d = svc.driver;
    le_pack_Reader& p = req.params;
    switch (req.msgId)
    {
        case SetDeviceAddress:
        {
            uint32_t address;
            if (!p.U32(address) || !p.AtEnd()) break;
            return Answer(req, d.SetDeviceAddress(address));
        }
        case SetGain:
        {
            uint32_t mask, gain;
            if (!p.U32(mask) || !p.U32(gain) || !p.AtEnd()) break;
            return Answer(req, d.SetGain(mask, gain));
        }
        case SetConversionSpeed:
        {
            uint32_t speed;
            if (!p.U32(speed) || !p.AtEnd()) break;
            return Answer(req, d.SetConversionSpeed(speed));
        }
        case SetFileDescriptor:
        {
            std::string path;
            if (!p.String(path, MaxPath) || !p.AtEnd()) break;
            return Answer(req, d.SetFileDescriptor(path.c_str()));
        }
        case GetValue:
        {
            uint32_t wanted, channel;
            if (!p.U32(wanted) || !p.U32(channel) || !p.AtEnd()) break;
            return ReadValue(req, svc, wanted, channel);
        }
        case SetInterval:
        {
            uint32_t intervalMs;
            if (!p.U32(intervalMs) || !p.AtEnd()) break;
            return Answer(req, d.SetInterval(intervalMs));
        }
        case MeasureNow:
            if (!p.AtEnd()) break;
            d.MeasureNow();
            le_msg_Respond(req);
            return;
        case SetConverter:
        {
            uint32_t mask;
            double min, max;
            if (!p.U32(mask) || !p.Double(min) || !p.Double(max) || !p.AtEnd()) break;
            return Answer(req, d.SetConverter(mask, min, max));
        }
        case SetInterface:
        {
            uint32_t mask, interfaceType;
            if (!p.U32(mask) || !p.U32(interfaceType) || !p.AtEnd()) break;
            d.SetInterface(mask, interfaceType);
            le_msg_Respond(req);
            return;
        }
        case SetEdges:
        {
            uint32_t mask;
            double low, high, hysteresis;
            if (!p.U32(mask) || !p.Double(low) || !p.Double(high) || !p.Double(hysteresis) ||
                !p.AtEnd())
            {
                break;
            }
            return Answer(req, d.SetEdges(mask, low, high, hysteresis));
        }
        case MutexLock:
            if (!p.AtEnd()) break;
            return Lock(req, svc);
        case MutexUnlock:
            if (!p.AtEnd()) break;
            return Unlock(req, svc);
        case AddOnValueHandler:
        case AddOnAlertHandler:
        {
            uint8_t mask;
            uint64_t clientContext;
            if (!p.U8(mask) || !p.U64(clientContext) || !p.AtEnd()) break;
            return AddHandler(req, d, req.msgId, mask, clientContext);
        }
        case RemoveOnValueHandler:
        case RemoveOnAlertHandler:
        {
            uint64_t ref;
            if (!p.U64(ref) || !p.AtEnd()) break;
            return RemoveHandler(req, ref,
                                 req.msgId == RemoveOnValueHandler ? ValueEvent : AlertEvent);
        }
        default:
            LE_ERROR("Unknowm msg id = %u", req.msgId);
            return;
    }
    LE_EMERG("Error unpacking message");
    le_msg_CloseSession(req.session);
}

le_msg_ServiceRef_t Advertise(Service& svc, const char* instanceName)
{
    svc.msgService = le_msg_AdvertiseService(instanceName, Protocol, Handle, &svc);
    le_msg_SetServiceCloseHandler(svc.msgService, SessionClosed, &svc);
    return svc.msgService;
}

void Hide(Service& svc)
{
    if (svc.msgService == nullptr) return;
    le_msg_HideService(svc.msgService);
    svc.msgService = nullptr;
}
}  // namespace

le_msg_ServiceRef_t le_ExtAdc_AdvertiseService(const char* instanceName)
{
    return Advertise(Card, instanceName);
}

le_msg_ServiceRef_t le_ExtAdcAddON_AdvertiseService(const char* instanceName)
{
    return Advertise(AddOn, instanceName);
}

void le_ExtAdc_HideService()
{
    Hide(Card);
}

void le_ExtAdcAddON_HideService()
{
    Hide(AddOn);
}
