// datahubd: serves the Data Hub's resource tree to the gateway (the io service) and to dhub.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "hub.h"
#include "hub_services.h"
#include "le_args.h"
#include "le_event.h"
#include "le_log.h"
#include "le_root.h"
#include "le_signals.h"
#include "quenmira_version.h"

int main(int argc, char** argv)
{
    le_arg_SetArgs(static_cast<size_t>(argc), argv);
    CLI::App app{"datahubd: the Data Hub of a Quenmira device"};
    app.set_version_flag("--version", "datahubd " QUENMIRA_VERSION);
    std::string root, db;
    app.add_option("--root", root, "device root (default: $QUENMIRA_ROOT, else /)");
    app.add_option("--db", db,
                   "database file (default: var/lib/datahub/datahub.db under the root)");
    CLI11_PARSE(app, argc, argv);
    // Set before the le_root calls below, which place the default database; the option replaces a
    // QUENMIRA_ROOT already in the environment.
    if (!root.empty()) setenv("QUENMIRA_ROOT", root.c_str(), 1);

    // A path given with --db is used as it stands, and its directory is not created here.
    if (db.empty())
    {
        if (le_root_MakeDir("/var/lib/datahub") != LE_OK)
        {
            fprintf(stderr, "datahubd: cannot create %s\n",
                    le_root_Path("/var/lib/datahub").c_str());
            return 1;
        }
        db = le_root_Path("/var/lib/datahub/datahub.db");
    }
    if (hub_Open(db) != LE_OK)
    {
        fprintf(stderr, "datahubd: cannot open the database %s\n", db.c_str());
        return 1;
    }

    le_sig_InstallDefaultTermHandler();
    // The services are offered only once the database is open, since their requests need the
    // loaded tree, and the ready line is queued after both.
    hub_Services services = hub_AdvertiseServices();

    LE_INFO("Data Hub ready, database %s", db.c_str());
    le_event_QueueReadyLine();
    int code = le_event_RunLoopUntilStopped();
    // Hidden before the close: hub_Close destroys the prepared statements that a late request
    // would still use.
    hub_HideServices(services);
    hub_Close();
    return code;
}
