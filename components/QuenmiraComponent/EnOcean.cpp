#include "EnOcean.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "le_log.h"
#include "le_root.h"

SensorEntry Sensor[SENSOR_COUNT];

bool IsSensorId(const char* text)
{
    if (text == nullptr || text[0] != 'E') return false;
    for (size_t i = 1; i < SENSOR_ID_LEN; i++)
    {
        if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return text[SENSOR_ID_LEN] == '\0' || text[SENSOR_ID_LEN] == '\n';
}

void ReadSensors()
{
    FILE* f = fopen(le_root_Path(SENSOR_FILE).c_str(), "r");
    if (f == nullptr) return;
    char line[12];
    int record = 0;
    while (record < SENSOR_COUNT && fgets(line, sizeof line, f) != nullptr)
    {
        if (line[0] == '\n' || line[0] == '\0') continue;
        line[SENSOR_ID_LEN] = line[SENSOR_ID_LEN] == '\n' ? '\0' : line[SENSOR_ID_LEN];
        if (!IsSensorId(line))
        {
            // Only a well-formed identifier may name a Data Hub branch.
            LE_INFO("Skipped sensor list line '%s'", le_log_SafeText(line, SENSOR_ID_LEN).c_str());
            continue;
        }
        memcpy(Sensor[record].SensorID, line, SENSOR_ID_LEN);
        Sensor[record].SensorID[SENSOR_ID_LEN] = '\0';
        record++;
    }
    fclose(f);
}

void StartEO() {}

le_result_t le_EnOcean_SendData(uint8_t packetType, const uint8_t* data, size_t dataSize,
                                const uint8_t* optionalData, size_t optionalSize)
{
    return LE_NOT_POSSIBLE;
}
