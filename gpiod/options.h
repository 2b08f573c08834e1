// The command line of quenmira-gpiod: which GPIO chip, and which of its lines serves which pin
// of the module.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace gpiod
{

struct LineMapping
{
    int pin;
    unsigned offset;
};

struct Options
{
    std::string chip;  // "gpiochipN", or the chip's label
    std::string root;  // "" when not given
    std::vector<LineMapping> lines;
};

inline constexpr int ExitUsage = 2;

// Reads argv into *options. Returns -1 when the program goes on, else the exit code to end with
// at once: 0 after --help or --version (written to out), ExitUsage after a mistake (told on err).
int ParseOptions(int argc, const char* const* argv, Options* options, std::ostream& out,
                 std::ostream& err);

}  // namespace gpiod
