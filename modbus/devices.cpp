/*
 * Polls Modbus slaves over one link and keeps a Data Hub resource for each point, while values
 * pushed to the writable ones go out as writes. A poll timer starts a cycle, Pump sends one
 * request per device through Send, and OnFrame or the answer timer ends it in Finish, which pumps
 * again until EndCycle closes the cycle. Set handlers encode a value, queue it with QueueWrite and
 * enter the same Pump. The state has no locks, as its handlers run on one event loop.
 * modbus_RunDevices sets Map and Client before anything uses them.
 */
#include "devices.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "io.h"
#include "le_EModbus_client.h"
#include "le_event.h"
#include "le_log.h"
#include "le_timer.h"
#include "poll_plan.h"
#include "value_codec.h"

namespace
{
using modbus_map::Kind;
using modbus_map::Point;
using modbus_map::Type;
using modbus_plan::Frame;

// Polls without any valid answer before a device counts as offline.
constexpr int OFFLINE_AFTER = 3;

// A point's entry in DeviceState::points has the same index as the point in the map's device;
// blocks and writes hold that index and use it on both lists.
struct PointState
{
    const Point* point;
    std::string path;
};

struct Op
{
    Frame request;
    bool write = false;
    size_t index = 0;  // the block read, or the point written
};

// What ended a request: its answer, an exception answer, or nothing in time.
struct Outcome
{
    // Borrowed from the buffer OnFrame was called with, so it holds only until Finish returns. An
    // exception answer sets it too, which is why Finish looks at exception first.
    const uint8_t* frame = nullptr;  // the answer; null for none
    size_t length = 0;
    int exception = -1;  // the exception code, when the slave refused the request
};

// "holding registers 0 to 9", "coils 3 to 3".
std::string Span(const modbus_plan::Block& b)
{
    // Indexed by the value of Kind, so the order here has to follow the enum's.
    static const char* const WORDS[] = {"holding registers", "input registers", "coils",
                                        "discrete inputs"};
    return std::string(WORDS[static_cast<size_t>(b.kind)]) + " " + std::to_string(b.start) +
           " to " + std::to_string(b.start + b.count - 1);
}

// Code 2 gives "exception 02 (illegal data address)"; a code without a name gives just "exception
// 07". The longest name has 39 characters and makes 54 in all, so the buffer holds it.
std::string ExceptionText(int code)
{
    char text[64];
    const char* name = modbus_plan::ExceptionName(code);
    snprintf(text, sizeof text, "exception %02x%s%s%s", code, *name ? " (" : "", name,
             *name ? ")" : "");
    return text;
}

// Allocated on its own and not moved while polling: the timers' contexts and the WriteTargets hold
// its raw address.
struct DeviceState
{
    const modbus_map::Device* device = nullptr;
    std::vector<PointState> points;
    std::vector<modbus_plan::Block> blocks;  // the polled ones
    std::vector<bool> blockFailing;
    std::deque<Op> writes;
    // Set by Send, cleared by Finish. Pump sends nothing while it is set, which keeps the device
    // to one outstanding request.
    bool inFlight = false;
    Op current;
    bool cycling = false;
    size_t nextBlock = 0;
    bool answeredThisCycle = false;
    int failedPolls = 0;
    int online = -1;  // unknown until the first poll ends
    std::string failing;
    std::chrono::steady_clock::time_point pollStart;
    le_timer_Ref_t pollTimer = nullptr;
    le_timer_Ref_t answerTimer = nullptr;
};

const modbus_map::Map* Map = nullptr;
std::vector<std::unique_ptr<DeviceState>> Devices;
ModbusClient* Client = nullptr;
// Push handlers are called with the output's value when they are added: that is no write.
bool Registering = false;

// Declared early because Finish pumps the next request and Pump, through Send, can end in Finish.
void Pump(DeviceState& d);

std::string Hex(const Frame& f, size_t n = 6)
{
    std::string out;
    char b[3];
    for (size_t i = 0; i < n && i < f.size(); i++)
    {
        snprintf(b, sizeof b, "%02x", f[i]);
        out += b;
    }
    return out;
}

io_DataType_t DataTypeOf(const Point& p)
{
    if (p.type == Type::Bool) return IO_DATA_TYPE_BOOLEAN;
    if (p.type == Type::Text) return IO_DATA_TYPE_STRING;
    return IO_DATA_TYPE_NUMERIC;
}

void PushValue(const PointState& ps, const modbus_codec::Value& v)
{
    const char* path = ps.path.c_str();
    switch (DataTypeOf(*ps.point))
    {
        case IO_DATA_TYPE_BOOLEAN:
            io_PushBoolean(path, 0, v.boolean);
            break;
        case IO_DATA_TYPE_STRING:
            io_PushString(path, 0, v.text.c_str());
            break;
        default:
            io_PushNumeric(path, 0, v.number);
            break;
    }
}

std::string DevicePath(const DeviceState& d, const char* leaf)
{
    return "modbus/" + d.device->name + "/" + leaf;
}

void SetOnline(DeviceState& d, bool online)
{
    // The initial -1 equals neither state, so the first verdict is published whichever it is, and
    // later ones only on a change.
    if (d.online == static_cast<int>(online)) return;
    if (online)
        LE_INFO("%s (slave %d) answers%s", d.device->name.c_str(), d.device->address,
                d.online == 0 ? " again" : "");
    else
        LE_WARN("%s (slave %d) is offline: %d polls without an answer", d.device->name.c_str(),
                d.device->address, OFFLINE_AFTER);
    d.online = online;
    io_PushBoolean(DevicePath(d, "online").c_str(), 0, online);
}

// Points of a refused or silent block are joined by commas. A name cannot contain one, as the
// map's names hold only letters, digits, '_' and '-'.
void PublishFailing(DeviceState& d)
{
    std::string names;
    for (size_t b = 0; b < d.blocks.size(); b++)
    {
        if (!d.blockFailing[b]) continue;
        for (size_t i : d.blocks[b].points)
            names += (names.empty() ? "" : ",") + d.device->points[i].name;
    }
    if (names == d.failing) return;
    d.failing = names;
    io_PushString(DevicePath(d, "failing").c_str(), 0, names.c_str());
}

// The link stopped since (another add-on chosen, a client's stop) or was never started: it is
// started again at the map's speed.
bool StartLink()
{
    le_result_t r = Client->SetBaudRate(Map->baud);
    if (r != LE_OK && r != LE_DUPLICATE)
    {
        LE_ERROR("The link refuses %u baud (%d)", Map->baud, r);
        return false;
    }
    Client->Start();
    LE_INFO("Modbus link started at %u baud", Map->baud);
    return true;
}

void EndCycle(DeviceState& d)
{
    d.cycling = false;
    // What bench/modbus_devices reads.
    const std::chrono::duration<double, std::milli> took =
        std::chrono::steady_clock::now() - d.pollStart;
    LE_DEBUG("%s: poll of %zu reads in %.3f ms", d.device->name.c_str(), d.blocks.size(),
             took.count());
    // One answer of any kind, an exception included, makes the poll count. Silent polls 1 and 2
    // leave the online state as it was; the third brings failedPolls to OFFLINE_AFTER and the
    // device goes offline.
    if (d.answeredThisCycle)
    {
        d.failedPolls = 0;
        SetOnline(d, true);
    }
    else if (++d.failedPolls >= OFFLINE_AFTER)
    {
        SetOnline(d, false);
    }
    // Done once per poll, after its last read, so that the list does not change block by block.
    PublishFailing(d);
}

// The index in block.points picks both the point and its state. A point's place in the answer is
// its address less the block's start: address 103 in a block from 100 is register 3 of the data,
// counted from 0.
void PushBlock(DeviceState& d, const modbus_plan::Block& block, const uint8_t* frame, size_t length)
{
    if (modbus_map::IsBitKind(block.kind))
    {
        for (size_t i : block.points)
        {
            modbus_codec::Value v;
            v.boolean =
                modbus_plan::AnswerBit(frame, length, d.device->points[i].address - block.start);
            PushValue(d.points[i], v);
        }
        return;
    }
    const std::vector<uint16_t> regs = modbus_plan::AnswerRegisters(frame, length);
    for (size_t i : block.points)
    {
        const Point& p = d.device->points[i];
        const size_t at = p.address - block.start;
        // DecodeRegisters gets a bare pointer and no length, so a point not wholly inside the
        // answer is skipped.
        if (at + p.count > regs.size()) continue;
        PushValue(d.points[i], modbus_codec::DecodeRegisters(p, regs.data() + at));
    }
}

// What became of the request in flight.
void Finish(DeviceState& d, const Outcome& out)
{
    // Stopped first: left running, it could expire during the next request and end that one early.
    le_timer_Stop(d.answerTimer);
    d.inFlight = false;
    const Op op = d.current;
    if (op.write)
    {
        // Written values are read back by the next poll.
        const PointState& ps = d.points[op.index];
        if (out.exception >= 0)
            LE_WARN("%s: write %s refused: %s", ps.path.c_str(), Hex(op.request).c_str(),
                    ExceptionText(out.exception).c_str());
        else if (out.frame == nullptr)
            LE_WARN("%s: write %s not answered", ps.path.c_str(), Hex(op.request).c_str());
        Pump(d);
        return;
    }
    // For silent reads the last poll decides. When a device with four blocks goes dead,
    // failedPolls is 0 and all four time out and are marked; in the next poll failedPolls is 1, so
    // the first timeout skips the other three. That costs one timeout a poll while the device
    // stays silent.
    const size_t b = op.index;
    const modbus_plan::Block& block = d.blocks[b];
    if (out.exception >= 0)
    {
        // The device answers: it stays online, and the read's points are marked.
        d.answeredThisCycle = true;
        if (!d.blockFailing[b])
        {
            LE_WARN("%s: the read of %s is refused: %s", d.device->name.c_str(),
                    Span(block).c_str(), ExceptionText(out.exception).c_str());
        }
        d.blockFailing[b] = true;
    }
    else if (out.frame != nullptr)
    {
        d.answeredThisCycle = true;
        PushBlock(d, block, out.frame, out.length);
        if (d.blockFailing[b])
        {
            LE_INFO("%s: %s answer again", d.device->name.c_str(), Span(block).c_str());
            d.blockFailing[b] = false;
        }
    }
    else if (d.failedPolls == 0 || d.answeredThisCycle)
    {
        // A device that answers others of its reads and not this one.
        if (!d.blockFailing[b])
        {
            LE_WARN("%s: no answer to the read of %s (%s)", d.device->name.c_str(),
                    Span(block).c_str(), Hex(op.request).c_str());
        }
        d.blockFailing[b] = true;
    }
    else
    {
        // Silent last poll and silent now: the rest of this poll would only hold the line.
        d.nextBlock = d.blocks.size();
    }
    Pump(d);
}

// An expiry that finds no request in flight is dropped; otherwise the empty Outcome tells Finish
// that no answer came.
void AnswerTimedOut(le_timer_Ref_t timer)
{
    auto* d = static_cast<DeviceState*>(le_timer_GetContextPtr(timer));
    if (d->inFlight) Finish(*d, {});
}

// Hands op to the link and takes ownership of it. On return the request is in flight, or has been
// through Finish already, or the loop was told to stop.
void Send(DeviceState& d, Op op)
{
    le_result_t r = Client->SendRequest(op.request);
    if (r == LE_FAULT && StartLink()) r = Client->SendRequest(op.request);
    if (r == LE_CLOSED)
    {
        LE_ERROR("The le_EModbus service went away");
        le_event_StopLoop(1);
        return;
    }
    // Stored before the result is looked at, since Finish takes the request from current.
    d.current = std::move(op);
    d.inFlight = true;
    if (r != LE_OK)
    {
        // Refused (a full queue): as a request that drew no answer.
        LE_WARN("%s: request %s refused by the link (%d)", d.device->name.c_str(),
                Hex(d.current.request).c_str(), r);
        // Finish pumps the next request from inside this call, so Send and Pump can nest. That
        // works because Pump updates its queue and index before it sends.
        Finish(d, {});
        return;
    }
    le_timer_Start(d.answerTimer);
}

// One request of the device on the line at a time: writes first, then the poll's next read.
void Pump(DeviceState& d)
{
    while (!d.inFlight)
    {
        if (!d.writes.empty())
        {
            // Taken off the queue before Send: a nested Pump would otherwise send the same write
            // twice.
            Op op = std::move(d.writes.front());
            d.writes.pop_front();
            Send(d, std::move(op));
            continue;
        }
        if (!d.cycling) return;
        if (d.nextBlock >= d.blocks.size())
        {
            EndCycle(d);
            return;
        }
        Op op;
        // Moved on before Send, so that a nested Pump reads the next block and a jump to the end
        // made by Finish is not undone.
        op.index = d.nextBlock++;
        op.request = modbus_plan::ReadRequest(d.device->address, d.blocks[op.index]);
        Send(d, std::move(op));
    }
}

void StartPoll(DeviceState& d)
{
    if (d.cycling) return;  // the last poll is still going
    d.cycling = true;
    d.pollStart = std::chrono::steady_clock::now();
    d.nextBlock = 0;
    d.answeredThisCycle = false;
    Pump(d);
}

void PollTimer(le_timer_Ref_t timer)
{
    StartPoll(*static_cast<DeviceState*>(le_timer_GetContextPtr(timer)));
}

void OnFrame(const std::vector<uint8_t>& frame)
{
    if (frame.size() < 4) return;
    for (auto& d : Devices)
    {
        // Slave addresses are unique in the map, so the first match is the only one and the loop
        // returns after it.
        if (d->device->address != frame[0]) continue;
        // Someone else's answer (another client's request, the board's) does not fit the
        // request in flight: slave, function, length and, for a write, its echo.
        if (!d->inFlight) return;
        const int exception =
            modbus_plan::ExceptionCode(d->current.request, frame.data(), frame.size());
        if (exception >= 0)
            Finish(*d, {frame.data(), frame.size(), exception});
        else if (modbus_plan::Answers(d->current.request, frame.data(), frame.size()))
            Finish(*d, {frame.data(), frame.size(), -1});
        return;
    }
}

// Context of a set handler. Targets owns these by pointer, so the address handed to the Data Hub
// stays the same as the vector grows.
struct WriteTarget
{
    DeviceState* device;
    size_t point;
};
std::vector<std::unique_ptr<WriteTarget>> Targets;

void QueueWrite(const WriteTarget& t, const std::vector<uint16_t>& regs)
{
    // Queued requests for this point are dropped below, but one already sent is not in the queue:
    // it finishes, then the new value follows.
    DeviceState& d = *t.device;
    const Point& p = d.device->points[t.point];
    // The newest value is the one to write.
    std::erase_if(d.writes, [&](const Op& op) { return op.index == t.point; });
    const bool coil = p.kind == Kind::Coil;
    for (Frame& f : modbus_plan::WriteRequests(d.device->address, p, regs, coil))
    {
        Op op;
        op.write = true;
        op.index = t.point;
        op.request = std::move(f);
        d.writes.push_back(std::move(op));
    }
    Pump(d);
}

void RefuseWrite(const WriteTarget& t, const std::string& value, const std::string& why)
{
    LE_WARN("%s/set: %s not written: %s", t.device->points[t.point].path.c_str(), value.c_str(),
            why.c_str());
}

void OnNumericSet(double, double value, void* ctx)
{
    if (Registering) return;
    const auto& t = *static_cast<WriteTarget*>(ctx);
    std::vector<uint16_t> regs;
    std::string error;
    if (!modbus_codec::EncodeNumber(t.device->device->points[t.point], value, &regs, &error))
        return RefuseWrite(t, std::to_string(value), error);
    QueueWrite(t, regs);
}

void OnBooleanSet(double, bool value, void* ctx)
{
    if (Registering) return;
    // A bool travels as one register of 0 or 1. WriteRequests makes function 5 of it for a coil
    // and function 6 for a holding register.
    QueueWrite(*static_cast<WriteTarget*>(ctx), {static_cast<uint16_t>(value ? 1 : 0)});
}

void OnStringSet(double, const char* value, void* ctx)
{
    if (Registering) return;
    const auto& t = *static_cast<WriteTarget*>(ctx);
    std::vector<uint16_t> regs;
    std::string error;
    if (!modbus_codec::EncodeText(t.device->device->points[t.point], value, &regs, &error))
        return RefuseWrite(t, std::string("'") + value + "'", error);
    QueueWrite(t, regs);
}

// The timer is returned stopped. A repeat of 0 goes on until stopped, as the poll timers do; 1
// fires once per start, as an answer timer needs.
le_timer_Ref_t MakeTimer(const std::string& name, uint32_t ms, uint32_t repeat,
                         le_timer_ExpiryHandler_t handler, void* ctx)
{
    le_timer_Ref_t t = le_timer_Create(name.c_str());
    le_timer_SetMsInterval(t, ms);
    le_timer_SetRepeat(t, repeat);
    le_timer_SetHandler(t, handler);
    le_timer_SetContextPtr(t, ctx);
    return t;
}

void CreateResources(DeviceState& d)
{
    const auto& dev = *d.device;
    io_CreateInput(DevicePath(d, "online").c_str(), IO_DATA_TYPE_BOOLEAN, "");
    io_CreateInput(DevicePath(d, "failing").c_str(), IO_DATA_TYPE_STRING, "");
    io_PushString(DevicePath(d, "failing").c_str(), 0, "");
    for (size_t i = 0; i < dev.points.size(); i++)
    {
        const Point& p = dev.points[i];
        PointState& ps = d.points[i];
        const io_DataType_t type = DataTypeOf(p);
        if (io_CreateInput(ps.path.c_str(), type, p.unit.c_str()) != LE_OK)
            LE_ERROR("Cannot create %s: a resource of another type is there", ps.path.c_str());
        if (!p.writable) continue;
        // The point itself is an input of the Data Hub, fed by polls; its /set twin is an output,
        // through which the Data Hub hands values to this process.
        const std::string set = ps.path + "/set";
        if (io_CreateOutput(set.c_str(), type, p.unit.c_str()) != LE_OK)
        {
            LE_ERROR("Cannot create %s: a resource of another type is there", set.c_str());
            continue;
        }
        Targets.push_back(std::make_unique<WriteTarget>(WriteTarget{&d, i}));
        void* ctx = Targets.back().get();
        Registering = true;
        if (type == IO_DATA_TYPE_BOOLEAN)
            io_AddBooleanPushHandler(set.c_str(), OnBooleanSet, ctx);
        else if (type == IO_DATA_TYPE_STRING)
            io_AddStringPushHandler(set.c_str(), OnStringSet, ctx);
        else
            io_AddNumericPushHandler(set.c_str(), OnNumericSet, ctx);
        Registering = false;
    }
}

void StartPolls(void*, void*)
{
    for (auto& d : Devices)
    {
        le_timer_Start(d->pollTimer);
        StartPoll(*d);
    }
}
}  // namespace

int modbus_RunDevices(const modbus_map::Map& map)
{
    Map = &map;
    io_ConnectService();
    ModbusClient client;
    Client = &client;
    client.Connect();
    client.SetClosedHandler(
        []
        {
            LE_ERROR("The le_EModbus service went away");
            le_event_StopLoop(1);
        });
    // No handler is taken as a link that nobody has started. A link already running is left at its
    // speed, so the map's baud applies only when this process starts it.
    ModbusClient::HandlerRef handler = client.AddOnReceiveHandler(OnFrame);
    if (handler == nullptr)
    {
        // Never started: by us, then, at the map's speed.
        if (!StartLink()) return 1;
        handler = client.AddOnReceiveHandler(OnFrame);
    }
    else
    {
        LE_INFO("Modbus link: started by another client already; its speed stays");
    }
    if (handler == nullptr)
    {
        LE_ERROR("The le_EModbus service refuses a receive handler");
        return 1;
    }
    for (const auto& dev : map.devices)
    {
        auto d = std::make_unique<DeviceState>();
        d->device = &dev;
        for (const Point& p : dev.points)
        {
            PointState ps;
            ps.point = &p;
            ps.path = "modbus/" + dev.name + "/" + p.name;
            d->points.push_back(ps);
        }
        d->blocks = modbus_plan::GroupBlocks(dev);
        d->blockFailing.assign(d->blocks.size(), false);
        d->pollTimer = MakeTimer("poll " + dev.name, dev.intervalMs, 0, PollTimer, d.get());
        d->answerTimer = MakeTimer("answer " + dev.name, dev.timeoutMs, 1, AnswerTimedOut, d.get());
        Devices.push_back(std::move(d));
    }
    for (auto& d : Devices)
        CreateResources(*d);
    LE_INFO("Polling %zu devices at %u baud", Devices.size(), map.baud);
    le_event_QueueFunction(StartPolls, nullptr, nullptr);
    le_event_QueueReadyLine();
    const int code = le_event_RunLoopUntilStopped();
    // Teardown order matters: frames stop first, then the timers go, and only then the
    // DeviceStates that both refer to.
    client.RemoveOnReceiveHandler(handler);
    client.Disconnect();
    for (auto& d : Devices)
    {
        le_timer_Delete(d->pollTimer);
        le_timer_Delete(d->answerTimer);
    }
    Devices.clear();
    Targets.clear();
    io_DisconnectService();
    return code;
}
