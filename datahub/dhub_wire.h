// The service through which dhub acts as the cloud does (docs/ipc.md has the table).
#pragma once

#include <cstdint>

#include "le_msg.h"

namespace dhub_wire
{
inline constexpr const char* ServiceName = "datahub";
// A string value's JSON text can be six times its length (\u escapes).
inline constexpr le_msg_Protocol Protocol = {"quenmira-dhub-1", 1024 * 1024};
inline constexpr uint32_t MaxJsonText = 6 * 50000 + 2;
inline constexpr uint32_t MaxMessageText = 512;

enum MsgId : uint32_t
{
    List = 0,
    Get = 1,
    Push = 2,
    Watch = 3,
    Create = 4,
    Delete = 5,
    // text prefix, Boolean existing: as Watch, and resources created, deleted and updated under
    // the prefix are told too; with existing, every resource there first, as created.
    WatchResources = 6,
};
// Event: text path, uint32 type, double timestamp, text value as JSON ("" for a trigger).
inline constexpr uint32_t PushEvent = 0;
// Event: uint8 change (hub_Change_t: 0 created, 1 deleted, 2 updated), text path, resource.
inline constexpr uint32_t ResourceEvent = 1;
}  // namespace dhub_wire
