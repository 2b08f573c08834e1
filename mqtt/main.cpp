// quenmira-mqtt: bridges the Data Hub to an MQTT broker, with Home Assistant discovery.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "le_args.h"
#include "le_log.h"
#include "le_signals.h"
#include "mqtt_batch.h"
#include "mqtt_bridge.h"
#include "quenmira_version.h"

namespace
{
// The default device level. It falls back to a fixed name when the host name can't be read or is
// empty, so the level is never empty by default.
std::string HostName()
{
    // One byte is held back from gethostname, which need not terminate a name it cuts short; the
    // zeroed last byte does.
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "quenmira";
    return buf;
}
}  // namespace

int main(int argc, char** argv)
{
    le_arg_SetArgs(static_cast<size_t>(argc), argv);
    CLI::App app{
        "quenmira-mqtt: bridges the Data Hub to an MQTT broker, with Home Assistant "
        "discovery"};
    app.set_version_flag("--version", "quenmira-mqtt " QUENMIRA_VERSION);
    app.set_config("--config", "",
                   "a file of 'option = value' lines (host, port, cafile, user, password-file, "
                   "prefix, device, qos, ...); options on the command line win");
    // Defaults must be in opt before the options are added: capture_default_str copies the value
    // it finds at that moment into the help text.
    mqtt_Options opt;
    // Set ahead of parsing, so that --device or the config file can replace it.
    opt.names.device = HostName();
    std::string root, passwordFile;
    app.add_option("--root", root, "device root (default: $QUENMIRA_ROOT, else /)");
    app.add_option("--host", opt.host, "the broker's host")->capture_default_str();
    app.add_option("--port", opt.port, "the broker's port")
        ->check(CLI::Range(1, 65535))
        ->capture_default_str();
    app.add_option("--cafile", opt.cafile, "TLS: the CA certificate that signed the broker's")
        ->check(CLI::ExistingFile);
    app.add_option("--user", opt.user, "the user name at the broker");
    // Only the path is an option; a password given on the command line would show in the process
    // list.
    app.add_option("--password-file", passwordFile,
                   "a file whose first line is the user's password")
        ->check(CLI::ExistingFile);
    app.add_option("--prefix", opt.names.prefix, "first topic levels")->capture_default_str();
    app.add_option("--device", opt.names.device, "the device's topic level (default: host name)");
    app.add_option("--discovery-prefix", opt.names.discoveryPrefix,
                   "Home Assistant's discovery prefix")
        ->capture_default_str();
    app.add_option("--qos", opt.qos, "QoS of every message")
        ->check(CLI::Range(0, 2))
        ->capture_default_str();
    app.add_option("--queue", opt.queueLimit,
                   "values kept until the broker acknowledged them; past it the oldest go")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    // The cast gives both bounds one type, which CLI::Range needs to deduce its template argument.
    app.add_option("--batch-ms", opt.batchMs,
                   "the Data Hub's values are taken at most every this many ms and go to the "
                   "broker together, a value after a quiet spell at once: less CPU for at most "
                   "that much latency (0: as they come)")
        ->check(CLI::Range(0, static_cast<int>(mqtt_MaxBatchMs)))
        ->capture_default_str();
    // The upper bound is the largest keep-alive MQTT can carry, a 16-bit count of seconds.
    app.add_option("--keepalive", opt.keepaliveSeconds, "seconds between keep-alive pings")
        ->check(CLI::Range(5, 65535))
        ->capture_default_str();
    app.add_option("--console-url", opt.consoleUrl,
                   "the web console's address, linked from Home Assistant's device pages");
    app.add_option("--expire-after", opt.expireAfterS,
                   "seconds without a telegram after which Home Assistant shows a sensor's "
                   "measurements as unknown (0: never)")
        ->check(CLI::Range(0.0, 86400.0 * 365))
        ->capture_default_str();
    // Returns from main on --help, --version or a parse error, so nothing below runs with
    // half-read options.
    CLI11_PARSE(app, argc, argv);
    // Replaces a QUENMIRA_ROOT already in the environment, so --root wins. It comes before the
    // bridge starts, while the variable can still take effect for it.
    if (!root.empty()) setenv("QUENMIRA_ROOT", root.c_str(), 1);

    // Checked after parsing, so the values tested are the final ones, whether from the command
    // line, the config file or the defaults. A host name that is no valid topic level therefore
    // stops the start too, until --device gives another.
    if (!mqtt_ValidPrefix(opt.names.prefix) || !mqtt_ValidLevel(opt.names.device) ||
        !mqtt_ValidPrefix(opt.names.discoveryPrefix))
    {
        fprintf(stderr,
                "quenmira-mqtt: --prefix, --device and --discovery-prefix are topic levels "
                "without '+', '#' or empty levels (--device: one level)\n");
        return 2;
    }
    // ExistingFile has only shown that the path exists; reading can still fail, for instance for
    // lack of permission.
    if (!passwordFile.empty() && !le_arg_ReadSecretFile(passwordFile, &opt.password))
    {
        fprintf(stderr, "quenmira-mqtt: cannot read %s\n", passwordFile.c_str());
        return 2;
    }
    // The reverse is allowed: a user without a password file goes through.
    if (!passwordFile.empty() && opt.user.empty())
    {
        fprintf(stderr, "quenmira-mqtt: --password-file needs --user\n");
        return 2;
    }
    // Installed before the bridge runs, whose result becomes the exit status; 2 is what the option
    // checks above return.
    le_sig_InstallDefaultTermHandler();
    return mqtt_RunBridge(opt);
}
