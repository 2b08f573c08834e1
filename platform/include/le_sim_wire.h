// The simulator's control service on the wire (docs/ipc.md has the table). Service name
// "quenmira-sim". `quenmira-sim ctl ...` and the platform's reboot report use it.
#pragma once

#include <cstdint>

#include "le_msg.h"

namespace le_sim_wire
{
inline constexpr const char* ServiceName = "quenmira-sim";
inline constexpr le_msg_Protocol Protocol = {"quenmira-sim-1", 1024 * 1024};
inline constexpr uint32_t MaxArg = 65536;
inline constexpr uint32_t MaxArgs = 64;
inline constexpr uint32_t MaxOutput = 1000000;

enum MsgId : uint32_t
{
    // uint32 n, then n texts: a ctl command line ("gpio", "25")
    // -> int32 exit code, text output (what ctl prints on standard output, or the error)
    Ctl = 0,
    // text reason -> nothing: the device asked for a forced reboot
    RebootRequest = 1,
};
}  // namespace le_sim_wire
