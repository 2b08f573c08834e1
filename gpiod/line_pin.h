// A pin of the module served by a line of a Linux GPIO chip (libgpiod v1). The kernel does the
// work: the line is requested for values while no edge is sensed and for edge events while one
// is (its event descriptor is watched on the loop); polarity and resistors are flags of the
// request.
#pragma once

#include <cstdint>

#include "le_fdMonitor.h"
#include "le_gpio_service.h"

struct gpiod_line;

namespace gpiod
{

// The exit code of the process when the chip went away under a sensed pin.
inline constexpr int ExitChipGone = 1;

class LinePin : public le_gpio_service::Pin
{
  public:
    // line: claimed by Chip::Claim. The pin releases it when it goes, before the chip closes.
    LinePin(int number, gpiod_line* line) : number_(number), line_(line) {}
    ~LinePin() override;
    LinePin(const LinePin&) = delete;
    LinePin& operator=(const LinePin&) = delete;

    int Number() const override { return number_; }
    le_result_t SetInput(le_gpio_Polarity_t polarity) override;
    le_result_t SetPushPullOutput(le_gpio_Polarity_t polarity, bool active) override;
    le_result_t EnablePullUp() override;
    le_result_t EnablePullDown() override;
    le_result_t DisableResistors() override;
    le_result_t Activate() override;
    le_result_t Deactivate() override;
    bool Read() override;
    uint64_t AddChangeEventHandler(le_gpio_Edge_t edge,
                                   le_gpio_service::ChangeHandler handler) override;
    void RemoveChangeEventHandler(uint64_t id) override;
    void DropChangeEventHandler(uint64_t id) override;
    le_result_t DisableEdgeSense() override;

  private:
    // Until the gateway sets the pin up, the line keeps the direction and resistor it had.
    // Activate and Deactivate need SetPushPullOutput first, as on the simulator.
    enum class Direction
    {
        AsIs,
        Input,
        Output,
    };
    enum class Bias
    {
        AsIs,
        Disabled,
        PullUp,
        PullDown,
    };
    struct Config
    {
        Direction direction = Direction::AsIs;
        le_gpio_Polarity_t polarity = LE_GPIO_ACTIVE_HIGH;
        bool outputActive = false;
        Bias bias = Bias::AsIs;
        le_gpio_Edge_t edge = LE_GPIO_EDGE_NONE;  // of the level on the line
    };

    static int RequestType(const Config& config);
    static int RequestFlags(const Config& config);
    // Makes the line's request match wanted; on failure the line keeps the one it had.
    le_result_t Apply(const Config& wanted);
    // A new request of the line as config says (0), or -1 with errno.
    int Request(const Config& config);
    void Release();
    le_result_t SetBias(Bias bias);
    le_result_t SetEdge(le_gpio_Edge_t edge);
    le_result_t SetOutput(bool active);
    static void OnEvents(int fd, short events);

    int number_;
    gpiod_line* line_;
    bool held_ = true;
    Config config_;
    le_fdMonitor_Ref_t monitor_ = nullptr;
    le_gpio_service::ChangeHandlers handlers_;
};

}  // namespace gpiod
