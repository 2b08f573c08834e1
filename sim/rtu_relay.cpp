/*
 * Paces bytes between the gateway's pty and the slaves on the monotonic clock. FromGateway
 * collects a frame and works out when the line will have gone quiet; AnswerFrame then hands it to
 * the slaves, and Queue gives each answer byte an arrival time. One timer serves both directions:
 * Arm sets it for whichever moment comes first, and Run does what is due and arms it again.
 */
#include "rtu_relay.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "le_log.h"

namespace sim
{

namespace
{
// Start bit, eight data bits, stop bit.
constexpr uint64_t BITS_PER_BYTE = 10;

uint64_t NowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The speed must not be zero, so FromGateway drops bytes while the port's speed reads 0. At 9600
// baud this gives 1041666 ns, rounded down.
uint64_t ByteNs(unsigned baud)
{
    return BITS_PER_BYTE * 1'000'000'000u / baud;
}
}  // namespace

RtuRelay::RtuRelay(PtyPort& gatewaySide, ModbusBoard* board, std::vector<ModbusSlave*> slaves)
    : gateway_(gatewaySide), board_(board), slaves_(std::move(slaves))
{
    // The line's timing is finer than the loop's millisecond timers.
    timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timerFd_ < 0) LE_FATAL("Cannot create the Modbus line's timer: %m");
    monitor_ = le_fdMonitor_Create("ttyHS1 line", timerFd_, OnTimer, POLLIN);
    le_fdMonitor_SetContextPtr(monitor_, this);
}

RtuRelay::~RtuRelay()
{
    le_fdMonitor_Delete(monitor_);
    close(timerFd_);
}

void RtuRelay::FromGateway(std::string_view bytes)
{
    unsigned baud = gateway_.Baud();
    if (baud == 0 || bytes.empty()) return;
    uint64_t now = NowNs();
    // The quiet that ended the last frame may not have been seen yet.
    if (!frame_.empty() && now >= frameHeardNs_) AnswerFrame(frameHeardNs_);
    // A port set to another speed sends a new frame.
    if (!frame_.empty() && baud != frameBaud_) AnswerFrame(frameHeardNs_);
    if (frame_.empty())
    {
        frameAtBoardSpeed_ = true;
        frameBaud_ = baud;
    }
    if (board_ != nullptr && baud != board_->Baud()) frameAtBoardSpeed_ = false;
    // Bytes written while earlier ones are still on the line wait their turn. On an idle line at
    // 9600 baud, eight bytes take 8.33 ms and the quiet puts the frame's end at about 11.98 ms.
    uint64_t start = std::max(now, upFreeNs_);
    upFreeNs_ = start + bytes.size() * ByteNs(baud);
    frame_.append(bytes);
    // A slave takes 3.5 quiet characters as the end of a frame.
    frameHeardNs_ = upFreeNs_ + 35 * ByteNs(baud) / 10;
    Arm();
}

void RtuRelay::AnswerFrame(uint64_t heardNs)
{
    std::string frame;
    // Emptied first, so that Arm no longer waits for this frame.
    frame.swap(frame_);
    for (ModbusSlave* slave : slaves_)
    {
        if (slave->Baud() == frameBaud_)
            Queue(slave->Answer(frame), slave->Baud(), heardNs, 0, false);
    }
    if (board_ == nullptr) return;
    if (!frameAtBoardSpeed_)
    {
        board_->Missed(frame);
        return;
    }
    // The board gets the frame even under the silent fault, which only holds back the answer.
    std::string answer = board_->Answer(frame);
    uint64_t delayNs = 0;
    switch (board_->CurrentFault())
    {
        case ModbusBoard::Fault::Silent:
            return;
        case ModbusBoard::Fault::Late:
            delayNs = LateNs;
            break;
        default:
            answer = ModbusBoard::Spoil(board_->CurrentFault(), std::move(answer));
            break;
    }
    Queue(std::move(answer), board_->Baud(), heardNs, delayNs,
          board_->CurrentFault() == ModbusBoard::Fault::Split);
}

void RtuRelay::Queue(std::string answer, unsigned baud, uint64_t heardNs, uint64_t delayNs,
                     bool split)
{
    if (answer.empty()) return;
    uint64_t byteNs = ByteNs(baud);
    // Counted from when the frame was heard, so a late timer does not shift the answer. Starting
    // after the previous answer keeps down_ in time order, and Run and Arm need only its front.
    uint64_t at = std::max(heardNs, downFreeNs_) + delayNs;
    for (size_t i = 0; i < answer.size(); i++)
    {
        // A 20-byte answer comes as 8, 8 and 4 bytes, with two pauses.
        if (split && i > 0 && i % SplitPiece == 0) at += SplitPauseNs;
        at += byteNs;
        down_.push_back({at, answer[i], baud});
    }
    downFreeNs_ = at;
}

void RtuRelay::Run()
{
    uint64_t now = NowNs();
    if (!frame_.empty() && now >= frameHeardNs_) AnswerFrame(frameHeardNs_);
    std::string due;
    while (!down_.empty() && down_.front().atNs <= now)
    {
        // A gateway listening at another speed hears nothing of it.
        if (down_.front().baud == gateway_.Baud()) due += down_.front().byte;
        down_.pop_front();
    }
    if (!due.empty()) gateway_.Send(due);
    Arm();
}

void RtuRelay::Arm()
{
    uint64_t next = 0;
    if (!frame_.empty()) next = frameHeardNs_;
    if (!down_.empty() && (next == 0 || down_.front().atNs < next)) next = down_.front().atNs;
    struct itimerspec spec = {};
    if (next != 0)
    {
        spec.it_value.tv_sec = static_cast<time_t>(next / 1'000'000'000u);
        spec.it_value.tv_nsec = static_cast<long>(next % 1'000'000'000u);
    }
    // A zero time disarms the timer; one already past fires at once.
    timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void RtuRelay::OnTimer(int fd, short)
{
    uint64_t expiries;
    // Unread expiries would keep the descriptor ready and call this again.
    while (read(fd, &expiries, sizeof expiries) > 0)
    {
    }
    static_cast<RtuRelay*>(le_fdMonitor_GetContextPtr())->Run();
}

}  // namespace sim
