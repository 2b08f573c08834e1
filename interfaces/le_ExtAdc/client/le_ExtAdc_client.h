/* Client of the gateway's converter services, for other applications on the device: le_ExtAdc
 * (the four-input converter card) and le_ExtAdcAddON (the two-input add-on converter). Both
 * take the same calls; the first parameter of each C function chooses the service. Usable from
 * C and C++.
 *
 * The functions carry the prefix le_ExtAdcClient_ so that a program (or test) may link this
 * library next to the gateway component, whose own le_ExtAdc_* functions are the driver. Every
 * call runs on the thread that owns the event loop; handlers are called from that loop.
 *
 * Result codes are those of le_result.h, passed on from the driver as it answers them; -6
 * (LE_FAULT) comes from a converter the gateway has not started (another card, or no add-on
 * converter chosen); -16 (LE_CLOSED) means not connected, or the service went away. */
#ifndef LE_EXTADC_CLIENT_H
#define LE_EXTADC_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

    typedef enum
    {
        LE_EXTADCCLIENT_CARD = 0,  /* le_ExtAdc */
        LE_EXTADCCLIENT_ADDON = 1, /* le_ExtAdcAddON */
    } le_ExtAdcClient_Service_t;

    /* Inputs as bits; the configuring calls take several OR-ed together, GetValue exactly one.
     * The add-on converter has inputs 1 and 2 only. */
    enum
    {
        LE_EXTADCCLIENT_ADC1 = 1,
        LE_EXTADCCLIENT_ADC2 = 2,
        LE_EXTADCCLIENT_ADC3 = 4,
        LE_EXTADCCLIENT_ADC4 = 8,
    };
    /* Alert edges: back inside the limits, below the lower one, above the upper one. */
    enum
    {
        LE_EXTADCCLIENT_EDGE_NONE = 0,
        LE_EXTADCCLIENT_EDGE_LOW = 1,
        LE_EXTADCCLIENT_EDGE_HIGH = 2,
    };
    /* SetDeviceAddress: the converter's bus address. */
    enum
    {
        LE_EXTADCCLIENT_ADDR_68H = 0,
        LE_EXTADCCLIENT_ADDR_6CH = 1,
        LE_EXTADCCLIENT_ADDR_6AH = 2,
        LE_EXTADCCLIENT_ADDR_6EH = 3,
    };
    /* SetInterface: 0 to 20 (mA) or 4 to 20. SetConversionSpeed: 12 or 16 bits. SetGain takes
     * the codes 0 to 3. */
    enum
    {
        LE_EXTADCCLIENT_ZERO_BASED = 0,
        LE_EXTADCCLIENT_LIVE_ZERO = 1,
    };
    enum
    {
        LE_EXTADCCLIENT_RESOLUTION_12_BIT = 0,
        LE_EXTADCCLIENT_RESOLUTION_16_BIT = 1,
    };

    /* One handler type serves values and alerts; each is removed by its own function. */
    typedef struct le_ExtAdcClient_Handler* le_ExtAdcClient_ValueHandlerRef_t;
    typedef struct le_ExtAdcClient_Handler* le_ExtAdcClient_AlertHandlerRef_t;

    /* A reading of one input (its bit) from the driver's sampling cycle. */
    typedef void (*le_ExtAdcClient_ValueHandlerFunc_t)(uint32_t input, uint16_t raw, double percent,
                                                       double value, void* contextPtr);
    /* An input crossing a limit (edge: LE_EXTADCCLIENT_EDGE_*), with the reading. */
    typedef void (*le_ExtAdcClient_AlertHandlerFunc_t)(uint32_t input, uint32_t edge, uint16_t raw,
                                                       double percent, double value,
                                                       void* contextPtr);

    /* Waits (real time) until the service is there. */
    void le_ExtAdcClient_ConnectService(le_ExtAdcClient_Service_t service);
    /* 0 when connected (or already); -21 (LE_UNAVAILABLE) when no service is there; -5 when it
     * speaks another protocol. */
    int le_ExtAdcClient_TryConnectService(le_ExtAdcClient_Service_t service);
    /* Closes the session: its handlers go, and the driver locks it holds are released. */
    void le_ExtAdcClient_DisconnectService(le_ExtAdcClient_Service_t service);

    int le_ExtAdcClient_SetDeviceAddress(le_ExtAdcClient_Service_t service, uint32_t address);
    int le_ExtAdcClient_SetGain(le_ExtAdcClient_Service_t service, uint32_t mask, uint32_t gain);
    int le_ExtAdcClient_SetConversionSpeed(le_ExtAdcClient_Service_t service, uint32_t speed);
    /* The bus path, at most 200 bytes (-9, LE_OVERFLOW, for a longer one). */
    int le_ExtAdcClient_SetFileDescriptor(le_ExtAdcClient_Service_t service, const char* path);
    /* One reading of one input. Only the outputs given (not NULL) are asked for and written;
     * one the driver did not produce (the converted value on LE_OVERFLOW or LE_UNDERFLOW, all
     * of them on a failure) is written as 0. */
    int le_ExtAdcClient_GetValue(le_ExtAdcClient_Service_t service, uint32_t input,
                                 uint16_t* rawPtr, double* percentPtr, double* valuePtr);
    int le_ExtAdcClient_SetInterval(le_ExtAdcClient_Service_t service, uint32_t intervalMs);
    void le_ExtAdcClient_MeasureNow(le_ExtAdcClient_Service_t service);
    int le_ExtAdcClient_SetConverter(le_ExtAdcClient_Service_t service, uint32_t mask, double min,
                                     double max);
    void le_ExtAdcClient_SetInterface(le_ExtAdcClient_Service_t service, uint32_t mask,
                                      uint32_t interfaceType);
    int le_ExtAdcClient_SetEdges(le_ExtAdcClient_Service_t service, uint32_t mask, double low,
                                 double high, double hysteresis);
    /* Holds the driver's lock (sampling waits) until as many unlocks came; the service releases
     * what a client still holds when its session closes. */
    void le_ExtAdcClient_MutexLock(le_ExtAdcClient_Service_t service);
    void le_ExtAdcClient_MutexUnlock(le_ExtAdcClient_Service_t service);

    /* NULL when not connected, or when the converter is not started. */
    le_ExtAdcClient_ValueHandlerRef_t le_ExtAdcClient_AddOnValueHandler(
        le_ExtAdcClient_Service_t service, uint8_t mask, le_ExtAdcClient_ValueHandlerFunc_t handler,
        void* contextPtr);
    void le_ExtAdcClient_RemoveOnValueHandler(le_ExtAdcClient_ValueHandlerRef_t ref);
    le_ExtAdcClient_AlertHandlerRef_t le_ExtAdcClient_AddOnAlertHandler(
        le_ExtAdcClient_Service_t service, uint8_t mask, le_ExtAdcClient_AlertHandlerFunc_t handler,
        void* contextPtr);
    void le_ExtAdcClient_RemoveOnAlertHandler(le_ExtAdcClient_AlertHandlerRef_t ref);

#ifdef __cplusplus
}

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "le_result.h"
#include "service_client.h"

/* The same for C++, with one session per object; the C functions share one object per
 * service. */
class ExtAdcClient : public ServiceClient
{
  public:
    struct Reading
    {
        uint32_t input;  // its bit
        uint32_t edge;   // alerts only; LE_EXTADCCLIENT_EDGE_NONE for values
        uint16_t raw;
        double percent;
        double value;
    };
    using Handler = std::function<void(const Reading&)>;
    using HandlerRef = le_ExtAdcClient_Handler*;

    explicit ExtAdcClient(le_ExtAdcClient_Service_t service = LE_EXTADCCLIENT_CARD);
    ~ExtAdcClient();

    // The service's instance name, as the launcher gives it.
    static const char* InstanceName(le_ExtAdcClient_Service_t service);

    // The driver's result; LE_CLOSED when not connected or the service went away. The calls
    // without a result answer LE_OK once the service answered.
    le_result_t SetDeviceAddress(uint32_t address);
    le_result_t SetGain(uint32_t mask, uint32_t gain);
    le_result_t SetConversionSpeed(uint32_t speed);
    le_result_t SetFileDescriptor(const std::string& path);
    le_result_t GetValue(uint32_t input, uint16_t* rawPtr, double* percentPtr, double* valuePtr);
    le_result_t SetInterval(uint32_t intervalMs);
    le_result_t MeasureNow();
    le_result_t SetConverter(uint32_t mask, double min, double max);
    le_result_t SetInterface(uint32_t mask, uint32_t interfaceType);
    le_result_t SetEdges(uint32_t mask, double low, double high, double hysteresis);
    le_result_t MutexLock();
    le_result_t MutexUnlock();
    // Null when not connected or refused (the converter is not started).
    HandlerRef AddOnValueHandler(uint8_t mask, Handler handler);
    HandlerRef AddOnAlertHandler(uint8_t mask, Handler handler);
    void RemoveOnValueHandler(HandlerRef ref);
    void RemoveOnAlertHandler(HandlerRef ref);

  private:
    void OnEvent(uint32_t msgId, le_pack_Reader& params) override;
    void DropHandlers() override;
    // A request with these parameters, answered by a result code alone (ResultOf) or by
    // nothing (Answered).
    template <typename... Params>
    le_result_t ResultOf(uint32_t msgId, const Params&... params);
    template <typename... Params>
    le_result_t Answered(uint32_t msgId, const Params&... params);
    HandlerRef AddHandler(uint32_t msgId, uint32_t removeMsgId, uint8_t mask, Handler handler);
    void RemoveHandler(uint32_t msgId, HandlerRef ref);

    le_ExtAdcClient_Service_t service_;
    // By the context the service puts first in each event.
    std::map<uint64_t, std::unique_ptr<le_ExtAdcClient_Handler>> handlers_;
};
#endif

#endif
