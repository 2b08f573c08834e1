// The serial line between the gateway's port (dev/ttyHS1) and the simulated Modbus slaves: the
// add-on board and the generic slaves beside it. A pty moves bytes at once whatever speed is
// set on it, so the relay carries them as a line would: ten bits a byte at the speed the
// gateway set on its end, a slave hearing a frame only once the line was quiet for 3.5
// characters, and only when both ends run at the same speed (a slave at another speed hears
// nothing a frame could be made of). An answer comes back byte by byte at its slave's speed,
// with its fault applied.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "le_fdMonitor.h"
#include "modbus_board.h"
#include "modbus_slave.h"
#include "pty_port.h"

namespace sim
{

class RtuRelay
{
  public:
    // board: null when the add-on is another one.
    RtuRelay(PtyPort& gatewaySide, ModbusBoard* board, std::vector<ModbusSlave*> slaves);
    ~RtuRelay();
    RtuRelay(const RtuRelay&) = delete;
    RtuRelay& operator=(const RtuRelay&) = delete;

    // Bytes the gateway wrote to its port.
    void FromGateway(std::string_view bytes);

    // A split answer comes in pieces of this many bytes with this pause after each.
    static constexpr size_t SplitPiece = 8;
    static constexpr uint64_t SplitPauseNs = 100'000'000;
    // A late answer comes this long after the request: past the master's two anti-lock ticks.
    static constexpr uint64_t LateNs = 3'500'000'000;

  private:
    struct Timed
    {
        uint64_t atNs;  // when the byte has arrived whole at the gateway
        char byte;
        unsigned baud;  // its slave's speed: a gateway at another one hears nothing of it
    };

    static void OnTimer(int fd, short events);
    void Run();
    void Arm();
    void AnswerFrame(uint64_t heardNs);
    void Queue(std::string answer, unsigned baud, uint64_t heardNs, uint64_t delayNs, bool split);

    PtyPort& gateway_;
    ModbusBoard* board_;
    std::vector<ModbusSlave*> slaves_;
    int timerFd_ = -1;
    le_fdMonitor_Ref_t monitor_ = nullptr;

    // Towards the slaves: the frame on the line, when its last byte is through, and whether it
    // went at the board's speed all along.
    std::string frame_;
    uint64_t upFreeNs_ = 0;
    uint64_t frameHeardNs_ = 0;
    bool frameAtBoardSpeed_ = true;
    unsigned frameBaud_ = 0;
    // Towards the gateway: the answer's bytes with their arrival times.
    std::deque<Timed> down_;
    uint64_t downFreeNs_ = 0;
};

}  // namespace sim
