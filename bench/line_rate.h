// What the benchmarks that play the transceiver at the radio's line rate share: the port taken
// over, numbered telegrams of one learned sensor, the number read back from the data the
// gateway publishes for it, and the time a frame takes on the line. Used by enocean_line_rate
// and converter_sampling.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "esp3.h"

constexpr double LINE_BAUD = 460800;
constexpr double LINE_BITS_PER_BYTE = 10;
constexpr const char* LINE_SENSOR = "0180a1b2";
// Humidity 102.00 and temperature 40.80: the telegram that finds out whether the watch is there.
constexpr int LINE_PROBE = 0xffff;

// A telegram of profile A50401 whose humidity and temperature bytes carry its number.
inline std::vector<uint8_t> NumberedTelegram(int n)
{
    std::vector<uint8_t> data = {
        0xa5, 0x00, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0x0a, 0x01, 0x80, 0xa1,
        0xb2, 0x00};
    return sim::esp3::Encode({1, data, {0x01, 0xff, 0xff, 0xff, 0xff, 0x2d, 0x00}});
}

// The number a published text carries: {"Humidity":H,"Temperature":T}; -1 for another text.
inline int TelegramNumber(const std::string& line)
{
    double h = 0, t = 0;
    size_t at = line.find("{\"Humidity\":");
    if (at == std::string::npos ||
        sscanf(line.c_str() + at, "{\"Humidity\":%lf,\"Temperature\":%lf}", &h, &t) != 2)
    {
        return -1;
    }
    return static_cast<int>(std::lround(h / 0.4)) | static_cast<int>(std::lround(t / 0.16)) << 8;
}

// How long a frame of this size takes on the line.
inline std::chrono::nanoseconds LineTime(size_t frameBytes)
{
    return std::chrono::nanoseconds(
        static_cast<long long>(frameBytes * LINE_BITS_PER_BYTE / LINE_BAUD * 1e9));
}

// The benchmark takes the transceiver's place: a pty linked at dev/ttyHS0 under root, whose
// master it reads and writes without blocking. False when there is no pty.
inline bool TakeOverRadioPort(const std::string& root, int* master, int* slave)
{
    char name[128];
    if (openpty(master, slave, name, nullptr, nullptr) != 0) return false;
    fcntl(*master, F_SETFL, O_NONBLOCK);
    std::filesystem::remove(root + "/dev/ttyHS0");
    std::filesystem::create_symlink(name, root + "/dev/ttyHS0");
    return true;
}

// Waits for a byte from the gateway on the port (its START character every 2 s once it runs).
inline bool GatewayTalks(int master, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end)
    {
        uint8_t buf[256];
        if (read(master, buf, sizeof buf) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Writes the probe telegram every 100 ms until the watch heard it (probes counts what it heard):
// then the watch is in place. False after 60 s or on a write error.
inline bool ProbeUntilHeard(int master, const std::atomic<int>& probes)
{
    const std::vector<uint8_t> probe = NumberedTelegram(LINE_PROBE);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (probes == 0 && std::chrono::steady_clock::now() < end)
    {
        if (write(master, probe.data(), probe.size()) < 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return probes > 0;
}

// However a run ends, the watch stops, so that its listener sees its output end.
struct StopWatch
{
    pid_t pid;
    ~StopWatch() { kill(pid, SIGTERM); }
};
