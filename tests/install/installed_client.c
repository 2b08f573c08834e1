/* An application of the device built from the installed tree alone (quenmira.pc): it reads
 * input 1 of the converter card through the gateway's le_ExtAdc service and prints the result
 * code and the raw reading. */
#include <le_ExtAdc_client.h>
#include <stdio.h>

int main(void)
{
    if (le_ExtAdcClient_TryConnectService(LE_EXTADCCLIENT_CARD) != 0)
    {
        fprintf(stderr, "installed_client: no le_ExtAdc service\n");
        return 1;
    }
    uint16_t raw = 0;
    int result =
        le_ExtAdcClient_GetValue(LE_EXTADCCLIENT_CARD, LE_EXTADCCLIENT_ADC1, &raw, NULL, NULL);
    printf("%d %u\n", result, (unsigned)raw);
    le_ExtAdcClient_DisconnectService(LE_EXTADCCLIENT_CARD);
    return 0;
}
