/* The converter client library used from C, as an application written in C would: readings of
 * one input are counted, and so are those that are not as expected (another input or raw code,
 * or not the context given). */
#include <stddef.h>

#include "le_ExtAdc_client.h"

static le_ExtAdcClient_ValueHandlerRef_t Ref;
static uint16_t ExpectedRaw;
static int Readings, Unexpected;

static void OnValue(uint32_t input, uint16_t raw, double percent, double value, void* contextPtr)
{
    Readings++;
    if (input != LE_EXTADCCLIENT_ADC1 || raw != ExpectedRaw || contextPtr != &Ref) Unexpected++;
    (void)percent;
    (void)value;
}

/* A value handler on input 1. */
int adc_c_client_start(uint16_t expectedRaw)
{
    ExpectedRaw = expectedRaw;
    if (le_ExtAdcClient_TryConnectService(LE_EXTADCCLIENT_CARD) != 0) return 0;
    Ref = le_ExtAdcClient_AddOnValueHandler(LE_EXTADCCLIENT_CARD, LE_EXTADCCLIENT_ADC1, OnValue,
                                            &Ref);
    return Ref != NULL;
}

int adc_c_client_readings(void)
{
    return Readings;
}

int adc_c_client_unexpected(void)
{
    return Unexpected;
}

/* The result, with the percentage only. */
int adc_c_client_percent(le_ExtAdcClient_Service_t service, uint32_t input, double* percentPtr)
{
    if (le_ExtAdcClient_TryConnectService(service) != 0) return 1;
    return le_ExtAdcClient_GetValue(service, input, NULL, percentPtr, NULL);
}
