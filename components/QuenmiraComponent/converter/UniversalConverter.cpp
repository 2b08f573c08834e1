#include "UniversalConverter.h"

#include <atomic>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "le_clock.h"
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

// One converter's driver. Fields under Key unless atomic.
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
    // The thread of this generation samples; a new one is started with the next generation.
    std::atomic<bool> IsLooperRunning{false};
    std::atomic<uint32_t> Generation{0};
    le_thread_Ref_t AppThreadRef = nullptr;
    // Threads told to stop and not joined yet: a join waits until no client holds Key here.
    std::vector<le_thread_Ref_t> Retired = {};
    le_mutex_Ref_t Key = nullptr;
    // Locks a client took with MutexLock on the loop's thread and not yet released.
    int ClientLocks = 0;
    AdcValueHandler* Hndlers = nullptr;
    AdcAlertHandler* AlertHndlers = nullptr;
    le_mem_PoolRef_t HandlersPool = nullptr;
    le_mem_PoolRef_t AlertHandlersPool = nullptr;
};

AdcDriver ExtAdc{.channels = 4, .sign = SignRule::Complement};
AdcDriver ExtAdcAddON{.channels = 2, .sign = SignRule::LowBits};

// The driver whose sampling thread this is, if any.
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

// As on the module ("/sbin/reboot -f"): a bus that does not answer its check takes a reboot.
void Reboot(const char* why)
{
    LE_INFO("%s", why);
    le_sys_ForceReboot(why);
}

// One bus transaction: bus check, configuration byte, then the ready poll until the status
// byte says the result is in. buf[2] must come with its top bit set.
bool ReadW(AdcDriver& d, uint8_t address, uint8_t config, uint8_t buf[3])
{
    if (d.FDescription.empty()) return false;
    int fd = le_i2c_Open(d.FDescription.c_str());
    if (fd <= 0)
    {
        Reboot("I2C BUS not presented");
        return false;
    }
    if (le_i2c_SetSlave(fd, BUS_CHECK_ADDRESS) != 0)
    {
        Reboot("I2C BUS not presented");
    }
    else
    {
        uint8_t probe;
        if (le_i2c_Read(fd, &probe, 1) == 1)
            LE_INFO("I2C BUS OK.");
        else
            Reboot("I2C Address Error");
    }
    if (le_i2c_SetSlave(fd, address) != 0 || le_i2c_Write(fd, &config, 1) != 1)
    {
        le_i2c_Close(fd);
        return false;
    }
    // The sampling thread stops polling when it is told to end, so a stop never waits on a
    // converter; the trial then fails.
    auto stopping = [&d] { return SamplingFor == &d && !d.IsLooperRunning.load(); };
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

// Median of five trials; a failed trial counts 0, and codes order as unsigned 16-bit numbers.
uint16_t MedianCode(AdcDriver& d, int index)
{
    uint16_t slots[TRIALS] = {};
    uint8_t address = static_cast<uint8_t>((MCP342X_BASE_ADDRESS | d.DeviceAddress) >> 1);
    uint8_t config = ConfigByte(d, index);
    for (int trial = 0; trial < TRIALS; trial++)
    {
        uint8_t buf[3] = {0, 0, MCP342X_RDY};
        if (!ReadW(d, address, config, buf)) continue;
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
    return slots[TRIALS / 2];
}

le_result_t GetValue(AdcDriver& d, uint32_t channel, uint16_t* rawPtr, double* percentPtr,
                     double* valuePtr)
{
    if (!Started(d)) return LE_FAULT;
    Locked lock(d);
    int index = ChannelIndex(d, channel);
    if (index < 0) return LE_BAD_PARAMETER;
    const Scale scale = d.ConversionSpeed.load() == RESOLUTION_16_BIT ? SCALE_16_BIT : SCALE_12_BIT;
    uint16_t r = MedianCode(d, index);
    if (rawPtr) *rawPtr = r;

    double sign = 1;
    uint16_t m = r;
    if (static_cast<int16_t>(r) < 0)
    {
        sign = -1;
        m = d.sign == SignRule::Complement ? static_cast<uint16_t>(~r) : (r & 0x7FFF);
    }
    const ChannelScale& s = d.MinMaxADC[index];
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

// ---- the sampling thread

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

// A channel's reading of this cycle, taken once when it succeeds.
bool Measure(AdcDriver& d, int index, Reading* readings)
{
    Reading& r = readings[index];
    if (r.measured) return true;
    r.measured = GetValue(d, 1u << index, &r.raw, &r.percent, &r.value) == LE_OK;
    return r.measured;
}

template <typename StillMine>
void Cycle(AdcDriver& d, StillMine mine)
{
    Locked lock(d);
    // Told to stop while waiting for the lock (a client held it): no cycle more.
    if (!mine()) return;
    LE_INFO("LOOPER ON");
    Reading readings[MAX_CHANNELS] = {};
    LE_INFO("Get value trial");
    for (AdcValueHandler* h = d.Hndlers; h != nullptr;)
    {
        AdcValueHandler* next = h->Next;  // a handler may remove itself
        for (int i = 0; i < d.channels; i++)
        {
            if (!(h->Mask & (1u << i)) || !Measure(d, i, readings)) continue;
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
            if (!(h->Mask & (1u << i)) || !Measure(d, i, readings)) continue;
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

struct LooperStart
{
    AdcDriver* driver;
    uint32_t generation;
};

void* Looper(void* contextPtr)
{
    LooperStart start = *static_cast<LooperStart*>(contextPtr);
    delete static_cast<LooperStart*>(contextPtr);
    AdcDriver& d = *start.driver;
    SamplingFor = &d;
    auto mine = [&d, gen = start.generation]
    { return d.IsLooperRunning.load() && d.Generation.load() == gen; };
    auto told = [&] { return !mine(); };
    while (mine())
    {
        Cycle(d, mine);
        if (!mine()) break;
        uint32_t timer = d.Timer.load();
        if (!le_clock_SleepMsUnless(timer % 1000, told)) break;
        for (uint32_t step = 0; step < timer / 1000 && mine(); step++)
        {
            if (!le_clock_SleepMsUnless(1000, told)) break;
            if (d.MeasureNow.exchange(false)) break;
        }
    }
    return nullptr;
}

bool IsHandlerActive(const AdcDriver& d)
{
    return d.Hndlers != nullptr || d.AlertHndlers != nullptr;
}

// Joins the threads told to stop, when that cannot wait on a lock this thread holds.
void JoinRetired(AdcDriver& d)
{
    if (d.ClientLocks > 0 || SamplingFor == &d) return;
    for (le_thread_Ref_t t : d.Retired)
        le_thread_Join(t, nullptr);
    d.Retired.clear();
}

// Called with Key held.
void StartLooper(AdcDriver& d)
{
    if (d.IsLooperRunning.load()) return;
    uint32_t generation = d.Generation.fetch_add(1) + 1;
    d.IsLooperRunning.store(true);
    d.AppThreadRef = le_thread_Create("AppThread", Looper, new LooperStart{&d, generation});
    le_thread_SetJoinable(d.AppThreadRef);
    le_thread_Start(d.AppThreadRef);
}

// Tells the sampling thread to end after its current cycle; called with Key held. The join
// happens once Key is released (JoinRetired).
void StopLooper(AdcDriver& d)
{
    d.IsLooperRunning.store(false);
    d.Generation.fetch_add(1);
    le_clock_WakeSleepers();
    if (d.AppThreadRef) d.Retired.push_back(d.AppThreadRef);
    d.AppThreadRef = nullptr;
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
        StartLooper(d);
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
    JoinRetired(d);
}

void Start(AdcDriver& d)
{
    if (Started(d))
    {
        // A running thread stops; its handlers stay and the next one added starts sampling
        // again. Lock and pools stay: a sampling cycle or a client may hold the lock.
        Locked lock(d);
        StopLooper(d);
    }
    JoinRetired(d);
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
    d.Timer.store(intervalMs);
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

void MutexLock(AdcDriver& d)
{
    if (!Started(d)) return;
    le_mutex_Lock(d.Key);
    d.ClientLocks++;
    LE_INFO("MUTEX ON");
}

void MutexUnlock(AdcDriver& d)
{
    if (!Started(d) || d.ClientLocks == 0) return;
    LE_INFO("MUTEX OFF");
    d.ClientLocks--;
    le_mutex_Unlock(d.Key);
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
void le_ExtAdc_MutexLock()
{
    MutexLock(ExtAdc);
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
void le_ExtAdcAddON_MutexLock()
{
    MutexLock(ExtAdcAddON);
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
