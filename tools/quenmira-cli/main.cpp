// quenmira-cli: a client of the gateway's IPC services, as another application on the device
// would be.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli.h"
#include "le_log.h"
#include "quenmira_version.h"

int main(int argc, char** argv)
{
    CLI::App app{"quenmira-cli: use the gateway's IPC services"};
    app.set_version_flag("--version", "quenmira-cli " QUENMIRA_VERSION);
    app.require_subcommand(1);
    std::string root;
    app.add_option("--root", root, "device root (default: $QUENMIRA_ROOT, else /)");

    cli::Run run;
    cli::AddEnOcean(app, run);
    cli::AddAdc(app, run);
    cli::AddModbus(app, run);
    cli::AddEep(app, run);

    try
    {
        app.parse(argc, argv);
    }
    catch (const CLI::ParseError& e)
    {
        return app.exit(e) == 0 ? cli::ExitOk : cli::ExitUsage;
    }
    if (!root.empty()) setenv("QUENMIRA_ROOT", root.c_str(), 1);
    // Failures are told on standard error in the tool's own words.
    le_log_SetFilterLevel(LE_LOG_EMERG);
    int rc = run ? run() : cli::ExitUsage;
    fflush(stdout);
    return rc;
}
