// A GPIO line as the kernel's character device shows it through libgpiod v1, in process: the
// functions of libgpiod that LinePin calls, over a record that a test reads and drives. As the
// kernel does, a request's active-low flag turns values and edges into those of the active
// state, and edge events come through a descriptor.
#pragma once

#include <gpiod.h>

#include <string>

struct gpiod_line
{
    unsigned offset = 0;
    bool requested = false;
    int requestType = 0;  // GPIOD_LINE_REQUEST_*
    int flags = 0;        // GPIOD_LINE_REQUEST_FLAG_*
    bool outputHigh = false;
    bool pullUp = false;  // what the outside pulls an input to
    int eventRead = -1;   // the descriptor handed out for events, and its other end
    int eventWrite = -1;
    bool refuseBias = false;  // a chip that cannot pull: requests with bias flags fail

    bool IsOutput() const { return requestType == GPIOD_LINE_REQUEST_DIRECTION_OUTPUT; }
    // What is on the line.
    bool Level() const { return IsOutput() ? outputHigh : pullUp; }
    bool ActiveLow() const { return (flags & GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW) != 0; }
    // The outside world pulls an input line to this level; an event follows when one is asked.
    void Pull(bool high);
};
