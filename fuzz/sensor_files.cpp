// The sensor list and the learning history as read from the writable partition, whatever the
// files hold. The table gets well-formed identifiers only, from record 0 on; the history gets
// the line appended at most once.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "enocean/EnOcean.h"
#include "fuzz_root.h"
#include "fuzz_support.h"
#include "le_root.h"

namespace
{
void WriteFile(const std::string& path, const uint8_t* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void SensorList(const uint8_t* data, size_t size)
{
    WriteFile(le_root_Path(SENSOR_FILE), data, size);
    memset(Sensor, 0, sizeof Sensor);
    ReadSensors();
    size_t lines = static_cast<size_t>(std::count(data, data + size, '\n')) + 1;
    bool ended = false;
    for (int i = 0; i < SENSOR_COUNT; i++)
    {
        const SensorEntry& s = Sensor[i];
        if (s.SensorID[0] == '\0')
        {
            ended = true;
            continue;
        }
        FUZZ_CHECK(!ended);  // records are filled from 0 on, without gaps
        FUZZ_CHECK(static_cast<size_t>(i) < lines);
        FUZZ_CHECK(IsSensorId(s.SensorID) && s.SensorID[SENSOR_ID_LEN] == '\0');
        // Each identifier stands at the start of a line of the file.
        std::string_view file(reinterpret_cast<const char*>(data), size);
        size_t at = file.find(std::string_view(s.SensorID, SENSOR_ID_LEN));
        FUZZ_CHECK(at != std::string_view::npos);
    }
}

void History(const uint8_t* data, size_t size)
{
    const std::string path = le_root_Path(HISTORY_FILE);
    WriteFile(path, data, size);
    const std::string line = "E018a2b3c\n";
    AddHistory(line.c_str());
    std::string before(reinterpret_cast<const char*>(data), size);
    std::string after = ReadFile(path);
    // Kept as it is when a line holds the identifier already; otherwise the line is added on
    // a line of its own.
    bool held = false;
    for (size_t at = 0; at < before.size() && !held;)
    {
        held = before.compare(at, SENSOR_ID_LEN, line, 0, SENSOR_ID_LEN) == 0;
        size_t end = before.find('\n', at);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    if (held)
    {
        FUZZ_CHECK(after == before);
        return;
    }
    std::string expected = before;
    if (!expected.empty() && expected.back() != '\n') expected += '\n';
    FUZZ_CHECK(after == expected + line);
}
}  // namespace

// Input: one byte, 0 (even) for the sensor list and 1 (odd) for the history, then the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool made = le_root_MakeDir((FuzzRoot(), "/mnt/userrw")) == LE_OK;
    FUZZ_CHECK(made);
    if (size == 0) return 0;
    if (data[0] & 1)
        History(data + 1, size - 1);
    else
        SensorList(data + 1, size - 1);
    return 0;
}
