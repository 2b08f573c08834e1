/* Client of the gateway's le_EnOcean service, for other applications on the device: queue ESP3
 * packets for the transceiver and receive every packet it hears. Usable from C and C++.
 *
 * The functions carry the prefix le_EnOceanClient_ so that a program (or test) may link this
 * library next to the gateway component, whose own le_EnOcean_* functions are the service's
 * implementation. Every call runs on the thread that owns the event loop; handlers are called
 * from that loop. */
#ifndef LE_ENOCEAN_CLIENT_H
#define LE_ENOCEAN_CLIENT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

    typedef struct le_EnOceanClient_ReceiveHandler* le_EnOceanClient_ReceiveHandlerRef_t;

    /* data holds the packet's data followed by its optional data. */
    typedef void (*le_EnOceanClient_ReceiveHandlerFunc_t)(uint8_t packetType, const uint8_t* data,
                                                          size_t dataSize, const char* unitId,
                                                          const char* eep, const char* json,
                                                          bool secure, void* contextPtr);

    /* Waits (real time) until the service is there. */
    void le_EnOceanClient_ConnectService(void);
    /* 0 when connected (or already); -21 (LE_UNAVAILABLE) when no service is there; -5 when it
     * speaks another protocol. */
    int le_EnOceanClient_TryConnectService(void);
    /* Closes the session; every handler registered through it goes with it. */
    void le_EnOceanClient_DisconnectService(void);

    /* Queues a packet (at most 65536 data and 256 optional bytes on the wire). Result codes as
     * in le_result.h: 0 queued; -17 (LE_BUSY) 512 packets pending; -15 (LE_BAD_PARAMETER) an
     * empty data part; -9 (LE_OVERFLOW) sizes beyond an ESP3 frame; -21 (LE_UNAVAILABLE) the
     * gateway is not running (not in EnOcean mode); -16 (LE_CLOSED) not connected or the
     * service went away. */
    int le_EnOceanClient_SendData(uint8_t packetType, const uint8_t* data, size_t dataSize,
                                  const uint8_t* optionalData, size_t optionalDataSize);
    /* Both are accepted by the service without effect on the gateway (whose own learn and
     * delete actions are Data Hub triggers). sensorId: at most 10 characters. */
    void le_EnOceanClient_DeleteSensor(const char* sensorId);
    void le_EnOceanClient_LearnModeON(void);

    /* NULL when not connected, or when the gateway is not in EnOcean mode. */
    le_EnOceanClient_ReceiveHandlerRef_t le_EnOceanClient_AddOnReceiveHandler(
        le_EnOceanClient_ReceiveHandlerFunc_t handler, void* contextPtr);
    void le_EnOceanClient_RemoveOnReceiveHandler(le_EnOceanClient_ReceiveHandlerRef_t ref);

#ifdef __cplusplus
}

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "le_result.h"
#include "service_client.h"

/* The same for C++, with one session per object; the C functions share one object. */
class EnOceanClient : public ServiceClient
{
  public:
    struct Packet
    {
        uint8_t packetType;
        std::vector<uint8_t> data;  // data, then optional data
        std::string unitId, eep, json;
        bool secure;
    };
    using Handler = std::function<void(const Packet&)>;
    using HandlerRef = le_EnOceanClient_ReceiveHandlerRef_t;

    explicit EnOceanClient(std::string instanceName = "le_EnOcean");
    ~EnOceanClient();

    le_result_t SendData(uint8_t packetType, const std::vector<uint8_t>& data,
                         const std::vector<uint8_t>& optionalData = {});
    le_result_t SendData(uint8_t packetType, const uint8_t* data, size_t dataSize,
                         const uint8_t* optionalData, size_t optionalDataSize);
    void DeleteSensor(const std::string& sensorId);
    void LearnModeON();
    // Null when not connected or refused (the gateway is not in EnOcean mode).
    HandlerRef AddOnReceiveHandler(Handler handler);
    void RemoveOnReceiveHandler(HandlerRef ref);

  private:
    void OnEvent(uint32_t msgId, le_pack_Reader& params) override;
    void DropHandlers() override;

    // By the context the service puts first in each event.
    std::map<uint64_t, std::unique_ptr<le_EnOceanClient_ReceiveHandler>> handlers_;
};
#endif

#endif
