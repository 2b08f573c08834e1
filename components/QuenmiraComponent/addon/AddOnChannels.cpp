/*
 * Holds the shared add-on channel table and turns its entries into Boolean Data Hub resources.
 * NameChannel comes first, since both create functions read the Path it fills in.
 */
#include "AddOnChannels.h"

#include <cstdio>

#include "le_log.h"

AddOnChannel GPIOS[9];
io_NumericPushHandlerRef_t AddressHandlerGPIO_I2C = nullptr;

AddOnChannel& NameChannel(uint8_t n, const char* kind)
{
    // Indexed unchecked: n must be 1 to 8.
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
    // The context points into the global table, so it stays valid for as long as the handler
    // exists.
    channel.PushHandlerRef = io_AddBooleanPushHandler(channel.Path, handler, &channel);
}
