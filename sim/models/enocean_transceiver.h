// The EnOcean transceiver behind dev/ttyHS0 as the gateway sees it over ESP3: it records what
// the gateway writes, confirms every common command, follows learn mode, and hosts the virtual
// sensors whose telegrams it passes on.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "ctl.h"
#include "enocean_sensor.h"
#include "esp3.h"
#include "le_timer.h"

namespace sim
{

class EnOceanTransceiver
{
  public:
    // Where the transceiver's bytes go: the pty in the simulator, a recorder in tests.
    class Link
    {
      public:
        virtual ~Link() = default;
        virtual void Write(std::string_view bytes) = 0;
        // Bytes handed over that the line has not taken yet; a burst waits for them.
        virtual size_t Backlog() { return 0; }
    };

    static constexpr uint8_t CmdWriteLearnMode = 0x17;
    static constexpr uint8_t CmdDeleteSecureDevice = 0x1A;
    static constexpr uint8_t ReturnOk = 0x00;
    // Learn mode lasts this long when the command gives no time of its own.
    static constexpr uint32_t DefaultLearnMs = 60000;
    // The line to the gateway: 460800 baud, 10 bits a byte.
    static constexpr uint64_t LineBaud = 460800;
    static constexpr uint64_t BitsPerByte = 10;
    static constexpr uint32_t MaxBurst = 100000;
    // A burst gives up when the gateway takes nothing for this long.
    static constexpr uint64_t StallMs = 2000;
    // Frames from the gateway beyond this many bytes push out the oldest ones, so that
    // esp3-sent stays within one ctl answer.
    static constexpr size_t MaxRecordedBytes = 400000;
    static constexpr uint32_t MaxNoise = 4096;

    EnOceanTransceiver() = default;
    EnOceanTransceiver(const EnOceanTransceiver&) = delete;
    EnOceanTransceiver& operator=(const EnOceanTransceiver&) = delete;
    ~EnOceanTransceiver();

    void SetLink(Link* link) { link_ = link; }

    // Bytes the gateway wrote.
    void Receive(std::string_view bytes);
    // Bytes to the gateway, as they are.
    void Write(const esp3::Bytes& bytes);
    void Send(const esp3::Packet& packet) { Write(esp3::Encode(packet)); }
    // count bytes of line noise, any value sync included, the same for the same seed; they
    // are written to the gateway and returned.
    esp3::Bytes Noise(uint32_t count, uint32_t seed);

    // Every frame the gateway wrote, oldest first, as received.
    const std::vector<esp3::Bytes>& Received() const { return received_; }
    void ClearReceived();
    bool LearnMode() const;
    // Sender identifiers of the secure-device deletes, oldest first.
    const std::vector<uint32_t>& SecureDeletes() const { return deletes_; }

    // false when the identifier is taken.
    bool AddSensor(const EepProfile& profile, uint32_t id, bool secure, uint32_t everyMs = 0);
    VirtualSensor* FindSensor(uint32_t id);
    std::vector<const VirtualSensor*> Sensors() const;
    // count data telegrams of a sensor at line rate; the milliseconds it took, or -1 when the
    // gateway stopped taking bytes.
    int64_t Burst(const VirtualSensor& sensor, uint32_t count);

    void AddCommands(CtlCommands& ctl);

  private:
    struct Hosted
    {
        EnOceanTransceiver* owner;
        std::unique_ptr<VirtualSensor> sensor;
        uint32_t everyMs;
        le_timer_Ref_t timer;
        std::minstd_rand random;
    };

    void Record(esp3::Bytes frame);
    void HandleCommand(const esp3::Bytes& data);
    static void OnPeriod(le_timer_Ref_t timer);
    // The sensor an ID argument names, or the error to give.
    VirtualSensor* SensorArg(CtlCommands& ctl, const std::string& command, const std::string& text,
                             CtlResult* error);

    Link* link_ = nullptr;
    esp3::Decoder decoder_;
    std::vector<esp3::Bytes> received_;
    size_t receivedBytes_ = 0;
    bool learnOn_ = false;
    uint64_t learnUntilMs_ = 0;
    std::vector<uint32_t> deletes_;
    std::vector<std::unique_ptr<Hosted>> sensors_;
};

}  // namespace sim
