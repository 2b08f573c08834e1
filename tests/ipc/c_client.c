/* The client library used from C, as an application written in C would: the test drives it
 * through these functions. Received packets are kept as lines "TT HEX" (as quenmira-cli enocean
 * listen prints them), with a mark for any non-empty text or a true secure flag. */
#include <stdio.h>
#include <string.h>

#include "le_EnOcean_client.h"

static char Received[4096];
static le_EnOceanClient_ReceiveHandlerRef_t Ref;

static void OnPacket(uint8_t packetType, const uint8_t* data, size_t dataSize, const char* unitId,
                     const char* eep, const char* json, bool secure, void* contextPtr)
{
    size_t at = strlen(Received);
    int n = snprintf(Received + at, sizeof Received - at, "%02x ", packetType);
    for (size_t i = 0; i < dataSize && n > 0; i++)
    {
        at = strlen(Received);
        n = snprintf(Received + at, sizeof Received - at, "%02x", data[i]);
    }
    at = strlen(Received);
    snprintf(Received + at, sizeof Received - at, "%s%s\n",
             unitId[0] || eep[0] || json[0] || secure ? " texts!" : "",
             contextPtr == &Ref ? "" : " context!");
}

int c_client_start(void)
{
    if (le_EnOceanClient_TryConnectService() != 0) return 0;
    Ref = le_EnOceanClient_AddOnReceiveHandler(OnPacket, &Ref);
    return Ref != NULL;
}

void c_client_remove(void)
{
    le_EnOceanClient_RemoveOnReceiveHandler(Ref);
}

const char* c_client_received(void)
{
    return Received;
}
