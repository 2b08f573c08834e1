/*
 * Serves one pin through a kernel line request that follows its configuration. The setters for
 * direction, resistor and edge change a copy of config_ and pass it to Apply, which alters the
 * request in place or replaces it, and stores the copy only on success. While the request is for
 * edge events, a monitor on the event loop runs OnEvents, which hands the edges to handlers_.
 * Handlers can call back into the pin and replace the request under OnEvents, so it compares
 * monitor_ after each call.
 */
#include "line_pin.h"

#include <gpiod.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "chip.h"
#include "le_event.h"
#include "le_log.h"

namespace gpiod
{

namespace
{
// Events read at once; more stay in the kernel's queue for the next turn of the loop.
constexpr unsigned EventBatch = 16;

bool IsPolarity(le_gpio_Polarity_t polarity)
{
    return polarity == LE_GPIO_ACTIVE_HIGH || polarity == LE_GPIO_ACTIVE_LOW;
}

bool IsEvents(int requestType)
{
    return requestType == GPIOD_LINE_REQUEST_EVENT_RISING_EDGE ||
           requestType == GPIOD_LINE_REQUEST_EVENT_FALLING_EDGE ||
           requestType == GPIOD_LINE_REQUEST_EVENT_BOTH_EDGES;
}
}  // namespace

LinePin::~LinePin()
{
    Release();
}

// Output is tested before the edge: an edge set on an output pin stays in config_ but is not
// requested until the pin becomes an input.
int LinePin::RequestType(const Config& config)
{
    if (config.direction == Direction::Output) return GPIOD_LINE_REQUEST_DIRECTION_OUTPUT;
    // The kernel senses edges of the active state, the service those of the level: on an
    // active-low line they are the other way round.
    bool low = config.polarity == LE_GPIO_ACTIVE_LOW;
    switch (config.edge)
    {
        case LE_GPIO_EDGE_RISING:
            return low ? GPIOD_LINE_REQUEST_EVENT_FALLING_EDGE
                       : GPIOD_LINE_REQUEST_EVENT_RISING_EDGE;
        case LE_GPIO_EDGE_FALLING:
            return low ? GPIOD_LINE_REQUEST_EVENT_RISING_EDGE
                       : GPIOD_LINE_REQUEST_EVENT_FALLING_EDGE;
        case LE_GPIO_EDGE_BOTH:
            return GPIOD_LINE_REQUEST_EVENT_BOTH_EDGES;
        case LE_GPIO_EDGE_NONE:
            break;
    }
    // The kernel takes a resistor only with a direction; a pin not yet set up is an input, as
    // the simulator's pins are.
    bool input = config.direction == Direction::Input || config.bias != Bias::AsIs;
    return input ? GPIOD_LINE_REQUEST_DIRECTION_INPUT : GPIOD_LINE_REQUEST_DIRECTION_AS_IS;
}

// Polarity and resistor are independent bits: an active-low pin with a pull-up gets both flags,
// and Bias::AsIs adds none.
int LinePin::RequestFlags(const Config& config)
{
    int flags = config.polarity == LE_GPIO_ACTIVE_LOW ? GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW : 0;
    switch (config.bias)
    {
        case Bias::AsIs:
            break;
        case Bias::Disabled:
            flags |= GPIOD_LINE_REQUEST_FLAG_BIAS_DISABLE;
            break;
        case Bias::PullUp:
            flags |= GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_UP;
            break;
        case Bias::PullDown:
            flags |= GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_DOWN;
            break;
    }
    return flags;
}

// config_ must keep the old setup until the new request is granted, because it is what the line
// falls back to. If the change in place fails, the line is released and requested anew before
// giving up.
le_result_t LinePin::Apply(const Config& wanted)
{
    int type = RequestType(wanted);
    // A request for values changes in place, without letting go of the line; one for events
    // cannot be changed and is made anew.
    if (held_ && !IsEvents(type) && !IsEvents(RequestType(config_)) &&
        gpiod_line_set_config(line_, type, RequestFlags(wanted), wanted.outputActive) == 0)
    {
        config_ = wanted;
        return LE_OK;
    }
    Release();
    if (Request(wanted) == 0)
    {
        config_ = wanted;
        return LE_OK;
    }
    LE_ERROR("Pin %d: line %u refused the request (%s); it keeps the one it had", number_,
             gpiod_line_offset(line_), strerror(errno));
    // Takes the old setup back, an output with its last recorded level. The caller gets LE_FAULT
    // even if this works, since the wanted setup is not in force. If it fails, held_ stays false,
    // so the next Apply skips the change in place and starts with a new request.
    if (Request(config_) != 0)
    {
        LE_ERROR("Pin %d: line %u is lost: it cannot be requested again (%s)", number_,
                 gpiod_line_offset(line_), strerror(errno));
    }
    return LE_FAULT;
}

// Expects the line to be released already. The value passed matters to an output alone, which thus
// takes its level together with its direction.
int LinePin::Request(const Config& config)
{
    gpiod_line_request_config request{Consumer, RequestType(config), RequestFlags(config)};
    if (gpiod_line_request(line_, &request, config.outputActive ? 1 : 0) != 0) return -1;
    held_ = true;
    if (IsEvents(request.request_type))
    {
        std::string name = "gpioPin" + std::to_string(number_);
        monitor_ =
            le_fdMonitor_Create(name.c_str(), gpiod_line_event_get_fd(line_), OnEvents, POLLIN);
        // OnEvents is static and receives just the descriptor and the poll flags, so it finds its
        // pin through this pointer.
        le_fdMonitor_SetContextPtr(monitor_, this);
    }
    return 0;
}

// May run with nothing held, as when the destructor follows a failed request: both steps are
// guarded and reset their state.
void LinePin::Release()
{
    // The monitor goes before the descriptor that the release closes.
    if (monitor_ != nullptr)
    {
        le_fdMonitor_Delete(monitor_);
        monitor_ = nullptr;
    }
    if (held_) gpiod_line_release(line_);
    held_ = false;
}

void LinePin::OnEvents(int fd, short events)
{
    auto* self = static_cast<LinePin*>(le_fdMonitor_GetContextPtr());
    // Remembered for comparison, because a handler can make Release delete this monitor and
    // Request create another.
    le_fdMonitor_Ref_t monitor = self->monitor_;
    gpiod_line_event batch[EventBatch];
    // Without POLLIN there is nothing to read, so a hang-up or error takes the same path as a
    // failed read.
    int count = (events & POLLIN) ? gpiod_line_event_read_fd_multiple(fd, batch, EventBatch) : -1;
    if (count <= 0)
    {
        LE_ERROR("Pin %d: the events of line %u cannot be read (%s): the GPIO chip went away",
                 self->number_, gpiod_line_offset(self->line_),
                 count < 0 && (events & POLLIN) ? strerror(errno) : "hang-up");
        // Deleted and cleared here so that a later Release does not delete it a second time.
        le_fdMonitor_Delete(monitor);
        self->monitor_ = nullptr;
        le_event_StopLoop(ExitChipGone);
        return;
    }
    // Handlers get the active state, not the level: when an active-low line falls, the kernel
    // reports a rising edge and they are called with true.
    for (int i = 0; i < count; i++)
    {
        // With the active-low flag the kernel tells edges of the active state.
        self->handlers_.Call(batch[i].event_type == GPIOD_LINE_EVENT_RISING_EDGE);
        // A handler may have changed the request (its client going away took the last handler).
        if (self->monitor_ != monitor) return;
    }
}

le_result_t LinePin::SetInput(le_gpio_Polarity_t polarity)
{
    // Refused before anything changes; RequestFlags would otherwise treat an unknown polarity as
    // active high.
    if (!IsPolarity(polarity)) return LE_BAD_PARAMETER;
    Config wanted = config_;
    wanted.direction = Direction::Input;
    wanted.polarity = polarity;
    return Apply(wanted);
}

// active is the logical state: with LE_GPIO_ACTIVE_LOW, true drives the line low, as the kernel
// inverts the value.
le_result_t LinePin::SetPushPullOutput(le_gpio_Polarity_t polarity, bool active)
{
    if (!IsPolarity(polarity)) return LE_BAD_PARAMETER;
    Config wanted = config_;
    wanted.direction = Direction::Output;
    wanted.polarity = polarity;
    wanted.outputActive = active;
    return Apply(wanted);
}

// On a pin with no direction yet this requests an input, but config_.direction stays AsIs, so
// Activate and Deactivate are still refused.
le_result_t LinePin::SetBias(Bias bias)
{
    Config wanted = config_;
    wanted.bias = bias;
    return Apply(wanted);
}

le_result_t LinePin::EnablePullUp()
{
    return SetBias(Bias::PullUp);
}

le_result_t LinePin::EnablePullDown()
{
    return SetBias(Bias::PullDown);
}

le_result_t LinePin::DisableResistors()
{
    return SetBias(Bias::Disabled);
}

le_result_t LinePin::SetOutput(bool active)
{
    if (config_.direction != Direction::Output) return LE_FAULT;
    if (gpiod_line_set_value(line_, active ? 1 : 0) != 0)
    {
        LE_ERROR("Pin %d: line %u cannot be set: %s", number_, gpiod_line_offset(line_),
                 strerror(errno));
        return LE_FAULT;
    }
    // Recorded so that a later Apply, for a resistor say, requests the output again at this level
    // and not at the one first set.
    config_.outputActive = active;
    return LE_OK;
}

le_result_t LinePin::Activate()
{
    return SetOutput(true);
}

le_result_t LinePin::Deactivate()
{
    return SetOutput(false);
}

// Returns the active state, so a low level on an active-low pin reads true. A failed read also
// returns false and shows only in the log.
bool LinePin::Read()
{
    int value = gpiod_line_get_value(line_);
    if (value < 0)
    {
        LE_ERROR("Pin %d: line %u cannot be read: %s", number_, gpiod_line_offset(line_),
                 strerror(errno));
        return false;
    }
    return value == 1;
}

le_result_t LinePin::SetEdge(le_gpio_Edge_t edge)
{
    Config wanted = config_;
    wanted.edge = edge;
    return Apply(wanted);
}

// Returns 0 when the edge is out of range or the request is refused. The pin has one edge setting,
// so the latest call decides it for the handlers already added too. Sensing starts before the
// handler is added; edges in between wait at the descriptor until the loop runs OnEvents.
uint64_t LinePin::AddChangeEventHandler(le_gpio_Edge_t edge, le_gpio_service::ChangeHandler handler)
{
    if (edge > LE_GPIO_EDGE_BOTH || SetEdge(edge) != LE_OK) return 0;
    return handlers_.Add(std::move(handler));
}

void LinePin::RemoveChangeEventHandler(uint64_t id)
{
    DropChangeEventHandler(id);
}

void LinePin::DropChangeEventHandler(uint64_t id)
{
    // Going back to a request for values releases the event request and its monitor. This can
    // happen while OnEvents is still going through a batch.
    if (handlers_.Drop(id)) SetEdge(LE_GPIO_EDGE_NONE);
}

le_result_t LinePin::DisableEdgeSense()
{
    return SetEdge(LE_GPIO_EDGE_NONE);
}

}  // namespace gpiod
