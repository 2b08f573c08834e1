/*
 * Opens a libgpiod chip by name or label and claims single lines on it. Open makes the Chip, Claim
 * then works on the handle it keeps, and the destructor closes that handle, which ends the use of
 * any line got from it. Failures come back as nullptr with a sentence in *error, which is left
 * untouched on success.
 */
#include "chip.h"

#include <gpiod.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace gpiod
{

namespace
{
// Digits must follow the prefix: "gpiochip0" is a name, while "gpiochip" and "gpiochip0a" are
// looked up as labels.
bool IsChipName(const std::string& text)
{
    constexpr std::string_view Prefix = "gpiochip";
    return text.size() > Prefix.size() && text.starts_with(Prefix) &&
           std::all_of(text.begin() + Prefix.size(), text.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

std::unique_ptr<Chip> Chip::Open(const std::string& nameOrLabel, std::string* error)
{
    bool byName = IsChipName(nameOrLabel);
    // Zero counts as "no such chip" below, so a stale errno from an earlier call must not survive
    // to that test.
    errno = 0;
    gpiod_chip* chip = byName ? gpiod_chip_open_by_name(nameOrLabel.c_str())
                              : gpiod_chip_open_by_label(nameOrLabel.c_str());
    if (chip != nullptr) return std::unique_ptr<Chip>(new Chip(chip));
    int e = errno;
    if (e == ENOENT || e == 0)
    {
        *error = std::string("no GPIO chip ") + (byName ? "named " : "labelled ") + nameOrLabel +
                 " (gpiodetect lists the chips)";
    }
    else if (e == EACCES || e == EPERM)
    {
        *error = "cannot open the GPIO chip " + nameOrLabel + ": " + strerror(e) +
                 " (run as root, or as a member of the group that owns /dev/gpiochip*)";
    }
    else
    {
        *error = "cannot open the GPIO chip " + nameOrLabel + ": " + strerror(e);
    }
    return nullptr;
}

Chip::~Chip()
{
    gpiod_chip_close(chip_);
}

std::string Chip::Describe() const
{
    return std::string(gpiod_chip_name(chip_)) + " (" + gpiod_chip_label(chip_) + ")";
}

gpiod_line* Chip::Claim(unsigned offset, std::string* error)
{
    unsigned count = gpiod_chip_num_lines(chip_);
    // Offsets start at 0. An empty chip gets its own wording because count - 1 would wrap around
    // in unsigned arithmetic.
    if (offset >= count)
    {
        *error = Describe() + " has no line " + std::to_string(offset) +
                 (count == 0 ? std::string(": it has no lines")
                             : ": its lines are 0 to " + std::to_string(count - 1));
        return nullptr;
    }
    gpiod_line* line = gpiod_chip_get_line(chip_, offset);
    if (line == nullptr)
    {
        *error = "cannot read line " + std::to_string(offset) + " of " + Describe() + ": " +
                 strerror(errno);
        return nullptr;
    }
    // As it is: a pin that the gateway never sets up keeps what the board gave it.
    gpiod_line_request_config config{Consumer, GPIOD_LINE_REQUEST_DIRECTION_AS_IS, 0};
    if (gpiod_line_request(line, &config, 0) == 0) return line;
    // Kept at once, since gpiod_line_update below can overwrite errno.
    int e = errno;
    if (e == EBUSY)
    {
        // The line's data is read again to name the present holder; if that fails or the holder
        // gave no name, the message leaves it out.
        const char* holder = gpiod_line_update(line) == 0 ? gpiod_line_consumer(line) : nullptr;
        *error = "line " + std::to_string(offset) + " of " + Describe() +
                 " is used by another consumer" +
                 (holder != nullptr ? std::string(" (") + holder + ")" : std::string());
    }
    else
    {
        *error = "cannot request line " + std::to_string(offset) + " of " + Describe() + ": " +
                 strerror(e);
    }
    return nullptr;
}

}  // namespace gpiod
