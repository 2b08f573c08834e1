// The EnOcean gateway's radio side: the ESP3 link to the transceiver, the sensor table with
// learn mode and its two files, and the gateway start.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io.h"
#include "le_result.h"

constexpr int SENSOR_COUNT = 256;
constexpr size_t SENSOR_ID_LEN = 9;  // "E" and eight lowercase hex digits

struct SensorEntry
{
    char SensorID[10];  // empty (first byte NUL) when the record is free
    char Profile[7];    // EEP text such as "A50401"
    uint8_t Enabled;
    uint8_t SecurePushed;
    uint64_t DeleteTime;  // platform clock, ms; 0 when no delete is pending
    io_StringPushHandlerRef_t ProfileHandlerRef;
    io_BooleanPushHandlerRef_t EnabledHandlerRef;
    io_TriggerPushHandlerRef_t DeleteHandlerRef;
};

extern SensorEntry Sensor[SENSOR_COUNT];

// The sensor list and the learning history on the writable partition.
constexpr const char* SENSOR_FILE = "/mnt/userrw/EnOcean.txt";
constexpr const char* HISTORY_FILE = "/mnt/userrw/EnOceanBackup.txt";

// True for "E" followed by eight hexadecimal digits: the only identifiers that may name a
// Data Hub branch.
bool IsSensorId(const char* text);

// Loads the sensor list into the table, from record 0 on, without clearing it first.
void ReadSensors();

// Starts the gateway: AT port mapping, stored sensors, the ESP3 port, the 2 s timer.
void StartEO();

// Queues an ESP3 packet for the transceiver. LE_OK when queued, LE_BUSY when the queue is full.
le_result_t le_EnOcean_SendData(uint8_t packetType, const uint8_t* data, size_t dataSize,
                                const uint8_t* optionalData, size_t optionalSize);
