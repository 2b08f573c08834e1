// The GPIO chip that quenmira-gpiod serves lines of, opened through libgpiod (v1 API).
#pragma once

#include <memory>
#include <string>

struct gpiod_chip;
struct gpiod_line;

namespace gpiod
{

// The consumer name that gpioinfo shows for the lines this program holds.
inline constexpr const char* Consumer = "quenmira";

class Chip
{
  public:
    // nameOrLabel: "gpiochipN" or a chip's label. nullptr, with *error told for people, when
    // there is no such chip or it cannot be opened.
    static std::unique_ptr<Chip> Open(const std::string& nameOrLabel, std::string* error);
    ~Chip();
    Chip(const Chip&) = delete;
    Chip& operator=(const Chip&) = delete;

    // "gpiochipN (label)".
    std::string Describe() const;
    // Requests the line at offset for this program, leaving its direction and level as they
    // are. nullptr, with *error told, when the chip has no such line or another consumer holds
    // it. The line is the chip's: it is released when the chip closes, or before by its user.
    gpiod_line* Claim(unsigned offset, std::string* error);

  private:
    explicit Chip(gpiod_chip* chip) : chip_(chip) {}
    gpiod_chip* chip_;
};

}  // namespace gpiod
