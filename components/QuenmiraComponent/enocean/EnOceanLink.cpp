// The ESP3 link to the transceiver: the port, the receive path through the frame reader, the
// transmit queue, and the receive handlers of the le_EnOcean service.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "EnOcean.h"
#include "Esp3Codec.h"
#include "common/PortWatch.h"
#include "le_device.h"
#include "le_fdMonitor.h"
#include "le_log.h"
#include "le_mem.h"
#include "le_timer.h"
#include "le_tty.h"

const char* FDescription = "/dev/ttyHS0";

struct ReceiveHandlerEntry
{
    le_EnOcean_ReceiveHandlerFunc_t handler;
    void* context;
    ReceiveHandlerEntry* next;
};

namespace
{
constexpr int BAUD_460800 = 19;
constexpr uint64_t SEND_GAP_MS = 200;
constexpr uint64_t RECEIVE_GAP_MS = 100;
constexpr size_t QUEUE_SLOTS = 512;
// Bytes taken from the port per read, and reads per turn; the rest waits for the next turn.
constexpr size_t READ_CHUNK = 4096;
constexpr size_t READS_PER_TURN = 16;
// At the line rate a telegram arrives every half millisecond, and waking up for each one costs
// more than handling it. While bytes keep coming the port is read on a timer this often instead
// of on every byte's readiness; a quiet port is watched for readiness again. Bytes keep coming
// when a telegram follows the one before within half that time, or when one read takes two;
// a batch of fewer than two telegrams is not worth its wait, so a telegram on a quieter line is
// read on its readiness, without waiting for the timer.
constexpr uint32_t READ_BATCH_MS = 3;
constexpr auto BUSY_LINE_GAP = std::chrono::microseconds(READ_BATCH_MS * 1000 / 2);
constexpr size_t BATCH_WORTH = 2;
// A hex dump of a payload in the log stops here.
constexpr size_t LOGGED_PAYLOAD_MAX = 256;

int FD = -1;
le_fdMonitor_Ref_t FDMonitor = nullptr;

// The receive state: the frame reader, and when the link last finished with the port.
std::unique_ptr<Esp3Reader> Rx;
// What readers of the port's earlier openings dropped: each opening starts a reader afresh.
Esp3Drops EarlierDrops{};

void AddDrops(Esp3Drops& to, const Esp3Drops& from)
{
    to.noiseBytes += from.noiseBytes;
    to.headerCrc += from.headerCrc;
    to.dataCrc += from.dataCrc;
    to.empty += from.empty;
    to.tooLong += from.tooLong;
    to.cutOff += from.cutOff;
}
uint64_t TimeBackup = 0;
le_timer_Ref_t BatchTimer = nullptr;
size_t PacketsTaken = 0;
std::chrono::steady_clock::time_point LastReadiness;

// Transmit queue of whole frames. The frame being written is kept apart so that a port that
// takes only part of it at once gets the rest on the next readiness.
std::deque<std::vector<uint8_t>> Msgs;
std::vector<uint8_t> TxFrame;
size_t TxWritten = 0;
uint64_t TimeBackupSend = 0;
le_timer_Ref_t PaceTimer = nullptr;

ReceiveHandlerEntry* Hndlers = nullptr;
le_mem_PoolRef_t HandlersPool = nullptr;

// What the link counted since the start, and the RSSI of the telegram being handled.
uint64_t Telegrams = 0;
uint64_t Sent = 0;
uint64_t Refused = 0;

void UartHandler(int fd, short events);

constexpr char HEX_DIGITS[] = "0123456789abcdef";

std::string Hex(const uint8_t* data, size_t len, size_t max)
{
    std::string out;
    size_t n = len < max ? len : max;
    out.reserve(2 * n + 24);
    for (size_t i = 0; i < n; i++)
    {
        out += HEX_DIGITS[data[i] >> 4];
        out += HEX_DIGITS[data[i] & 0x0f];
    }
    if (n < len) out += "... (" + std::to_string(len) + " bytes)";
    return out;
}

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

bool InfoLogged()
{
    static le_log_Level_t* filter = nullptr;
    if (filter == nullptr) le_log_RegComponent("QuenmiraComponent", &filter);
    return *filter <= LE_LOG_INFO;
}

// The received telegram's signal strength from its optional data (sub-telegrams, destination,
// dBm, security level), where the transceiver gives it as a positive number.
int Rssi(const Esp3Reader& r)
{
    constexpr size_t DBM_AT = 5;
    constexpr uint8_t NOT_MEASURED = 0xFF;
    if (Esp3_OptionalLength(r) <= DBM_AT) return NO_RSSI;
    uint8_t dbm = r.payload[Esp3_DataLength(r) + DBM_AT];
    return dbm == NOT_MEASURED ? NO_RSSI : -static_cast<int>(dbm);
}

void ProcessPacket(const Esp3Reader& r)
{
    uint8_t type = Esp3_PacketType(r);
    size_t total = Esp3_PayloadLength(r);
    // Its two digits as a text of their own: the line then needs no printf (le_log_Send).
    const char typeText[3] = {HEX_DIGITS[type >> 4], HEX_DIGITS[type & 0x0f], '\0'};
    LE_INFO("%s", typeText);
    // The hex dump is costly at the line rate; made only when the line will be logged.
    if (InfoLogged()) LE_INFO("%s", Hex(r.payload, total, LOGGED_PAYLOAD_MAX).c_str());
    if (type == ESP3_RADIO_ERP1)
    {
        Telegrams++;
        if (*Uplinks.Enable) ProcessTelegram(r.payload, Esp3_DataLength(r), Rssi(r));
    }
    DeliverToHandlers(type, r.payload, total);
}

// Every complete frame in the bytes is handled, in order, with those in bytes the reader reads
// again after a gap.
void TakeBytes(const uint8_t* bytes, size_t len)
{
    while (len > 0 || Esp3Reader_Replaying(*Rx))
    {
        size_t taken = 0;
        Esp3Event event = Esp3Reader_Take(Rx.get(), bytes, len, &taken);
        bytes += taken;
        len -= taken;
        switch (event)
        {
            case Esp3Event::SyncByte:
                LE_INFO("Sync Byte Received.");
                break;
            case Esp3Event::WrongHeaderCrc:
                LE_INFO("Wrong CRC.");
                break;
            case Esp3Event::EmptyPacket:
                LE_INFO("Length data 0.");
                break;
            case Esp3Event::TooLong:
                LE_INFO("Frame of %zu bytes too long; dropped.", Esp3_PayloadLength(*Rx));
                break;
            case Esp3Event::PayloadComplete:
                LE_INFO("Length of data OK.");
                break;
            case Esp3Event::Packet:
                PacketsTaken++;
                ProcessPacket(*Rx);
                break;
            case Esp3Event::WrongDataCrc:  // dropped without a word, as the transceiver expects
            case Esp3Event::CutOff:        // "Sync" told of the gap
            case Esp3Event::None:
                break;
        }
    }
}

void ClosePort()
{
    if (FDMonitor) le_fdMonitor_Delete(FDMonitor);
    FDMonitor = nullptr;
    if (FD >= 0) le_tty_Close(FD);
    FD = -1;
    if (PaceTimer) le_timer_Stop(PaceTimer);
    if (BatchTimer) le_timer_Stop(BatchTimer);
}

// For the port watch, once the device is there again.
bool TryReopen()
{
    if (OpenUart() < 0) return false;
    le_fdMonitor_SetDeferrable(FDMonitor, true);
    if (!Msgs.empty() || !TxFrame.empty()) le_fdMonitor_Enable(FDMonitor, POLLOUT);
    return true;
}

PortWatch Watch = {"ESP3", "Esp3Reopen", TryReopen, nullptr, nullptr, 0, 0};

// The transceiver went away (a USB radio stick pulled out): stop watching the port, so the loop
// does not spin on its hang-up, and look for it again every second.
void PortLost()
{
    ClosePort();
    // A frame cut off mid-write is sent again whole.
    if (!TxFrame.empty())
    {
        Msgs.push_front(std::move(TxFrame));
        TxFrame.clear();
        TxWritten = 0;
    }
    PortWatch_Lost(&Watch, FDescription, "lost");
}

enum class ReadResult
{
    Bytes,  // bytes came and were handled
    Quiet,  // nothing waiting on the port
    Lost,   // the port is gone
};

// afterReadiness: the port was reported readable. A port in raw mode with reads that never
// wait gives 0 bytes both when nothing is there and when it hung up; only readiness with
// nothing to read tells a hang-up.
ReadResult ReadPort(bool afterReadiness)
{
    // The gap measured here is the loop's as much as the line's: a frame it interrupts is kept
    // when the bytes that follow complete it with both CRCs right.
    if (UserTimeMs() - TimeBackup > RECEIVE_GAP_MS)
    {
        LE_INFO("Sync");
        Esp3Reader_Gap(Rx.get());
    }
    uint8_t buf[READ_CHUNK];
    ReadResult result = ReadResult::Quiet;
    for (size_t reads = 0; reads < READS_PER_TURN; reads++)
    {
        ssize_t n = read(FD, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0 || (n == 0 && afterReadiness && reads == 0))
        {
            PortLost();
            return ReadResult::Lost;
        }
        if (n == 0) break;
        result = ReadResult::Bytes;
        TakeBytes(buf, static_cast<size_t>(n));
        if (FD < 0) return ReadResult::Lost;  // a handler closed the port
        if (static_cast<size_t>(n) < sizeof buf) break;
    }
    // Time spent handling packets is no silence on the line: the gap counts from here.
    if (result == ReadResult::Bytes) TimeBackup = UserTimeMs();
    return result;
}

void ReadBatch(le_timer_Ref_t)
{
    const size_t before = PacketsTaken;
    switch (ReadPort(false))
    {
        case ReadResult::Bytes:
            if (PacketsTaken - before >= BATCH_WORTH)
            {
                le_timer_Restart(BatchTimer);
                break;
            }
            [[fallthrough]];
        case ReadResult::Quiet:
            le_fdMonitor_Enable(FDMonitor, POLLIN);
            break;
        case ReadResult::Lost:
            break;
    }
}

void Receive()
{
    const size_t before = PacketsTaken;
    if (ReadPort(true) != ReadResult::Bytes) return;
    const auto now = std::chrono::steady_clock::now();
    const bool busy = now - LastReadiness < BUSY_LINE_GAP || PacketsTaken - before >= BATCH_WORTH;
    LastReadiness = now;
    if (!busy) return;
    le_fdMonitor_Disable(FDMonitor, POLLIN);
    if (BatchTimer == nullptr)
    {
        BatchTimer = le_timer_Create("Esp3Batch");
        le_timer_SetMsInterval(BatchTimer, READ_BATCH_MS);
        le_timer_SetHandler(BatchTimer, ReadBatch);
    }
    le_timer_Restart(BatchTimer);
}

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
    Sent++;
    TxFrame.clear();
    TxWritten = 0;
    return true;
}

void Transmit()
{
    if (!TxFrame.empty() && !WriteFrame()) return;
    if (Msgs.empty())
    {
        le_fdMonitor_Disable(FDMonitor, POLLOUT);
        return;
    }
    uint64_t now = UserTimeMs();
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
        le_timer_SetMsInterval(PaceTimer, static_cast<uint32_t>(SEND_GAP_MS - elapsed + 1));
        le_timer_Restart(PaceTimer);
        return;
    }
    TimeBackupSend = now;
    LE_INFO("Start sending...");
    TxFrame = std::move(Msgs.front());
    Msgs.pop_front();
    const uint8_t* h = TxFrame.data() + 1;
    LE_INFO("%02x %02x %02x %02x %02x", h[0], h[1], h[2], h[3], h[4]);
    TxWritten = 0;
    WriteFrame();
}

void UartHandler(int fd, short events)
{
    if (events & POLLOUT) Transmit();
    if (FD < 0) return;
    if (events & POLLIN)
    {
        Receive();
        return;
    }
    if (events & (POLLHUP | POLLERR | POLLRDHUP)) PortLost();
}
}  // namespace

uint64_t UserTimeMs()
{
    uint64_t ms = 0;
    le_rtc_GetUserTime(&ms);
    return ms;
}

int OpenUart()
{
    FD = le_tty_Open(FDescription, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (FD < 0) return FD;
    le_tty_SetBaudRate(FD, BAUD_460800);
    le_tty_SetFraming(FD, 'N', 8, 1);
    le_tty_SetRaw(FD, 0, 0);
    le_tty_SetFlowControl(FD, 0);
    if (!Rx) Rx = std::make_unique<Esp3Reader>();
    AddDrops(EarlierDrops, Rx->drops);
    Esp3Reader_Init(Rx.get());
    FDMonitor = le_fdMonitor_Create("Uart", FD, UartHandler, POLLIN);
    return FD;
}

void ReceiveBytes(const uint8_t* bytes, size_t length)
{
    if (!Rx)
    {
        Rx = std::make_unique<Esp3Reader>();
        Esp3Reader_Init(Rx.get());
    }
    TakeBytes(bytes, length);
}

void WaitForUart()
{
    PortWatch_Lost(&Watch, FDescription, "missing");
}

int UartFd()
{
    return FD;
}

le_fdMonitor_Ref_t UartMonitor()
{
    return FDMonitor;
}

namespace
{
le_result_t QueuePacket(uint8_t packetType, const uint8_t* data, size_t dataSize,
                        const uint8_t* optionalData, size_t optionalSize)
{
    if (dataSize == 0 || data == nullptr) return LE_BAD_PARAMETER;
    if (dataSize > ESP3_DATA_MAX || optionalSize > ESP3_OPTIONAL_MAX ||
        dataSize + optionalSize > ESP3_PAYLOAD_MAX)
    {
        return LE_OVERFLOW;
    }
    if (Msgs.size() >= QUEUE_SLOTS) return LE_BUSY;
    std::vector<uint8_t> frame(ESP3_FRAME_OVERHEAD + dataSize + optionalSize);
    if (Esp3_WriteFrame(packetType, data, dataSize, optionalData, optionalSize, frame.data(),
                        frame.size()) == 0)
    {
        return LE_BAD_PARAMETER;
    }
    Msgs.push_back(std::move(frame));
    if (FDMonitor) le_fdMonitor_Enable(FDMonitor, POLLOUT);
    return LE_OK;
}
}  // namespace

le_result_t le_EnOcean_SendData(uint8_t packetType, const uint8_t* data, size_t dataSize,
                                const uint8_t* optionalData, size_t optionalSize)
{
    const le_result_t result = QueuePacket(packetType, data, dataSize, optionalData, optionalSize);
    if (result != LE_OK) Refused++;
    return result;
}

RadioCounters RadioStatus()
{
    RadioCounters c{};
    c.telegrams = Telegrams;
    c.unknown = UnknownTelegrams();
    c.sent = Sent;
    c.refused = Refused;
    Esp3Drops d = EarlierDrops;
    if (Rx) AddDrops(d, Rx->drops);
    c.headerCrc = d.headerCrc;
    c.dataCrc = d.dataCrc;
    c.badLength = d.empty + d.tooLong;
    c.cutOff = d.cutOff;
    return c;
}

size_t PendingPackets()
{
    return Msgs.size() + (TxFrame.empty() ? 0 : 1);
}

bool GatewayRunning()
{
    return HandlersPool != nullptr;
}

void CreateReceiveHandlerPool()
{
    HandlersPool = le_mem_CreatePool("Hnd", sizeof(ReceiveHandlerEntry));
}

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
