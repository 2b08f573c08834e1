/*
 * Takes the EnOcean gateway's settings out of the Data Hub when the card calls for a different
 * mode. Push handlers go first, then the resources they listened on, so no handler is left on a
 * deleted path. SettingsEO holds the handler references; each is tested and then set to null, so a
 * repeated call finds nothing to remove.
 */
#include "EnOceanOctave.h"

#include "le_log.h"

SettingsEOType SettingsEO;

void InitEO() {}

void DeleteSettingsEventsEO(uint8_t keepAddOnType)
{
    if (SettingsEO.DescHandlerRef) io_RemoveStringPushHandler(SettingsEO.DescHandlerRef);
    SettingsEO.DescHandlerRef = nullptr;
    if (SettingsEO.EnableHandlerRef) io_RemoveBooleanPushHandler(SettingsEO.EnableHandlerRef);
    SettingsEO.EnableHandlerRef = nullptr;
    if (SettingsEO.SecureHandlerRef) io_RemoveBooleanPushHandler(SettingsEO.SecureHandlerRef);
    SettingsEO.SecureHandlerRef = nullptr;
    if (SettingsEO.ClearHandlerRef) io_RemoveTriggerPushHandler(SettingsEO.ClearHandlerRef);
    SettingsEO.ClearHandlerRef = nullptr;
    if (SettingsEO.LearnHandlerRef) io_RemoveTriggerPushHandler(SettingsEO.LearnHandlerRef);
    SettingsEO.LearnHandlerRef = nullptr;
    // ReadEEPROM passes its operating mode here: 0 removes this handler as well, while 1 and 2
    // leave it in place.
    if (keepAddOnType == 0)
    {
        if (SettingsEO.AddOnTypeHandlerRef)
        {
            io_RemoveNumericPushHandler(SettingsEO.AddOnTypeHandlerRef);
        }
        SettingsEO.AddOnTypeHandlerRef = nullptr;
    }
}

void DeleteMainResourcesEO(uint8_t keepAddOnType)
{
    LE_INFO("Clear Main Resources.");
    DeleteSettingsEventsEO(keepAddOnType);
    io_DeleteResource("settings/description");
    io_DeleteResource("settings/enable");
    io_DeleteResource("settings/secure");
    io_DeleteResource("settings/learn");
    io_DeleteResource("settings/clear");
    // Modes 1 and 2 keep this resource, because InitUC offers the add-on selection on the same
    // path.
    if (keepAddOnType == 0) io_DeleteResource("settings/addon_type");
}
