// ctl command lines run in process against a device's command table, each with the exit code
// and output it must give.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ctl.h"

struct CtlStep
{
    std::vector<std::string> words;
    int code;
    std::string output;  // "" with code != 0: only checked to be non-empty
};

inline void RunCtlSteps(const sim::CtlCommands& ctl, const std::vector<CtlStep>& steps)
{
    for (const auto& s : steps)
    {
        std::string line;
        for (const auto& w : s.words)
            line += w + " ";
        SCOPED_TRACE(line);
        sim::CtlResult r = ctl.Run(s.words);
        EXPECT_EQ(r.code, s.code) << r.output;
        if (s.code == 0)
            EXPECT_EQ(r.output, s.output);
        else
            EXPECT_FALSE(r.output.empty());
    }
}
