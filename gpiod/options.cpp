/*
 * Turns argv into an Options in two stages: CLI11 sorts out the flags, then the collected --line
 * texts are parsed and checked against one another. ParseLine judges a single mapping, CheckLines
 * the set, and both return the problem as text, which ParseOptions prints before ending with
 * ExitUsage. Only the text is judged here; whether the chip or its lines exist shows later, when
 * they are opened.
 */
#include "options.h"

#include <CLI/CLI.hpp>
#include <charconv>

#include "le_gpio_service.h"
#include "quenmira_version.h"

namespace gpiod
{

namespace
{
// Succeeds only when from_chars uses up the whole text: "8" passes; "8x", " 8", "+8", the empty
// text and a number too large for the type fail. "-1" parses for the signed pin but not for the
// unsigned offset.
template <typename Number>
bool ParseNumber(std::string_view text, Number* value)
{
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "" or what is wrong with one --line.
std::string ParseLine(const std::string& text, LineMapping* mapping)
{
    size_t eq = text.find('=');
    std::string_view all = text;
    // The npos test must come first: npos + 1 wraps to 0, so a bare "8" would be read as both pin
    // and offset. Only the first '=' splits, so "8=1=7" fails on the offset "1=7".
    if (eq == std::string::npos || !ParseNumber(all.substr(0, eq), &mapping->pin) ||
        !ParseNumber(all.substr(eq + 1), &mapping->offset))
    {
        return "--line " + text +
               ": give PIN=OFFSET, the module's pin and the chip's line (as in " + "--line 8=17)";
    }
    if (!le_gpio_service::IsModulePin(mapping->pin))
    {
        return "--line " + text + ": the module has no pin " + std::to_string(mapping->pin) +
               " (its pins: " + le_gpio_service::ModulePinList() + ")";
    }
    return "";
}

// "" or what is wrong with the lines together.
std::string CheckLines(const std::vector<std::string>& texts, std::vector<LineMapping>* lines)
{
    for (const std::string& text : texts)
    {
        LineMapping m{};
        if (std::string problem = ParseLine(text, &m); !problem.empty()) return problem;
        for (const LineMapping& earlier : *lines)
        {
            if (earlier.pin == m.pin)
                return "pin " + std::to_string(m.pin) + " is given twice (--line " + text + ")";
            if (earlier.offset == m.offset)
            {
                return "line " + std::to_string(m.offset) + " is given to pins " +
                       std::to_string(earlier.pin) + " and " + std::to_string(m.pin);
            }
        }
        lines->push_back(m);
    }
    return "";
}
}  // namespace

int ParseOptions(int argc, const char* const* argv, Options* options, std::ostream& out,
                 std::ostream& err)
{
    CLI::App app{
        "quenmira-gpiod: serves lines of a Linux GPIO chip as the module's pins (the services "
        "le_gpioPinN); runs until SIGTERM or SIGINT"};
    app.set_version_flag("--version", "quenmira-gpiod " QUENMIRA_VERSION);
    std::vector<std::string> lines;
    app.add_option("--chip", options->chip,
                   "the GPIO chip: its name (gpiochip0) or its label, as gpiodetect shows them")
        ->type_name("CHIP")
        ->required();
    app.add_option("--line", lines,
                   "PIN=OFFSET: the module's pin PIN (" + le_gpio_service::ModulePinList() +
                       ") is the chip's line OFFSET, as gpioinfo numbers them (repeatable)")
        ->type_name("PIN=OFFSET")
        ->required()
        ->allow_extra_args(false);
    app.add_option("--root", options->root, "device root (default: $QUENMIRA_ROOT, else /)")
        ->type_name("DIR");
    app.footer(
        "Example: quenmira-gpiod --chip gpiochip0 --line 8=17 --line 13=27\n"
        "Prints \"ready\" once every pin is served; gpioinfo lists a chip's lines and who uses "
        "them.\n\n"
        "Environment:\n"
        "  QUENMIRA_ROOT       device root (default /)\n"
        "  QUENMIRA_LOG_LEVEL  DEBUG, INFO, WARN, ERROR, CRIT or EMERG (default INFO)");
    try
    {
        app.parse(argc, argv);
    }
    catch (const CLI::ParseError& e)
    {
        // exit prints the help, the version or the mistake; CLI11's own nonzero codes all become
        // ExitUsage.
        return app.exit(e, out, err) == 0 ? 0 : ExitUsage;
    }
    std::string problem;
    // Turns away a path such as /dev/gpiochip0; the lines are checked only once the chip passes.
    if (options->chip.empty() || options->chip.find('/') != std::string::npos)
    {
        problem = "--chip " + options->chip +
                  ": give the chip's name (gpiochip0) or its label, not a path";
    }
    else
    {
        problem = CheckLines(lines, &options->lines);
    }
    if (!problem.empty())
    {
        err << "quenmira-gpiod: " << problem << "\n";
        return ExitUsage;
    }
    return -1;
}

}  // namespace gpiod
