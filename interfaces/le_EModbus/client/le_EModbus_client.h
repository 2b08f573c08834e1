/* Client of the gateway's le_EModbus service, for other applications on the device: start and
 * stop the Modbus RTU link, set its speed, queue requests and receive every answer it accepts.
 * Usable from C and C++.
 *
 * The functions carry the prefix le_EModbusClient_ so that a program (or test) may link this
 * library next to the gateway component, whose own le_EModbus_* functions are the link. Every
 * call runs on the thread that owns the event loop; handlers are called from that loop.
 *
 * Answers are not matched to requests: every handler hears every answer the link accepts,
 * whoever asked for it. */
#ifndef LE_EMODBUS_CLIENT_H
#define LE_EMODBUS_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

    typedef struct le_EModbusClient_ReceiveHandler* le_EModbusClient_ReceiveHandlerRef_t;

    /* frame: the whole answer, slave address to CRC. */
    typedef void (*le_EModbusClient_ReceiveHandlerFunc_t)(const uint8_t* frame, size_t length,
                                                          void* contextPtr);

    /* Waits (real time) until the service is there. */
    void le_EModbusClient_ConnectService(void);
    /* 0 when connected (or already); -21 (LE_UNAVAILABLE) when no service is there; -5 when it
     * speaks another protocol. */
    int le_EModbusClient_TryConnectService(void);
    /* Closes the session; every handler registered through it goes with it. */
    void le_EModbusClient_DisconnectService(void);

    /* Opens the port at the stored speed (nothing when open); closes it, dropping queued
     * requests. Both stay without effect when not connected. */
    void le_EModbusClient_Start(void);
    void le_EModbusClient_Stop(void);
    /* Queues a request of at most 256 bytes: the slave address, function and two fields (6
     * bytes), then 2 bytes the link fills with the CRC. Result codes as in le_result.h: 0
     * queued; -6 (LE_FAULT) the link is not started; -17 (LE_BUSY) too many requests wait;
     * -9 (LE_OVERFLOW) over 256 bytes; -16 (LE_CLOSED) not connected or the service went
     * away. */
    int le_EModbusClient_SendRequest(const uint8_t* data, size_t length);
    /* 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400 or 460800 baud, used from the next
     * start: 0 stored; -14 (LE_DUPLICATE) already stored; -15 (LE_BAD_PARAMETER) another rate;
     * -16 not connected. */
    int le_EModbusClient_SetBaudRate(uint32_t baud);

    /* NULL when not connected, or when the link was never started. */
    le_EModbusClient_ReceiveHandlerRef_t le_EModbusClient_AddOnReceiveHandler(
        le_EModbusClient_ReceiveHandlerFunc_t handler, void* contextPtr);
    void le_EModbusClient_RemoveOnReceiveHandler(le_EModbusClient_ReceiveHandlerRef_t ref);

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
class ModbusClient : public ServiceClient
{
  public:
    using Handler = std::function<void(const std::vector<uint8_t>& frame)>;
    using HandlerRef = le_EModbusClient_ReceiveHandlerRef_t;

    explicit ModbusClient(std::string instanceName = "le_EModbus");
    ~ModbusClient();

    // LE_CLOSED when not connected or the service went away, else LE_OK.
    le_result_t Start();
    le_result_t Stop();
    le_result_t SendRequest(const std::vector<uint8_t>& request);
    le_result_t SendRequest(const uint8_t* data, size_t length);
    le_result_t SetBaudRate(uint32_t baud);
    // Null when not connected or refused (the link was never started).
    HandlerRef AddOnReceiveHandler(Handler handler);
    void RemoveOnReceiveHandler(HandlerRef ref);

  private:
    void OnEvent(uint32_t msgId, le_pack_Reader& params) override;
    void DropHandlers() override;
    le_result_t CallForResult(const le_pack_Writer& request);
    le_result_t CallWithoutResult(uint32_t msgId);

    // By the context the service puts first in each event.
    std::map<uint64_t, std::unique_ptr<le_EModbusClient_ReceiveHandler>> handlers_;
    uint64_t nextContext_ = 1;
};
#endif

#endif
