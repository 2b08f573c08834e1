#include "UniversalConverter.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/BusCheck.h"
#include "le_clock.h"
#include "le_event.h"
#include "le_i2c.h"
#include "le_log.h"
#include "le_mem.h"
#include "le_sys.h"
#include "le_thread.h"

// Registration records; a record's address is the handler reference handed out.
struct AdcValueHandler
{
    uint8_t Mask;
    le_ExtAdc_ValueHandlerFunc_t Handler;
    void* Context;
    AdcValueHandler* Next;
};

struct AdcAlertHandler
{
    uint8_t Mask;
    le_ExtAdc_AlertHandlerFunc_t Handler;
    void* Context;
    AdcAlertHandler* Next;
};

namespace
{
// ---- the chip: MCP342x configuration register and read-back

constexpr uint8_t MCP342X_RDY = 0x80;  // write: start a conversion; read: result not ready
constexpr int MCP342X_CHANNEL_SHIFT = 5;
constexpr uint8_t MCP342X_16_BIT = 0x08;
constexpr uint8_t MCP342X_BASE_ADDRESS = 0xD0;  // 8-bit form; the selection adds A2..A0
constexpr uint8_t BUS_CHECK_ADDRESS = 0x53;
constexpr uint32_t READY_POLL_MS = 5;
constexpr const char* DEFAULT_BUS = "/dev/i2c-4";
constexpr int TRIALS = 5;
// Readings asked for and not yet taken, per driver: the publications ask for at most one per
// input, so only clients that pile up requests meet it.
constexpr size_t MAX_REQUESTS = 64;

struct AddressChoice
{
    uint8_t bits;  // A2..A0 in place, as the driver keeps them
    const char* text;
};
// The order of the middle two is the card's.
constexpr AddressChoice ADDRESSES[] = {{0, "68h"}, {8, "6Ch"}, {4, "6Ah"}, {12, "6Eh"}};

// Counts of full scale and live zero (20 % of full scale) at the two resolutions.
struct Scale
{
    double full;
    double liveZero;
};
constexpr Scale SCALE_12_BIT = {2000, 400};
constexpr Scale SCALE_16_BIT = {32000, 6400};

// How a negative median code becomes a magnitude: the four-input card's driver takes the
// complement, the add-on's the low 15 bits.
enum class SignRule
{
    Complement,
    LowBits,
};

struct ChannelScale
{
    int32_t Interface;  // 1 live zero, else zero-based
    int32_t GainCode;
    double MinValue;
    double MaxValue;
};

struct ChannelEdges
{
    double Low;
    double High;
    double Hysteresis;
};

constexpr int MAX_CHANNELS = 4;

// A reading the loop asked the driver's thread for.
struct Request
{
    uint32_t channel;
    le_ExtAdc_ReadingDoneFunc_t done;
    void* context;
};

// One converter's driver. Key guards the settings, the handler lists, the requests and the
// thread's bookkeeping, and is held only briefly: never across bus transactions, so the loop
// never waits on a reading. Bus keeps one reading at a time on the converter.
struct AdcDriver
{
    const int channels;
    const SignRule sign;

    ChannelScale MinMaxADC[MAX_CHANNELS] = {};
    ChannelEdges EdgeADC[MAX_CHANNELS] = {};
    int32_t Saved[MAX_CHANNELS] = {};
    std::string FDescription = {};
    uint8_t DeviceAddress = 0;
    std::atomic<int32_t> ConversionSpeed{0};
    std::atomic<uint32_t> Timer{0};
    std::atomic<bool> MeasureNow{false};
    // Sampling cycles are wanted (a handler was added since the last stop); each stop and start
    // is a new generation, which ends the cycle or wait of the one before.
    std::atomic<bool> IsLooperRunning{false};
    std::atomic<uint32_t> Generation{0};
    // The driver's one thread ("AppThread"): sampling cycles while they are wanted, and the
    // readings the loop asks for. ThreadLive is cleared by the thread when it decides to end.
    le_thread_Ref_t AppThreadRef = nullptr;
    std::atomic<bool> ThreadLive{false};
    // Threads that decided to end and are not joined yet; they end at once.
    std::vector<le_thread_Ref_t> Retired = {};
    std::deque<Request> Requests = {};
    std::atomic<size_t> RequestCount{0};
    std::atomic<bool> Serving{false};  // the thread takes a requested reading
    // With nothing to do the thread waits here, off the clock, until a reading is asked for,
    // sampling starts, or a stop that joins it says it is to end (Ending).
    std::mutex IdleLock{};
    std::condition_variable Idle{};
    std::atomic<bool> Ending{false};
    le_mutex_Ref_t Key = nullptr;
    std::mutex Bus{};
    bool Outage = false;  // under Bus: the last reading failed, and that was logged
    // Readings taken (five conversions each) and conversions that failed, since the start.
    std::atomic<uint64_t> Readings{0};
    std::atomic<uint64_t> FailedTrials{0};
    // Client locks (MutexLock) not yet released: sampling cycles wait while there are any.
    std::atomic<int> ClientLocks{0};
    AdcValueHandler* Hndlers = nullptr;
    AdcAlertHandler* AlertHndlers = nullptr;
    le_mem_PoolRef_t HandlersPool = nullptr;
    le_mem_PoolRef_t AlertHandlersPool = nullptr;
};

// Never destroyed: a driver's thread may still wait on them while the process exits.
AdcDriver& ExtAdc = *new AdcDriver{.channels = 4, .sign = SignRule::Complement};
AdcDriver& ExtAdcAddON = *new AdcDriver{.channels = 2, .sign = SignRule::LowBits};

// The driver whose thread this is, if any.
thread_local AdcDriver* SamplingFor = nullptr;

// Index 0.. of a single channel bit, or -1.
int ChannelIndex(const AdcDriver& d, uint32_t channel)
{
    for (int i = 0; i < d.channels; i++)
    {
        if (channel == (1u << i)) return i;
    }
    return -1;
}

class Locked
{
  public:
    explicit Locked(AdcDriver& d) : d_(d) { le_mutex_Lock(d_.Key); }
    ~Locked() { le_mutex_Unlock(d_.Key); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    AdcDriver& d_;
};

bool Started(const AdcDriver& d)
{
    return d.Key != nullptr;
}

// What a reading needs of the settings, taken under Key so the bus work runs without it.
struct ReadSetup
{
    std::string bus;
    uint8_t address;  // 7-bit
    uint8_t config;
    Scale scale;
    ChannelScale channel;
};

// One bus transaction: bus check, configuration byte, then the ready poll until the status
// byte says the result is in. buf[2] must come with its top bit set.
bool ReadW(AdcDriver& d, const ReadSetup& s, uint8_t buf[3])
{
    if (s.bus.empty()) return false;
    int fd = le_i2c_Open(s.bus.c_str());
    if (fd <= 0)
    {
        BusCheckFailed("I2C BUS not presented");
        return false;
    }
    if (le_i2c_SetSlave(fd, BUS_CHECK_ADDRESS) != 0)
    {
        BusCheckFailed("I2C BUS not presented");
    }
    else
    {
        uint8_t probe;
        if (le_i2c_Read(fd, &probe, 1) == 1)
            LE_INFO("I2C BUS OK.");
        else
            BusCheckFailed("I2C Address Error");
    }
    uint8_t config = s.config;
    if (le_i2c_SetSlave(fd, s.address) != 0 || le_i2c_Write(fd, &config, 1) != 1)
    {
        le_i2c_Close(fd);
        return false;
    }
    // A sampling cycle's reading stops polling once the thread is told to stop, so a stop
    // never waits on a converter; the trial then fails. A requested reading goes on.
    auto stopping = [&d]
    { return SamplingFor == &d && !d.IsLooperRunning.load() && !d.Serving.load(); };
    bool ok = false;
    for (uint32_t waited = 0; (buf[2] & MCP342X_RDY) != 0; waited += READY_POLL_MS)
    {
        // A converter that never becomes ready makes a failed trial, not a hung thread.
        if (waited >= ADC_READY_POLL_LIMIT_MS || !le_clock_SleepMsUnless(READY_POLL_MS, stopping))
        {
            ok = false;
            break;
        }
        ok = le_i2c_Read(fd, buf, 3) == 3;
    }
    le_i2c_Close(fd);
    return ok;
}

uint8_t ConfigByte(const AdcDriver& d, int index)
{
    uint8_t config = static_cast<uint8_t>(MCP342X_RDY | index << MCP342X_CHANNEL_SHIFT);
    // The gain code's low byte is OR-ed in whole: a code above 3 changes the other fields too.
    config |= static_cast<uint8_t>(d.MinMaxADC[index].GainCode);
    if (d.ConversionSpeed.load() == RESOLUTION_16_BIT) config |= MCP342X_16_BIT;
    return config;
}

// Called with Key held.
ReadSetup Setup(const AdcDriver& d, int index)
{
    bool high = d.ConversionSpeed.load() == RESOLUTION_16_BIT;
    return {d.FDescription, static_cast<uint8_t>((MCP342X_BASE_ADDRESS | d.DeviceAddress) >> 1),
            ConfigByte(d, index), high ? SCALE_16_BIT : SCALE_12_BIT, d.MinMaxADC[index]};
}

// Median of five trials, codes ordered as unsigned 16-bit numbers. A failed trial counts 0
// when most trials succeed; when most fail the converter does not answer and there is no
// reading (false). The first failed reading of an outage logs a warning, the first good one
// after it that the converter is back. Called with Bus held.
bool MedianCode(AdcDriver& d, const ReadSetup& s, uint16_t* median)
{
    uint16_t slots[TRIALS] = {};
    int failed = 0;
    for (int trial = 0; trial < TRIALS; trial++)
    {
        uint8_t buf[3] = {0, 0, MCP342X_RDY};
        if (!ReadW(d, s, buf))
        {
            failed++;
            continue;
        }
        uint16_t code = static_cast<uint16_t>(buf[0] << 8 | buf[1]);
        if (code <= slots[0]) continue;
        // The smallest of the six goes; the new code finds its place.
        int i = 0;
        while (i + 1 < TRIALS && slots[i + 1] < code)
        {
            slots[i] = slots[i + 1];
            i++;
        }
        slots[i] = code;
    }
    // A cycle's reading cut short by a stop tells nothing about the converter.
    const bool cutShort = SamplingFor == &d && !d.IsLooperRunning.load() && !d.Serving.load();
    if (!cutShort)
    {
        d.Readings.fetch_add(1);
        d.FailedTrials.fetch_add(static_cast<uint64_t>(failed));
    }
    if (failed > TRIALS / 2)
    {
        if (cutShort) return false;
        if (!d.Outage)
        {
            LE_WARN(
                "The converter at 0x%02X on %s does not answer (%d of %d conversions failed); "
                "its readings fail until it does",
                s.address, s.bus.c_str(), failed, TRIALS);
        }
        d.Outage = true;
        return false;
    }
    if (d.Outage) LE_INFO("The converter at 0x%02X answers again.", s.address);
    d.Outage = false;
    *median = slots[TRIALS / 2];
    return true;
}

le_result_t Convert(const AdcDriver& d, const ReadSetup& setup, uint16_t r, double* percentPtr,
                    double* valuePtr)
{
    const Scale scale = setup.scale;
    double sign = 1;
    uint16_t m = r;
    if (static_cast<int16_t>(r) < 0)
    {
        sign = -1;
        m = d.sign == SignRule::Complement ? static_cast<uint16_t>(~r) : (r & 0x7FFF);
    }
    const ChannelScale& s = setup.channel;
    bool liveZero = s.Interface == LIVE_ZERO;
    double magnitude = m;
    if (liveZero && magnitude < scale.liveZero)
    {
        if (percentPtr) *percentPtr = 0;
        return LE_UNDERFLOW;
    }
    if (magnitude > scale.full)
    {
        if (percentPtr)
        {
            *percentPtr = (magnitude - scale.full) / (scale.full - scale.liveZero) * 100 + 100;
        }
        return LE_OVERFLOW;
    }
    double p = liveZero ? (magnitude - scale.liveZero) * 100 / (scale.full - scale.liveZero)
                        : magnitude * 100 / scale.full;
    if (percentPtr) *percentPtr = sign * p;
    if (valuePtr) *valuePtr = sign * (s.MinValue + p / 100 * (s.MaxValue - s.MinValue));
    return LE_OK;
}

// One reading, on any thread: the settings under Key, the bus under Bus alone.
le_result_t GetValue(AdcDriver& d, uint32_t channel, uint16_t* rawPtr, double* percentPtr,
                     double* valuePtr)
{
    if (!Started(d)) return LE_FAULT;
    int index = ChannelIndex(d, channel);
    if (index < 0) return LE_BAD_PARAMETER;
    ReadSetup setup;
    {
        Locked lock(d);
        setup = Setup(d, index);
    }
    uint16_t r = 0;
    {
        std::lock_guard<std::mutex> bus(d.Bus);
        if (!MedianCode(d, setup, &r)) return LE_COMM_ERROR;
    }
    if (rawPtr) *rawPtr = r;
    return Convert(d, setup, r, percentPtr, valuePtr);
}

// ---- the driver's thread: sampling cycles and requested readings

// What alert a converted value raises against a channel's state at the start of the cycle.
bool NextEdge(const ChannelEdges& e, int32_t state, double v, int32_t* edge)
{
    if (v > e.High && state != EDGE_HIGH)
        *edge = EDGE_HIGH;
    else if (v < e.Low && state != EDGE_LOW)
        *edge = EDGE_LOW;
    else if (state == EDGE_LOW && v >= e.Low + e.Hysteresis)
        *edge = EDGE_NONE;
    else if (state == EDGE_HIGH && v <= e.High - e.Hysteresis)
        *edge = EDGE_NONE;
    else
        return false;
    return true;
}

struct Reading
{
    bool measured;
    uint16_t raw;
    double percent;
    double value;
};

// A requested reading on its way to the loop.
struct Done
{
    Request request;
    le_result_t result;
    uint16_t raw;
    double percent;
    double value;
};

void DeliverDone(void* param, void*)
{
    std::unique_ptr<Done> done(static_cast<Done*>(param));
    done->request.done(done->result, done->raw, done->percent, done->value, done->request.context);
}

// Takes the requested readings in their order; each result goes to the loop.
void ServeRequests(AdcDriver& d)
{
    for (;;)
    {
        Request q;
        {
            Locked lock(d);
            if (d.Requests.empty()) return;
            q = d.Requests.front();
            d.Requests.pop_front();
            d.Serving.store(true);
            d.RequestCount.fetch_sub(1);
        }
        auto done = std::make_unique<Done>(Done{q, LE_OK, 0, 0, 0});
        done->result = GetValue(d, q.channel, &done->raw, &done->percent, &done->value);
        d.Serving.store(false);
        le_event_QueueFunction(DeliverDone, done.release(), nullptr);
    }
}

bool Mine(const AdcDriver& d, uint32_t generation)
{
    return d.IsLooperRunning.load() && d.Generation.load() == generation;
}

// Sleeps ms on the clock, taking requested readings that come meanwhile; false when the
// generation ended.
bool SleepServing(AdcDriver& d, uint64_t ms, uint32_t generation)
{
    uint64_t until = le_clock_NowMs() + ms;
    for (;;)
    {
        bool slept = le_clock_SleepMsUnless(
            ms, [&] { return !Mine(d, generation) || d.RequestCount.load() > 0; });
        if (!Mine(d, generation)) return false;
        if (slept) return true;
        ServeRequests(d);
        uint64_t now = le_clock_NowMs();
        if (now >= until) return true;
        ms = until - now;
    }
}

void Cycle(AdcDriver& d, uint32_t generation)
{
    // A client lock holds the cycle back; requested readings go on meanwhile.
    while (Mine(d, generation) && d.ClientLocks.load() > 0)
    {
        ServeRequests(d);
        le_clock_SleepMsUnless(1000,
                               [&] {
                                   return !Mine(d, generation) || d.ClientLocks.load() == 0 ||
                                          d.RequestCount.load() > 0;
                               });
    }
    uint8_t wanted = 0;
    {
        Locked lock(d);
        if (!Mine(d, generation)) return;
        LE_INFO("LOOPER ON");
        for (AdcValueHandler* h = d.Hndlers; h != nullptr; h = h->Next)
            wanted |= h->Mask;
        for (AdcAlertHandler* h = d.AlertHndlers; h != nullptr; h = h->Next)
            wanted |= h->Mask;
    }
    LE_INFO("Get value trial");
    // Each channel a handler wants is read once, without the lock; a reading that fails skips
    // the channel for every handler this cycle.
    Reading readings[MAX_CHANNELS] = {};
    for (int i = 0; i < d.channels && Mine(d, generation); i++)
    {
        Reading& r = readings[i];
        if (wanted & (1u << i))
            r.measured = GetValue(d, 1u << i, &r.raw, &r.percent, &r.value) == LE_OK;
    }
    Locked lock(d);
    // Told to stop while reading: no handler hears of it.
    if (!Mine(d, generation)) return;
    for (AdcValueHandler* h = d.Hndlers; h != nullptr;)
    {
        AdcValueHandler* next = h->Next;  // a handler may remove itself
        for (int i = 0; i < d.channels; i++)
        {
            if (!(h->Mask & (1u << i)) || !readings[i].measured) continue;
            const Reading& r = readings[i];
            h->Handler(1u << i, r.raw, r.percent, r.value, h->Context);
        }
        h = next;
    }
    int32_t states[MAX_CHANNELS];
    for (int i = 0; i < d.channels; i++)
        states[i] = d.Saved[i];
    for (AdcAlertHandler* h = d.AlertHndlers; h != nullptr;)
    {
        AdcAlertHandler* next = h->Next;
        for (int i = 0; i < d.channels; i++)
        {
            if (!(h->Mask & (1u << i)) || !readings[i].measured) continue;
            const Reading& r = readings[i];
            int32_t edge;
            // Every alert handler of a channel decides on the state the cycle started with.
            if (!NextEdge(d.EdgeADC[i], d.Saved[i], r.value, &edge)) continue;
            states[i] = edge;
            h->Handler(1u << i, static_cast<uint32_t>(edge), r.raw, r.percent, r.value, h->Context);
        }
        h = next;
    }
    for (int i = 0; i < d.channels; i++)
        d.Saved[i] = states[i];
    LE_INFO("LOOPER OFF");
}

// The wait after a cycle: Timer mod 1000 ms, then one-second steps that a measure-now request
// ends.
void Wait(AdcDriver& d, uint32_t generation)
{
    uint32_t timer = d.Timer.load();
    if (!SleepServing(d, timer % 1000, generation)) return;
    for (uint32_t step = 0; step < timer / 1000 && Mine(d, generation); step++)
    {
        if (!SleepServing(d, 1000, generation)) return;
        if (d.MeasureNow.exchange(false)) return;
    }
}

void* Looper(void* contextPtr)
{
    AdcDriver& d = *static_cast<AdcDriver*>(contextPtr);
    SamplingFor = &d;
    for (;;)
    {
        ServeRequests(d);
        uint32_t generation = d.Generation.load();
        if (Mine(d, generation))
        {
            Cycle(d, generation);
            if (Mine(d, generation)) Wait(d, generation);
            continue;
        }
        // Nothing to sample and nothing asked: the thread waits, and ends when a stop says so.
        // IdleLock is let go before anything else: the loop takes it with Key held.
        bool end;
        {
            std::unique_lock<std::mutex> idle(d.IdleLock);
            d.Idle.wait(idle,
                        [&] {
                            return d.IsLooperRunning.load() || d.RequestCount.load() > 0 ||
                                   d.Ending.load();
                        });
            end = d.Ending.load() && !d.IsLooperRunning.load() && d.RequestCount.load() == 0;
        }
        if (end)
        {
            d.ThreadLive.store(false);
            return nullptr;
        }
    }
}

// Wakes the thread from its idle wait; called after the state its wait looks at changed.
void WakeIdle(AdcDriver& d)
{
    {
        std::lock_guard<std::mutex> idle(d.IdleLock);
    }
    d.Idle.notify_all();
    le_clock_WakeSleepers();
}

bool IsHandlerActive(const AdcDriver& d)
{
    return d.Hndlers != nullptr || d.AlertHndlers != nullptr;
}

// Joins the threads that decided to end; called without Key (they take it on their way out).
void JoinRetired(AdcDriver& d)
{
    std::vector<le_thread_Ref_t> retired;
    {
        Locked lock(d);
        retired.swap(d.Retired);
    }
    for (le_thread_Ref_t t : retired)
        le_thread_Join(t, nullptr);
}

// Makes sure the driver's thread runs; called with Key held. False when it cannot start.
bool EnsureThread(AdcDriver& d)
{
    if (d.ThreadLive.load()) return true;
    // One that decided to end is on its way out: joined once Key is free.
    if (d.AppThreadRef != nullptr) d.Retired.push_back(d.AppThreadRef);
    d.AppThreadRef = le_thread_Create("AppThread", Looper, &d);
    le_thread_SetJoinable(d.AppThreadRef);
    d.ThreadLive.store(true);
    if (le_thread_Start(d.AppThreadRef) != LE_OK)
    {
        d.ThreadLive.store(false);
        // Never started: nothing to join, and the record is still ours.
        le_thread_Discard(d.AppThreadRef);
        d.AppThreadRef = nullptr;
        return false;
    }
    return true;
}

// Called with Key held. False when the thread cannot start: nothing samples then.
bool StartLooper(AdcDriver& d)
{
    if (d.IsLooperRunning.load()) return true;
    d.Generation.fetch_add(1);
    d.IsLooperRunning.store(true);
    WakeIdle(d);
    if (EnsureThread(d)) return true;
    d.IsLooperRunning.store(false);
    return false;
}

// Ends the sampling cycles; called with Key held. The thread goes on with requested readings.
void StopLooper(AdcDriver& d)
{
    d.IsLooperRunning.store(false);
    d.Generation.fetch_add(1);
    WakeIdle(d);
}

// After a stop, without Key: with no reading asked for, the thread is told to end, which it does
// at once (a cycle's reading stops polling), and is joined here, so no cycle of a stopped
// generation runs on. With readings asked for it goes on with them and then waits idle.
void JoinIdleThread(AdcDriver& d)
{
    // A handler that removes itself runs on the thread, which goes idle after the cycle.
    if (SamplingFor == &d) return;
    le_thread_Ref_t thread = nullptr;
    {
        Locked lock(d);
        if (d.IsLooperRunning.load() || !d.Requests.empty() || d.Serving.load()) return;
        thread = d.AppThreadRef;
        d.AppThreadRef = nullptr;
        if (thread != nullptr) d.Ending.store(true);
    }
    if (thread != nullptr)
    {
        WakeIdle(d);
        le_thread_Join(thread, nullptr);
        d.Ending.store(false);
    }
    JoinRetired(d);
}

template <typename Record, typename Func>
Record* AddHandler(AdcDriver& d, Record*& list, le_mem_PoolRef_t pool, uint8_t mask, Func handler,
                   void* context)
{
    if (!Started(d) || handler == nullptr) return nullptr;
    Record* record;
    {
        Locked lock(d);
        record = static_cast<Record*>(le_mem_ForceAlloc(pool));
        *record = Record{mask, handler, context, nullptr};
        Record** tail = &list;
        while (*tail != nullptr)
            tail = &(*tail)->Next;
        *tail = record;
        if (!StartLooper(d))
        {
            // A handler that nothing would ever call is no registration.
            *tail = nullptr;
            le_mem_Release(record);
            record = nullptr;
        }
    }
    JoinRetired(d);
    return record;
}

template <typename Record>
void RemoveHandler(AdcDriver& d, Record*& list, Record* ref)
{
    if (!Started(d) || ref == nullptr) return;
    {
        Locked lock(d);
        for (Record** p = &list; *p != nullptr; p = &(*p)->Next)
        {
            if (*p != ref) continue;
            *p = ref->Next;
            le_mem_Release(ref);
            break;
        }
        if (!IsHandlerActive(d)) StopLooper(d);
    }
    JoinIdleThread(d);
}

le_result_t RequestValue(AdcDriver& d, uint32_t channel, le_ExtAdc_ReadingDoneFunc_t done,
                         void* context)
{
    if (!Started(d)) return LE_FAULT;
    if (ChannelIndex(d, channel) < 0 || done == nullptr) return LE_BAD_PARAMETER;
    {
        Locked lock(d);
        if (d.Requests.size() >= MAX_REQUESTS) return LE_BUSY;
        if (!EnsureThread(d)) return LE_NO_MEMORY;
        d.Requests.push_back({channel, done, context});
        d.RequestCount.fetch_add(1);
        WakeIdle(d);
    }
    JoinRetired(d);
    return LE_OK;
}

void Start(AdcDriver& d)
{
    if (Started(d))
    {
        // A running thread stops sampling; its handlers stay and the next one added starts
        // sampling again. Lock and pools stay: a client may hold the lock.
        {
            Locked lock(d);
            StopLooper(d);
        }
        JoinIdleThread(d);
    }
    for (int i = 0; i < MAX_CHANNELS; i++)
    {
        d.Saved[i] = 0;
        d.MinMaxADC[i] = {LIVE_ZERO, 0, 4.0, 20.0};
        d.EdgeADC[i] = {0.0, 1000.0, 10.0};
    }
    d.ConversionSpeed.store(RESOLUTION_16_BIT);
    if (!Started(d))
    {
        d.Key = le_mutex_CreateRecursive("Key");
        d.HandlersPool = le_mem_CreatePool("Hnd", sizeof(AdcValueHandler));
        d.AlertHandlersPool = le_mem_CreatePool("AlertHnd", sizeof(AdcAlertHandler));
    }
    d.Timer.store(10000);
}

// ---- the functions behind both services

le_result_t SetFileDescriptor(AdcDriver& d, const char* path)
{
    if (!Started(d)) return LE_FAULT;
    Locked lock(d);
    d.FDescription = path != nullptr ? path : "";
    return LE_OK;
}

le_result_t SetDeviceAddress(AdcDriver& d, uint32_t address)
{
    if (!Started(d)) return LE_FAULT;
    Locked lock(d);
    if (address >= std::size(ADDRESSES)) return LE_BAD_PARAMETER;
    d.DeviceAddress = ADDRESSES[address].bits;
    LE_INFO("%s", ADDRESSES[address].text);
    return LE_OK;
}

le_result_t SetGain(AdcDriver& d, uint32_t mask, uint32_t gainCode)
{
    if (!Started(d)) return LE_FAULT;
    Locked lock(d);
    for (int i = 0; i < d.channels; i++)
    {
        if (mask & (1u << i)) d.MinMaxADC[i].GainCode = static_cast<int32_t>(gainCode);
    }
    return LE_OK;
}

le_result_t SetConversionSpeed(AdcDriver& d, uint32_t speed)
{
    if (!Started(d)) return LE_FAULT;
    d.ConversionSpeed.store(static_cast<int32_t>(speed));
    return LE_OK;
}

le_result_t SetInterval(AdcDriver& d, uint32_t intervalMs)
{
    if (!Started(d)) return LE_FAULT;
    d.Timer.store(intervalMs < ADC_INTERVAL_MIN_MS ? ADC_INTERVAL_MIN_MS : intervalMs);
    return LE_OK;
}

void MeasureNow(AdcDriver& d)
{
    d.MeasureNow.store(true);
}

le_result_t SetConverter(AdcDriver& d, uint32_t mask, double min, double max)
{
    if (!Started(d)) return LE_FAULT;
    Locked lock(d);
    if (!(min < max)) return LE_BAD_PARAMETER;
    for (int i = 0; i < d.channels; i++)
    {
        if (!(mask & (1u << i))) continue;
        d.MinMaxADC[i].MinValue = min;
        d.MinMaxADC[i].MaxValue = max;
    }
    return LE_OK;
}

void SetInterface(AdcDriver& d, uint32_t mask, uint32_t interfaceType)
{
    if (!Started(d)) return;
    Locked lock(d);
    int highest = -1;
    for (int i = 0; i < d.channels; i++)
    {
        if (!(mask & (1u << i))) continue;
        d.MinMaxADC[i].Interface = static_cast<int32_t>(interfaceType);
        highest = i;
    }
    if (highest >= 0) LE_INFO("ADC%d - %d", highest + 1, static_cast<int>(interfaceType & 0xFF));
}

le_result_t SetEdges(AdcDriver& d, uint32_t mask, double low, double high, double hysteresis)
{
    if (!Started(d)) return LE_FAULT;
    Locked lock(d);
    if (!(low < high) || !(hysteresis < (high - low) / 2)) return LE_BAD_PARAMETER;
    for (int i = 0; i < d.channels; i++)
    {
        if (mask & (1u << i)) d.EdgeADC[i] = {low, high, hysteresis};
    }
    return LE_OK;
}

le_result_t MutexLock(AdcDriver& d)
{
    // Counted where it is taken: a client's lock before the start is no lock, and its unlock
    // later must not release another client's.
    if (!Started(d)) return LE_FAULT;
    {
        Locked lock(d);
        d.ClientLocks.fetch_add(1);
    }
    LE_INFO("MUTEX ON");
    return LE_OK;
}

void MutexUnlock(AdcDriver& d)
{
    if (!Started(d)) return;
    {
        Locked lock(d);
        if (d.ClientLocks.load() == 0) return;
        LE_INFO("MUTEX OFF");
        d.ClientLocks.fetch_sub(1);
    }
    le_clock_WakeSleepers();
    JoinRetired(d);
}
}  // namespace

// ---- the four-input converter

void StartUC()
{
    Start(ExtAdc);
    le_ExtAdc_SetFileDescriptor(DEFAULT_BUS);
    le_ExtAdc_SetDeviceAddress(ADDR_6CH);
}

le_result_t le_ExtAdc_SetDeviceAddress(uint32_t address)
{
    return SetDeviceAddress(ExtAdc, address);
}
le_result_t le_ExtAdc_SetGain(uint32_t mask, uint32_t gainCode)
{
    return SetGain(ExtAdc, mask, gainCode);
}
le_result_t le_ExtAdc_SetConversionSpeed(uint32_t speed)
{
    return SetConversionSpeed(ExtAdc, speed);
}
le_result_t le_ExtAdc_SetFileDescriptor(const char* path)
{
    return SetFileDescriptor(ExtAdc, path);
}
le_result_t le_ExtAdc_GetValue(uint32_t channel, uint16_t* rawPtr, double* percentPtr,
                               double* valuePtr)
{
    return GetValue(ExtAdc, channel, rawPtr, percentPtr, valuePtr);
}
le_result_t le_ExtAdc_RequestValue(uint32_t channel, le_ExtAdc_ReadingDoneFunc_t done,
                                   void* contextPtr)
{
    return RequestValue(ExtAdc, channel, done, contextPtr);
}
le_result_t le_ExtAdc_SetInterval(uint32_t intervalMs)
{
    return SetInterval(ExtAdc, intervalMs);
}
void le_ExtAdc_MeasureNow()
{
    MeasureNow(ExtAdc);
}
le_result_t le_ExtAdc_SetConverter(uint32_t mask, double min, double max)
{
    return SetConverter(ExtAdc, mask, min, max);
}
void le_ExtAdc_SetInterface(uint32_t mask, uint32_t interfaceType)
{
    SetInterface(ExtAdc, mask, interfaceType);
}
le_result_t le_ExtAdc_SetEdges(uint32_t mask, double low, double high, double hysteresis)
{
    return SetEdges(ExtAdc, mask, low, high, hysteresis);
}
le_result_t le_ExtAdc_MutexLock()
{
    return MutexLock(ExtAdc);
}
void le_ExtAdc_MutexUnlock()
{
    MutexUnlock(ExtAdc);
}
le_ExtAdc_ValueHandlerRef_t le_ExtAdc_AddOnValueHandler(uint8_t mask,
                                                        le_ExtAdc_ValueHandlerFunc_t handler,
                                                        void* contextPtr)
{
    return AddHandler(ExtAdc, ExtAdc.Hndlers, ExtAdc.HandlersPool, mask, handler, contextPtr);
}
void le_ExtAdc_RemoveOnValueHandler(le_ExtAdc_ValueHandlerRef_t ref)
{
    RemoveHandler(ExtAdc, ExtAdc.Hndlers, ref);
}
le_ExtAdc_AlertHandlerRef_t le_ExtAdc_AddOnAlertHandler(uint8_t mask,
                                                        le_ExtAdc_AlertHandlerFunc_t handler,
                                                        void* contextPtr)
{
    return AddHandler(ExtAdc, ExtAdc.AlertHndlers, ExtAdc.AlertHandlersPool, mask, handler,
                      contextPtr);
}
void le_ExtAdc_RemoveOnAlertHandler(le_ExtAdc_AlertHandlerRef_t ref)
{
    RemoveHandler(ExtAdc, ExtAdc.AlertHndlers, ref);
}

// ---- the two-input add-on converter

void StartAddONUC()
{
    Start(ExtAdcAddON);
    le_ExtAdcAddON_SetFileDescriptor(DEFAULT_BUS);
    le_ExtAdcAddON_SetDeviceAddress(ADDR_6CH);
}

le_result_t le_ExtAdcAddON_SetDeviceAddress(uint32_t address)
{
    return SetDeviceAddress(ExtAdcAddON, address);
}
le_result_t le_ExtAdcAddON_SetGain(uint32_t mask, uint32_t gainCode)
{
    return SetGain(ExtAdcAddON, mask, gainCode);
}
le_result_t le_ExtAdcAddON_SetConversionSpeed(uint32_t speed)
{
    return SetConversionSpeed(ExtAdcAddON, speed);
}
le_result_t le_ExtAdcAddON_SetFileDescriptor(const char* path)
{
    return SetFileDescriptor(ExtAdcAddON, path);
}
le_result_t le_ExtAdcAddON_GetValue(uint32_t channel, uint16_t* rawPtr, double* percentPtr,
                                    double* valuePtr)
{
    return GetValue(ExtAdcAddON, channel, rawPtr, percentPtr, valuePtr);
}
le_result_t le_ExtAdcAddON_RequestValue(uint32_t channel, le_ExtAdc_ReadingDoneFunc_t done,
                                        void* contextPtr)
{
    return RequestValue(ExtAdcAddON, channel, done, contextPtr);
}
le_result_t le_ExtAdcAddON_SetInterval(uint32_t intervalMs)
{
    return SetInterval(ExtAdcAddON, intervalMs);
}
void le_ExtAdcAddON_MeasureNow()
{
    MeasureNow(ExtAdcAddON);
}
le_result_t le_ExtAdcAddON_SetConverter(uint32_t mask, double min, double max)
{
    return SetConverter(ExtAdcAddON, mask, min, max);
}
void le_ExtAdcAddON_SetInterface(uint32_t mask, uint32_t interfaceType)
{
    SetInterface(ExtAdcAddON, mask, interfaceType);
}
le_result_t le_ExtAdcAddON_SetEdges(uint32_t mask, double low, double high, double hysteresis)
{
    return SetEdges(ExtAdcAddON, mask, low, high, hysteresis);
}
ConverterCounters le_ExtAdc_Counters()
{
    return {ExtAdc.Readings.load(), ExtAdc.FailedTrials.load()};
}
ConverterCounters le_ExtAdcAddON_Counters()
{
    return {ExtAdcAddON.Readings.load(), ExtAdcAddON.FailedTrials.load()};
}
le_result_t le_ExtAdcAddON_MutexLock()
{
    return MutexLock(ExtAdcAddON);
}
void le_ExtAdcAddON_MutexUnlock()
{
    MutexUnlock(ExtAdcAddON);
}
le_ExtAdc_ValueHandlerRef_t le_ExtAdcAddON_AddOnValueHandler(uint8_t mask,
                                                             le_ExtAdc_ValueHandlerFunc_t handler,
                                                             void* contextPtr)
{
    return AddHandler(ExtAdcAddON, ExtAdcAddON.Hndlers, ExtAdcAddON.HandlersPool, mask, handler,
                      contextPtr);
}
void le_ExtAdcAddON_RemoveOnValueHandler(le_ExtAdc_ValueHandlerRef_t ref)
{
    RemoveHandler(ExtAdcAddON, ExtAdcAddON.Hndlers, ref);
}
le_ExtAdc_AlertHandlerRef_t le_ExtAdcAddON_AddOnAlertHandler(uint8_t mask,
                                                             le_ExtAdc_AlertHandlerFunc_t handler,
                                                             void* contextPtr)
{
    return AddHandler(ExtAdcAddON, ExtAdcAddON.AlertHndlers, ExtAdcAddON.AlertHandlersPool, mask,
                      handler, contextPtr);
}
void le_ExtAdcAddON_RemoveOnAlertHandler(le_ExtAdc_AlertHandlerRef_t ref)
{
    RemoveHandler(ExtAdcAddON, ExtAdcAddON.AlertHndlers, ref);
}
