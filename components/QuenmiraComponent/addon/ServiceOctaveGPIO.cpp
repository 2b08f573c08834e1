#include "ServiceOctaveGPIO.h"

#include <cstdio>
#include <string>

#include "ModbusBoard8i8oOctave.h"
#include "ServiceOctaveGPIO_4I4O.h"
#include "ServiceOctaveGPIO_8I.h"
#include "ServiceOctaveGPIO_Expander.h"
#include "ServiceOctaveGPIO_II.h"
#include "ServiceOctaveGPIO_OO.h"
#include "UniversalConverter.h"
#include "UniversalConverterOctaveAddON.h"
#include "le_log.h"

AddOnChannel GPIOS[9];
io_NumericPushHandlerRef_t AddressHandlerGPIO_I2C = nullptr;

AddOnChannel& NameChannel(uint8_t n, const char* kind)
{
    AddOnChannel& channel = GPIOS[n];
    channel.Number = n;
    snprintf(channel.Path, sizeof channel.Path, "addon/%s%d", kind, static_cast<int>(n));
    return channel;
}

void CreateChannelInput(const AddOnChannel& channel, const char* failure)
{
    if (io_CreateInput(channel.Path, IO_DATA_TYPE_BOOLEAN, "") == LE_OK)
        io_SetBooleanDefault(channel.Path, false);
    else
        LE_INFO("%s", failure);
}

void CreateChannelOutput(AddOnChannel& channel, io_BooleanPushHandlerFunc_t handler,
                         const char* failure)
{
    if (io_CreateOutput(channel.Path, IO_DATA_TYPE_BOOLEAN, "") != LE_OK) LE_INFO("%s", failure);
    io_SetBooleanDefault(channel.Path, false);
    channel.PushHandlerRef = io_AddBooleanPushHandler(channel.Path, handler, &channel);
}

void DeleteAddOnResources(uint8_t disableEdges)
{
    LE_INFO("Clear AddOn Resources.");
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
    for (int n = 1; n <= 8; n++)
        io_DeleteResource(("addon/input" + std::to_string(n)).c_str());
    io_DeleteResource("addon/i2c_address");
    for (int n = 1; n <= 8; n++)
        io_DeleteResource(("addon/output" + std::to_string(n)).c_str());
    if (disableEdges)
    {
        le_gpioPin8_DisableEdgeSense();
        le_gpioPin13_DisableEdgeSense();
        le_gpioPin33_DisableEdgeSense();
        le_gpioPin42_DisableEdgeSense();
    }
}

uint8_t NumericToCode(double value)
{
    if (!(value > 0)) return 0;
    if (value >= 4294967295.0) return 0xff;
    return static_cast<uint8_t>(static_cast<uint32_t>(value) & 0xff);
}

void HandleSettingsAddOnPush(double timestamp, double value, void* contextPtr)
{
    uint8_t code = NumericToCode(value);
    *static_cast<uint8_t*>(contextPtr) = code;
    le_gpioPin42_TryConnectService();
    le_gpioPin33_TryConnectService();
    le_gpioPin13_TryConnectService();
    le_gpioPin8_TryConnectService();
    DeleteAddOnResources(1);
    DeleteMainResourcesBoard8i8o();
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
