/*
 * Manages the Data Hub branch of each sensor and publishes its telegrams there. CreateSensor
 * builds the branch and, for a sensor in the global table Sensor, adds handlers whose context is
 * the sensor's slot; pushes then change that slot directly. The Push functions take a slot number
 * and ignore one that is out of range or free. DeleteSensorResources is called once to arm and
 * again to delete; on deletion the handlers go first, then the resources, and the slot is freed
 * last, because the handlers and paths depend on it.
 */
#include "EnOceanOctaveSensors.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "EnOcean.h"
#include "Esp3.h"
#include "io.h"
#include "le_device.h"
#include "le_log.h"

namespace
{
// Has to name each resource that CreateSensor makes; a suffix missing here would leave its
// resource behind after a delete.
constexpr const char* const SENSOR_SUFFIXES_IN_DELETE_ORDER[] = {
    "/description", "/eep", "/enable", "/secure", "/delete", "/data", "/values", "/rssi"};

constexpr uint64_t RSSI_PERIOD_MS = 10000;
constexpr int RSSI_STEP_DB = 6;

// For example, E01A2B3C4 and /rssi give sensors/E01A2B3C4/rssi.
std::string PathOf(const char* sensorId, const char* suffix)
{
    return std::string("sensors/") + sensorId + suffix;
}

// An empty identifier would match a free slot, so callers check the identifier first.
int FindSlot(const char* sensorId)
{
    for (int i = 0; i < SENSOR_COUNT; i++)
    {
        if (strcmp(Sensor[i].SensorID, sensorId) == 0) return i;
    }
    return -1;
}

void HandleSensorEEPPush(double, const char* value, void* context)
{
    auto* s = static_cast<SensorEntry*>(context);
    LE_INFO("%s", s->SensorID);
    // A profile has six characters; a longer text is cut to them.
    snprintf(s->Profile, sizeof s->Profile, "%s", value);
    LE_INFO("%s", s->Profile);
}

void HandleSensorEnablePush(double, bool value, void* context)
{
    auto* s = static_cast<SensorEntry*>(context);
    LE_INFO("%s", s->SensorID);
    s->Enabled = value;
}

void HandleSensorDeletePush(double, void* context)
{
    auto* s = static_cast<SensorEntry*>(context);
    LE_INFO("Deleting sensor...");
    LE_INFO("%s", s->SensorID);
    LE_INFO("%s", s->Profile);
    // The callee empties SensorID when it frees the slot, so it gets a copy. On a confirming push
    // it also removes the handler that is running here.
    char id[sizeof s->SensorID];
    memcpy(id, s->SensorID, sizeof id);
    DeleteSensorResources(id);
}

void NoteText(double, const char* value, void* context)
{
    *static_cast<bool*>(context) = value[0] != '\0';
}

// True when a string output has a value, or else a default, that is not empty. A new handler
// is handed that text at once, which is the one way the io API tells it.
bool HoldsText(const char* path)
{
    // Stays false when no text is handed over. The handler writes to this local variable, so it
    // has to be removed before the function returns.
    bool held = false;
    io_StringPushHandlerRef_t ref = io_AddStringPushHandler(path, NoteText, &held);
    io_RemoveStringPushHandler(ref);
    return held;
}
}  // namespace

void CreateSensor(const char* sensorId, const char* eep)
{
    if (!IsSensorId(sensorId))
    {
        LE_INFO("Not a sensor identifier: '%s'", le_log_SafeText(sensorId, 16).c_str());
        return;
    }
    std::string desc = PathOf(sensorId, "/description");
    if (io_CreateOutput(desc.c_str(), IO_DATA_TYPE_STRING, "") == LE_OK)
        io_SetStringDefault(desc.c_str(), "");
    else
        LE_INFO("Failed to create Sensor Description");

    std::string eepPath = PathOf(sensorId, "/eep");
    if (io_CreateOutput(eepPath.c_str(), IO_DATA_TYPE_STRING, "") == LE_OK)
    {
        // At start the profile given is empty: one that the Data Hub holds already, learned by
        // teach-in or pushed by the cloud, is kept.
        if (eep[0] != '\0' || !HoldsText(eepPath.c_str()))
            io_SetStringDefault(eepPath.c_str(), eep);
    }
    else
    {
        LE_INFO("Failed to create Sensor EEP");
    }

    int slot = FindSlot(sensorId);
    LE_INFO(slot >= 0 ? "Sensor Found" : "Sensor NOT Found");
    // Null for a sensor outside the table: its resources are still created, but without handlers,
    // as there is no slot to serve as their context.
    SensorEntry* s = slot >= 0 ? &Sensor[slot] : nullptr;
    if (s)
    {
        LE_INFO("EEP trigger activated.");
        // Comes after the choice of default, so the text handed to the new handler is the one that
        // was kept or set, and it lands in Profile.
        s->ProfileHandlerRef = io_AddStringPushHandler(eepPath.c_str(), HandleSensorEEPPush, s);
    }

    std::string enable = PathOf(sensorId, "/enable");
    if (io_CreateOutput(enable.c_str(), IO_DATA_TYPE_BOOLEAN, "") == LE_OK)
        io_SetBooleanDefault(enable.c_str(), true);
    else
        LE_INFO("Failed to create Sensor Enable");
    if (s)
    {
        LE_INFO("Enable trigger activated.");
        s->EnabledHandlerRef = io_AddBooleanPushHandler(enable.c_str(), HandleSensorEnablePush, s);
    }

    std::string del = PathOf(sensorId, "/delete");
    if (io_CreateOutput(del.c_str(), IO_DATA_TYPE_TRIGGER, "") != LE_OK)
        LE_INFO("Failed to create trigger");
    if (s)
    {
        LE_INFO("Trigger activated.");
        s->DeleteHandlerRef = io_AddTriggerPushHandler(del.c_str(), HandleSensorDeletePush, s);
    }

    std::string secure = PathOf(sensorId, "/secure");
    if (io_CreateInput(secure.c_str(), IO_DATA_TYPE_BOOLEAN, "") == LE_OK)
        io_SetBooleanDefault(secure.c_str(), false);
    else
        LE_INFO("Failed to create Secure");

    if (io_CreateInput(PathOf(sensorId, "/data").c_str(), IO_DATA_TYPE_JSON, "") != LE_OK)
    {
        LE_INFO("Failed to create Sensor Data");
    }
    if (io_CreateInput(PathOf(sensorId, "/values").c_str(), IO_DATA_TYPE_JSON, "") != LE_OK)
        LE_INFO("Failed to create Sensor Values");
    if (io_CreateInput(PathOf(sensorId, "/rssi").c_str(), IO_DATA_TYPE_NUMERIC, "dBm") != LE_OK)
        LE_INFO("Failed to create Sensor RSSI");
    // Lets the next signal strength through regardless of time and step.
    if (s) s->RssiKnown = false;
}

void PushValuesSensor(int index, const char* json)
{
    // A freed slot has an empty identifier, which fails the last test, so nothing is published
    // under a path without a sensor.
    if (index < 0 || index >= SENSOR_COUNT || !IsSensorId(Sensor[index].SensorID)) return;
    io_PushJson(PathOf(Sensor[index].SensorID, "/values").c_str(), 0, json);
}

void PushSignalSensor(int index, int dbm)
{
    if (index < 0 || index >= SENSOR_COUNT || !IsSensorId(Sensor[index].SensorID)) return;
    SensorEntry& s = Sensor[index];
    uint64_t now = UserTimeMs();
    // Compares with the last published value, not the last received one, so a slow drift adds up.
    // After -70 dBm, a -74 within 10 s is held back (4 dB), while -76 goes out (6 dB). After
    // exactly 10000 ms the next value goes out even if unchanged.
    if (s.RssiKnown && now - s.RssiTime < RSSI_PERIOD_MS && abs(dbm - s.RssiPushed) < RSSI_STEP_DB)
        return;
    s.RssiKnown = true;
    s.RssiPushed = static_cast<int16_t>(dbm);
    s.RssiTime = now;
    io_PushNumeric(PathOf(s.SensorID, "/rssi").c_str(), 0, dbm);
}

void PushDataSensor(int index, const char* json, bool secure)
{
    if (index < 0 || index >= SENSOR_COUNT || !IsSensorId(Sensor[index].SensorID)) return;
    SensorEntry& s = Sensor[index];
    io_PushJson(PathOf(s.SensorID, "/data").c_str(), 0, json);
    // SecurePushed holds the flag last published, so /secure is written on a change and not with
    // each telegram.
    if (secure != (s.SecurePushed != 0))
    {
        s.SecurePushed = secure;
        io_PushBoolean(PathOf(s.SensorID, "/secure").c_str(), 0, secure);
    }
}

void DeleteResourceEO(const char* sensorId, bool sendDelete)
{
    // Also guards the loop below, which reads characters 1 to 8 without checking the length.
    if (!IsSensorId(sensorId))
    {
        LE_INFO("Not a sensor identifier: '%s'", le_log_SafeText(sensorId, 16).c_str());
        return;
    }
    for (const char* suffix : SENSOR_SUFFIXES_IN_DELETE_ORDER)
    {
        io_DeleteResource(PathOf(sensorId, suffix).c_str());
    }
    if (!sendDelete) return;

    uint8_t command[5] = {CO_WR_SECUREDEVICE_DEL};
    for (int i = 0; i < 4; i++)
    {
        // Skips the leading E and takes two digits per byte: E01A2B3C4 becomes 01 A2 B3 C4.
        const char hex[3] = {sensorId[1 + 2 * i], sensorId[2 + 2 * i], '\0'};
        command[1 + i] = static_cast<uint8_t>(strtoul(hex, nullptr, 16));
    }
    const uint8_t optional[1] = {0x00};
    le_EnOcean_SendData(ESP3_COMMON_COMMAND, command, sizeof command, optional, sizeof optional);
    LE_INFO("Del %02x %02x %02x %02x", command[1], command[2], command[3], command[4]);
}

// The caller must pass an index within the table. The references are cleared, so a repeated call
// removes nothing twice.
void DeleteEvents(int index)
{
    SensorEntry& s = Sensor[index];
    if (s.DeleteHandlerRef) io_RemoveTriggerPushHandler(s.DeleteHandlerRef);
    s.DeleteHandlerRef = nullptr;
    if (s.EnabledHandlerRef) io_RemoveBooleanPushHandler(s.EnabledHandlerRef);
    s.EnabledHandlerRef = nullptr;
    if (s.ProfileHandlerRef) io_RemoveStringPushHandler(s.ProfileHandlerRef);
    s.ProfileHandlerRef = nullptr;
}

void DeleteSensorResources(const char* sensorId)
{
    // Read once, so that the loop and the decision below judge the request by the same moment.
    uint64_t now = UserTimeMs();
    int found = -1;
    for (int i = 0; i < SENSOR_COUNT; i++)
    {
        // Stops at a slot with a pending request. Without one the loop runs on, and the last slot
        // with this identifier is the one that gets armed.
        if (strcmp(Sensor[i].SensorID, sensorId) != 0) continue;
        found = i;
        if (now - Sensor[i].DeleteTime <= TWO_STEP_MS)
        {
            DeleteEvents(i);
            break;
        }
    }
    if (found < 0) return;

    SensorEntry& s = Sensor[found];
    if (now - s.DeleteTime <= TWO_STEP_MS)
    {
        LE_INFO("Sensor Deleted.");
        DeleteResourceEO(sensorId, true);
        // Frees the slot. This follows DeleteResourceEO because sensorId may point to this very
        // text.
        s.SensorID[0] = '\0';
        s.DeleteTime = 0;
        s.RssiKnown = false;
        s.ProfileHandlerRef = nullptr;
        s.EnabledHandlerRef = nullptr;
        s.DeleteHandlerRef = nullptr;
    }
    else
    {
        // First request, or one whose predecessor is too old: the window starts anew from here.
        s.DeleteTime = now;
    }
    // Reached after arming as well as after deleting; an unknown identifier has returned earlier.
    WriteSensor(nullptr);
}
