#include "ServiceOctaveGPIO_Expander.h"

#include "AddOnChannels.h"
#include "Mcp23008.h"
#include "common/BusCheck.h"
#include "le_i2c.h"
#include "le_log.h"
#include "le_sys.h"
#include "le_timer.h"

namespace
{
constexpr const char* BUS = "/dev/i2c-4";
constexpr uint8_t BUS_CHECK_ADDRESS = 0x53;
constexpr const char* ADDRESS_PATH = "addon/i2c_address";
// Reading the port clears the interrupt, so a working expander ends the loop in a round or
// two. One whose flags never clear (left comparing against DEFVAL, or not an expander at all)
// must not keep the event loop to itself.
constexpr int MAX_INTERRUPT_ROUNDS = 16;
// The expander holds its interrupt until its port is read: after a port read that failed no
// edge comes again, so the card reads it once more this much later.
constexpr uint32_t RETRY_MS = 1000;

// The card that runs, for the retry; null once torn down.
const ExpanderCard* Running = nullptr;
le_timer_Ref_t RetryTimer = nullptr;

// The device at 0x53 answers on every working card bus.
void CheckBus(int fd)
{
    if (le_i2c_SetSlave(fd, BUS_CHECK_ADDRESS) != 0)
    {
        BusCheckFailed("I2C BUS not presented");
        return;
    }
    uint8_t probe;
    if (le_i2c_Read(fd, &probe, 1) == 1)
        LE_INFO("I2C BUS OK.");
    else
        BusCheckFailed("I2C Address Error");
}

bool Bit(uint8_t levels, int channel)
{
    return (levels >> (channel - 1)) & 1;
}

// The register's byte after the bus check into *value; false when none was read (*value 0).
bool ReadRegister(uint8_t address, uint8_t reg, uint8_t* value)
{
    *value = 0;
    int fd = le_i2c_Open(BUS);
    if (fd < 0) return false;
    CheckBus(fd);
    bool read = false;
    if (le_i2c_SetSlave(fd, address) != 0)
    {
        BusCheckFailed("I2C BUS not presented");
    }
    else if (le_i2c_Write(fd, &reg, 1) == 1)
    {
        read = le_i2c_Read(fd, value, 1) == 1;
        if (read)
        {
            LE_INFO("Read OK.");
        }
        else
        {
            *value = 0;
            LE_INFO("Read Failed.");
        }
    }
    le_i2c_Close(fd);
    return read;
}

void RetryInterrupt(le_timer_Ref_t)
{
    if (Running != nullptr) ExpanderInterrupt(*Running);
}
}  // namespace

bool ExpanderWrite(uint8_t address, uint8_t reg, uint8_t value)
{
    int fd = le_i2c_Open(BUS);
    if (fd < 0)
    {
        BusCheckFailed("I2C BUS not presented");
        return false;
    }
    CheckBus(fd);
    bool written = false;
    if (le_i2c_SetSlave(fd, address) == 0)
    {
        const uint8_t bytes[2] = {reg, value};
        written = le_i2c_Write(fd, bytes, sizeof bytes) == 2;
    }
    le_i2c_Close(fd);
    return written;
}

uint8_t ExpanderRead(uint8_t address, uint8_t reg)
{
    uint8_t value;
    ReadRegister(address, reg, &value);
    return value;
}

void SetupExpander(const ExpanderCard& card)
{
    for (int i = 0; i < card.SetupCount; i++)
    {
        const ExpanderSetupWrite& w = card.Setup[i];
        if (ExpanderWrite(*card.Address, w.Register, w.Value))
            LE_INFO("0x%02X Setup.", w.Register);
        else
            LE_INFO("0x%02X Failed.", w.Register);
    }
}

void StartExpanderCard(const ExpanderCard& card)
{
    le_gpioPin8_TryConnectService();
    le_gpioPin8_SetInput(LE_GPIO_ACTIVE_HIGH);
    StopExpanderCard();
    Running = &card;
    *card.Address = MCP23008_BASE_ADDRESS;
    SetupExpander(card);
    // Channel 4's entry holds the handler because channel 4 is pin 8 on the module-pin cards:
    // the tear-down removes it from there.
    GPIOS[4].ChangeHandlerRef =
        le_gpioPin8_AddChangeEventHandler(LE_GPIO_EDGE_BOTH, card.OnChange, nullptr, 0);
    const uint8_t levels = ExpanderRead(*card.Address, MCP23008_GPIO);

    if (io_CreateOutput(ADDRESS_PATH, IO_DATA_TYPE_NUMERIC, "") == LE_OK)
        io_SetNumericDefault(ADDRESS_PATH, 0);
    else
        LE_INFO("Failed to create I2C Address");
    AddressHandlerGPIO_I2C = io_AddNumericPushHandler(ADDRESS_PATH, card.OnAddressPush, nullptr);

    for (uint8_t k = 1; k <= card.Inputs; k++)
    {
        AddOnChannel& channel = NameChannel(k, "input");
        CreateChannelInput(channel, "Failed to create Data Hub Input GPIO");
        const bool level = Bit(levels, k);
        io_PushBoolean(channel.Path, 0, level);
        channel.State = level;
    }
}

void ExpanderInterrupt(const ExpanderCard& card)
{
    for (int round = 0; round < MAX_INTERRUPT_ROUNDS; round++)
    {
        LE_INFO("GPIO Fired!!!");
        uint8_t levels;
        if (!ReadRegister(*card.Address, MCP23008_GPIO, &levels))
        {
            // Levels that were not read are no levels: the inputs keep what they published.
            LE_INFO("Expander port not read; trying again in %u ms.", RETRY_MS);
            if (RetryTimer == nullptr)
            {
                RetryTimer = le_timer_Create("ExpanderRetry");
                le_timer_SetMsInterval(RetryTimer, RETRY_MS);
                le_timer_SetHandler(RetryTimer, RetryInterrupt);
            }
            le_timer_Restart(RetryTimer);
            return;
        }
        for (int k = 1; k <= card.Inputs; k++)
        {
            AddOnChannel& channel = GPIOS[k];
            const bool level = Bit(levels, k);
            if (level == (channel.State != 0)) continue;
            channel.State = level;
            io_PushBoolean(channel.Path, 0, level);
            LE_INFO("Gpio %d - value:%d", k, level ? 1 : 0);
        }
        if (ExpanderRead(*card.Address, MCP23008_INTF) == 0) return;
    }
    LE_INFO("Expander interrupt still pending after %d rounds; left until the next edge",
            MAX_INTERRUPT_ROUNDS);
}

void SelectExpanderAddress(const ExpanderCard& card, double value)
{
    // Truncated toward zero, only 0 to 3 choose; the test on the double keeps huge values and
    // NaN out of the integer conversion.
    if (value > -1 && value < 4)
        *card.Address = static_cast<uint8_t>(MCP23008_BASE_ADDRESS + static_cast<int>(value));
    SetupExpander(card);
}

void StopExpanderCard()
{
    Running = nullptr;
    if (RetryTimer) le_timer_Stop(RetryTimer);
}
