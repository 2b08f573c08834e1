// A module pin as the simulator models it: what the gateway asks of it through the pin service,
// and the physical level that the outside world (ctl, other chip models) drives onto an input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "le_gpio.h"
#include "le_gpio_service.h"
#include "le_result.h"

namespace sim
{

enum class Resistor
{
    None,
    PullUp,
    PullDown,
};

// What a part on an add-on card does to the line of a pin.
enum class ChipDrive
{
    None,
    PullUp,  // a resistor on the card: high unless something drives the line
    Low,     // driven low, as an open-drain output that pulls
    High,    // driven high, as a push-pull output
};

class Pin : public le_gpio_service::Pin
{
  public:
    using ChangeHandler = le_gpio_service::ChangeHandler;

    explicit Pin(int number) : number_(number) {}
    int Number() const override { return number_; }

    // ---- requests of the pin service (le_gpio_service.h tells what each does); each is
    // recorded in Log()
    le_result_t SetInput(le_gpio_Polarity_t polarity) override;
    le_result_t SetPushPullOutput(le_gpio_Polarity_t polarity, bool active) override;
    le_result_t EnablePullUp() override;
    le_result_t EnablePullDown() override;
    le_result_t DisableResistors() override;
    le_result_t Activate() override;
    le_result_t Deactivate() override;
    bool Read() override;
    uint64_t AddChangeEventHandler(le_gpio_Edge_t edge, ChangeHandler handler) override;
    void RemoveChangeEventHandler(uint64_t id) override;
    le_result_t DisableEdgeSense() override;

    // ---- the outside world; not recorded
    // LE_NOT_PERMITTED on an output, which drives the line itself.
    le_result_t Drive(bool high);
    // Nothing drives the input any more: the resistor decides the level.
    void Release();
    // A handler whose client went away.
    void DropChangeEventHandler(uint64_t id) override;
    // A part that drives the line wins over ctl, and ctl over a card's pull-up; the pin itself
    // as an output wins over both.
    void SetChipDrive(ChipDrive drive);

    bool IsOutput() const { return output_; }
    // The physical level: an output's value through its polarity; for an input, what drives it
    // (a part, then ctl), else a card's pull-up, else its own resistor (a floating input reads
    // low).
    bool Level() const;
    bool IsActive() const { return Level() != (polarity_ == LE_GPIO_ACTIVE_LOW); }
    le_gpio_Polarity_t Polarity() const { return polarity_; }
    Resistor GetResistor() const { return resistor_; }
    le_gpio_Edge_t Edge() const { return edge_; }
    size_t HandlerCount() const { return handlers_.Count(); }
    // "input low", "output high".
    std::string Describe() const;
    const std::vector<std::string>& Log() const { return log_; }

  private:
    void Record(std::string line);
    // Fires the handlers when the level of an input moved across the sensed edge.
    void Changed(bool oldLevel);

    int number_;
    bool output_ = false;
    le_gpio_Polarity_t polarity_ = LE_GPIO_ACTIVE_HIGH;
    bool outputActive_ = false;
    Resistor resistor_ = Resistor::None;
    bool driven_ = false;
    bool drivenHigh_ = false;
    ChipDrive chip_ = ChipDrive::None;
    le_gpio_Edge_t edge_ = LE_GPIO_EDGE_NONE;
    le_gpio_service::ChangeHandlers handlers_;
    std::vector<std::string> log_;
};

const char* PolarityName(le_gpio_Polarity_t polarity);
const char* EdgeName(le_gpio_Edge_t edge);

}  // namespace sim
