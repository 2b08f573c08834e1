/*
 * Connects an EnOcean radio on a serial port to the program: it frames and unframes ESP3 packets,
 * keeps the list of known sensors and passes their telegrams on. Port events enter at UartHandler;
 * bytes read go through a state machine into Payload, and a frame whose CRCs match goes to
 * ProcessTelegram, if it is an ERP1 radio packet and the gateway is enabled, and to the registered
 * receive handlers. Outgoing packets wait in Msgs, are paced by a timer and leave through TxFrame,
 * which survives partial writes. When the port is lost, a timer reopens it while the queue is
 * kept. StartEO must run before receive handlers can be added, and it loads the sensor table
 * before it opens the port.
 */
#include "EnOcean.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "EnOceanEEP.h"
#include "EnOceanOctave.h"
#include "EnOceanOctaveSensors.h"
#include "Esp3.h"
#include "le_clock.h"
#include "le_device.h"
#include "le_fdMonitor.h"
#include "le_gpio.h"
#include "le_log.h"
#include "le_mem.h"
#include "le_root.h"
#include "le_timer.h"
#include "le_tty.h"

SensorEntry Sensor[SENSOR_COUNT];
uint8_t LearnMode = 0;
// Now() value from which the learn window is measured; it counts only while LearnMode is not 0.
uint64_t LearnModeTime = 0;
const char* FDescription = "/dev/ttyHS0";

// Node of the singly linked list headed by Hndlers. Its memory comes from HandlersPool, and its
// address is also the reference the caller gets for removing it.
struct ReceiveHandlerEntry
{
    le_EnOcean_ReceiveHandlerFunc_t handler;
    void* context;
    ReceiveHandlerEntry* next;
};

namespace
{
uint64_t Now()
{
    uint64_t ms = 0;
    le_rtc_GetUserTime(&ms);
    return ms;
}

// ------------------------------------------------------------------ ESP3 link state

constexpr int BAUD_460800 = 19;
// Least time between the starts of two frames, not from the end of one to the start of the next.
constexpr uint64_t SEND_GAP_MS = 200;
// A longer silence than this in the middle of a frame makes Receive give that frame up.
constexpr uint64_t RECEIVE_GAP_MS = 100;
constexpr size_t QUEUE_SLOTS = 512;
// Bytes taken from the port per read event; the rest waits for the next one.
constexpr size_t READ_CHUNK = 4096;
// Limits one event to 16 x 4096 = 65536 bytes, so a busy port cannot keep the event loop from its
// other work.
constexpr size_t READS_PER_EVENT = 16;
// A hex dump of a payload in the log stops here.
constexpr size_t LOGGED_PAYLOAD_MAX = 256;
constexpr uint32_t REOPEN_MS = 1000;

int FD = -1;
le_fdMonitor_Ref_t FDMonitor = nullptr;

// Receive state machine.
enum : uint8_t
{
    WAIT_SYNC = 0,
    HEADER = 1,
    HEADER_CRC = 2,
    PAYLOAD = 3,
    DATA_CRC = 4,
};
uint8_t u8State = WAIT_SYNC;
uint32_t u16Count = 0;  // wider than the name says: a payload may hold 65536 bytes
// Running CRC of the part being received: first the header, then, set back to 0, the payload.
uint8_t u8CRC = 0;
uint64_t TimeBackup = 0;
uint8_t Header[ESP3_HEADER_LEN];
std::vector<uint8_t> Payload;  // ESP3_PAYLOAD_MAX bytes once the port is open

// Transmit queue: each entry is a packet as it goes on the wire without sync and CRCs
// (header, then data and optional data). The frame being written is kept apart so that a port
// that takes only part of it at once gets the rest on the next readiness.
std::deque<std::vector<uint8_t>> Msgs;
// Holds bytes only while a frame is partly written; empty means the next packet may be taken from
// Msgs.
std::vector<uint8_t> TxFrame;
size_t TxWritten = 0;
uint64_t TimeBackupSend = 0;
le_timer_Ref_t PaceTimer = nullptr;
le_timer_Ref_t ReopenTimer = nullptr;

ReceiveHandlerEntry* Hndlers = nullptr;
// Created as the last step of StartEO, so it also serves as the sign that the gateway has started.
le_mem_PoolRef_t HandlersPool = nullptr;

le_timer_Ref_t GatewayTimer = nullptr;
le_pm_WakeupSourceRef_t WakeupSource = nullptr;

void UartHandler(int fd, short events);

// Payload length the header announces: a two-byte data length, high byte first, plus one byte of
// optional length. Header bytes 00 0a 07 give 10 + 7 = 17.
size_t Total()
{
    return (static_cast<size_t>(Header[0]) << 8 | Header[1]) + Header[2];
}

void StartHeader()
{
    u8State = HEADER;
    u16Count = 0;
    u8CRC = 0;
}

// Writes at most max bytes as hex and notes the full length when it cut: 300 bytes with a max of
// 256 give 512 digits and "... (300 bytes)". The 24 extra characters reserved are for that note.
std::string Hex(const uint8_t* data, size_t len, size_t max)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    size_t n = len < max ? len : max;
    out.reserve(2 * n + 24);
    for (size_t i = 0; i < n; i++)
    {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0f];
    }
    if (n < len) out += "... (" + std::to_string(len) + " bytes)";
    return out;
}

// Calls the handlers in the order they were added. The payload pointer leads into the receive
// buffer, which the next frame overwrites, so a handler that needs the bytes later must copy them.
void DeliverToHandlers(uint8_t type, const uint8_t* payload, size_t len)
{
    for (ReceiveHandlerEntry* e = Hndlers; e != nullptr;)
    {
        // A handler may remove itself; its successor is taken first.
        ReceiveHandlerEntry* next = e->next;
        e->handler(type, payload, len, "", "", "", false, e->context);
        e = next;
    }
}

void ProcessPacket()
{
    uint8_t type = Header[3];
    size_t dataLen = static_cast<size_t>(Header[0]) << 8 | Header[1];
    size_t total = Total();
    LE_INFO("%02x", type);
    // The hex dump is costly at the line rate; made only when the line will be logged.
    static le_log_Level_t* filter = nullptr;
    if (filter == nullptr) le_log_RegComponent("QuenmiraComponent", &filter);
    if (*filter <= LE_LOG_INFO)
    {
        LE_INFO("%s", Hex(Payload.data(), total, LOGGED_PAYLOAD_MAX).c_str());
    }
    // Only the data part goes to ProcessTelegram, because Sender finds some IDs by counting back
    // from the end; optional data would shift them. The handlers below get both parts.
    if (SettingsEO.Enable && type == ESP3_RADIO_ERP1) ProcessTelegram(Payload.data(), dataLen);
    DeliverToHandlers(type, Payload.data(), total);
}

// Header CRC error: the 0x55 that really started the frame may be inside the header.
void Resynchronise(uint8_t byte)
{
    LE_INFO("Wrong CRC.");
    int found = -1;
    for (int i = 0; i < static_cast<int>(ESP3_HEADER_LEN) && found < 0; i++)
    {
        if (Header[i] == ESP3_SYNC) found = i;
    }
    // No sync byte among the stored header bytes leaves one candidate: the byte just taken for the
    // CRC may itself start a frame.
    if (found < 0)
    {
        if (byte == ESP3_SYNC)
            StartHeader();
        else
            u8State = WAIT_SYNC;
        return;
    }
    // Moves what follows the found sync byte to the front and recomputes the CRC over it. Example:
    // a stray 55 before the frame 55 00 0a 07 01 leaves 55 00 0a 07 in Header and 01 as the
    // supposed CRC. The sync is found at 0, Header becomes 00 0a 07 01, and the next byte is
    // checked as the CRC. A sync found at 3 leaves just one header byte, so the state goes back to
    // HEADER.
    uint32_t count = 0;
    u8CRC = 0;
    for (size_t i = static_cast<size_t>(found) + 1; i < ESP3_HEADER_LEN; i++)
    {
        // Moving in place works because the write index stays below the read index.
        Header[count++] = Header[i];
        u8CRC = proc_crc8(u8CRC, Header[i]);
    }
    Header[count++] = byte;
    u8CRC = proc_crc8(u8CRC, byte);
    u16Count = count;
    u8State = count < ESP3_HEADER_LEN ? HEADER : HEADER_CRC;
}

void ReceiveByte(uint8_t byte)
{
    switch (u8State)
    {
        case WAIT_SYNC:
            if (byte == ESP3_SYNC)
            {
                LE_INFO("Sync Byte Received.");
                StartHeader();
            }
            break;
        case HEADER:
            Header[u16Count++] = byte;
            u8CRC = proc_crc8(u8CRC, byte);
            if (u16Count == ESP3_HEADER_LEN) u8State = HEADER_CRC;
            break;
        case HEADER_CRC:
            if (byte != u8CRC)
            {
                Resynchronise(byte);
                break;
            }
            // An empty frame must not reach PAYLOAD: that state stores a byte before it compares
            // the count with Total(), so a total of 0 would never match and the writes would run
            // past the buffer.
            if (Total() == 0)
            {
                LE_INFO("Length data 0.");
                if (byte == ESP3_SYNC)
                    StartHeader();
                else
                    u8State = WAIT_SYNC;
                break;
            }
            // PAYLOAD writes without a bounds check of its own; this limit keeps u16Count inside
            // the buffer that OpenUart sized.
            if (Total() > ESP3_PAYLOAD_MAX)
            {
                // Up to 65790 bytes can be announced; more than a packet holds is dropped and
                // the stream searched for the next frame.
                LE_INFO("Frame of %zu bytes too long; dropped.", Total());
                u8State = WAIT_SYNC;
                break;
            }
            u8State = PAYLOAD;
            u16Count = 0;
            u8CRC = 0;
            break;
        case PAYLOAD:
            Payload[u16Count++] = byte;
            u8CRC = proc_crc8(u8CRC, byte);
            if (u16Count == Total())
            {
                LE_INFO("Length of data OK.");
                u8State = DATA_CRC;
            }
            break;
        case DATA_CRC:
            // Set before ProcessPacket, so the machine is ready for the next frame whatever the
            // CRC says. A wrong byte that equals the sync value is taken as the start of a new
            // frame.
            u8State = WAIT_SYNC;
            if (byte == u8CRC)
                ProcessPacket();
            else if (byte == ESP3_SYNC)
                StartHeader();
            break;
        default:
            u8State = WAIT_SYNC;
            break;
    }
}

// Deletes the monitor before closing the descriptor, so the loop does not watch a number that is
// closed or already reused. The queue and TxFrame are left alone; PortLost deals with them.
void ClosePort()
{
    if (FDMonitor) le_fdMonitor_Delete(FDMonitor);
    FDMonitor = nullptr;
    if (FD >= 0) le_tty_Close(FD);
    FD = -1;
    if (PaceTimer) le_timer_Stop(PaceTimer);
}

// Runs on each tick of the reopen timer until the port opens. Output is switched on again only if
// something waits; Transmit still keeps the send gap itself.
void TryReopen(le_timer_Ref_t)
{
    if (OpenUart() < 0) return;
    le_timer_Stop(ReopenTimer);
    LE_INFO("ESP3 port %s is back.", FDescription);
    if (!Msgs.empty() || !TxFrame.empty()) le_fdMonitor_Enable(FDMonitor, POLLOUT);
}

// The transceiver went away (a USB radio stick pulled out): stop watching the port, so the loop
// does not spin on its hang-up, and look for it again every second.
void PortLost()
{
    LE_INFO("ESP3 port %s lost; waiting for it to come back.", FDescription);
    ClosePort();
    // A frame cut off mid-write is sent again whole.
    if (!TxFrame.empty())
    {
        // TxFrame holds sync, header, header CRC, data and data CRC. Leaving out the first and
        // last byte, then erasing the one after the header, gives back the form used in Msgs. At
        // the front of the queue it keeps its place in the sending order, and Transmit adds the
        // sync and CRCs anew.
        std::vector<uint8_t> packet(TxFrame.begin() + 1, TxFrame.end() - 1);
        packet.erase(packet.begin() + ESP3_HEADER_LEN);
        Msgs.push_front(std::move(packet));
        TxFrame.clear();
        TxWritten = 0;
    }
    if (ReopenTimer == nullptr)
    {
        ReopenTimer = le_timer_Create("Esp3Reopen");
        le_timer_SetMsInterval(ReopenTimer, REOPEN_MS);
        // A repeat count of 0 means without end; TryReopen stops the timer once the port is open.
        // The timer is created at the first loss and reused after that.
        le_timer_SetRepeat(ReopenTimer, 0);
        le_timer_SetHandler(ReopenTimer, TryReopen);
    }
    le_timer_Restart(ReopenTimer);
}

// Reads what the port has ready and feeds it to the state machine byte by byte. The silence is
// judged once per event, before reading, so bytes read in the same event are not separated by it.
void Receive()
{
    uint64_t now = Now();
    if (now - TimeBackup > RECEIVE_GAP_MS)
    {
        LE_INFO("Sync");
        u8State = WAIT_SYNC;
    }
    uint8_t buf[READ_CHUNK];
    for (size_t reads = 0; reads < READS_PER_EVENT; reads++)
    {
        ssize_t n = read(FD, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0)
        {
            PortLost();
            return;
        }
        TimeBackup = now;
        for (ssize_t i = 0; i < n; i++)
            ReceiveByte(buf[i]);
        if (static_cast<size_t>(n) < sizeof buf) return;
    }
}

// Ends the pause set by Transmit. The monitor is null while the port is closed, and TryReopen then
// takes care of waking the sender.
void ResumeSending(le_timer_Ref_t)
{
    if (FDMonitor) le_fdMonitor_Enable(FDMonitor, POLLOUT);
}

// Writes what the port takes of the current frame; true when all of it went.
bool WriteFrame()
{
    while (TxWritten < TxFrame.size())
    {
        ssize_t n = write(FD, TxFrame.data() + TxWritten, TxFrame.size() - TxWritten);
        if (n < 0 && errno == EINTR) continue;
        // TxWritten keeps the place: if 12 bytes of a 24-byte frame went out, the next readiness
        // continues at byte 12 with the other 12.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (n < 0)
        {
            // As on the module, a write error is not retried: the frame counts as sent.
            LE_INFO("ESP3 write failed: %m");
            break;
        }
        TxWritten += static_cast<size_t>(n);
    }
    LE_INFO("Data Sent.");
    TxFrame.clear();
    TxWritten = 0;
    return true;
}

// Called when the port can take data: finishes a started frame first, then starts at most one new
// packet. Output readiness stays on after a start, so the next call completes the frame, starts
// the pause or finds the queue empty.
void Transmit()
{
    if (!TxFrame.empty() && !WriteFrame()) return;
    if (Msgs.empty())
    {
        // An idle port is writable all the time; left enabled, this event would wake the loop
        // without pause. le_EnOcean_SendData enables it again.
        le_fdMonitor_Disable(FDMonitor, POLLOUT);
        return;
    }
    uint64_t now = Now();
    uint64_t elapsed = now - TimeBackupSend;
    if (elapsed <= SEND_GAP_MS)
    {
        // A port is always writable: wait on a timer rather than on readiness.
        le_fdMonitor_Disable(FDMonitor, POLLOUT);
        if (PaceTimer == nullptr)
        {
            PaceTimer = le_timer_Create("Esp3Pace");
            le_timer_SetHandler(PaceTimer, ResumeSending);
        }
        // One millisecond is added because a gap of exactly 200 ms is still refused above. With
        // 150 ms gone the timer runs for 51 ms.
        le_timer_SetMsInterval(PaceTimer, static_cast<uint32_t>(SEND_GAP_MS - elapsed + 1));
        le_timer_Restart(PaceTimer);
        return;
    }
    TimeBackupSend = now;
    LE_INFO("Start sending...");
    std::vector<uint8_t> packet = std::move(Msgs.front());
    Msgs.pop_front();
    uint8_t headerCrc = 0;
    for (size_t i = 0; i < ESP3_HEADER_LEN; i++)
        headerCrc = proc_crc8(headerCrc, packet[i]);
    LE_INFO("%02x %02x %02x %02x %02x", packet[0], packet[1], packet[2], packet[3], headerCrc);
    uint8_t dataCrc = 0;
    for (size_t i = ESP3_HEADER_LEN; i < packet.size(); i++)
    {
        dataCrc = proc_crc8(dataCrc, packet[i]);
    }
    // Three more bytes than the packet: the sync and two CRCs. 10 data and 7 optional bytes make a
    // packet of 21 bytes and a frame of 24.
    TxFrame.reserve(packet.size() + 3);
    TxFrame.push_back(ESP3_SYNC);
    TxFrame.insert(TxFrame.end(), packet.begin(), packet.begin() + ESP3_HEADER_LEN);
    TxFrame.push_back(headerCrc);
    TxFrame.insert(TxFrame.end(), packet.begin() + ESP3_HEADER_LEN, packet.end());
    TxFrame.push_back(dataCrc);
    TxWritten = 0;
    WriteFrame();
}

void UartHandler(int fd, short events)
{
    if (events & POLLOUT) Transmit();
    if (FD < 0) return;
    // Input is handled before a hang-up, so bytes that arrived before the port went away are still
    // read. The return matters because Receive may already have closed the port.
    if (events & POLLIN)
    {
        Receive();
        return;
    }
    if (events & (POLLHUP | POLLERR | POLLRDHUP)) PortLost();
}

// ------------------------------------------------------------------ sensor table

std::string IdText(const uint8_t* id)
{
    char text[SENSOR_ID_LEN + 1];
    snprintf(text, sizeof text, "E%02x%02x%02x%02x", id[0], id[1], id[2], id[3]);
    return text;
}

// The sender of a telegram and whether it is taken, by RORG; false when the telegram is
// refused or too short to hold what its RORG puts where.
bool Sender(const uint8_t* d, size_t l, std::string* id, std::string* eep)
{
    // With Secure set, only the types 0x32 and 0x35 get through; without it they are accepted as
    // well. Each length check covers the highest index its case reads.
    bool secure = SettingsEO.Secure;
    switch (d[0])
    {
        case 0xF6:
        case 0xD5:
            if (secure || l < 6) return false;
            *id = IdText(d + 2);
            return true;
        // Here the ID stands at a fixed place, bytes 5 to 8, which is why at least 9 bytes are
        // needed.
        case 0xA5:
            if (secure || l < 9) return false;
            *id = IdText(d + 5);
            return true;
        case 0xD2:
            // The length varies, so the ID is counted from the end: the four bytes before the last
            // one. This type is refused while learning and so cannot add a sensor.
            if (secure || LearnMode || l < 6) return false;
            *id = IdText(d + l - 5);
            return true;
        case 0xD4:
        {
            if (secure || l < 9) return false;
            *id = IdText(d + l - 5);
            char text[PROFILE_LEN + 1];
            // The profile's three bytes are taken in reverse order: 05 02 a5 in the telegram
            // becomes the text a50205. In the other cases eep is left as it was.
            snprintf(text, sizeof text, "%02x%02x%02x", d[l - 6], d[l - 7], d[l - 8]);
            *eep = text;
            return true;
        }
        case 0x32:
            if (l < 6) return false;
            *id = IdText(d + l - 5);
            return true;
        case 0x35:
            if (l != 20) return false;
            *id = IdText(d + 15);
            return true;
        default:
            return false;
    }
}

// Writes text to path whole: a new file beside it, flushed to disk, then renamed over it.
bool ReplaceFile(const std::string& path, const std::string& text)
{
    std::string tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The call stands before "&& ok" here and on the next line so that both run even after a
    // failed write; otherwise the descriptor would stay open. A short write counts as a failure,
    // and the old file then stays in place.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
    unlink(tmp.c_str());
    return false;
}

bool IsFree(const SensorEntry& s)
{
    return s.SensorID[0] == '\0' || s.SensorID[0] == '\n';
}
}  // namespace

// True for an E followed by hex digits up to the fixed length, ended by a null or a newline. Text
// that is too short fails at its terminating null, so the loop does not read beyond it.
bool IsSensorId(const char* text)
{
    if (text == nullptr || text[0] != 'E') return false;
    for (size_t i = 1; i < SENSOR_ID_LEN; i++)
    {
        if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return text[SENSOR_ID_LEN] == '\0' || text[SENSOR_ID_LEN] == '\n';
}

// Fills the table from slot 0 without gaps, since skipped lines do not use up a slot; StartEO
// relies on this when it stops at the first empty one. A missing file leaves the table as it is.
void ReadSensors()
{
    FILE* f = fopen(le_root_Path(SENSOR_FILE).c_str(), "r");
    if (f == nullptr) return;
    char line[12];
    int record = 0;
    while (record < SENSOR_COUNT && fgets(line, sizeof line, f) != nullptr)
    {
        if (line[0] == '\n' || line[0] == '\0') continue;
        if (line[SENSOR_ID_LEN] == '\n') line[SENSOR_ID_LEN] = '\0';
        if (!IsSensorId(line))
        {
            // Only a well-formed identifier may name a Data Hub branch.
            LE_INFO("Skipped sensor list line '%s'", le_log_SafeText(line, SENSOR_ID_LEN).c_str());
            continue;
        }
        memcpy(Sensor[record].SensorID, line, SENSOR_ID_LEN);
        Sensor[record].SensorID[SENSOR_ID_LEN] = '\0';
        record++;
    }
    fclose(f);
}

// Returns 0 when the ID is already in the table, after clearing its DeleteTime, and 1 otherwise,
// even if the disk write failed. With null it adds nothing and just writes the list again from the
// table. A given ID must have its full length, as that many bytes are copied.
int WriteSensor(const char* sensorId)
{
    if (sensorId != nullptr)
    {
        for (SensorEntry& s : Sensor)
        {
            if (strcmp(s.SensorID, sensorId) == 0)
            {
                s.DeleteTime = 0;
                return 0;
            }
        }
    }
    std::string text;
    SensorEntry* free = nullptr;
    for (SensorEntry& s : Sensor)
    {
        if (!IsFree(s))
        {
            text.append(s.SensorID, SENSOR_ID_LEN);
            text += '\n';
        }
        else if (free == nullptr)
        {
            free = &s;
        }
    }
    std::string line;
    if (sensorId != nullptr && free != nullptr)
    {
        memcpy(free->SensorID, sensorId, SENSOR_ID_LEN);
        free->SensorID[SENSOR_ID_LEN] = '\0';
        free->DeleteTime = 0;
        line = std::string(free->SensorID) + "\n";
        // The new ID goes to the end of the file even if its slot lies between others. With slots
        // 0 and 2 in use, it takes slot 1 but the third line, so after a restart it is loaded into
        // slot 2.
        text += line;
    }
    // The table is right whatever the disk says; the next change writes the list again.
    if (le_root_MakeDir("/mnt/userrw") != LE_OK || !ReplaceFile(le_root_Path(SENSOR_FILE), text))
    {
        LE_INFO("Cannot write %s: %m", SENSOR_FILE);
    }
    if (!line.empty()) AddHistory(line.c_str());
    return 1;
}

// Appends an ID once; a line whose ID is already stored is not added again. WriteSensor rewrites
// only the sensor list, so an ID dropped from that list remains here.
void AddHistory(const char* line)
{
    std::string path = le_root_Path(HISTORY_FILE);
    if (FILE* f = fopen(path.c_str(), "r"))
    {
        char stored[16];
        bool found = false;
        while (!found && fgets(stored, sizeof stored, f) != nullptr)
        {
            found = strncmp(stored, line, SENSOR_ID_LEN) == 0;
        }
        fclose(f);
        if (found) return;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    size_t len = strlen(line);
    if (fd < 0 || write(fd, line, len) != static_cast<ssize_t>(len) || fsync(fd) != 0)
    {
        LE_INFO("Cannot add to %s: %m", HISTORY_FILE);
    }
    if (fd >= 0) close(fd);
}

void CheckLearnWindow()
{
    if (LearnMode && Now() - LearnModeTime > LEARN_WINDOW_MS)
    {
        LearnMode = 0;
        LE_INFO("Learn mode OFF.");
    }
}

// While the learn window is open, telegrams serve only to add sensors and are not passed on as
// values, even from known ones. Otherwise the first enabled slot with the sender's ID gets the
// data.
void ProcessTelegram(const uint8_t* data, size_t length)
{
    if (length == 0) return;
    std::string id, eep;
    if (!Sender(data, length, &id, &eep)) return;
    LE_INFO("%s", id.c_str());

    if (LearnMode)
    {
        // Checked here as well as on the timer, so a telegram that arrives after the window but
        // before the next tick is already treated as a normal one.
        if (Now() - LearnModeTime > LEARN_WINDOW_MS)
        {
            LearnMode = 0;
            LE_INFO("Learn mode OFF");
        }
        else
        {
            if (WriteSensor(id.c_str()) != 0)
            {
                CreateSensor(id.c_str(), eep.c_str());
                LE_INFO("%s", id.c_str());
                LE_INFO("%s", eep.c_str());
            }
            return;
        }
    }
    for (int i = 0; i < SENSOR_COUNT; i++)
    {
        if (Sensor[i].Enabled && id == Sensor[i].SensorID)
        {
            LE_INFO("%s", Sensor[i].Profile);
            SendOctave(i, data, length);
            return;
        }
    }
}

// ------------------------------------------------------------------ ESP3 link

int OpenUart()
{
    FD = le_tty_Open(FDescription, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (FD < 0) return FD;
    le_tty_SetBaudRate(FD, BAUD_460800);
    le_tty_SetFraming(FD, 'N', 8, 1);
    le_tty_SetRaw(FD, 0, 0);
    le_tty_SetFlowControl(FD, 0);
    // The buffer must have its full size before the monitor exists, as ReceiveByte indexes it
    // directly. The line settings also come first, so no input is handled under the old ones.
    Payload.resize(ESP3_PAYLOAD_MAX);
    u8State = WAIT_SYNC;
    FDMonitor = le_fdMonitor_Create("Uart", FD, UartHandler, POLLIN);
    return FD;
}

// Checks and queues one packet; LE_OK means it was queued, not that it was sent. While the port is
// lost the packet waits in Msgs until TryReopen enables output.
le_result_t le_EnOcean_SendData(uint8_t packetType, const uint8_t* data, size_t dataSize,
                                const uint8_t* optionalData, size_t optionalSize)
{
    if (dataSize == 0 || data == nullptr) return LE_BAD_PARAMETER;
    if (dataSize > ESP3_DATA_MAX || optionalSize > ESP3_OPTIONAL_MAX ||
        dataSize + optionalSize > ESP3_PAYLOAD_MAX)
    {
        return LE_OVERFLOW;
    }
    if (Msgs.size() >= QUEUE_SLOTS) return LE_BUSY;
    std::vector<uint8_t> packet;
    packet.reserve(ESP3_HEADER_LEN + dataSize + optionalSize);
    // The length goes high byte first, matching Total(): 10 data and 7 optional bytes give 00 0a
    // 07, then the type.
    packet.push_back(static_cast<uint8_t>(dataSize >> 8));
    packet.push_back(static_cast<uint8_t>(dataSize & 0xff));
    packet.push_back(static_cast<uint8_t>(optionalSize));
    packet.push_back(packetType);
    packet.insert(packet.end(), data, data + dataSize);
    if (optionalSize > 0) packet.insert(packet.end(), optionalData, optionalData + optionalSize);
    Msgs.push_back(std::move(packet));
    if (FDMonitor) le_fdMonitor_Enable(FDMonitor, POLLOUT);
    return LE_OK;
}

// Counts a partly written frame too, so 0 means that nothing is left to hand to the port.
size_t PendingPackets()
{
    return Msgs.size() + (TxFrame.empty() ? 0 : 1);
}

bool GatewayRunning()
{
    return HandlersPool != nullptr;
}

// ------------------------------------------------------------------ gateway start

namespace
{
constexpr const char* AT_PORT = "/dev/ttyAT";
constexpr size_t AT_RESPONSE_LEN = 521;
constexpr uint32_t AT_TIMEOUT_MS = 2000;
constexpr uint64_t START_PAUSE_MS = 3000;
constexpr uint32_t GATEWAY_TIMER_MS = 2000;
const char* const RULE = "-----------------------------------------";

// Opens the AT port for a single command, logs the replies and closes it again. The caller gets no
// result, so the start goes on whatever the modem answers.
void ATSend(const char* command)
{
    int fd = le_tty_Open(AT_PORT, O_RDWR | O_NOCTTY | O_NONBLOCK);
    le_atClient_DeviceRef_t device = le_atClient_Start(fd);
    le_atClient_CmdRef_t cmd = le_atClient_Create();
    if (le_atClient_SetDevice(cmd, device) == LE_OK)
    {
        le_atClient_SetTimeout(cmd, AT_TIMEOUT_MS);
        le_atClient_SetFinalResponse(cmd, "OK");
        le_atClient_SetIntermediateResponse(cmd, "");
        le_atClient_SetCommand(cmd, command);
        le_atClient_Send(cmd);
        char response[AT_RESPONSE_LEN];
        if (le_atClient_GetFirstIntermediateResponse(cmd, response, sizeof response) == LE_OK)
        {
            do
            {
                LE_INFO("%s", le_log_SafeText(response, sizeof response).c_str());
            } while (le_atClient_GetNextIntermediateResponse(cmd, response, sizeof response) ==
                     LE_OK);
        }
        if (le_atClient_GetFinalResponse(cmd, response, sizeof response) == LE_OK)
        {
            LE_INFO("%s", le_log_SafeText(response, sizeof response).c_str());
        }
    }
    if (device) le_atClient_Stop(device);
    le_atClient_Delete(cmd);
    if (fd >= 0) le_tty_Close(fd);
}

// Closes an overdue learn window even when no telegram comes in. The timer keeps running while the
// port is lost, hence the check of FD.
void TimerHandler(le_timer_Ref_t)
{
    CheckLearnWindow();
    if (FD >= 0) le_tty_FlowRequest(FD, TCION);
}
}  // namespace

// Start order matters: the table is cleared, then loaded, and the sensors are created before the
// port opens, so the first telegrams already meet a filled table. The pause in between blocks the
// calling thread for 3 s.
void StartEO()
{
    LE_INFO("%s", RULE);
    if (le_atClient_TryConnectService() == LE_OK)
    {
        ATSend("AT!MAPUART?");
        ATSend("AT!MAPUART=17,2");
    }
    else
    {
        LE_INFO("No AT");
    }
    LE_INFO("%s", RULE);

    ResetLearnTrigger();

    le_gpioPin8_TryConnectService();
    le_gpioPin8_EnablePullUp();
    le_gpioPin8_SetPushPullOutput(LE_GPIO_ACTIVE_HIGH, false);

    le_rtc_TryConnectService();

    for (SensorEntry& s : Sensor)
    {
        s.SensorID[0] = '\0';
        s.ProfileHandlerRef = nullptr;
        s.EnabledHandlerRef = nullptr;
        s.DeleteHandlerRef = nullptr;
        s.DeleteTime = 0;
    }

    le_clock_SleepMs(START_PAUSE_MS);

    ReadSensors();
    for (SensorEntry& s : Sensor)
    {
        if (s.SensorID[0] == '\0') break;
        CreateSensor(s.SensorID, "");
        LE_INFO("%s", s.SensorID);
    }

    FDescription = "/dev/ttyHS0";
    if (OpenUart() > 0)
    {
        // Lets packets queued before the start go out; with an empty queue the first Transmit
        // switches the event off again.
        le_fdMonitor_Enable(FDMonitor, POLLOUT);
        le_pm_TryConnectService();
        WakeupSource = le_pm_NewWakeupSource(0, "Tag");
        le_pm_StayAwake(WakeupSource);
        le_fdMonitor_SetDeferrable(FDMonitor, true);
        GatewayTimer = le_timer_Create("UartKeepsAwake");
        le_timer_SetMsInterval(GatewayTimer, GATEWAY_TIMER_MS);
        le_timer_SetRepeat(GatewayTimer, 0);
        le_timer_SetHandler(GatewayTimer, TimerHandler);
        le_timer_Start(GatewayTimer);
    }

    HandlersPool = le_mem_CreatePool("Hnd", sizeof(ReceiveHandlerEntry));
}

// ------------------------------------------------------------------ receive handlers

le_EnOcean_ReceiveHandlerRef_t le_EnOcean_AddOnReceiveHandler(
    le_EnOcean_ReceiveHandlerFunc_t handler, void* contextPtr)
{
    if (HandlersPool == nullptr) return nullptr;
    auto* entry = static_cast<ReceiveHandlerEntry*>(le_mem_ForceAlloc(HandlersPool));
    entry->handler = handler;
    entry->context = contextPtr;
    entry->next = nullptr;
    if (Hndlers == nullptr)
    {
        LE_INFO("Handler Added");
        Hndlers = entry;
        return entry;
    }
    ReceiveHandlerEntry* last = Hndlers;
    for (;;)
    {
        LE_INFO("Handler Next...");
        if (last->next == nullptr) break;
        last = last->next;
    }
    last->next = entry;
    LE_INFO("Handler Next Added");
    return entry;
}

// Finds the entry by comparing addresses, so null or a reference not in the list changes nothing.
// The entry is unlinked before its memory is released, and the function returns at once because
// the loop step would read it again.
void le_EnOcean_RemoveOnReceiveHandler(le_EnOcean_ReceiveHandlerRef_t ref)
{
    ReceiveHandlerEntry* previous = nullptr;
    for (ReceiveHandlerEntry* e = Hndlers; e != nullptr; previous = e, e = e->next)
    {
        if (e != ref) continue;
        if (previous == nullptr)
        {
            Hndlers = e->next;
            LE_INFO("Handler Removed.");
        }
        else
        {
            previous->next = e->next;
            LE_INFO("Handler Removed...");
        }
        le_mem_Release(e);
        return;
    }
}
