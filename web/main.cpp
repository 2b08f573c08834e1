// quenmira-web: a web console for commissioning: the Data Hub's resources live in a browser,
// with plots and the gateway's actions.
#include <limits.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "enocean/EnOceanProfiles.h"
#include "le_args.h"
#include "le_event.h"
#include "le_log.h"
#include "le_signals.h"
#include "quenmira_version.h"
#include "web_auth.h"
#include "web_http.h"
#include "web_hub.h"

#ifndef QUENMIRA_WEB_SOURCE_ASSETS
#define QUENMIRA_WEB_SOURCE_ASSETS ""
#endif

namespace
{
// The page's files: installed beside the program (PREFIX/share/quenmira/web), else those of the
// source tree the program was built from.
std::string DefaultAssets()
{
    char exe[PATH_MAX] = {};
    // readlink writes no terminating zero and returns the length, so the string below is built
    // from n.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0)
    {
        std::string dir(exe, static_cast<size_t>(n));
        // For /usr/bin/quenmira-web this leaves /usr/bin, and the folder tried is
        // /usr/bin/../share/quenmira/web.
        dir = dir.substr(0, dir.rfind('/'));
        std::string installed = dir + "/../share/quenmira/web";
        // Probes the page and not just the folder, so an installed folder without a readable
        // index.html falls back to the source tree.
        if (access((installed + "/page/index.html").c_str(), R_OK) == 0) return installed;
    }
    return QUENMIRA_WEB_SOURCE_ASSETS;
}
}  // namespace

int main(int argc, char** argv)
{
    le_arg_SetArgs(static_cast<size_t>(argc), argv);
    CLI::App app{"quenmira-web: a web console of the Data Hub for commissioning"};
    app.set_version_flag("--version", "quenmira-web " QUENMIRA_VERSION);
    web_Options opt;
    std::string root, passwordFile;
    app.add_option("--root", root, "device root (default: $QUENMIRA_ROOT, else /)");
    app.add_option("--listen", opt.listen,
                   "the address to listen on; other than 127.0.0.1 only with --password-file")
        ->capture_default_str();
    app.add_option("--port", opt.port, "the port (0: any free one, printed at start)")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    app.add_option("--password-file", passwordFile,
                   "a file whose first line is the console's password")
        ->check(CLI::ExistingFile);
    app.add_option("--assets", opt.assets, "the folder of the page's files")
        ->check(CLI::ExistingDirectory);
    // Returns from main on a parse error, and also after --help or --version, before anything is
    // started.
    CLI11_PARSE(app, argc, argv);
    // Has to precede the profile loading and the hub's start, so that any reader of QUENMIRA_ROOT
    // there sees the root given here.
    if (!root.empty()) setenv("QUENMIRA_ROOT", root.c_str(), 1);
    // The profile choice offers the gateway's catalogue, the user's profile files with it.
    Eep_LoadUserProfiles();

    if (!passwordFile.empty())
    {
        if (!le_arg_ReadSecretFile(passwordFile, &opt.password))
        {
            fprintf(stderr, "quenmira-web: cannot read %s\n", passwordFile.c_str());
            return 2;
        }
        // web_auth_Init takes an empty password as none at all, so a blank first line must stop
        // the start instead of leaving the console open.
        if (opt.password.empty())
        {
            fprintf(stderr, "quenmira-web: the first line of %s is empty\n", passwordFile.c_str());
            return 2;
        }
    }
    // Compares the text exactly: localhost, though also loopback, needs the password file too.
    if (opt.listen != "127.0.0.1" && opt.password.empty())
    {
        fprintf(stderr,
                "quenmira-web: --listen %s opens the console to the network: it needs "
                "--password-file\n",
                opt.listen.c_str());
        return 2;
    }
    if (opt.assets.empty()) opt.assets = DefaultAssets();

    le_sig_InstallDefaultTermHandler();
    // Comes before the server starts, because it replaces the password and drops all sessions.
    web_auth_Init(opt.password);
    if (!web_hub_Start())
    {
        LE_ERROR("The Data Hub does not answer");
        return 1;
    }
    int port = 0;
    // Reports the port in use through the pointer; the address printed and the service status are
    // built from it, as opt.port may be 0.
    if (!web_http_Start(opt, &port)) return 1;
    LE_INFO("Serving the console on http://%s:%d/%s", opt.listen.c_str(), port,
            opt.password.empty() ? "" : " (with a password)");
    printf("http://%s:%d/\n", opt.listen.c_str(), port);
    // On a pipe the line would otherwise sit in the buffer while the loop runs, and a program
    // waiting for the address would not see it.
    fflush(stdout);
    const std::string status = "serving http://" + opt.listen + ":" + std::to_string(port) + "/";
    le_event_SetServiceStatus(status.c_str());
    le_event_QueueReadyLine();
    int code = le_event_RunLoopUntilStopped();
    // Stops in the reverse order of the start: the server first, then the queued calls are
    // drained, and the hub last, so that it is still there while they run.
    web_http_Stop();
    // Calls queued by requests that were still waiting: run, so nothing they hold is left.
    while (le_event_ServiceLoop(0) == LE_OK)
    {
    }
    web_hub_Stop();
    return code;
}
