// The EnOcean gateway's radio side: the ESP3 link to the transceiver (EnOceanLink.cpp), the
// sensor table with learn mode and its two files (EnOceanSensorTable.cpp), and the receive
// handlers of the le_EnOcean service. The bottom of the gateway: its settings, decoders and
// per-sensor resources use it, and it reaches them only through Uplinks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "io.h"
#include "le_fdMonitor.h"
#include "le_result.h"

constexpr int SENSOR_COUNT = 256;
constexpr size_t SENSOR_ID_LEN = 9;  // "E" and eight lowercase hex digits
constexpr size_t PROFILE_LEN = 6;

struct SensorEntry
{
    char SensorID[10];  // empty (first byte NUL) when the record is free
    char Profile[7];    // EEP text such as "A50401"
    uint8_t Enabled;
    uint8_t SecurePushed;
    uint64_t DeleteTime;  // platform clock, ms; 0 when no delete is pending
    io_StringPushHandlerRef_t ProfileHandlerRef;
    io_BooleanPushHandlerRef_t EnabledHandlerRef;
    io_TriggerPushHandlerRef_t DeleteHandlerRef;
    bool RssiKnown;      // false until "/rssi" was published
    int16_t RssiPushed;  // dBm last published on "/rssi"
    uint64_t RssiTime;   // platform clock, ms, of that publication
};

extern SensorEntry Sensor[SENSOR_COUNT];

// Learn mode, switched on by the learn trigger; the window lasts LEARN_WINDOW_MS from
// LearnModeTime (platform clock, ms).
extern uint8_t LearnMode;
extern uint64_t LearnModeTime;
constexpr uint64_t LEARN_WINDOW_MS = 65000;

// A second push of a two-step trigger (learn, clear, a sensor's delete) at most this long after
// the first acts.
constexpr uint64_t TWO_STEP_MS = 4999;

// The sensor list and the learning history on the writable partition.
constexpr const char* SENSOR_FILE = "/mnt/userrw/EnOcean.txt";
constexpr const char* HISTORY_FILE = "/mnt/userrw/EnOceanBackup.txt";

// True for "E" followed by eight hexadecimal digits: the only identifiers that may name a
// Data Hub branch.
bool IsSensorId(const char* text);
// True when the text's first nine characters are such an identifier, whatever follows.
bool StartsWithSensorId(const char* text);

// The real-time clock's user time in ms, the clock of every window of the gateway.
uint64_t UserTimeMs();

// ---- what the radio side hands up

// The layers above the link and the table, which use both: the gateway start fills this before
// it opens the port, so that the radio side needs none of their headers. Until then frames are
// not handled (Enable reads false) and nothing is published or learned.
struct RadioUplinks
{
    // The gateway's enable and secure settings, read at every frame, and whether a 4BS
    // teach-in telegram's profile becomes the learned sensor's.
    const bool* Enable;
    const bool* Secure;
    const bool* TeachInProfile;
    // A sensor just learned into the table, with the profile a universal teach-in announced
    // (else empty): its Data Hub branch.
    void (*Learned)(const char* sensorId, const char* eep);
    // A telegram of the enabled sensor in record index: decoded and published.
    void (*Publish)(int index, const uint8_t* data, size_t length);
    // The signal strength (dBm) of that telegram.
    void (*Signal)(int index, int dbm);
    // Learn mode started (again) or ended: LearnMode and LearnModeTime say how. Set by the
    // gateway's status, which may start before or after the radio side; the start keeps it.
    void (*LearnChanged)();
};
extern RadioUplinks Uplinks;
// Tells Uplinks.LearnChanged, when set, that learn mode started or ended.
void NoteLearnChanged();

// ---- sensor table and files

// Loads the sensor list into the table, from record 0 on, without clearing it first.
void ReadSensors();
// With an identifier: 0 when it is in the table already (its pending delete is cancelled),
// otherwise it takes the first free record. Rewrites the sensor list from the table and returns
// 1. The list is replaced whole, so a crash leaves the old list or the new one, never a part.
int WriteSensor(const char* sensorId);
// Appends an identifier's line to the learning history unless it is there already.
void AddHistory(const char* line);
// A radio telegram (data D[0..length-1], D[0] the RORG) of the enabled gateway, received at
// rssi dBm (NO_RSSI when the transceiver did not tell).
constexpr int NO_RSSI = 1;
void ProcessTelegram(const uint8_t* data, size_t length, int rssi = NO_RSSI);
// The sender's identifier text of a telegram (id: SENSOR_ID_LEN + 1 characters) and, for a
// universal teach-in, or a 4BS teach-in with its profile while TeachInProfile is set, the
// profile it announces (eep: PROFILE_LEN + 1, else empty). False when
// the secure setting or learn mode refuses the telegram, or it is too short for its RORG.
bool TelegramSender(const uint8_t* data, size_t length, char* id, char* eep);
// The first enabled record of the sensor, or -1.
int FindEnabledSensor(const char* sensorId);
// The 2 s check that ends learn mode after its window.
void CheckLearnWindow();

// ---- ESP3 link

// Path of the transceiver's port.
extern const char* FDescription;
// Opens and configures the port and starts receiving; returns the descriptor (negative when it
// cannot be opened).
int OpenUart();
// The port could not be opened at start (a USB radio stick plugged in later): it is looked for
// every second and opened once it is there, as a port that went away.
void WaitForUart();
// The port's descriptor (negative while closed) and its monitor (null while closed).
int UartFd();
le_fdMonitor_Ref_t UartMonitor();

// Queues an ESP3 packet for the transceiver; frames leave in order, one per 200 ms at most.
// LE_OK when queued, LE_BUSY with 512 packets pending, LE_BAD_PARAMETER for an empty data part,
// LE_OVERFLOW for sizes beyond the header fields or the 65536-byte payload.
le_result_t le_EnOcean_SendData(uint8_t packetType, const uint8_t* data, size_t dataSize,
                                const uint8_t* optionalData, size_t optionalSize);
// Hands bytes to the receiver as if they were read from the port: every complete frame in them
// is handled. For benchmarks and fuzzing, which drive the receiver without a port.
void ReceiveBytes(const uint8_t* bytes, size_t length);
// Packets waiting to be sent.
size_t PendingPackets();
// True once the gateway started (EnOcean mode only): its queue is drained and its handlers hear
// packets.
bool GatewayRunning();

// ---- what the radio side counts, for the gateway's status

struct RadioCounters
{
    uint64_t telegrams;  // radio telegrams (ERP1) received whole, with both CRCs right
    uint64_t unknown;    // of those, telegrams of senders not learned (or not enabled)
    uint64_t sent;       // packets written to the transceiver
    uint64_t refused;    // packets le_EnOcean_SendData refused (queue full, sizes)
    // Frames the reader dropped, by reason: header CRC, data CRC, a length no packet has
    // (none, or more than a packet holds), and a frame the line or the loop cut off.
    uint64_t headerCrc;
    uint64_t dataCrc;
    uint64_t badLength;
    uint64_t cutOff;
};
RadioCounters RadioStatus();
// A telegram of a sender that is not learned (or not enabled), heard outside learn mode, with
// its dBm (NO_RSSI when the transceiver did not tell).
void NoteUnknownSender(const char* sensorId, uint8_t rorg, int dbm);
uint64_t UnknownTelegrams();
constexpr size_t UNKNOWN_SENDERS_MAX = 32;
// The last UNKNOWN_SENDERS_MAX of them, the latest heard first: a JSON array of
// {"id","rorg","rssi","last_seen","count"}, rorg as "A5", last_seen in seconds since the epoch,
// rssi null when the telegram carried none. "[]" when none.
std::string UnknownSendersJson();
// Bumped whenever the list changes, so that it is published only then.
uint64_t UnknownSendersVersion();

// ---- receive handlers of the le_EnOcean service

// The pool of receive handlers; until it exists no handler can be added.
void CreateReceiveHandlerPool();

using le_EnOcean_ReceiveHandlerFunc_t = void (*)(uint8_t packetType, const uint8_t* data,
                                                 size_t dataSize, const char* unitId,
                                                 const char* eep, const char* json, bool secure,
                                                 void* contextPtr);
struct ReceiveHandlerEntry;
using le_EnOcean_ReceiveHandlerRef_t = ReceiveHandlerEntry*;

// Appends a handler that every complete packet reaches. Null before the gateway started (no
// handler pool outside the EnOcean mode).
le_EnOcean_ReceiveHandlerRef_t le_EnOcean_AddOnReceiveHandler(
    le_EnOcean_ReceiveHandlerFunc_t handler, void* contextPtr);
void le_EnOcean_RemoveOnReceiveHandler(le_EnOcean_ReceiveHandlerRef_t ref);
