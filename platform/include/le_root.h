// The device root: every absolute path that the gateway names ("/dev/ttyHS0",
// "/mnt/userrw/EnOcean.txt") lives under the directory in QUENMIRA_ROOT, or under "/" when it
// is unset, so that a folder of symlinks maps the module's devices to any board's.
#pragma once

#include <string>
#include <string_view>

#include "le_result.h"

// The path under the device root for a path the gateway names. Relative paths are taken from
// the root too.
std::string le_root_Path(std::string_view devicePath);

// The device root itself, without a trailing slash ("" for "/").
std::string le_root_Dir();

// Creates a directory under the root and its parents (mode 0770 for new ones). LE_OK if it
// exists afterwards.
le_result_t le_root_MakeDir(std::string_view devicePath);
// As le_root_MakeDir, for a directory that others must not reach into: it must be a directory
// itself, not a link to one, and gets mode 0770 also when it existed with another.
le_result_t le_root_MakePrivateDir(std::string_view devicePath);
