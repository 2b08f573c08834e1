// A simulated device with the real programs: the Data Hub daemon, the simulator with a card,
// and the gateway, under a temporary device root; what the end-to-end tests do to it through
// `quenmira-sim ctl` and `dhub`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

class DeviceTest : public ::testing::Test
{
  protected:
    // Starts datahubd and quenmira-sim with these arguments after --root.
    void StartDevice(std::vector<std::string> simArgs)
    {
        hub_ = std::make_unique<Program>(Prog("datahubd"),
                                         std::vector<std::string>{"--root", root_.Dir()});
        ASSERT_TRUE(hub_->WaitForLine("ready"));
        simArgs.insert(simArgs.begin(), {"--root", root_.Dir()});
        sim_ = std::make_unique<Program>(Prog("quenmira-sim"), simArgs);
        ASSERT_TRUE(sim_->WaitForLine("ready"));
    }

    std::string Ctl(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--root", root_.Dir(), "ctl"});
        std::string out, err;
        EXPECT_EQ(RunProgram(Prog("quenmira-sim"), args, &out, &err), 0) << args[3] << ": " << err;
        return out;
    }
    int Dhub(std::vector<std::string> args, std::string* out = nullptr)
    {
        args.insert(args.begin(), {"--root", root_.Dir()});
        return RunProgram(Prog("dhub"), args, out);
    }
    std::string Get(const std::string& path)
    {
        std::string out;
        Dhub({"get", path}, &out);
        return out;
    }
    bool Exists(const std::string& path) { return Dhub({"get", path}) != 1; }

    // Starts the gateway (again) and waits until its start is over: pin 25 goes low at its end.
    void StartGateway()
    {
        gateway_.reset();
        size_t before = Ctl({"gpio-log", "25"}).size();
        gateway_ = std::make_unique<Program>(Prog("quenmira"), std::vector<std::string>{}, true);
        ASSERT_TRUE(Eventually(
            [&]
            {
                std::string log = Ctl({"gpio-log", "25"});
                return log.size() > before && log.rfind("Deactivate\n") == log.size() - 11;
            }))
            << gateway_->Output();
    }

    // The device with the Modbus board and the terminal card, the gateway started and the
    // board chosen as its add-on; the board answers at slave address 1 and is polled every
    // intervalS seconds.
    void StartModbusBoard(const std::string& intervalS)
    {
        ASSERT_NO_FATAL_FAILURE(StartDevice({"--card", "terminal", "--addon", "board8i8o"}));
        ASSERT_NO_FATAL_FAILURE(StartGateway());
        ASSERT_EQ(Dhub({"push", "settings/addon_type", "5"}), 0);
        ASSERT_TRUE(Eventually([&] { return Exists("addon/l_to_h8"); }));
        ASSERT_EQ(Dhub({"push", "addon/modbus_address", "1"}), 0);
        ASSERT_EQ(Dhub({"push", "addon/modbus_interval", intervalS}), 0);
    }

    // A program of the build, or of programDir_ when set (an installed tree's).
    std::string Prog(const std::string& name) const
    {
        return programDir_.empty() ? name : programDir_ + "/" + name;
    }

    TempRoot root_;
    std::string programDir_;
    std::unique_ptr<Program> hub_, sim_, gateway_;
};
