/*
 * Keeps the state of a GPIO line in a plain record and answers libgpiod's calls from it. Requests
 * and new configurations both go through Configure, which checks first and then stores type, flags
 * and level. An event request also opens a pipe: Pull writes an event into one end when the level
 * changes in a sensed direction, and the reader polls the other. Values and edges pass through the
 * active-low flag on the way in and out, while the record holds the real level.
 */
#include "fake_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace
{
bool IsEvents(int type)
{
    return type == GPIOD_LINE_REQUEST_EVENT_RISING_EDGE ||
           type == GPIOD_LINE_REQUEST_EVENT_FALLING_EDGE ||
           type == GPIOD_LINE_REQUEST_EVENT_BOTH_EDGES;
}

constexpr int BiasFlags = GPIOD_LINE_REQUEST_FLAG_BIAS_DISABLE |
                          GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_UP |
                          GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_DOWN;

// Refuses before it writes anything, so the record still describes the earlier configuration after
// a failure.
int Configure(gpiod_line* line, int type, int flags, int value)
{
    // The kernel takes a resistor only with a direction.
    bool bias = (flags & BiasFlags) != 0;
    if (bias && (line->refuseBias || type == GPIOD_LINE_REQUEST_DIRECTION_AS_IS))
    {
        errno = EINVAL;
        return -1;
    }
    // Type and flags go in first, since ActiveLow() below reads the new flags: value 1 on an
    // active-low line gives true != true, so the line goes low.
    line->requestType = type;
    line->flags = flags;
    // The value is of the active state.
    if (type == GPIOD_LINE_REQUEST_DIRECTION_OUTPUT)
        line->outputHigh = (value != 0) != line->ActiveLow();
    // An asked resistor moves the same level that Pull sets, so the last of the two wins.
    // Disabling the bias leaves the level as it was.
    if (flags & GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_UP) line->pullUp = true;
    if (flags & GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_DOWN) line->pullUp = false;
    return 0;
}
}  // namespace

void gpiod_line::Pull(bool high)
{
    // Taken before the change, because pulling to the level already there must give no event.
    bool was = Level();
    pullUp = high;
    if (!requested || !IsEvents(requestType) || Level() == was) return;
    // The edge is that of the active state: a line going high under active-low gives true != true,
    // a falling edge.
    bool activeRises = high != ActiveLow();
    int wanted =
        activeRises ? GPIOD_LINE_REQUEST_EVENT_RISING_EDGE : GPIOD_LINE_REQUEST_EVENT_FALLING_EDGE;
    if (requestType != GPIOD_LINE_REQUEST_EVENT_BOTH_EDGES && requestType != wanted) return;
    gpiod_line_event event{};
    event.event_type = activeRises ? GPIOD_LINE_EVENT_RISING_EDGE : GPIOD_LINE_EVENT_FALLING_EDGE;
    (void)!write(eventWrite, &event, sizeof event);
}

extern "C"
{
    int gpiod_line_request(struct gpiod_line* line, const struct gpiod_line_request_config* config,
                           int default_val)
    {
        if (line->requested)
        {
            errno = EBUSY;
            return -1;
        }
        // Comes before the line is marked as requested, so a refused request leaves it free for
        // another try.
        if (Configure(line, config->request_type, config->flags, default_val) != 0) return -1;
        line->requested = true;
        if (IsEvents(config->request_type))
        {
            int fds[2];
            if (pipe2(fds, O_CLOEXEC) != 0) return -1;
            line->eventRead = fds[0];
            line->eventWrite = fds[1];
        }
        return 0;
    }

    int gpiod_line_set_config(struct gpiod_line* line, int direction, int flags, int value)
    {
        // An event request cannot be reconfigured; the caller has to release the line and request
        // it again.
        if (!line->requested || IsEvents(line->requestType))
        {
            errno = EPERM;
            return -1;
        }
        return Configure(line, direction, flags, value);
    }

    void gpiod_line_release(struct gpiod_line* line)
    {
        if (line->eventRead >= 0)
        {
            close(line->eventRead);
            close(line->eventWrite);
        }
        // Back to -1, so a second release closes nothing. Events not yet read are lost with the
        // pipe.
        line->eventRead = line->eventWrite = -1;
        line->requested = false;
    }

    unsigned int gpiod_line_offset(struct gpiod_line* line)
    {
        return line->offset;
    }

    int gpiod_line_event_get_fd(struct gpiod_line* line)
    {
        return line->eventRead;
    }

    int gpiod_line_event_read_fd_multiple(int fd, struct gpiod_line_event* events,
                                          unsigned int num_events)
    {
        // The pipe blocks when empty, so read only once the descriptor is readable. Whole events
        // are written, and two waiting ones return 2.
        ssize_t r = read(fd, events, num_events * sizeof *events);
        return r < 0 ? -1 : static_cast<int>(r / static_cast<ssize_t>(sizeof *events));
    }

    int gpiod_line_get_value(struct gpiod_line* line)
    {
        if (!line->requested)
        {
            errno = EPERM;
            return -1;
        }
        // 1 means active, not high: a low line under active-low is false != true, so 1.
        return line->Level() != line->ActiveLow() ? 1 : 0;
    }

    int gpiod_line_set_value(struct gpiod_line* line, int value)
    {
        if (!line->requested || !line->IsOutput())
        {
            errno = EPERM;
            return -1;
        }
        line->outputHigh = (value != 0) != line->ActiveLow();
        return 0;
    }
}
