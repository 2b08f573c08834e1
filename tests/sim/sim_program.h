// quenmira-sim run under a temporary root for a test, with its ctl commands and a reader of the
// bytes it puts on a serial device.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

// Up to n bytes from fd, waiting at most timeoutMs for them.
inline std::vector<uint8_t> ReadBytes(int fd, size_t n, int timeoutMs = WaitLimitMs)
{
    std::vector<uint8_t> got;
    for (Deadline deadline(timeoutMs); got.size() < n && !deadline.Passed();)
    {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, deadline.LeftMs()) <= 0) continue;
        uint8_t buf[4096];
        ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
        if (r > 0) got.insert(got.end(), buf, buf + r);
    }
    return got;
}

class SimProgramTest : public ::testing::Test
{
  protected:
    using Words = std::vector<std::string>;

    // The simulator with these arguments after --root, once it is ready.
    void Start(const Words& args)
    {
        Words all = {"--root", root_.Dir()};
        all.insert(all.end(), args.begin(), args.end());
        sim_ = std::make_unique<Program>("quenmira-sim", all);
        ASSERT_TRUE(sim_->WaitForLine("ready"));
    }

    int Ctl(const Words& words, std::string* out = nullptr)
    {
        Words all = {"--root", root_.Dir(), "ctl"};
        all.insert(all.end(), words.begin(), words.end());
        std::string o, e;
        int code = RunProgram("quenmira-sim", all, &o, &e);
        if (out) *out = o;
        return code;
    }
    // The output of a command that must succeed.
    std::string CtlOut(const Words& words)
    {
        std::string out;
        EXPECT_EQ(Ctl(words, &out), 0) << words[0];
        return out;
    }

    TempRoot root_;
    std::unique_ptr<Program> sim_;
};
