/*
 * Bridges one Modbus I/O board to Data Hub resources under "addon/". A repeating timer queues a
 * register read; the answer comes back through the link's receive handler, which scales eight
 * analog values, unpacks eight digital bits and pushes them as inputs. In the other direction,
 * pushes on the outputs become coil and register writes, or change the slave address, polling
 * interval and line speed. Both directions share the global settings and the eight channel
 * records, whose addresses serve as handler contexts. Initialisation comes first; teardown clears
 * every reference it releases.
 */
#include "ModbusBoard8i8oOctave.h"

#include <cmath>
#include <cstdio>

#include "le_log.h"

BoardSettings8i8oType BoardSettings8i8o;
Input8i8oType Input8i8o_1, Input8i8o_2, Input8i8o_3, Input8i8o_4, Input8i8o_5, Input8i8o_6,
    Input8i8o_7, Input8i8o_8;
// Null before initialisation and after teardown, so the interval and speed handlers test it before
// touching the timer.
le_timer_Ref_t TimerRef = nullptr;

namespace
{
// Index 0 is channel 1. The answer decoder relies on this order to match bits and registers to
// channels.
Input8i8oType* const Inputs[] = {&Input8i8o_1, &Input8i8o_2, &Input8i8o_3, &Input8i8o_4,
                                 &Input8i8o_5, &Input8i8o_6, &Input8i8o_7, &Input8i8o_8};

// Polling runs at this period until a usable interval is pushed.
constexpr uint32_t FIRST_POLL_MS = 60000;

// The ten-bit converter's full scale, and the live-zero offset and span, in counts. Reading
// and writing use these exact, slightly different, constants.
constexpr double READ_FULL_SCALE = 982.08;
constexpr double READ_OFFSET = 197.016;
constexpr double READ_SPAN = 785.064;
constexpr double WRITE_FULL_SCALE = 981.08;
constexpr double WRITE_OFFSET = 197.016;
constexpr double WRITE_SPAN = 784.064;

// Truncated toward zero; negatives and NaN give 0, values past the range its largest value.
uint32_t NumericToUnsigned(double value)
{
    // Written as a negated comparison because every comparison with NaN is false, so NaN leaves
    // here too. The range checks come before the cast, since converting an out-of-range double to
    // an integer is undefined in C++.
    if (!(value > 0)) return 0;
    if (value >= 4294967295.0) return 0xFFFFFFFF;
    return static_cast<uint32_t>(value);
}

int32_t NumericToInt(double value)
{
    // NaN would pass both range checks below as false and reach the cast, so it is sorted out
    // first.
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return INT32_MAX;
    if (value <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Builds the eight-byte request with address and data high byte first. The last two bytes stay
// zero because the link fills in the CRC on sending. The slave address is copied in now, so a
// later address change does not touch requests already queued.
void Queue(uint8_t function, uint16_t address, uint16_t data)
{
    const uint8_t request[MODBUS_REQUEST_LEN] = {BoardSettings8i8o.SlaveAddress,
                                                 function,
                                                 static_cast<uint8_t>(address >> 8),
                                                 static_cast<uint8_t>(address & 0xFF),
                                                 static_cast<uint8_t>(data >> 8),
                                                 static_cast<uint8_t>(data & 0xFF),
                                                 0,
                                                 0};
    // Refused only while the link is stopped, which a push or a poll never meets in use.
    le_result_t result = ModbusSendOwnRequest(request, sizeof request);
    if (result != LE_OK)
        LE_WARN("Modbus request %02x%02x%02x%02x%02x%02x not queued (%d).", request[0], request[1],
                request[2], request[3], request[4], request[5], result);
}

// A poll that still waits for the line is not queued again (the link keeps one).
void Timer(le_timer_Ref_t)
{
    Queue(MB_READ_HOLDING_REGISTERS, B8I8O_REG_FIRST_POLLED, B8I8O_POLL_COUNT);
}

// The link hands every accepted answer, also those to other applications' requests: only a
// whole answer to this board's poll is read.
void DataReceive(const uint8_t* frame, size_t length, void* contextPtr)
{
    // The length test comes first so that the function byte exists before it is read.
    if (length < 2 || frame[1] != MB_READ_HOLDING_REGISTERS) return;
    auto* settings = static_cast<BoardSettings8i8oType*>(contextPtr);
    // The loop below reads as far as frame[22], so the exact length must hold before any data is
    // used. An answer from a slave other than the one now configured is ignored, even if it was
    // polled before the address changed.
    if (length != B8I8O_POLL_ANSWER_LEN || frame[2] != 2 * B8I8O_POLL_COUNT ||
        frame[0] != settings->SlaveAddress)
    {
        return;
    }
    for (int i = 0; i < 8; i++)
    {
        const Input8i8oType& in = *Inputs[i];
        // Data starts at frame[3]. The analog registers begin at frame[7], two bytes each, high
        // byte first: channel 1 is in bytes 7 and 8, channel 8 in bytes 21 and 22.
        double value = AnalogPercent8i8o(in.Interface, frame[2 * i + 7], frame[2 * i + 8]);
        io_PushNumeric(in.AnalogPath, 0, value);
        // Bit 0 belongs to channel 1, so a byte of 0x05 makes channels 1 and 3 true and the rest
        // false.
        io_PushBoolean(in.DigitalPath, 0, (frame[4] >> i) & 1);
    }
    LE_INFO("Values Pushed.");
}

void HandleOutput8i8oPush(double, bool value, void* contextPtr)
{
    auto* in = static_cast<Input8i8oType*>(contextPtr);
    // Coils count from 0 and channels from 1: channel 8 drives coil 7.
    Queue(MB_WRITE_SINGLE_COIL, static_cast<uint16_t>(in->Channel - 1),
          value ? MB_COIL_ON : MB_COIL_OFF);
}

// Scaled by the interface in force now: a later change of interface rewrites nothing.
void WriteThreshold(const Input8i8oType& in, uint16_t base, double percent)
{
    // A channel's threshold registers lie two apart from the next channel's: channel 1 writes base
    // + 2, channel 8 base + 16.
    Queue(MB_WRITE_SINGLE_REGISTER, static_cast<uint16_t>(2 * in.Channel + base),
          ThresholdCounts8i8o(in.Interface, percent));
}

void HandleThresholdHtoL8i8oPush(double, double value, void* contextPtr)
{
    WriteThreshold(*static_cast<Input8i8oType*>(contextPtr), B8I8O_REG_HTOL_BASE, value);
}

void HandleThresholdLtoH8i8oPush(double, double value, void* contextPtr)
{
    WriteThreshold(*static_cast<Input8i8oType*>(contextPtr), B8I8O_REG_LTOH_BASE, value);
}

void HandleInterface8i8oPush(double, double value, void* contextPtr)
{
    // Takes effect with the next answer decoded and the next threshold pushed. Only the value 1
    // selects the live-zero scaling; any other number gets the plain one.
    static_cast<Input8i8oType*>(contextPtr)->Interface = NumericToInt(value);
}

void HandleInterval8i8oPush(double, double value, void*)
{
    // Seconds to whole milliseconds: 2.5 gives 2500. Zero, negative, NaN and anything under a
    // millisecond come out as 0 and leave the current interval alone.
    uint32_t ms = NumericToUnsigned(value * 1000);
    if (ms == 0) return;
    LE_INFO("Set Timer");
    if (TimerRef) le_timer_SetMsInterval(TimerRef, ms);
}

void HandleSettingsAddress8i8oPush(double, double value, void* contextPtr)
{
    static_cast<BoardSettings8i8oType*>(contextPtr)->SlaveAddress =
        static_cast<uint8_t>(NumericToUnsigned(value) & 0xFF);
}

void HandleBoundrate8i8oPush(double, double value, void*)
{
    // An unchanged or unsupported speed also ends here, so the link is not interrupted and its
    // queue survives.
    if (le_EModbus_SetBaudRate(NumericToUnsigned(value)) != LE_OK) return;
    LE_INFO("Baud Rate.");
    if (TimerRef) le_timer_Stop(TimerRef);
    // The stored speed is only applied when the port is opened by a start, hence the full stop and
    // start. Stopping drops all queued requests, other clients' included, but the receive handler
    // stays registered.
    le_EModbus_Stop();
    le_EModbus_Start();
    if (TimerRef) le_timer_Start(TimerRef);
}

// Creates an output of the board. A failure is logged and never fatal; the caller then sets no
// default, and adds the handler in any case. Per-channel failures log the path, then the text
// with the channel digit.
bool CreateSetting(const char* path, io_DataType_t type, const char* units, const char* failure,
                   const char* digit = nullptr)
{
    if (io_CreateOutput(path, type, units) == LE_OK) return true;
    if (digit == nullptr)
    {
        LE_INFO("%s", failure);
        return false;
    }
    LE_INFO("%s", path);
    LE_INFO("%s %s", failure, digit);
    return false;
}

// A numeric output of a channel: its prefix and digit make its path.
io_NumericPushHandlerRef_t ChannelSetting(const char* prefix, const char* digit, double value,
                                          io_NumericPushHandlerFunc_t handler, Input8i8oType& in,
                                          const char* failure)
{
    char path[50];
    snprintf(path, sizeof path, "%s%s", prefix, digit);
    if (CreateSetting(path, IO_DATA_TYPE_NUMERIC, "", failure, digit))
        io_SetNumericDefault(path, value);
    // The channel record is the handler's context, so it must outlive the registration; the
    // records are globals.
    return io_AddNumericPushHandler(path, handler, &in);
}

void InitChannel(Input8i8oType& in, uint8_t channel)
{
    // One character holds the channel number, which therefore has to stay between 1 and 9.
    const char digit[2] = {static_cast<char>('0' + channel), '\0'};
    char path[50];
    in.Channel = channel;
    snprintf(in.AnalogPath, sizeof in.AnalogPath, "addon/analog_input%s", digit);
    if (io_CreateInput(in.AnalogPath, IO_DATA_TYPE_NUMERIC, "percent") != LE_OK)
        LE_INFO("Failed to create Data Hub Input Analog %s", digit);
    snprintf(in.DigitalPath, sizeof in.DigitalPath, "addon/digital_input%s", digit);
    if (io_CreateInput(in.DigitalPath, IO_DATA_TYPE_BOOLEAN, "") != LE_OK)
        LE_INFO("Failed to create Data Hub Input %s", digit);

    in.InterfaceHandlerRef =
        ChannelSetting("addon/modbus_interface", digit, 0, HandleInterface8i8oPush, in,
                       "Failed to create Data Hub Interface Numeric");
    snprintf(path, sizeof path, "addon/digital_output%s", digit);
    if (CreateSetting(path, IO_DATA_TYPE_BOOLEAN, "", "Failed to create Data Hub Output Numeric",
                      digit))
        io_SetBooleanDefault(path, false);
    in.OutputHandlerRef = io_AddBooleanPushHandler(path, HandleOutput8i8oPush, &in);
    in.HtoLHandlerRef = ChannelSetting("addon/h_to_l", digit, 0, HandleThresholdHtoL8i8oPush, in,
                                       "Failed to create Data Hub HL Numeric");
    in.LtoHHandlerRef = ChannelSetting("addon/l_to_h", digit, 100, HandleThresholdLtoH8i8oPush, in,
                                       "Failed to create Data Hub HL Numeric");
}

// Clearing the reference makes a repeated removal harmless, so the handlers can be removed on
// their own and again during full teardown.
template <typename Ref>
void RemoveNumeric(Ref& ref)
{
    if (ref == nullptr) return;
    io_RemoveNumericPushHandler(ref);
    ref = nullptr;
}
}  // namespace

double AnalogPercent8i8o(int32_t interface, uint8_t hi, uint8_t lo)
{
    if (interface == 1)
    {
        // Counts at or below the live zero read as 0 percent. Bytes 2 and 77 make 589 counts: (589
        // - 197.016) * 100 / 785.064 is about 49.93.
        double value = (hi * 256.0 + lo - READ_OFFSET) * 100 / READ_SPAN;
        return value < 0 ? 0 : value;
    }
    // Only the low ten bits count. Bytes 1 and 235 make 491, about 50 percent; the largest
    // reading, 1023, gives about 104.2, as there is no upper clamp.
    return ((hi & 3) * 256.0 + lo) * 100 / READ_FULL_SCALE;
}

uint16_t ThresholdCounts8i8o(int32_t interface, double percent)
{
    // At 50 percent, interface 1 gives 589.048 and the other scaling 490.54, truncated to 589 and
    // 490 counts.
    double counts = interface == 1 ? percent / 100 * WRITE_SPAN + WRITE_OFFSET
                                   : percent / 100 * WRITE_FULL_SCALE;
    // Past the register's range the threshold stays at its top rather than wrapping round to
    // a small one.
    uint32_t n = NumericToUnsigned(counts);
    return static_cast<uint16_t>(n > 0xFFFF ? 0xFFFF : n);
}

void InitBoard8i8o()
{
    // The link must have been started once before a receive handler can be added; earlier, the
    // registration returns null.
    le_EModbus_Start();
    BoardSettings8i8o.ReceiveHandlerRef =
        le_EModbus_AddOnReceiveHandler(DataReceive, &BoardSettings8i8o);

    // Its handler comes last, once the polling timer exists.
    if (CreateSetting("addon/modbus_interval", IO_DATA_TYPE_NUMERIC, "s",
                      "Failed to create Interval"))
        io_SetNumericDefault("addon/modbus_interval", 5);
    if (CreateSetting("addon/modbus_address", IO_DATA_TYPE_NUMERIC, "",
                      "Failed to create Settings Address"))
        io_SetNumericDefault("addon/modbus_address", 0);
    BoardSettings8i8o.AddressHandlerRef = io_AddNumericPushHandler(
        "addon/modbus_address", HandleSettingsAddress8i8oPush, &BoardSettings8i8o);
    if (CreateSetting("addon/modbus_baudrate", IO_DATA_TYPE_NUMERIC, "",
                      "Failed to create Boundrate"))
        io_SetNumericDefault("addon/modbus_baudrate", 0);
    BoardSettings8i8o.BaudRateHandlerRef = io_AddNumericPushHandler(
        "addon/modbus_baudrate", HandleBoundrate8i8oPush, &BoardSettings8i8o);
    for (uint8_t n = 1; n <= 8; n++)
        InitChannel(*Inputs[n - 1], n);

    TimerRef = le_timer_Create("Tme");
    le_timer_SetMsInterval(TimerRef, FIRST_POLL_MS);
    // A repeat count of 0 makes a Legato timer run until it is stopped.
    le_timer_SetRepeat(TimerRef, 0);
    le_timer_SetHandler(TimerRef, Timer);
    le_timer_Start(TimerRef);
    BoardSettings8i8o.IntervalHandlerRef = io_AddNumericPushHandler(
        "addon/modbus_interval", HandleInterval8i8oPush, &BoardSettings8i8o);
}

void DeleteEventsBoard8i8o()
{
    for (Input8i8oType* in : Inputs)
    {
        RemoveNumeric(in->InterfaceHandlerRef);
        if (in->OutputHandlerRef != nullptr)
        {
            io_RemoveBooleanPushHandler(in->OutputHandlerRef);
            in->OutputHandlerRef = nullptr;
        }
        RemoveNumeric(in->HtoLHandlerRef);
        RemoveNumeric(in->LtoHHandlerRef);
    }
    RemoveNumeric(BoardSettings8i8o.BaudRateHandlerRef);
    RemoveNumeric(BoardSettings8i8o.IntervalHandlerRef);
    RemoveNumeric(BoardSettings8i8o.AddressHandlerRef);
    if (BoardSettings8i8o.ReceiveHandlerRef != nullptr)
    {
        le_EModbus_RemoveOnReceiveHandler(BoardSettings8i8o.ReceiveHandlerRef);
        BoardSettings8i8o.ReceiveHandlerRef = nullptr;
    }
}

void DeleteMainResourcesBoard8i8o()
{
    LE_INFO("Clear Main Resources Board8i8o.");
    // The timer goes first so that no poll is queued on a stopped link, and the handlers are
    // removed before the resources they listen to are deleted.
    if (TimerRef)
    {
        le_timer_Stop(TimerRef);
        le_timer_Delete(TimerRef);
        TimerRef = nullptr;
    }
    le_EModbus_Stop();
    DeleteEventsBoard8i8o();
    io_DeleteResource("addon/modbus_interval");
    io_DeleteResource("addon/modbus_address");
    io_DeleteResource("addon/modbus_baudrate");
    // These prefixes must match the paths built when the channels are set up; a resource added
    // there needs its prefix here to be deleted.
    static const char* const CHANNEL_PREFIXES[] = {"addon/analog_input",     "addon/digital_input",
                                                   "addon/modbus_interface", "addon/digital_output",
                                                   "addon/h_to_l",           "addon/l_to_h"};
    char path[50];
    for (int n = 1; n <= 8; n++)
    {
        for (const char* prefix : CHANNEL_PREFIXES)
        {
            snprintf(path, sizeof path, "%s%d", prefix, n);
            io_DeleteResource(path);
        }
    }
}
