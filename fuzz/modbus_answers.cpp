// The Modbus answer collector fed any bytes in any chunks: the receiver alone, as its owner
// drives it, and the link around it with requests queued. An answer handed on must be whole,
// within the buffer and carry a good CRC; every answer, good or not, ends one request at most.
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "fuzz_root.h"
#include "fuzz_support.h"
#include "le_clock.h"
#include "modbus/Modbus.h"
#include "modbus/ModbusCodec.h"

namespace
{
bool GoodCrc(const uint8_t* frame, size_t length)
{
    if (length < 2) return false;
    uint16_t crc = ModbusCrc16(frame, length - 2);
    return frame[length - 2] == (crc & 0xFF) && frame[length - 1] == (crc >> 8);
}

size_t AnswersHeard = 0;

void Heard(const uint8_t* frame, size_t length, void*)
{
    FUZZ_CHECK(length > 3 && length <= MODBUS_ANSWER_MAX);
    FUZZ_CHECK(ModbusAnswerComplete(frame, length));
    FUZZ_CHECK(GoodCrc(frame, length));
    AnswersHeard++;
}

void Receiver(Chunks chunks)
{
    static ModbusReceiver rx;
    rx.DataReceived = 0;
    const uint8_t* chunk;
    size_t length;
    while (chunks.Next(&chunk, &length))
    {
        size_t before = rx.DataReceived;
        ModbusRx result = ModbusReceiver_Take(&rx, chunk, length);
        FUZZ_CHECK(rx.DataReceived <= MODBUS_ANSWER_MAX);
        switch (result)
        {
            case ModbusRx::TooLong:
                FUZZ_CHECK(before + length > MODBUS_ANSWER_MAX && rx.DataReceived == before);
                rx.DataReceived = 0;
                break;
            case ModbusRx::Waiting:
            {
                FUZZ_CHECK(rx.DataReceived == before + length);
                FUZZ_CHECK(!ModbusAnswerComplete(rx.DataRead, rx.DataReceived));
                // What a port is left to wait for never passes the byte that makes it too long.
                const size_t awaited = ModbusReceiver_Awaited(&rx, 1);
                FUZZ_CHECK(awaited >= 1 && rx.DataReceived + awaited <= MODBUS_ANSWER_MAX + 1);
                break;
            }
            case ModbusRx::Answer:
            case ModbusRx::CrcError:
                FUZZ_CHECK(ModbusAnswerComplete(rx.DataRead, rx.DataReceived));
                FUZZ_CHECK(GoodCrc(rx.DataRead, rx.DataReceived) == (result == ModbusRx::Answer));
                rx.DataReceived = 0;
                break;
        }
    }
}

// The link reads its port through a pty: requests can be queued, and its writes go nowhere.
void StartLink()
{
    static bool made = false;
    if (!made)
    {
        made = true;
        const std::string& root = FuzzRoot();
        int master, slave;
        char name[128];
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) abort();
        fcntl(master, F_SETFL, O_NONBLOCK);
        std::filesystem::create_directories(root + "/dev");
        std::filesystem::create_directory_symlink(name, root + "/dev/ttyHS1");
        le_clock_UseManual();
    }
    if (ModbusStarted()) return;
    le_EModbus_Start();
    FUZZ_CHECK(ModbusStarted());
    FUZZ_CHECK(le_EModbus_AddOnReceiveHandler(Heard, nullptr) != nullptr);
}

// Empties the link for the next input without a stop and start, which cost more than the
// input: bytes over the limit drop the head request and the half answer each time.
void Drain()
{
    static const uint8_t junk[MODBUS_ANSWER_MAX + 1] = {};
    do
    {
        size_t pending = ModbusPendingRequests();
        ModbusReceiveBytes(junk, sizeof junk);
        FUZZ_CHECK(ModbusReceiveBuffer().DataReceived == 0);
        FUZZ_CHECK(ModbusPendingRequests() == (pending > 0 ? pending - 1 : 0));
    } while (ModbusPendingRequests() > 0);
}

void Link(Chunks chunks, size_t requests)
{
    StartLink();
    const uint8_t poll[8] = {1, MB_READ_HOLDING_REGISTERS, 0, B8I8O_REG_FIRST_POLLED,
                             0, B8I8O_POLL_COUNT};
    for (size_t i = 0; i < requests; i++)
        FUZZ_CHECK(le_EModbus_SendRequest(poll, sizeof poll) == LE_OK);
    const uint8_t* chunk;
    size_t length;
    while (chunks.Next(&chunk, &length))
    {
        size_t pending = ModbusPendingRequests();
        size_t heard = AnswersHeard;
        ModbusReceiveBytes(chunk, length);
        FUZZ_CHECK(ModbusReceiveBuffer().DataReceived <= MODBUS_ANSWER_MAX);
        FUZZ_CHECK(AnswersHeard - heard <= 1);
        FUZZ_CHECK(ModbusPendingRequests() == pending ||
                   (pending > 0 && ModbusPendingRequests() == pending - 1));
    }
    Drain();
}
}  // namespace

// Input: as Chunks reads it; the stream's bytes are the port's. The first byte's high bits
// also give the number of requests queued before the bytes come (0 to 15).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Receiver(Chunks(data, size));
    Link(Chunks(data, size), size > 0 ? data[0] >> 4 : 0);
    return 0;
}
