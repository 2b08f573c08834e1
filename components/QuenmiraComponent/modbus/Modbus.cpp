// The Modbus RTU master link: the port, the request list, the anti-lock timer and the receive
// handlers.
#include "Modbus.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "le_log.h"
#include "le_tty.h"

namespace
{
constexpr int BAUD_9600 = 13;
constexpr uint32_t REOPEN_MS = 1000;

int FD = -1;
const char* FDescription = nullptr;
le_fdMonitor_Ref_t FDMonitor = nullptr;
int BRate = BAUD_9600;
le_timer_Ref_t TimerRefModbus = nullptr;
// Looks for a port that hung up every second until it is back.
le_timer_Ref_t ReopenTimer = nullptr;
// A request to the broadcast address draws no answer: it leaves the head once the slaves had
// their turnaround time, not at the anti-lock timer's second tick.
le_timer_Ref_t TurnaroundTimer = nullptr;
const ModbusMsg* BroadcastMsg = nullptr;
le_mem_PoolRef_t HandlersMsg = nullptr;
le_mem_PoolRef_t HandlersPool = nullptr;
ModbusMsg* FirstMsg = nullptr;
ModbusHandler* Hndlers = nullptr;
ModbusReceiver Rx;
uint8_t IsDeadLocked = 0;

size_t QueuedMsgs = 0;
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

// Removes the head request and empties the receive buffer. True when another request waits;
// it goes on the line next.
bool RemoveMsg()
{
    if (FirstMsg == nullptr) return false;
    IsDeadLocked = 0;
    Rx.DataReceived = 0;
    ModbusMsg* head = FirstMsg;
    FirstMsg = head->next;
    le_mem_Release(head);
    QueuedMsgs--;
    if (head == BroadcastMsg)
    {
        BroadcastMsg = nullptr;
        le_timer_Stop(TurnaroundTimer);
    }
    if (FirstMsg == nullptr) return false;
    LE_INFO("Enabled");
    if (FDMonitor) le_fdMonitor_Enable(FDMonitor, POLLOUT);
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
void FinishAnswer(uint64_t session)
{
    // A handler stopped (and maybe restarted) the link: its requests are not this answer's.
    if (session != Session) return;
    if (FirstMsg != nullptr)
        RemoveMsg();
    else
        Rx.DataReceived = 0;  // an answer nobody waited for: it must not spoil the next one
}

void TakeBytes(const uint8_t* bytes, size_t length)
{
    IsDeadLocked = 0;
    LE_INFO("XXXXXXXXXXXX   Bytes Received  XXXXXXXXXXXXXXX");
    uint64_t session = Session;
    switch (ModbusReceiver_Take(&Rx, bytes, length))
    {
        case ModbusRx::Waiting:
            return;
        case ModbusRx::TooLong:
            RemoveMsg();
            // Without a request to drop the bytes could never make an answer either.
            Rx.DataReceived = 0;
            LE_INFO("XXXXXXXXXXX  Wrong Number Of Bytes  XXXXXXXXXXXXXXX");
            return;
        case ModbusRx::Answer:
        {
            LE_INFO("XXXXXXXXXXX   Frame OK  XXXXXXXXXXXXXX");
            LE_INFO("XXXXXXXXXXX   CRC OK  XXXXXXXXXXXXXX");
            // A copy: a handler may stop the link, which empties the buffer.
            uint8_t frame[MODBUS_ANSWER_MAX];
            size_t n = Rx.DataReceived;
            memcpy(frame, Rx.DataRead, n);
            CallHandlers(frame, n);
            FinishAnswer(session);
            return;
        }
        case ModbusRx::CrcError:
            LE_INFO("XXXXXXXXXXX   Frame OK  XXXXXXXXXXXXXX");
            LE_INFO("XXXXXXXXXXX  CRC Error  XXXXXXXXXXXXXXX");
            FinishAnswer(session);
            return;
    }
}

void SendHead()
{
    if (FirstMsg == nullptr)
    {
        le_fdMonitor_Disable(FDMonitor, POLLOUT);
        return;
    }
    LE_INFO("XXXXXXXXXXX   Request Sent  XXXXXXXXXXXXXXX");
    ModbusSealRequest(FirstMsg->data);
    // A serial port takes a whole request at once; a request the port refused is dropped by the
    // anti-lock timer like one that drew no answer.
    if (write(FD, FirstMsg->data, FirstMsg->length) < 0)
        LE_INFO("Modbus write failed: %s", strerror(errno));
    if (FirstMsg->length > 0 && FirstMsg->data[0] == MODBUS_BROADCAST)
    {
        BroadcastMsg = FirstMsg;
        le_timer_Restart(TurnaroundTimer);
    }
    LE_INFO("Disabled");
    le_fdMonitor_Disable(FDMonitor, POLLOUT);
}

void OpenUart();

// The hung-up descriptor is kept (the link stays started) until a new one replaces it.
void TryReopen(le_timer_Ref_t)
{
    const int lost = FD;
    OpenUart();
    if (FD < 0)
    {
        FD = lost;
        return;
    }
    le_tty_Close(lost);
    le_timer_Stop(ReopenTimer);
    LE_INFO("Modbus port %s is back.", FDescription);
    // Whatever came of an answer is gone with the old port; the request waiting for it goes out
    // again.
    Rx.DataReceived = 0;
    if (FirstMsg != nullptr) le_fdMonitor_Enable(FDMonitor, POLLOUT);
}

// The port hung up (its device went away, as a USB adapter pulled out): stop watching it, or the
// loop would spin on the hang-up, and look for it again every second. Meanwhile requests are
// dropped by the anti-lock timer.
void PortLost()
{
    LE_INFO("Modbus port %s hung up; waiting for it to come back.", FDescription);
    le_fdMonitor_Delete(FDMonitor);
    FDMonitor = nullptr;
    if (ReopenTimer == nullptr)
    {
        ReopenTimer = le_timer_Create("ModbusReopen");
        le_timer_SetMsInterval(ReopenTimer, REOPEN_MS);
        le_timer_SetRepeat(ReopenTimer, 0);
        le_timer_SetHandler(ReopenTimer, TryReopen);
    }
    le_timer_Restart(ReopenTimer);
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
    if (IsDeadLocked)
        RemoveMsg();
    else
        IsDeadLocked = 1;
}

void TurnaroundOver(le_timer_Ref_t)
{
    if (FirstMsg != nullptr && FirstMsg == BroadcastMsg) RemoveMsg();
}

void OpenUart()
{
    FD = le_tty_Open(FDescription, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (FD < 0) return;
    le_tty_SetBaudRate(FD, BRate);
    le_tty_SetFraming(FD, 'N', 8, 1);
    le_tty_SetRaw(FD, 0, 0);
    le_tty_SetFlowControl(FD, 0);
    FDMonitor = le_fdMonitor_Create("Uart1", FD, UartHandler, POLLIN);
}
}  // namespace

void le_EModbus_Start()
{
    if (FD >= 0) return;
    if (HandlersMsg == nullptr) HandlersMsg = le_mem_CreatePool("HndModbus", sizeof(ModbusMsg));
    if (HandlersPool == nullptr)
        HandlersPool = le_mem_CreatePool("EventModbus", sizeof(ModbusHandler));
    FDescription = "/dev/ttyHS1";
    OpenUart();
    // A port that cannot be opened leaves the link stopped (le_tty_Open logged why): nothing
    // could be sent, and a request is refused rather than queued for nobody.
    if (FD < 0) return;
    Rx.DataReceived = 0;
    IsDeadLocked = 0;
    TimerRefModbus = le_timer_Create("LooperAntiLock");
    le_timer_SetMsInterval(TimerRefModbus, MODBUS_ANTI_LOCK_MS);
    le_timer_SetRepeat(TimerRefModbus, 0);
    le_timer_SetHandler(TimerRefModbus, LooperAntiLock);
    le_timer_Start(TimerRefModbus);
    TurnaroundTimer = le_timer_Create("ModbusTurnaround");
    le_timer_SetMsInterval(TurnaroundTimer, MODBUS_TURNAROUND_MS);
    le_timer_SetHandler(TurnaroundTimer, TurnaroundOver);
    LE_INFO("Modbus Start.");
}

void le_EModbus_Stop()
{
    if (FD < 0) return;
    le_timer_Stop(TimerRefModbus);
    le_timer_Delete(TimerRefModbus);
    TimerRefModbus = nullptr;
    while (RemoveMsg())
        LE_INFO("Cleared");
    le_timer_Delete(TurnaroundTimer);
    TurnaroundTimer = nullptr;
    if (ReopenTimer) le_timer_Stop(ReopenTimer);
    if (FDMonitor) le_fdMonitor_Delete(FDMonitor);
    FDMonitor = nullptr;
    le_tty_Close(FD);
    FD = -1;
    // Half an answer from the closed port is no part of what the port reads once reopened,
    // maybe at another speed.
    Rx.DataReceived = 0;
    IsDeadLocked = 0;
    Session++;
    LE_INFO("Modbus Stop.");
}

le_result_t le_EModbus_SendRequest(const uint8_t* data, size_t length)
{
    // Never started, or stopped: nothing would reach a port.
    if (HandlersMsg == nullptr || FD < 0) return LE_FAULT;
    if (length > MODBUS_REQUEST_MAX || (length > 0 && data == nullptr)) return LE_OVERFLOW;
    // A client queuing faster than a silent board drops requests must not grow the pool without
    // end.
    if (QueuedMsgs >= MODBUS_QUEUE_MAX) return LE_BUSY;
    auto* msg = static_cast<ModbusMsg*>(le_mem_ForceAlloc(HandlersMsg));
    // A short request's CRC is computed over zeros, never over an earlier request's bytes.
    memset(msg->data, 0, sizeof msg->data);
    if (length > 0) memcpy(msg->data, data, length);
    msg->length = static_cast<uint32_t>(length);
    msg->next = nullptr;
    QueuedMsgs++;
    if (FirstMsg == nullptr)
    {
        FirstMsg = msg;
        LE_INFO("Enabled");
        if (FDMonitor) le_fdMonitor_Enable(FDMonitor, POLLOUT);
        return LE_OK;
    }
    ModbusMsg* last = FirstMsg;
    while (last->next != nullptr)
        last = last->next;
    last->next = msg;
    return LE_OK;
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
    return FD >= 0;
}

size_t ModbusPendingRequests()
{
    return QueuedMsgs;
}

int ModbusBaudCode()
{
    return BRate;
}

const ModbusReceiver& ModbusReceiveBuffer()
{
    return Rx;
}
