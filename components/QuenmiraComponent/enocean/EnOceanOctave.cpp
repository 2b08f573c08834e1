/*
 * Publishes the gateway's settings as Data Hub outputs and keeps the pushed values in one global
 * record, SettingsEO. InitEO creates the outputs and adds push handlers, which write the record or
 * act on the two triggers; DeleteMainResourcesEO undoes this, handlers first. Learn and clear both
 * need two pushes close together: the handler stores the time of a push and acts when the next one
 * follows within TWO_STEP_MS. Clearing walks the sensor table, then the history file, and leaves
 * the deletions to the sensor functions.
 */
#include "EnOceanOctave.h"

#include <cstdio>
#include <cstring>

#include "EnOcean.h"
#include "EnOceanOctaveSensors.h"
#include "Esp3.h"
#include "addon/ServiceOctaveGPIO.h"
#include "le_device.h"
#include "le_log.h"
#include "le_root.h"

SettingsEOType SettingsEO;

namespace
{
// Time of the latest push of the learn trigger and, below, of the clear trigger; 0 until there has
// been one.
uint64_t TmeLearnON = 0;
uint64_t TmeClear = 0;

void HandleSettingsDescPush(double, const char* value, void* context)
{
    auto* settings = static_cast<SettingsEOType*>(context);
    // Longer texts are cut to what the record holds.
    snprintf(settings->Description, sizeof settings->Description, "%s", value);
    LE_INFO("%s", value);
}

void HandleSettingsEnablePush(double, bool value, void* context)
{
    auto* settings = static_cast<SettingsEOType*>(context);
    settings->Enable = value;
    LE_INFO("%s", settings->Description);
}

void HandleSettingsSecurePush(double, bool value, void* context)
{
    auto* settings = static_cast<SettingsEOType*>(context);
    settings->Secure = value;
    LE_INFO("%s", settings->Description);
}

void HandleSettingsTeachInProfilePush(double, bool value, void* context)
{
    static_cast<SettingsEOType*>(context)->TeachInProfile = value;
}

void HandleTriggerPush(double, void* context)
{
    auto* settings = static_cast<SettingsEOType*>(context);
    LE_INFO("Trigger");
    uint64_t now = UserTimeMs();
    // The time is stored at the end whether or not this test passes, so the first push merely
    // starts the window. Pushes at 18000 and 20000 are 2000 ms apart, and that difference is what
    // counts. With Enable off a push is timed but starts nothing.
    if (now - TmeLearnON <= TWO_STEP_MS && settings->Enable)
    {
        LearnMode = 1;
        LearnModeTime = UserTimeMs();
        // Learn mode on, no timeout of the transceiver's own.
        const uint8_t command[6] = {CO_WR_LEARNMODE, 0x01, 0x00, 0x00, 0x00, 0x00};
        const uint8_t optional[1] = {0x00};
        le_EnOcean_SendData(ESP3_COMMON_COMMAND, command, sizeof command, optional,
                            sizeof optional);
        LE_INFO("Learn Mode ON");
        NoteLearnChanged();
    }
    // Stored after an accepted push as well, so a third push soon after the second sends the
    // command again.
    TmeLearnON = now;
}

void HandleTriggerClearPush(double, void*)
{
    LE_INFO("Trigger");
    uint64_t now = UserTimeMs();
    if (now - TmeClear <= TWO_STEP_MS)
    {
        for (SensorEntry& s : Sensor)
        {
            // An empty identifier marks a free slot.
            if (s.SensorID[0] == '\0') continue;
            LE_INFO("Removed.");
            // DeleteSensorResources deletes when a request is already pending and otherwise arms
            // one. Setting DeleteTime to the present makes this single call count as the
            // confirming one. The clock is read again for each sensor because the deletions before
            // it take time.
            now = UserTimeMs();
            s.DeleteTime = now;
            // The slot is freed by the call; keep the identifier for it.
            char id[sizeof s.SensorID];
            memcpy(id, s.SensorID, sizeof id);
            DeleteSensorResources(id);
        }
        // Identifiers in the history file are deleted too, whether or not the table holds them.
        if (FILE* f = fopen(le_root_Path(HISTORY_FILE).c_str(), "r"))
        {
            // Fits nine characters, a two-character line end and the terminator. fgets returns a
            // longer line in pieces, and DeleteResourceEO refuses a piece that is not an
            // identifier.
            char line[12];
            while (fgets(line, sizeof line, f) != nullptr)
            {
                if (line[0] == '\n') continue;
                // Cuts off the line end, with which the text would not pass as an identifier.
                line[SENSOR_ID_LEN] = '\0';
                LE_INFO("Try to delete sensor.");
                LE_INFO("%s", le_log_SafeText(line, SENSOR_ID_LEN).c_str());
                DeleteResourceEO(line, true);
            }
            fclose(f);
        }
    }
    // The loop above may have moved now forward, so the window then runs from the last removal,
    // not from the push.
    TmeClear = now;
}

// A template because the handler kinds have different reference types. Clearing the reference
// makes a second call do nothing, so no handler is removed twice.
template <typename Ref, typename Remove>
void RemoveHandler(Ref& ref, Remove remove)
{
    if (ref) remove(ref);
    ref = nullptr;
}
}  // namespace

// With 0 stored, a push made before a restart does not serve as the first of the two.
void ResetLearnTrigger()
{
    TmeLearnON = 0;
}

void InitEO()
{
    // The handlers receive this address as their context; the record is global and so outlives
    // them.
    SettingsEOType* ctx = &SettingsEO;
    if (io_CreateOutput("settings/description", IO_DATA_TYPE_STRING, "") == LE_OK)
        io_SetStringDefault("settings/description", "");
    else
        LE_INFO("Failed to create Settings Description");
    // Added after the default is set, since a new string handler is handed the present text at
    // once and copies it into the record.
    SettingsEO.DescHandlerRef =
        io_AddStringPushHandler("settings/description", HandleSettingsDescPush, ctx);

    if (io_CreateOutput("settings/enable", IO_DATA_TYPE_BOOLEAN, "") == LE_OK)
        io_SetBooleanDefault("settings/enable", true);
    else
        LE_INFO("Failed to create Settings Enable");
    SettingsEO.EnableHandlerRef =
        io_AddBooleanPushHandler("settings/enable", HandleSettingsEnablePush, ctx);

    if (io_CreateOutput("settings/secure", IO_DATA_TYPE_BOOLEAN, "") == LE_OK)
        io_SetBooleanDefault("settings/secure", false);
    else
        LE_INFO("Failed to create Settings Secure");
    SettingsEO.SecureHandlerRef =
        io_AddBooleanPushHandler("settings/secure", HandleSettingsSecurePush, ctx);

    if (io_CreateOutput("settings/teach_in_profile", IO_DATA_TYPE_BOOLEAN, "") == LE_OK)
        io_SetBooleanDefault("settings/teach_in_profile", false);
    else
        LE_INFO("Failed to create Settings Teach-in Profile");
    SettingsEO.TeachInProfileHandlerRef = io_AddBooleanPushHandler(
        "settings/teach_in_profile", HandleSettingsTeachInProfilePush, ctx);

    if (io_CreateOutput("settings/learn", IO_DATA_TYPE_TRIGGER, "") != LE_OK)
        LE_INFO("Failed to create Trigger");
    SettingsEO.LearnHandlerRef = io_AddTriggerPushHandler("settings/learn", HandleTriggerPush, ctx);

    if (io_CreateOutput("settings/clear", IO_DATA_TYPE_TRIGGER, "") != LE_OK)
        LE_INFO("Failed to create Trigger");
    SettingsEO.ClearHandlerRef =
        io_AddTriggerPushHandler("settings/clear", HandleTriggerClearPush, nullptr);

    if (io_CreateOutput("settings/addon_type", IO_DATA_TYPE_NUMERIC, "") == LE_OK)
        io_SetNumericDefault("settings/addon_type", 0);
    else
        LE_INFO("Failed to create AddOn Type");
    SettingsEO.AddOnTypeHandlerRef = AddSettingsAddOnHandler(ctx);
}

// With a nonzero keepAddOnType the add-on type can still be changed after the other settings are
// gone.
void DeleteSettingsEventsEO(uint8_t keepAddOnType)
{
    RemoveHandler(SettingsEO.DescHandlerRef, io_RemoveStringPushHandler);
    RemoveHandler(SettingsEO.EnableHandlerRef, io_RemoveBooleanPushHandler);
    RemoveHandler(SettingsEO.SecureHandlerRef, io_RemoveBooleanPushHandler);
    RemoveHandler(SettingsEO.TeachInProfileHandlerRef, io_RemoveBooleanPushHandler);
    RemoveHandler(SettingsEO.ClearHandlerRef, io_RemoveTriggerPushHandler);
    RemoveHandler(SettingsEO.LearnHandlerRef, io_RemoveTriggerPushHandler);
    if (keepAddOnType == 0)
    {
        RemoveHandler(SettingsEO.AddOnTypeHandlerRef, io_RemoveNumericPushHandler);
    }
}

void DeleteMainResourcesEO(uint8_t keepAddOnType)
{
    LE_INFO("Clear Main Resources.");
    // Handlers go before the outputs they listen to. The same flag steers both steps, so the
    // add-on output and its handler stay or go together.
    DeleteSettingsEventsEO(keepAddOnType);
    io_DeleteResource("settings/description");
    io_DeleteResource("settings/enable");
    io_DeleteResource("settings/secure");
    io_DeleteResource("settings/teach_in_profile");
    io_DeleteResource("settings/learn");
    io_DeleteResource("settings/clear");
    if (keepAddOnType == 0) io_DeleteResource("settings/addon_type");
}
