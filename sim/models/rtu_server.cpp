#include "rtu_server.h"

#include <fcntl.h>
#include <modbus/modbus.h>
#include <sys/socket.h>
#include <unistd.h>

#include "le_log.h"

namespace sim
{

namespace
{
void Drain(int fd)
{
    char buf[512];
    while (read(fd, buf, sizeof buf) > 0)
    {
    }
}
}  // namespace

RtuServer::RtuServer(int coils, int discretes, int holding, int input)
{
    // The device name is never opened: libmodbus reads from the socket it is given.
    ctx_ = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
    map_ = modbus_mapping_new(coils, discretes, holding, input);
    int sv[2];
    if (ctx_ == nullptr || map_ == nullptr ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0)
    {
        LE_FATAL("Cannot set up a Modbus slave's libmodbus context");
    }
    requestIn_ = sv[0];
    slaveSide_ = sv[1];
    modbus_set_socket(ctx_, slaveSide_);
    // A whole frame is in the socket before libmodbus looks: it never needs to wait, except
    // for bytes a garbled frame promised and does not have.
    modbus_set_indication_timeout(ctx_, 0, 1000);
    modbus_set_byte_timeout(ctx_, 0, 1000);
}

RtuServer::~RtuServer()
{
    modbus_mapping_free(map_);
    modbus_free(ctx_);
    close(requestIn_);
    close(slaveSide_);
}

std::string RtuServer::Reply(uint8_t address, std::string_view frame)
{
    modbus_set_slave(ctx_, address);
    if (write(requestIn_, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()))
        return "";
    uint8_t request[MODBUS_RTU_MAX_ADU_LENGTH];
    int n = modbus_receive(ctx_, request);
    std::string answer;
    if (n > 0 && modbus_reply(ctx_, request, n, map_) > 0)
    {
        char buf[MODBUS_RTU_MAX_ADU_LENGTH];
        ssize_t got;
        while ((got = read(requestIn_, buf, sizeof buf)) > 0)
            answer.append(buf, static_cast<size_t>(got));
    }
    // Whatever libmodbus left of a garbled frame is no part of the next one.
    Drain(slaveSide_);
    Drain(requestIn_);
    return answer;
}

void AppendModbusCrc(std::string* frame)
{
    uint16_t crc = 0xFFFF;
    for (char c : *frame)
    {
        crc ^= static_cast<uint8_t>(c);
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    frame->push_back(static_cast<char>(crc & 0xFF));
    frame->push_back(static_cast<char>(crc >> 8));
}

std::string ModbusHexOf(std::string_view frame)
{
    static const char digits[] = "0123456789abcdef";
    std::string line;
    for (char c : frame)
    {
        line += digits[static_cast<uint8_t>(c) >> 4];
        line += digits[static_cast<uint8_t>(c) & 0x0f];
    }
    return line;
}

}  // namespace sim
