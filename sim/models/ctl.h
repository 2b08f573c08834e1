// The commands of `quenmira-sim ctl`: a table that each part of the device adds its commands
// to, run inside the simulator on the words the ctl client sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sim
{

// Exit codes of ctl: 0 done, 1 the device refused (an output driven, a pin not served),
// 2 a command line that is not understood. The ctl client adds 4: no simulator there.
enum CtlExit : int
{
    CtlOk = 0,
    CtlFailed = 1,
    CtlUsage = 2,
};

// output is what ctl prints: on standard output for CtlOk, else on standard error.
struct CtlResult
{
    int code = CtlOk;
    std::string output;
};

// Each text on a line of its own.
std::string CtlLines(const std::vector<std::string>& lines);
CtlResult CtlFail(const std::string& message);

// A whole word as a number: base 10, or base 16 with or without 0x ("6a", "0x6A").
bool ParseInt(std::string_view text, int base, int* value);
// A 7-bit bus address in hex: "68", "0x68".
bool ParseHexAddress(std::string_view text, uint8_t* address);

class CtlCommands
{
  public:
    // The words after the command's name.
    using Args = std::vector<std::string>;
    using Handler = std::function<CtlResult(const Args& args)>;

    // synopsis names the arguments ("PIN [LEVEL]"); a command line with fewer than minArgs or
    // more than maxArgs arguments gets the command's usage without reaching the handler.
    void Add(std::string name, std::string synopsis, std::string summary, size_t minArgs,
             size_t maxArgs, Handler handler);

    // words: the command's name and its arguments.
    CtlResult Run(const std::vector<std::string>& words) const;
    // The usage of every command.
    std::string Usage() const;
    // A usage error of one command.
    CtlResult UsageError(const std::string& name, const std::string& problem = "") const;

  private:
    struct Command
    {
        std::string name;
        std::string synopsis;
        std::string summary;
        size_t minArgs;
        size_t maxArgs;
        Handler handler;
    };
    const Command* Find(const std::string& name) const;

    std::vector<Command> commands_;
};

}  // namespace sim
