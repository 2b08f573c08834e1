// quenmira-gpiod: lines of a Linux GPIO chip served as the module's pins, the services
// le_gpioPinN under the device root, for a board that is not the module.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "chip.h"
#include "le_args.h"
#include "le_event.h"
#include "le_gpio_service.h"
#include "le_gpio_wire.h"
#include "le_log.h"
#include "le_msg.h"
#include "le_root.h"
#include "le_signals.h"
#include "line_pin.h"
#include "options.h"

namespace
{
constexpr int ExitFailed = 1;

// "" when no process serves any of the pins under the root yet.
std::string ServedAlready(const gpiod::Options& options)
{
    for (const gpiod::LineMapping& m : options.lines)
    {
        std::string name = le_gpio_wire::ServiceName(m.pin);
        le_msg_SessionRef_t other = nullptr;
        if (le_msg_TryConnect(name.c_str(), le_gpio_wire::Protocol, &other) == LE_OK)
        {
            le_msg_CloseSession(other);
            return name;
        }
    }
    return "";
}

// Claims every line, then serves them until stopped. Everything made here goes in the reverse
// order: the services (their clients' sessions), the lines, the chip.
int Serve(const gpiod::Options& options)
{
    std::string error;
    std::unique_ptr<gpiod::Chip> chip = gpiod::Chip::Open(options.chip, &error);
    if (chip == nullptr)
    {
        fprintf(stderr, "quenmira-gpiod: %s\n", error.c_str());
        return ExitFailed;
    }
    std::vector<std::unique_ptr<gpiod::LinePin>> pins;
    for (const gpiod::LineMapping& m : options.lines)
    {
        gpiod_line* line = chip->Claim(m.offset, &error);
        if (line == nullptr)
        {
            fprintf(stderr, "quenmira-gpiod: pin %d: %s\n", m.pin, error.c_str());
            return ExitFailed;
        }
        pins.push_back(std::make_unique<gpiod::LinePin>(m.pin, line));
    }
    std::vector<std::unique_ptr<le_gpio_service::Service>> services;
    for (auto& pin : pins)
    {
        services.push_back(std::make_unique<le_gpio_service::Service>(*pin));
        services.back()->Advertise();
    }
    for (const gpiod::LineMapping& m : options.lines)
        LE_INFO("Pin %d is line %u of %s", m.pin, m.offset, chip->Describe().c_str());

    le_event_QueueReadyLine();
    int code = le_event_RunLoopUntilStopped();
    LE_INFO("Stopping: the pins' services go, then their lines");
    services.clear();
    pins.clear();
    return code;
}
}  // namespace

int main(int argc, char** argv)
{
    le_arg_SetArgs(static_cast<size_t>(argc), argv);
    gpiod::Options options;
    if (int code = gpiod::ParseOptions(argc, argv, &options, std::cout, std::cerr); code >= 0)
        return code;
    if (!options.root.empty()) setenv("QUENMIRA_ROOT", options.root.c_str(), 1);

    if (std::string name = ServedAlready(options); !name.empty())
    {
        fprintf(stderr,
                "quenmira-gpiod: %s is already served under %s (by quenmira-sim or "
                "another quenmira-gpiod)\n",
                name.c_str(), le_root_Path("/").c_str());
        return ExitFailed;
    }
    le_sig_InstallShowStackHandler();
    le_sig_InstallDefaultTermHandler();
    int code = Serve(options);
    // Descriptor monitors deleted outside a pass of the loop are freed at the end of the next.
    le_event_ServiceLoop(0);
    return code;
}
