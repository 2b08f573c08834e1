/*
 * Publishes the gateway's mode, version, run state and link counters to the Data Hub and builds
 * the service status line. StartStatus fixes the mode, creates the resources, publishes once and
 * then starts a repeating timer whose handler publishes again. Each publication takes fresh
 * counter values from the radio, Modbus, converter, bus check and system modules and compares them
 * by position with the table filled at the start. Only differences are pushed, while the heartbeat
 * and the service status go out each time. The mode must therefore be set before the table is
 * built and must not change afterwards.
 */
#include "Status.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "QuenmiraComponent.h"
#include "common/BusCheck.h"
#include "converter/UniversalConverter.h"
#include "enocean/EnOcean.h"
#include "io.h"
#include "le_event.h"
#include "le_log.h"
#include "le_sys.h"
#include "le_timer.h"
#include "modbus/Modbus.h"
#include "quenmira_version.h"

namespace
{
// Decides which counters exist, so it is written once, before CreateCounters; until then
// StatusLine reports "none".
uint8_t Mode = MODE_NONE;
le_timer_Ref_t Timer = nullptr;
bool Started = false;

// A counter and what was last published of it; a negative last value: never published.
struct Published
{
    // The pointer is kept, not a copy of the text, so the string must live as long as the process;
    // the callers here pass literals.
    const char* path;
    const char* units;
    double last;
};

std::vector<Published> Numbers;
// Starts at a value a version count does not reach in practice, so the first publication in
// EnOcean mode sends the list.
uint64_t UnknownVersionPublished = UINT64_MAX;

// Seconds since the epoch with a fraction: 5 s and 250000000 ns give 5.25. This is the wall clock,
// which may be stepped, so it serves as a timestamp and not for measuring durations.
double Now()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

const char* ModeName(uint8_t mode)
{
    switch (mode)
    {
        case MODE_ENOCEAN:
            return "enocean";
        case MODE_CONVERTER:
            return "converter";
        case MODE_ADDON_ONLY:
            return "addon";
        default:
            return "none";
    }
}

void AddNumber(const char* path, const char* units)
{
    io_CreateInput(path, IO_DATA_TYPE_NUMERIC, units);
    // With -1 as the last value even a counter standing at 0 differs from it, so the first Publish
    // sends every counter.
    Numbers.push_back({path, units, -1});
}

// The current value of every counter, in the order AddNumber created them.
std::vector<double> Values()
{
    std::vector<double> v;
    if (Mode == MODE_ENOCEAN)
    {
        const RadioCounters r = RadioStatus();
        for (uint64_t n : {r.telegrams, r.unknown, r.sent, r.refused, r.headerCrc, r.dataCrc,
                           r.badLength, r.cutOff})
            v.push_back(static_cast<double>(n));
    }
    const ModbusCounters m = ModbusStatus();
    for (uint64_t n : {m.requests, m.answers, m.timeouts, m.crcErrors, m.exceptions,
                       static_cast<uint64_t>(m.queueDepth), static_cast<uint64_t>(m.queueHigh)})
        v.push_back(static_cast<double>(n));
    if (Mode == MODE_CONVERTER)
    {
        const ConverterCounters c = le_ExtAdc_Counters();
        v.push_back(static_cast<double>(c.readings));
        v.push_back(static_cast<double>(c.failedTrials));
    }
    const ConverterCounters a = le_ExtAdcAddON_Counters();
    v.push_back(static_cast<double>(a.readings));
    v.push_back(static_cast<double>(a.failedTrials));
    v.push_back(static_cast<double>(BusChecksFailed()));
    v.push_back(static_cast<double>(le_sys_RebootRequests()));
    return v;
}

void CreateCounters()
{
    if (Mode == MODE_ENOCEAN)
    {
        AddNumber("status/radio/telegrams", "count");
        AddNumber("status/radio/unknown_telegrams", "count");
        AddNumber("status/radio/sent", "count");
        AddNumber("status/radio/refused", "count");
        AddNumber("status/radio/dropped/header_crc", "count");
        AddNumber("status/radio/dropped/data_crc", "count");
        AddNumber("status/radio/dropped/length", "count");
        AddNumber("status/radio/dropped/timeout", "count");
        // Created directly and not through AddNumber: it is JSON, has no slot in Values, and is
        // tracked by its version instead.
        io_CreateInput("status/radio/unknown_senders", IO_DATA_TYPE_JSON, "");
    }
    AddNumber("status/modbus/requests", "count");
    AddNumber("status/modbus/answers", "count");
    AddNumber("status/modbus/timeouts", "count");
    AddNumber("status/modbus/crc_errors", "count");
    AddNumber("status/modbus/exceptions", "count");
    AddNumber("status/modbus/queue_depth", "count");
    AddNumber("status/modbus/queue_high", "count");
    if (Mode == MODE_CONVERTER)
    {
        AddNumber("status/converter/readings", "count");
        AddNumber("status/converter/failed_trials", "count");
    }
    AddNumber("status/addon_converter/readings", "count");
    AddNumber("status/addon_converter/failed_trials", "count");
    AddNumber("status/bus_checks_failed", "count");
    AddNumber("status/reboot_requests", "count");
}

// The Data Hub's round trips of the period, in whole ms: finer would change at every period
// and write to the disk for nothing.
void PublishRoundTrips(double now)
{
    // Kept between calls; -1 cannot equal a rounded time, so the first measured period is
    // published even when it rounds to 0.
    static double lastP50 = -1, lastMax = -1;
    double p50 = 0, most = 0;
    // Without a measurement for the period nothing is pushed, and the last published figures stay
    // as they are.
    if (!io_TakeRoundTrips(&p50, &most)) return;
    // Adding 0.5 before the cast rounds to the nearest whole ms: 2.4 becomes 2 and 2.5 becomes 3.
    const double roundedP50 = static_cast<double>(static_cast<int64_t>(p50 + 0.5));
    const double roundedMax = static_cast<double>(static_cast<int64_t>(most + 0.5));
    if (roundedP50 != lastP50) io_PushNumeric("status/datahub/round_trip_p50", now, roundedP50);
    if (roundedMax != lastMax) io_PushNumeric("status/datahub/round_trip_max", now, roundedMax);
    lastP50 = roundedP50;
    lastMax = roundedMax;
}

void Publish(bool heartbeat)
{
    const double now = Now();
    if (heartbeat) io_PushTrigger("status/heartbeat", now);
    const std::vector<double> values = Values();
    // Pairs path and value by index; the double bound keeps the loop inside both vectors if their
    // lengths ever differ.
    for (size_t i = 0; i < Numbers.size() && i < values.size(); i++)
    {
        if (values[i] == Numbers[i].last) continue;
        io_PushNumeric(Numbers[i].path, now, values[i]);
        Numbers[i].last = values[i];
    }
    // The version is compared first, so the JSON text is built only when the list has changed.
    if (Mode == MODE_ENOCEAN && UnknownSendersVersion() != UnknownVersionPublished)
    {
        io_PushJson("status/radio/unknown_senders", now, UnknownSendersJson().c_str());
        UnknownVersionPublished = UnknownSendersVersion();
    }
    PublishRoundTrips(now);
    le_event_SetServiceStatus(StatusLine().c_str());
}

// When learn mode ends, in seconds since the epoch; 0 while it is off. The window runs on the
// gateway's own clock: its rest is added to the time of day.
double LearnUntil()
{
    if (!LearnMode) return 0;
    const uint64_t end = LearnModeTime + LEARN_WINDOW_MS;
    const uint64_t now = UserTimeMs();
    // With end at 95000 and now at 65000, 30 s are added to the time of day. The comparison comes
    // before the subtraction because the unsigned difference would wrap once the window has
    // passed; then the present time is returned.
    return Now() + (end > now ? static_cast<double>(end - now) / 1000.0 : 0.0);
}

void PublishLearnUntil()
{
    io_PushNumeric("status/learn_until", Now(), LearnUntil());
}

void OnPeriod(le_timer_Ref_t)
{
    Publish(true);
}

// A clean end (the loop stopped): whoever watches knows at once that the gateway is gone. An
// end from inside a handler (a Data Hub that went away) pushes nothing.
void AtExit()
{
    if (!Started || le_event_LoopIsRunning()) return;
    io_PushBoolean("status/running", Now(), false);
}
}  // namespace

uint32_t StatusPeriodMs()
{
    const char* text = getenv("QUENMIRA_STATUS_PERIOD_MS");
    if (text == nullptr || *text == '\0') return STATUS_PERIOD_MS;
    char* end = nullptr;
    const unsigned long ms = strtoul(text, &end, 10);
    // Text without digits or with a trailing unit, such as "60s", leaves end on a character other
    // than the terminator. The minus sign needs its own test because strtoul accepts it and wraps
    // the number. The upper limit keeps the cast below from cutting the value.
    if (*end != '\0' || text[0] == '-' || ms < 1000 || ms > UINT32_MAX)
    {
        LE_WARN("QUENMIRA_STATUS_PERIOD_MS '%s' is not a whole number of ms from 1000 on; %u taken",
                text, STATUS_PERIOD_MS);
        return STATUS_PERIOD_MS;
    }
    return static_cast<uint32_t>(ms);
}

void StartStatus(uint8_t mode)
{
    // A second call does nothing, so the first mode stays and no counter enters the table twice.
    if (Started) return;
    Started = true;
    Mode = mode;
    const double now = Now();
    io_CreateInput("status/mode", IO_DATA_TYPE_STRING, "");
    io_CreateInput("status/version", IO_DATA_TYPE_STRING, "");
    io_CreateInput("status/started", IO_DATA_TYPE_NUMERIC, "s");
    io_CreateInput("status/running", IO_DATA_TYPE_BOOLEAN, "");
    io_CreateInput("status/heartbeat", IO_DATA_TYPE_TRIGGER, "");
    io_CreateInput("status/period", IO_DATA_TYPE_NUMERIC, "s");
    io_CreateInput("status/datahub/round_trip_p50", IO_DATA_TYPE_NUMERIC, "ms");
    io_CreateInput("status/datahub/round_trip_max", IO_DATA_TYPE_NUMERIC, "ms");
    CreateCounters();
    if (mode == MODE_ENOCEAN)
    {
        io_CreateInput("status/learn_until", IO_DATA_TYPE_NUMERIC, "s");
        PublishLearnUntil();
        // The call above publishes the value at the start; later changes come through this
        // callback.
        Uplinks.LearnChanged = PublishLearnUntil;
    }
    io_PushString("status/mode", now, ModeName(mode));
    io_PushString("status/version", now, QUENMIRA_VERSION);
    io_PushNumeric("status/started", now, now);
    io_PushBoolean("status/running", now, true);
    io_PushNumeric("status/period", now, StatusPeriodMs() / 1000.0);
    // Comes after the resources are created and before the timer starts, so the first values do
    // not wait a whole period.
    Publish(true);
    Timer = le_timer_Create("Status");
    le_timer_SetMsInterval(Timer, StatusPeriodMs());
    // A repeat count of 0 means the timer runs without end.
    le_timer_SetRepeat(Timer, 0);
    le_timer_SetHandler(Timer, OnPeriod);
    le_timer_Start(Timer);
    // The gateway starts its mode on its loop and says at its end that it stopped; a test that
    // drives the module without a loop has nothing to say it to once it ends.
    if (le_event_LoopIsRunning()) atexit(AtExit);
}

void PublishStatus()
{
    // Leaves the timer alone, so the next periodic publication comes when it would have; counters
    // sent here are not sent again unless they change.
    Publish(true);
}

// Grows by what there is to tell, for example "enocean, 12 telegrams, Modbus 5 answers, 1
// timeouts; last problem: ...". The Modbus part appears only after a first request, and the
// problem only once one has been logged.
std::string StatusLine()
{
    std::string line = ModeName(Mode);
    if (Mode == MODE_ENOCEAN) line += ", " + std::to_string(RadioStatus().telegrams) + " telegrams";
    const ModbusCounters m = ModbusStatus();
    if (m.requests > 0)
    {
        line += ", Modbus " + std::to_string(m.answers) + " answers, " +
                std::to_string(m.timeouts) + " timeouts";
    }
    const std::string problem = le_log_LastProblem();
    if (!problem.empty()) line += "; last problem: " + problem;
    return line;
}
