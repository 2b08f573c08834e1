// A device root of the fuzz run's own: a temporary folder in QUENMIRA_ROOT, made once per
// process, with the log silenced (the gateway logs every telegram, answer and refused request).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "le_log.h"

inline const std::string& FuzzRoot()
{
    static const std::string root = []
    {
        // In memory where there is such a folder: the gateway syncs every file it writes.
        char shm[] = "/dev/shm/quenmira-fuzz-XXXXXX";
        char tmp[] = "/tmp/quenmira-fuzz-XXXXXX";
        char* dir = mkdtemp(shm);
        if (dir == nullptr) dir = mkdtemp(tmp);
        if (dir == nullptr) abort();
        setenv("QUENMIRA_ROOT", dir, 1);
        static std::string made = dir;
        atexit([] { std::filesystem::remove_all(made); });
        le_log_SetFilterLevel(LE_LOG_EMERG);
        le_log_SetSink([](const le_log_Line&) {});
        return std::string(dir);
    }();
    return root;
}
