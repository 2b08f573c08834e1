// The Modbus RTU master link: the port, the request list, the anti-lock timer and the receive
// handlers.
#include "Modbus.h"

#include <fcntl.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "common/PortWatch.h"
#include "le_clock.h"
#include "le_log.h"
#include "le_tty.h"

namespace
{
// What the link counted since the process started.
ModbusCounters Counted{};

void NoteDepth()
{
    const uint32_t depth = static_cast<uint32_t>(ModbusPendingRequests());
    if (depth > Counted.queueHigh) Counted.queueHigh = depth;
}
constexpr int BAUD_9600 = 13;
constexpr uint64_t BITS_PER_CHARACTER = 10;  // start, eight data bits, stop

int FD = -1;
bool Started = false;
const char* FDescription = nullptr;
le_fdMonitor_Ref_t FDMonitor = nullptr;
int BRate = BAUD_9600;
// The speed the port was opened at: a port opened again after it was gone keeps it, whatever
// was stored for the next start meanwhile.
int OpenRate = BAUD_9600;
le_timer_Ref_t TimerRefModbus = nullptr;
// A request to the broadcast address draws no answer: it leaves the head once the slaves had
// their turnaround time, not at the anti-lock timer's second tick.
le_timer_Ref_t TurnaroundTimer = nullptr;
const ModbusMsg* BroadcastMsg = nullptr;
// Holds the next request until the line was quiet for 3.5 characters.
le_timer_Ref_t InterFrameTimer = nullptr;
le_mem_PoolRef_t HandlersMsg = nullptr;
le_mem_PoolRef_t HandlersPool = nullptr;
// The request on the line (or about to go on it), and the two queues it is taken from in turn:
// the gateway's own requests, writes before the poll, and the clients' in their order. A client
// that queues hundreds of requests, or a poll every period of a silent slave, then holds no
// write of the gateway back for more than one request.
ModbusMsg* FirstMsg = nullptr;
bool HeadWritten = false;
// Never destroyed, as the module's other records: requests still waiting when the process
// ends stay reachable (their pool's memory is the process's until it ends).
std::deque<ModbusMsg*>& OwnMsgs = *new std::deque<ModbusMsg*>;
std::deque<ModbusMsg*>& ClientMsgs = *new std::deque<ModbusMsg*>;
bool LastWasOwn = false;
ModbusHandler* Hndlers = nullptr;
ModbusReceiver Rx;
uint8_t IsDeadLocked = 0;
// When the last byte came in, and when the last request's last byte is out on the line.
uint64_t LastRxMs = 0;
uint64_t TxEndMs = 0;

// An answer at 9600 baud comes a byte a millisecond, and a wake-up per byte costs more than the
// byte. While a request is on the line the link waits for as many bytes as could end an answer
// (ModbusReceiver_Awaited: an exception's 5 bytes are taken as soon as they are there, a read's
// answer once its byte count told its length and its last byte came), and until they can have
// come at the line's speed it does not watch the port at all: the port wakes a watcher at every
// byte it takes, even below the minimum it reports. A timer of the line's own resolution (the
// loop's timers count milliseconds) reads the port once they can be there; when some are still
// missing then, the port reports them once it holds them all. Otherwise every byte is read as it
// comes. The port's settings as opened are kept, to change its minimum alone; a port that is no
// terminal reports every byte anyway.
size_t AwaitedBytes = 1;
termios PortMode;
cc_t OpenedMinimum = 0;
bool PortIsTerminal = false;
bool PortWatched = true;
int DozeFd = -1;
le_fdMonitor_Ref_t DozeMonitor = nullptr;
bool Dozing = false;
constexpr size_t DOZE_MIN_BYTES = 3;
// What the wait in progress (the timer's or the port's) is for, and how much later than the
// earliest the awaited bytes can have come the timer wakes (tenths of a character).
size_t WaitedFor = 1;
int64_t WaitMargin = 0;
// Write readiness is asked for only while a request waits for it.
bool SendEnabled = false;

uint32_t BaudOf(int code);

// Brings the port's monitor to what the link asks of it: POLLIN while the port is watched, POLLOUT
// while a request waits for write readiness. Both going (a request sent, its answer not watched
// for) take one system call.
void SyncPortEvents()
{
    if (FDMonitor == nullptr) return;
    const short want = static_cast<short>((PortWatched ? POLLIN : 0) | (SendEnabled ? POLLOUT : 0));
    const short have = static_cast<short>(le_fdMonitor_GetEvents(FDMonitor) & (POLLIN | POLLOUT));
    const short on = static_cast<short>(want & ~have);
    const short off = static_cast<short>(have & ~want);
    if (off != 0) le_fdMonitor_Disable(FDMonitor, off);
    if (on != 0) le_fdMonitor_Enable(FDMonitor, on);
}

void WatchPort(bool watch)
{
    if (watch == PortWatched || FDMonitor == nullptr) return;
    PortWatched = watch;
    SyncPortEvents();
}

void ReportAt(size_t count)
{
    if (!PortIsTerminal || count == AwaitedBytes) return;
    PortMode.c_cc[VMIN] = count == 1 ? OpenedMinimum : static_cast<cc_t>(count);
    if (tcsetattr(FD, TCSANOW, &PortMode) == 0) AwaitedBytes = count;
}

void ArmDoze(uint64_t ns)
{
    struct itimerspec spec = {};
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000u);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000u);
    timerfd_settime(DozeFd, 0, &spec, nullptr);
}

// The bytes that could end the answer to the request on the line; 1 without one.
size_t AwaitedNow()
{
    return FirstMsg != nullptr && HeadWritten ? ModbusReceiver_Awaited(&Rx, FirstMsg->data[0]) : 1;
}

// What the port holds or waits for now. aheadTenths: tenths of characters on the line before the
// awaited bytes can begin: the request just written and the quiet after it; none when the last
// awaited byte has just come, less the margin its timer gave it; -10 when the next one may be
// almost through already. marginTenths: how much later than the earliest the timer wakes.
void AwaitAnswer(int64_t aheadTenths, int64_t marginTenths = 0)
{
    if (FDMonitor == nullptr) return;
    const size_t count = AwaitedNow();
    WaitedFor = count;
    WaitMargin = 0;
    // A byte or two that are late (the line's timing is never exact) cost less on the port.
    if (count >= DOZE_MIN_BYTES && DozeFd >= 0)
    {
        const auto tenths =
            static_cast<uint64_t>(aheadTenths + marginTenths + 10 * static_cast<int64_t>(count));
        WaitMargin = marginTenths;
        ArmDoze(tenths * BITS_PER_CHARACTER * 100'000'000u / BaudOf(OpenRate));
        Dozing = true;
        WatchPort(false);
        return;
    }
    if (Dozing) ArmDoze(0);
    Dozing = false;
    ReportAt(count);
    WatchPort(true);
}

void TakeBytes(const uint8_t* bytes, size_t length);

// The timer's descriptor is watched edge-triggered: each expiry calls this once, and its count
// is never read (arming the timer again clears it), a system call the less at each wake-up.
void Awake(int, short)
{
    if (!Dozing || FDMonitor == nullptr) return;
    Dozing = false;
    uint8_t buf[MODBUS_RECEIVE_BUFFER];
    ssize_t n = read(FD, buf, sizeof buf);
    if (n > 0) return TakeBytes(buf, static_cast<size_t>(n));
    // Not there yet (a slave that pauses, or that is silent): the port tells once they are.
    ReportAt(AwaitedNow());
    WatchPort(true);
}

void SendHead();
bool ReopenPort();
PortWatch Watch = {"Modbus", "ModbusReopen", ReopenPort, nullptr, nullptr, 0, 0};

// Counts stops, so that a walk of the handlers can tell the link was restarted under it.
uint64_t Session = 0;
// Walks of the handler list in progress; handlers removed meanwhile are only marked.
int Walking = 0;
bool RemovedWhileWalking = false;

struct BaudCode
{
    uint32_t baud;
    int code;
};
constexpr BaudCode BAUD_CODES[] = {{2400, 11},   {4800, 12},   {9600, 13},
                                   {19200, 14},  {38400, 15},  {57600, 16},
                                   {115200, 17}, {230400, 18}, {460800, 19}};

uint32_t BaudOf(int code)
{
    for (const BaudCode& b : BAUD_CODES)
    {
        if (b.code == code) return b.baud;
    }
    return 9600;
}

// What ended the request on the line.
enum class Outcome
{
    Answered,
    Refused,  // a write of the gateway's own answered with something else than its echo
    CrcError,
    TooLong,
    NoAnswer,    // the anti-lock timer's second tick
    Turnaround,  // a broadcast, after the slaves' turnaround
    Cleared,     // the link stopped
};

std::string HexOf(const ModbusMsg& msg)
{
    char text[2 * MODBUS_REQUEST_BODY_LEN + 1];
    for (size_t i = 0; i < MODBUS_REQUEST_BODY_LEN; i++)
        snprintf(text + 2 * i, 3, "%02x", msg.data[i]);
    return text;
}

// Slave, function and address: requests with the same key set the same thing.
bool SameTarget(const ModbusMsg& a, const uint8_t* data)
{
    return memcmp(a.data, data, 4) == 0;
}

bool IsOwnWrite(const ModbusMsg& msg)
{
    return msg.own && msg.length >= MODBUS_REQUEST_BODY_LEN && msg.data[0] != MODBUS_BROADCAST &&
           !ModbusIsRead(msg.data[1]);
}

// A write's answer echoes its slave, function, address and value (or quantity) in 8 bytes.
bool IsEcho(const ModbusMsg& msg, const uint8_t* frame, size_t length)
{
    return length == MODBUS_WRITE_ANSWER_LEN &&
           memcmp(frame, msg.data, MODBUS_REQUEST_BODY_LEN) == 0;
}

// Once the line is quiet long enough, write readiness sends the head request; on the inter-frame
// timer the loop is between handlers and a serial port takes a request at once, so it is sent
// there without a turn of the loop more.
void EnableSend(le_timer_Ref_t timer = nullptr)
{
    if (FirstMsg == nullptr || FDMonitor == nullptr) return;
    LE_INFO("Enabled");
    if (timer != nullptr) return SendHead();
    SendEnabled = true;
    SyncPortEvents();
}

void DisableSend()
{
    if (!SendEnabled || FDMonitor == nullptr) return;
    SendEnabled = false;
    SyncPortEvents();
}

void ScheduleSend()
{
    if (FirstMsg == nullptr || FDMonitor == nullptr) return;
    uint64_t readyAt = std::max(LastRxMs, TxEndMs) + ModbusInterFrameMs(OpenRate);
    uint64_t now = le_clock_NowMs();
    if (now >= readyAt)
    {
        le_timer_Stop(InterFrameTimer);
        EnableSend();
        return;
    }
    le_timer_SetMsInterval(InterFrameTimer, static_cast<uint32_t>(readyAt - now));
    le_timer_Restart(InterFrameTimer);
}

// Takes the next request from the queue whose turn it is. True when one is at the head.
bool PickNext()
{
    if (FirstMsg != nullptr) return true;
    bool own = !OwnMsgs.empty() && (ClientMsgs.empty() || !LastWasOwn);
    std::deque<ModbusMsg*>& queue = own ? OwnMsgs : ClientMsgs;
    if (queue.empty()) return false;
    FirstMsg = queue.front();
    queue.pop_front();
    FirstMsg->heardBytes = false;
    HeadWritten = false;
    IsDeadLocked = 0;
    return true;
}

// A write of the gateway's own that ended without its answer: sent again while the slave says
// nothing at all, unless a newer write to the same place waits.
bool TryAgain(ModbusMsg* msg, Outcome outcome)
{
    if (!IsOwnWrite(*msg)) return false;
    if (outcome == Outcome::Refused)
    {
        // An exception or another answer than the echo: the slave refused it.
        LE_WARN("Modbus write %s answered without its echo; dropped.", HexOf(*msg).c_str());
        return false;
    }
    if (outcome == Outcome::Answered)
    {
        if (msg->retried) LE_INFO("Modbus write %s answered.", HexOf(*msg).c_str());
        return false;
    }
    if (outcome != Outcome::NoAnswer && outcome != Outcome::CrcError) return false;
    if (outcome == Outcome::NoAnswer && msg->heardBytes)
    {
        // Bytes that never made an answer: the slave did not take it either.
        LE_WARN("Modbus write %s answered without its echo; dropped.", HexOf(*msg).c_str());
        return false;
    }
    for (const ModbusMsg* m : OwnMsgs)
    {
        if (SameTarget(*m, msg->data)) return false;
    }
    if (!msg->retried)
        LE_WARN("Modbus write %s not answered; sending it again.", HexOf(*msg).c_str());
    msg->retried = true;
    OwnMsgs.push_front(msg);
    return true;
}

// Removes the head request and empties the receive buffer. True when another request waits;
// it goes on the line next, once the line was quiet for 3.5 characters.
bool RemoveMsg(Outcome outcome)
{
    if (FirstMsg == nullptr) return false;
    IsDeadLocked = 0;
    Rx.DataReceived = 0;
    ModbusMsg* head = FirstMsg;
    FirstMsg = nullptr;
    HeadWritten = false;
    LastWasOwn = head->own;
    if (head == BroadcastMsg)
    {
        BroadcastMsg = nullptr;
        le_timer_Stop(TurnaroundTimer);
    }
    if (!TryAgain(head, outcome)) le_mem_Release(head);
    AwaitAnswer(0);
    if (!PickNext()) return false;
    ScheduleSend();
    return true;
}

void SweepRemovedHandlers()
{
    ModbusHandler** link = &Hndlers;
    while (*link != nullptr)
    {
        ModbusHandler* h = *link;
        if (h->handler != nullptr)
        {
            link = &h->next;
            continue;
        }
        *link = h->next;
        le_mem_Release(h);
    }
    RemovedWhileWalking = false;
}

// Handlers added during the walk hear the next answer, not this one.
void CallHandlers(const uint8_t* frame, size_t length)
{
    ModbusHandler* last = Hndlers;
    while (last != nullptr && last->next != nullptr)
        last = last->next;
    Walking++;
    for (ModbusHandler* h = Hndlers; h != nullptr; h = h->next)
    {
        if (h->handler != nullptr)
        {
            LE_INFO("----");
            h->handler(frame, length, h->context);
        }
        if (h == last) break;
    }
    Walking--;
    if (Walking == 0 && RemovedWhileWalking) SweepRemovedHandlers();
}

// An answer is done with: its request goes, and the next one is sent.
void FinishAnswer(uint64_t session, Outcome outcome)
{
    // A handler stopped (and maybe restarted) the link: its requests are not this answer's.
    if (session != Session) return;
    if (FirstMsg != nullptr)
        RemoveMsg(outcome);
    else
        Rx.DataReceived = 0;  // an answer nobody waited for: it must not spoil the next one
}

void TakeBytes(const uint8_t* bytes, size_t length)
{
    // The port reports the awaited bytes once the last has come, and the timer wakes at the
    // earliest it can have: a read that has them ends as the line's next byte begins; one short
    // of them may end with a byte almost through.
    const int64_t aheadTenths = length >= WaitedFor ? -WaitMargin : -10;
    IsDeadLocked = 0;
    LE_INFO("XXXXXXXXXXXX   Bytes Received  XXXXXXXXXXXXXXX");
    uint64_t now = le_clock_NowMs();
    // After 3.5 quiet characters a new frame begins.
    if (now - LastRxMs >= ModbusInterFrameMs(OpenRate)) ModbusReceiver_Quiet(&Rx);
    LastRxMs = now;
    if (FirstMsg != nullptr && HeadWritten)
    {
        FirstMsg->heardBytes = true;
        // On a two-wire line an answer comes after the request is out.
        TxEndMs = std::min(TxEndMs, now);
    }
    uint64_t session = Session;
    switch (ModbusReceiver_Take(&Rx, bytes, length))
    {
        case ModbusRx::Waiting:
            // A fifth of a character later than the earliest: the line's bytes are never quite
            // on time, and a read a byte short costs a wake-up more.
            AwaitAnswer(aheadTenths, 2);
            return;
        case ModbusRx::TooLong:
            RemoveMsg(Outcome::TooLong);
            // Without a request to drop the bytes could never make an answer either.
            Rx.DataReceived = 0;
            LE_INFO("XXXXXXXXXXX  Wrong Number Of Bytes  XXXXXXXXXXXXXXX");
            return;
        case ModbusRx::Answer:
        {
            Counted.answers++;
            if (Rx.DataReceived > 1 && (Rx.DataRead[1] & 0x80) != 0) Counted.exceptions++;
            LE_INFO("XXXXXXXXXXX   Frame OK  XXXXXXXXXXXXXX");
            LE_INFO("XXXXXXXXXXX   CRC OK  XXXXXXXXXXXXXX");
            // A copy: a handler may stop the link, which empties the buffer.
            uint8_t frame[MODBUS_ANSWER_MAX];
            size_t n = Rx.DataReceived;
            memcpy(frame, Rx.DataRead, n);
            const bool refused = FirstMsg != nullptr && HeadWritten && IsOwnWrite(*FirstMsg) &&
                                 !IsEcho(*FirstMsg, frame, n);
            CallHandlers(frame, n);
            FinishAnswer(session, refused ? Outcome::Refused : Outcome::Answered);
            return;
        }
        case ModbusRx::CrcError:
            Counted.crcErrors++;
            LE_INFO("XXXXXXXXXXX   Frame OK  XXXXXXXXXXXXXX");
            LE_INFO("XXXXXXXXXXX  CRC Error  XXXXXXXXXXXXXXX");
            FinishAnswer(session, Outcome::CrcError);
            return;
    }
}

void SendHead()
{
    if (FirstMsg == nullptr)
    {
        DisableSend();
        return;
    }
    LE_INFO("XXXXXXXXXXX   Request Sent  XXXXXXXXXXXXXXX");
    Counted.requests++;
    ModbusSealRequest(FirstMsg->data, FirstMsg->length);
    // A request begins a new frame: what came before it is no part of its answer.
    Rx.DataReceived = 0;
    // A serial port takes a whole request at once; a request the port refused is dropped by the
    // anti-lock timer like one that drew no answer.
    if (write(FD, FirstMsg->data, FirstMsg->length) < 0)
        LE_INFO("Modbus write failed: %s", strerror(errno));
    HeadWritten = true;
    // Write readiness is not asked for any more: it goes from the port's monitor with the port's
    // watch, when that changes for the answer, in the same system call.
    SendEnabled = false;
    // The request's characters and the 3.5 quiet ones after it come before any answer, and the
    // slave takes its time to begin: half a character more, or the first bytes are read a byte
    // short, and the rest then as often as not a byte short as well.
    AwaitAnswer(10 * static_cast<int64_t>(FirstMsg->length) + 35, 5);
    TxEndMs =
        le_clock_NowMs() +
        (FirstMsg->length * BITS_PER_CHARACTER * 1000 + BaudOf(OpenRate) - 1) / BaudOf(OpenRate);
    if (FirstMsg->length > 0 && FirstMsg->data[0] == MODBUS_BROADCAST)
    {
        BroadcastMsg = FirstMsg;
        le_timer_Restart(TurnaroundTimer);
    }
    LE_INFO("Disabled");
    SyncPortEvents();
}

bool OpenUart();

// For the port watch, once the device is there again. The hung-up descriptor is kept (the link
// stays started) until a new one replaces it.
bool ReopenPort()
{
    const int lost = FD;
    if (!OpenUart())
    {
        FD = lost;
        return false;
    }
    if (lost >= 0) le_tty_Close(lost);
    // Whatever came of an answer is gone with the old port; the request waiting for it goes out
    // again, with a whole anti-lock period for its answer.
    Rx.DataReceived = 0;
    IsDeadLocked = 0;
    le_timer_Restart(TimerRefModbus);
    if (PickNext()) ScheduleSend();
    return true;
}

// The port hung up (its device went away, as a USB adapter pulled out): stop watching it, or the
// loop would spin on the hang-up, and look for it again every second. Meanwhile requests are
// dropped by the anti-lock timer, and the gateway's own writes wait for the port.
void PortLost()
{
    le_fdMonitor_Delete(FDMonitor);
    FDMonitor = nullptr;
    SendEnabled = false;
    if (Dozing) ArmDoze(0);
    Dozing = false;
    PortWatch_Lost(&Watch, FDescription, "hung up");
}

void UartHandler(int fd, short events)
{
    if (events & POLLOUT) SendHead();
    if (FDMonitor == nullptr) return;
    uint8_t buf[MODBUS_RECEIVE_BUFFER];
    ssize_t n = 0;
    if (events & POLLIN)
    {
        do
            n = read(FD, buf, sizeof buf);
        while (n < 0 && errno == EINTR);
        if (n > 0)
        {
            TakeBytes(buf, static_cast<size_t>(n));
            return;
        }
    }
    bool quiet = n == 0 || errno == EAGAIN || errno == EWOULDBLOCK;
    if ((events & (POLLHUP | POLLERR | POLLRDHUP)) || !quiet) PortLost();
}

void LooperAntiLock(le_timer_Ref_t)
{
    if (FirstMsg == nullptr) return;
    // Bytes short of what the port waits for are unread yet: they came in this period all the
    // same, and give the request another one as any bytes do.
    if ((Dozing || AwaitedBytes > 1) && FDMonitor != nullptr)
    {
        uint8_t buf[MODBUS_RECEIVE_BUFFER];
        ssize_t n = read(FD, buf, sizeof buf);
        if (n > 0) TakeBytes(buf, static_cast<size_t>(n));
        if (FirstMsg == nullptr) return;
    }
    if (IsDeadLocked)
    {
        Counted.timeouts++;
        RemoveMsg(Outcome::NoAnswer);
    }
    else
        IsDeadLocked = 1;
}

void TurnaroundOver(le_timer_Ref_t)
{
    if (FirstMsg != nullptr && FirstMsg == BroadcastMsg) RemoveMsg(Outcome::Turnaround);
}

bool OpenUart()
{
    int fd = le_tty_Open(FDescription, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    FD = fd;
    le_tty_SetBaudRate(FD, OpenRate);
    le_tty_SetFraming(FD, 'N', 8, 1);
    le_tty_SetRaw(FD, 0, 0);
    le_tty_SetFlowControl(FD, 0);
    PortIsTerminal = tcgetattr(FD, &PortMode) == 0;
    OpenedMinimum = PortMode.c_cc[VMIN];
    AwaitedBytes = 1;
    PortWatched = true;
    Dozing = false;
    SendEnabled = false;
    FDMonitor = le_fdMonitor_Create("Uart1", FD, UartHandler, POLLIN);
    return true;
}

le_timer_Ref_t MakeTimer(const char* name, uint32_t ms, uint32_t repeat,
                         le_timer_ExpiryHandler_t handler)
{
    le_timer_Ref_t timer = le_timer_Create(name);
    le_timer_SetMsInterval(timer, ms);
    le_timer_SetRepeat(timer, repeat);
    le_timer_SetHandler(timer, handler);
    return timer;
}

void ReleaseAll()
{
    size_t pending = ModbusPendingRequests();
    for (size_t i = 1; i < pending; i++)
        LE_INFO("Cleared");
    if (FirstMsg != nullptr) OwnMsgs.push_front(FirstMsg);
    FirstMsg = nullptr;
    HeadWritten = false;
    BroadcastMsg = nullptr;
    for (auto* queue : {&OwnMsgs, &ClientMsgs})
    {
        for (ModbusMsg* m : *queue)
        {
            // What the cloud asked for is not dropped without a word.
            if (IsOwnWrite(*m))
                LE_WARN("Modbus write %s dropped: the link stopped.", HexOf(*m).c_str());
            le_mem_Release(m);
        }
        queue->clear();
    }
}

le_result_t Queue(const void* owner, bool own, const uint8_t* data, size_t length)
{
    // Never started, or stopped: nothing would reach a port.
    if (HandlersMsg == nullptr || !Started) return LE_FAULT;
    if (length > MODBUS_REQUEST_MAX || (length > 0 && data == nullptr)) return LE_OVERFLOW;
    std::deque<ModbusMsg*>& queue = own ? OwnMsgs : ClientMsgs;
    if (own && length >= MODBUS_REQUEST_BODY_LEN)
    {
        // A newer value for a write that waits, or asked already.
        for (ModbusMsg* m : queue)
        {
            if (m->length != length || !SameTarget(*m, data)) continue;
            memcpy(m->data, data, length);
            return LE_OK;
        }
        if (FirstMsg != nullptr && FirstMsg->own && FirstMsg->length == length &&
            memcmp(FirstMsg->data, data, MODBUS_REQUEST_BODY_LEN) == 0)
        {
            return LE_OK;
        }
    }
    // A client queuing faster than a silent board drops requests must not grow the pool without
    // end.
    if (queue.size() >= MODBUS_QUEUE_MAX) return LE_BUSY;
    auto* msg = static_cast<ModbusMsg*>(le_mem_ForceAlloc(HandlersMsg));
    // A short request's CRC is computed over zeros, never over an earlier request's bytes.
    memset(msg->data, 0, sizeof msg->data);
    if (length > 0) memcpy(msg->data, data, length);
    msg->length = static_cast<uint32_t>(length);
    msg->owner = owner;
    msg->own = own;
    msg->heardBytes = false;
    msg->retried = false;
    auto at = queue.end();
    // The gateway's writes go before its poll.
    if (own && length > 1 && !ModbusIsRead(data[1]))
    {
        at = std::find_if(queue.begin(), queue.end(),
                          [](const ModbusMsg* m) { return ModbusIsRead(m->data[1]); });
    }
    queue.insert(at, msg);
    if (FirstMsg == nullptr && PickNext()) ScheduleSend();
    NoteDepth();
    return LE_OK;
}
}  // namespace

uint32_t ModbusInterFrameMs(int baudCode)
{
    uint32_t baud = BaudOf(baudCode);
    // 1.75 ms above 19200 baud.
    if (baud > 19200) return 2;
    return static_cast<uint32_t>((35 * BITS_PER_CHARACTER * 1000 / 10 + baud - 1) / baud);
}

void le_EModbus_Start()
{
    if (Started) return;
    if (HandlersMsg == nullptr) HandlersMsg = le_mem_CreatePool("HndModbus", sizeof(ModbusMsg));
    if (HandlersPool == nullptr)
        HandlersPool = le_mem_CreatePool("EventModbus", sizeof(ModbusHandler));
    FDescription = "/dev/ttyHS1";
    OpenRate = BRate;
    Started = true;
    Rx.DataReceived = 0;
    IsDeadLocked = 0;
    LastRxMs = 0;
    TxEndMs = 0;
    TimerRefModbus = MakeTimer("LooperAntiLock", MODBUS_ANTI_LOCK_MS, 0, LooperAntiLock);
    le_timer_Start(TimerRefModbus);
    TurnaroundTimer = MakeTimer("ModbusTurnaround", MODBUS_TURNAROUND_MS, 1, TurnaroundOver);
    InterFrameTimer = MakeTimer("ModbusInterFrame", 1, 1, EnableSend);
    DozeFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (DozeFd >= 0)
    {
        DozeMonitor = le_fdMonitor_Create("ModbusAnswer", DozeFd, Awake, POLLIN);
        le_fdMonitor_SetEdgeTriggered(DozeMonitor, true);
    }
    // A port that is not there yet (a USB adapter that enumerates after the gateway started) is
    // waited for: the link is started and takes requests, which go once it is there.
    if (!OpenUart()) PortWatch_Lost(&Watch, FDescription, "missing");
    LE_INFO("Modbus Start.");
}

void le_EModbus_Stop()
{
    if (!Started) return;
    le_timer_Stop(TimerRefModbus);
    le_timer_Delete(TimerRefModbus);
    TimerRefModbus = nullptr;
    ReleaseAll();
    le_timer_Delete(TurnaroundTimer);
    TurnaroundTimer = nullptr;
    le_timer_Delete(InterFrameTimer);
    InterFrameTimer = nullptr;
    PortWatch_Stop(&Watch);
    if (FDMonitor) le_fdMonitor_Delete(FDMonitor);
    FDMonitor = nullptr;
    SendEnabled = false;
    if (DozeMonitor) le_fdMonitor_Delete(DozeMonitor);
    DozeMonitor = nullptr;
    if (DozeFd >= 0) close(DozeFd);
    DozeFd = -1;
    Dozing = false;
    if (FD >= 0) le_tty_Close(FD);
    FD = -1;
    Started = false;
    // Half an answer from the closed port is no part of what the port reads once reopened,
    // maybe at another speed.
    Rx.DataReceived = 0;
    IsDeadLocked = 0;
    Session++;
    LE_INFO("Modbus Stop.");
}

le_result_t le_EModbus_SendRequest(const uint8_t* data, size_t length)
{
    return Queue(nullptr, false, data, length);
}

le_result_t ModbusSendRequestOf(const void* owner, const uint8_t* data, size_t length)
{
    return Queue(owner, false, data, length);
}

le_result_t ModbusSendOwnRequest(const uint8_t* data, size_t length)
{
    return Queue(nullptr, true, data, length);
}

void ModbusDropRequestsOf(const void* owner)
{
    if (owner == nullptr) return;
    size_t before = ClientMsgs.size();
    std::erase_if(ClientMsgs,
                  [owner](ModbusMsg* m)
                  {
                      if (m->owner != owner) return false;
                      // A write was asked for whether or not its sender stays for the echo (the
                      // command line's send closes at once): it still goes out.
                      if (m->length < 2 || !ModbusIsRead(m->data[1]))
                      {
                          m->owner = nullptr;
                          return false;
                      }
                      le_mem_Release(m);
                      return true;
                  });
    // The one on the line is answered or dropped as any other.
    if (FirstMsg != nullptr && FirstMsg->owner == owner) FirstMsg->owner = nullptr;
    if (before != ClientMsgs.size())
        LE_INFO("Modbus: %zu reads of a closed client dropped.", before - ClientMsgs.size());
}

le_result_t le_EModbus_SetBaudRate(uint32_t baud)
{
    for (const BaudCode& b : BAUD_CODES)
    {
        if (b.baud != baud) continue;
        if (b.code == BRate) return LE_DUPLICATE;
        BRate = b.code;
        return LE_OK;
    }
    return LE_BAD_PARAMETER;
}
le_EModbus_ReceiveHandlerRef_t le_EModbus_AddOnReceiveHandler(
    le_EModbus_ReceiveHandlerFunc_t handler, void* contextPtr)
{
    if (HandlersPool == nullptr || handler == nullptr) return nullptr;
    auto* entry = static_cast<ModbusHandler*>(le_mem_ForceAlloc(HandlersPool));
    entry->handler = handler;
    entry->context = contextPtr;
    entry->next = nullptr;
    if (Hndlers == nullptr)
    {
        Hndlers = entry;
        return entry;
    }
    ModbusHandler* last = Hndlers;
    while (last->next != nullptr)
        last = last->next;
    last->next = entry;
    LE_INFO("Handler Next Added");
    return entry;
}

void le_EModbus_RemoveOnReceiveHandler(le_EModbus_ReceiveHandlerRef_t ref)
{
    for (ModbusHandler** link = &Hndlers; *link != nullptr; link = &(*link)->next)
    {
        ModbusHandler* h = *link;
        if (h != ref || h->handler == nullptr) continue;
        if (Walking > 0)
        {
            // The walk may stand on this record: it goes once the walk is over.
            h->handler = nullptr;
            RemovedWhileWalking = true;
            return;
        }
        *link = h->next;
        le_mem_Release(h);
        return;
    }
}

void ModbusReceiveBytes(const uint8_t* bytes, size_t length)
{
    if (length > 0) TakeBytes(bytes, length);
}

bool ModbusStarted()
{
    return Started;
}

bool ModbusPortOpen()
{
    return Started && FDMonitor != nullptr;
}

size_t ModbusPendingRequests()
{
    return (FirstMsg != nullptr ? 1 : 0) + OwnMsgs.size() + ClientMsgs.size();
}

ModbusCounters ModbusStatus()
{
    ModbusCounters c = Counted;
    c.queueDepth = static_cast<uint32_t>(ModbusPendingRequests());
    return c;
}

int ModbusBaudCode()
{
    return BRate;
}

const ModbusReceiver& ModbusReceiveBuffer()
{
    return Rx;
}
