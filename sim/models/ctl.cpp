/*
 * Keeps a table of named commands and runs the one that the first word of a command line names.
 * Run passes the remaining words to the handler once their number fits; an empty line, an unknown
 * name or a wrong count gives a usage text with CtlUsage instead. Handlers refuse in the same form
 * through UsageError for bad arguments and CtlFail for requests that cannot be met.
 */
#include "ctl.h"

#include <charconv>

namespace sim
{

namespace
{
constexpr const char* Invocation = "quenmira-sim --root DIR ctl";
}

std::string CtlLines(const std::vector<std::string>& lines)
{
    std::string out;
    for (const auto& l : lines)
        out += l + "\n";
    return out;
}

CtlResult CtlFail(const std::string& message)
{
    return {CtlFailed, message + "\n"};
}

bool ParseInt(std::string_view text, int base, int* value)
{
    // A bare "0x" keeps its prefix, so the parse stops at the x and the word is refused.
    if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, *value, base);
    // The end test refuses trailing text: "12x" gives false, although *value already holds 12. Use
    // *value only after true.
    return !text.empty() && ec == std::errc() && ptr == end;
}

bool ParseHexAddress(std::string_view text, uint8_t* address)
{
    int v = 0;
    if (!ParseInt(text, 16, &v) || v < 0 || v > 0x7F) return false;
    *address = static_cast<uint8_t>(v);
    return true;
}

void CtlCommands::Add(std::string name, std::string synopsis, std::string summary, size_t minArgs,
                      size_t maxArgs, Handler handler)
{
    commands_.push_back({std::move(name), std::move(synopsis), std::move(summary), minArgs, maxArgs,
                         std::move(handler)});
}

const CtlCommands::Command* CtlCommands::Find(const std::string& name) const
{
    for (const auto& c : commands_)
    {
        if (c.name == name) return &c;
    }
    return nullptr;
}

std::string CtlCommands::Usage() const
{
    std::string out = std::string("usage: ") + Invocation + " COMMAND [ARGUMENTS]\ncommands:\n";
    out += "  help                         print this text\n";
    for (const auto& c : commands_)
    {
        std::string head = "  " + c.name + (c.synopsis.empty() ? "" : " " + c.synopsis);
        // Summaries start in column 31. A head of 30 characters still gets one space; from 31 on,
        // the summary moves to a line of its own.
        head = head.size() < 31 ? head + std::string(31 - head.size(), ' ')
                                : head + "\n" + std::string(31, ' ');
        out += head + c.summary + "\n";
    }
    return out;
}

CtlResult CtlCommands::UsageError(const std::string& name, const std::string& problem) const
{
    const Command* c = Find(name);
    if (c == nullptr) return {CtlUsage, Usage()};
    std::string out = problem.empty() ? "" : problem + "\n";
    out += std::string("usage: ") + Invocation + " " + c->name +
           (c->synopsis.empty() ? "" : " " + c->synopsis) + "\n  " + c->summary + "\n";
    return {CtlUsage, out};
}

CtlResult CtlCommands::Run(const std::vector<std::string>& words) const
{
    if (words.empty()) return {CtlUsage, Usage()};
    if (words[0] == "help" && words.size() == 1) return {CtlOk, Usage()};
    const Command* c = Find(words[0]);
    if (c == nullptr) return {CtlUsage, "unknown command '" + words[0] + "'\n" + Usage()};
    Args args(words.begin() + 1, words.end());
    // Handlers index args without checking, up to the minArgs they were added with.
    if (args.size() < c->minArgs || args.size() > c->maxArgs) return UsageError(c->name);
    return c->handler(args);
}

}  // namespace sim
