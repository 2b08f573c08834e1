// quenmira-modbus: Modbus RTU devices from a register map on the Data Hub, through the
// gateway's le_EModbus service.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "devices.h"
#include "le_args.h"
#include "le_signals.h"
#include "quenmira_version.h"
#include "register_map.h"

int main(int argc, char** argv)
{
    le_arg_SetArgs(static_cast<size_t>(argc), argv);
    CLI::App app{
        "quenmira-modbus: the Modbus RTU devices of a register map as Data Hub resources, "
        "through the le_EModbus service"};
    app.set_version_flag("--version", "quenmira-modbus " QUENMIRA_VERSION);
    std::string root, mapPath;
    app.add_option("--root", root, "device root (default: $QUENMIRA_ROOT, else /)");
    app.add_option("--map", mapPath, "the register map (YAML; see the README)")->required();
    CLI11_PARSE(app, argc, argv);
    // An option given wins over the environment; without --root, QUENMIRA_ROOT stays as it was. It
    // is set before the map is loaded and the services are connected.
    if (!root.empty()) setenv("QUENMIRA_ROOT", root.c_str(), 1);

    modbus_map::Map map;
    std::string error;
    // The whole map is checked before any service is contacted, so a mistake in it ends here. Exit
    // code 2 stands apart from the 0 and 1 of modbus_RunDevices.
    if (!modbus_map::Load(mapPath, &map, &error))
    {
        fprintf(stderr, "quenmira-modbus: %s: %s\n", mapPath.c_str(), error.c_str());
        return 2;
    }
    le_sig_InstallDefaultTermHandler();
    return modbus_RunDevices(map);
}
