#include "at_modem.h"

namespace sim
{

namespace
{
// Longer than any AT command line; the rest of such a line is dropped, and the line answered
// as the error it is.
constexpr size_t MaxLine = 2048;
constexpr size_t MaxLogLines = 100000;

struct Reply
{
    const char* command;
    const char* answer;
};

constexpr Reply Replies[] = {
    {"AT!MAPUART?", "\r\n!MAPUART: 17,1\r\n\r\nOK\r\n"},
    {"AT!MAPUART=17,2", "\r\nOK\r\n"},
    {"AT", "\r\nOK\r\n"},
};
constexpr const char* ErrorAnswer = "\r\nERROR\r\n";
}  // namespace

std::string AtModem::Answer(const std::string& command) const
{
    for (const auto& r : Replies)
    {
        if (command == r.command) return r.answer;
    }
    return ErrorAnswer;
}

std::string AtModem::Receive(std::string_view bytes)
{
    std::string out;
    for (char c : bytes)
    {
        if (c != '\r' && c != '\n')
        {
            if (line_.size() < MaxLine)
                line_.push_back(c);
            else
                overlong_ = true;
            continue;
        }
        // The LF of a CR LF pair ends an empty line, which is no command.
        if (line_.empty()) continue;
        if (log_.size() >= MaxLogLines) log_.erase(log_.begin());
        log_.push_back(line_);
        if (!silent_) out += overlong_ ? ErrorAnswer : Answer(line_);
        line_.clear();
        overlong_ = false;
    }
    return out;
}

}  // namespace sim
