// The simulated device with quenmira-web beside it, on a free loopback port.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "../e2e/device_fixture.h"

class ConsoleTest : public DeviceTest
{
  protected:
    void StartEnOcean()
    {
        ASSERT_NO_FATAL_FAILURE(StartDevice({"--card", "enocean"}));
        ASSERT_NO_FATAL_FAILURE(StartGateway());
    }
    // Starts quenmira-web with these arguments besides the root and port; waits until it serves.
    void StartConsole(std::vector<std::string> args = {})
    {
        args.insert(args.begin(), {"--root", root_.Dir(), "--port", "0"});
        web_ = std::make_unique<Program>("quenmira-web", args, true);
        ASSERT_TRUE(web_->WaitForLine("ready")) << web_->Output();
        std::string out = web_->Output();
        const std::string prefix = "http://127.0.0.1:";
        size_t at = out.find(prefix);
        ASSERT_NE(at, std::string::npos) << out;
        port_ = std::stoi(out.substr(at + prefix.size()));
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

    int port_ = 0;
    std::unique_ptr<Program> web_;
};
