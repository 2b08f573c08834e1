// quenmira-cli's parts: each service adds its subcommand; the one the command line picks sets
// the function that main runs once the line is parsed.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>

namespace cli
{
enum Exit
{
    ExitOk = 0,
    ExitRefused = 1,    // the service refused the request; a wait timed out
    ExitUsage = 2,      // a command line that is not understood
    ExitNoService = 4,  // the service is not there, or went away
};

using Run = std::function<int()>;

void AddEnOcean(CLI::App& app, Run& run);
void AddAdc(CLI::App& app, Run& run);
void AddModbus(CLI::App& app, Run& run);
void AddEep(CLI::App& app, Run& run);
}  // namespace cli
