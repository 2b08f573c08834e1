#include "ServiceOctaveGPIO.h"

#include <string>

#include "AddOnChannels.h"
#include "ServiceOctaveGPIO_4I4O.h"
#include "ServiceOctaveGPIO_8I.h"
#include "ServiceOctaveGPIO_Expander.h"
#include "ServiceOctaveGPIO_II.h"
#include "ServiceOctaveGPIO_OO.h"
#include "common/DataHubCode.h"
#include "converter/UniversalConverter.h"
#include "converter/UniversalConverterOctaveAddON.h"
#include "le_gpio.h"
#include "le_log.h"
#include "modbus/ModbusBoard8i8oOctave.h"

namespace
{
// True while a mode adds its "settings/addon_type" handler: the value the Data Hub hands the new
// handler at once names the add-on that ran before this start.
bool Restoring = false;

// The running card's handlers.
void RemoveAddOnHandlers()
{
    StopExpanderCard();
    for (int n = 1; n <= 8; n++)
    {
        if (GPIOS[n].PushHandlerRef == nullptr) continue;
        if (n <= 4) LE_INFO("Clear IO Handler %d", n);
        io_RemoveBooleanPushHandler(GPIOS[n].PushHandlerRef);
        GPIOS[n].PushHandlerRef = nullptr;
    }
    for (int n = 1; n <= 4; n++)
    {
        if (GPIOS[n].ChangeHandlerRef == nullptr) continue;
        LE_INFO("Clear IO Handler %d", n);
        le_gpio_RemoveChangeEventHandler(ADDON_CHANNEL_PIN[n], GPIOS[n].ChangeHandlerRef);
        GPIOS[n].ChangeHandlerRef = nullptr;
    }
    if (AddressHandlerGPIO_I2C)
    {
        LE_INFO("Clear IO Address Handler GPIO I2C");
        io_RemoveNumericPushHandler(AddressHandlerGPIO_I2C);
        AddressHandlerGPIO_I2C = nullptr;
    }
}

void DisableAddOnEdges()
{
    le_gpioPin8_DisableEdgeSense();
    le_gpioPin13_DisableEdgeSense();
    le_gpioPin33_DisableEdgeSense();
    le_gpioPin42_DisableEdgeSense();
}
}  // namespace

void DeleteAddOnResources(uint8_t disableEdges)
{
    LE_INFO("Clear AddOn Resources.");
    RemoveAddOnHandlers();
    for (int n = 1; n <= 8; n++)
        io_DeleteResource(("addon/input" + std::to_string(n)).c_str());
    io_DeleteResource("addon/i2c_address");
    for (int n = 1; n <= 8; n++)
        io_DeleteResource(("addon/output" + std::to_string(n)).c_str());
    if (disableEdges) DisableAddOnEdges();
}

io_NumericPushHandlerRef_t AddSettingsAddOnHandler(void* contextPtr)
{
    Restoring = true;
    io_NumericPushHandlerRef_t ref =
        io_AddNumericPushHandler("settings/addon_type", HandleSettingsAddOnPush, contextPtr);
    Restoring = false;
    return ref;
}

void HandleSettingsAddOnPush(double timestamp, double value, void* contextPtr)
{
    uint8_t code = NumericToCode(value);
    *static_cast<uint8_t*>(contextPtr) = code;
    le_gpioPin42_TryConnectService();
    le_gpioPin33_TryConnectService();
    le_gpioPin13_TryConnectService();
    le_gpioPin8_TryConnectService();
    // At the start of the process (Restoring) nothing runs yet, and the resources of the add-on
    // that ran before hold what the cloud set for it (settings, output levels): they are kept,
    // so that the card made again takes them back through its handlers. Whatever another board
    // left is deleted, as a push of the type deletes everything.
    const bool pinCard = code == 1 || code == 2 || code == 3 || code == 4 || code == 7;
    if (Restoring && pinCard)
    {
        LE_INFO("Keep AddOn Resources.");
        RemoveAddOnHandlers();
        DisableAddOnEdges();
    }
    else
    {
        DeleteAddOnResources(1);
    }
    if (Restoring && code == 5)
        DeleteEventsBoard8i8o();
    else
        DeleteMainResourcesBoard8i8o();
    if (Restoring && code == 6)
        DeleteSettingsEventsAddONUC();
    else
        DeleteMainResourcesAddONUC();
    // Codes 1 and 2 log each other's names; the texts stay as they have always read.
    switch (code)
    {
        case 1:
            LE_INFO("Outputs ON.");
            Init1_I();
            Init2_I();
            break;
        case 2:
            LE_INFO("Inputs ON.");
            Init1_O();
            Init2_O();
            break;
        case 3:
            LE_INFO("Outputs/Inputs ON.");
            Init1_I();
            Init2_O();
            break;
        case 4:
            LE_INFO("8 Inputs ON.");
            Init_8Inputs();
            break;
        case 5:
            LE_INFO("Board 8i8o.");
            InitBoard8i8o();
            break;
        case 6:
            LE_INFO("UC2i.");
            // The Data Hub hands each new settings handler its value before the add returns,
            // and those handlers call the driver: it is started (reset) first.
            StartAddONUC();
            InitAddONUC();
            break;
        case 7:
            LE_INFO("Board 4i4o.");
            Init_4I4O();
            break;
        default:
            break;
    }
}
