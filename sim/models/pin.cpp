/*
 * Keeps a module pin as a set of remembered influences (its own output, a card's part, ctl, the
 * resistors) and works out the physical level from them whenever it is asked. A change that can
 * move an input takes Level() first, alters its field and then hands the old level to Changed(),
 * which calls the handlers if the sensed edge was crossed. Requests of the pin service also go to
 * a log of limited length.
 */
#include "pin.h"

namespace sim
{

namespace
{
// A gateway that polls a pin for days must not exhaust the simulator's memory.
constexpr size_t MaxLogLines = 100000;
}  // namespace

const char* PolarityName(le_gpio_Polarity_t polarity)
{
    switch (polarity)
    {
        case LE_GPIO_ACTIVE_HIGH:
            return "active-high";
        case LE_GPIO_ACTIVE_LOW:
            return "active-low";
    }
    return "?";
}

const char* EdgeName(le_gpio_Edge_t edge)
{
    switch (edge)
    {
        case LE_GPIO_EDGE_NONE:
            return "none";
        case LE_GPIO_EDGE_RISING:
            return "rising";
        case LE_GPIO_EDGE_FALLING:
            return "falling";
        case LE_GPIO_EDGE_BOTH:
            return "both";
    }
    return "?";
}

void Pin::Record(std::string line)
{
    // At the limit the oldest line goes, so the log keeps the latest 100000 and earlier positions
    // in it shift by one.
    if (log_.size() >= MaxLogLines) log_.erase(log_.begin());
    log_.push_back(std::move(line));
}

bool Pin::Level() const
{
    // An active-low output set active gives true != true, so the line is low; set inactive it
    // gives false != true, so it is high.
    if (output_) return outputActive_ != (polarity_ == LE_GPIO_ACTIVE_LOW);
    if (chip_ == ChipDrive::Low || chip_ == ChipDrive::High) return chip_ == ChipDrive::High;
    if (driven_) return drivenHigh_;
    return chip_ == ChipDrive::PullUp || resistor_ == Resistor::PullUp;
}

void Pin::Changed(bool oldLevel)
{
    bool level = Level();
    if (output_ || level == oldLevel) return;
    // The edge is judged on the physical level, its values tested as bit flags, while the handlers
    // get the logical state: a falling line on an active-low pin calls them with true.
    bool sensed = level ? (edge_ & LE_GPIO_EDGE_RISING) : (edge_ & LE_GPIO_EDGE_FALLING);
    if (!sensed) return;
    handlers_.Call(IsActive());
}

le_result_t Pin::SetInput(le_gpio_Polarity_t polarity)
{
    if (polarity != LE_GPIO_ACTIVE_HIGH && polarity != LE_GPIO_ACTIVE_LOW)
    {
        Record("SetInput " + std::to_string(polarity));
        return LE_BAD_PARAMETER;
    }
    Record(std::string("SetInput ") + PolarityName(polarity));
    // Taken while the pin may still be an output: one that held the line high and becomes an
    // undriven input without a pull-up counts as a falling edge.
    bool old = Level();
    output_ = false;
    polarity_ = polarity;
    Changed(old);
    return LE_OK;
}

le_result_t Pin::SetPushPullOutput(le_gpio_Polarity_t polarity, bool active)
{
    if (polarity != LE_GPIO_ACTIVE_HIGH && polarity != LE_GPIO_ACTIVE_LOW)
    {
        Record("SetPushPullOutput " + std::to_string(polarity) + (active ? " high" : " low"));
        return LE_BAD_PARAMETER;
    }
    Record(std::string("SetPushPullOutput ") + PolarityName(polarity) +
           (active ? " high" : " low"));
    // What ctl or a card's part drives stays stored beneath the output and decides the level again
    // after SetInput().
    output_ = true;
    polarity_ = polarity;
    outputActive_ = active;
    return LE_OK;
}

le_result_t Pin::EnablePullUp()
{
    Record("EnablePullUp");
    bool old = Level();
    resistor_ = Resistor::PullUp;
    Changed(old);
    return LE_OK;
}

le_result_t Pin::EnablePullDown()
{
    Record("EnablePullDown");
    bool old = Level();
    resistor_ = Resistor::PullDown;
    Changed(old);
    return LE_OK;
}

le_result_t Pin::DisableResistors()
{
    Record("DisableResistors");
    bool old = Level();
    resistor_ = Resistor::None;
    Changed(old);
    return LE_OK;
}

le_result_t Pin::Activate()
{
    Record("Activate");
    if (!output_) return LE_FAULT;
    outputActive_ = true;
    return LE_OK;
}

le_result_t Pin::Deactivate()
{
    Record("Deactivate");
    if (!output_) return LE_FAULT;
    outputActive_ = false;
    return LE_OK;
}

bool Pin::Read()
{
    Record("Read");
    return IsActive();
}

uint64_t Pin::AddChangeEventHandler(le_gpio_Edge_t edge, ChangeHandler handler)
{
    if (edge > LE_GPIO_EDGE_BOTH)
    {
        Record("AddChangeEventHandler " + std::to_string(edge));
        return 0;
    }
    Record(std::string("AddChangeEventHandler ") + EdgeName(edge));
    // The pin has a single sensed edge, so a later registration replaces the one set before it.
    edge_ = edge;
    return handlers_.Add(std::move(handler));
}

void Pin::RemoveChangeEventHandler(uint64_t id)
{
    Record("RemoveChangeEventHandler");
    DropChangeEventHandler(id);
}

void Pin::DropChangeEventHandler(uint64_t id)
{
    if (handlers_.Drop(id)) edge_ = LE_GPIO_EDGE_NONE;
}

le_result_t Pin::DisableEdgeSense()
{
    Record("DisableEdgeSense");
    edge_ = LE_GPIO_EDGE_NONE;
    return LE_OK;
}

le_result_t Pin::Drive(bool high)
{
    if (output_) return LE_NOT_PERMITTED;
    bool old = Level();
    driven_ = true;
    drivenHigh_ = high;
    Changed(old);
    return LE_OK;
}

void Pin::Release()
{
    bool old = Level();
    driven_ = false;
    Changed(old);
}

void Pin::SetChipDrive(ChipDrive drive)
{
    bool old = Level();
    // Stored on an output too, where it fires nothing until the pin is an input again.
    chip_ = drive;
    Changed(old);
}

std::string Pin::Describe() const
{
    return std::string(output_ ? "output " : "input ") + (Level() ? "high" : "low");
}

}  // namespace sim
