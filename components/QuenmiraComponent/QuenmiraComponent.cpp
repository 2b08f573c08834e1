#include "QuenmiraComponent.h"

#include <cstring>

#include "Status.h"
#include "addon/ServiceOctaveGPIO.h"
#include "converter/UniversalConverter.h"
#include "converter/UniversalConverterOctave.h"
#include "converter/UniversalConverterOctaveAddON.h"
#include "enocean/EnOcean.h"
#include "enocean/EnOceanOctave.h"
#include "enocean/EnOceanOctaveSensors.h"
#include "enocean/EnOceanStart.h"
#include "le_clock.h"
#include "le_device.h"
#include "le_gpio.h"
#include "le_i2c.h"
#include "le_log.h"
#include "modbus/ModbusBoard8i8oOctave.h"

le_log_SessionRef_t QuenmiraComponent_LogSession = nullptr;

namespace
{
// Identification memory: a 24xx-style memory with 16-bit addresses, most significant byte first.
constexpr const char* EEPROM_BUS = "/dev/i2c-4";
constexpr uint8_t EEPROM_ADDRESS = 0x52;
constexpr uint16_t EEPROM_MAKER = 4;
constexpr uint16_t EEPROM_MODEL = 36;
constexpr size_t EEPROM_FIELD = 32;

constexpr const char* MAKER = "QUENMIRA made in Poland";
constexpr const char* MODEL_ENOCEAN = "EnOcean";
constexpr const char* MODEL_CONVERTER = "Analog Input Module 4i";
constexpr const char* MODEL_TERMINAL = "TerminalCard+";

constexpr int PIN25_ATTEMPTS = 101;
constexpr uint64_t PIN25_RETRY_MS = 100;

// Reads one field; logs it when the whole field arrived. The buffer keeps whatever a short
// transfer left in it.
void ReadField(int fd, uint16_t address, char (&field)[EEPROM_FIELD + 1])
{
    const uint8_t where[2] = {static_cast<uint8_t>(address >> 8),
                              static_cast<uint8_t>(address & 0xff)};
    if (le_i2c_Write(fd, where, sizeof where) != 2) return;
    if (le_i2c_Read(fd, reinterpret_cast<uint8_t*>(field), EEPROM_FIELD) !=
        static_cast<ssize_t>(EEPROM_FIELD))
    {
        return;
    }
    // The field need not hold a NUL, and a blank memory reads 0xff.
    LE_INFO("%s", le_log_SafeText(field, EEPROM_FIELD).c_str());
}

bool BeginsWith(const char* field, const char* text)
{
    return strncmp(field, text, strlen(text)) == 0;
}

// Pin 8 as every gateway mode sets it up: pulled up, a push-pull output driven low.
void SetUpPin8()
{
    le_gpioPin8_TryConnectService();
    le_gpioPin8_EnablePullUp();
    le_gpioPin8_SetPushPullOutput(LE_GPIO_ACTIVE_HIGH, false);
}
}  // namespace

uint8_t ReadEEPROM()
{
    uint8_t mode = MODE_NONE;
    int fd = le_i2c_Open(EEPROM_BUS);
    if (fd > 0)
    {
        if (le_i2c_SetSlave(fd, EEPROM_ADDRESS) == 0)
        {
            char maker[EEPROM_FIELD + 1] = {};
            char model[EEPROM_FIELD + 1] = {};
            ReadField(fd, EEPROM_MAKER, maker);
            ReadField(fd, EEPROM_MODEL, model);
            if (BeginsWith(maker, MAKER))
            {
                LE_INFO("Init Octave...");
                mode += 1;
            }
            if (BeginsWith(model, MODEL_ENOCEAN)) mode += 2;
            if (BeginsWith(model, MODEL_CONVERTER) || BeginsWith(model, MODEL_TERMINAL)) mode += 1;
        }
        le_i2c_Close(fd);
    }

    if (mode != MODE_ENOCEAN)
    {
        // The Data Hub keeps resources across restarts: sensors of an earlier EnOcean run go.
        ReadSensors();
        for (const SensorEntry& s : Sensor)
        {
            if (s.SensorID[0] == '\0') continue;
            DeleteResourceEO(s.SensorID, false);
            LE_INFO("%s", s.SensorID);
        }
    }

    switch (mode)
    {
        case MODE_ENOCEAN:
            SetUpPin8();
            DeleteMainResourcesUC(mode);
            InitEO();
            StartEO();
            break;
        case MODE_CONVERTER:
            SetUpPin8();
            DeleteMainResourcesEO(mode);
            // The Data Hub hands a new handler its value before the add returns, and the
            // settings handlers call the driver: it has to be started first.
            StartUC();
            InitUC(mode);
            break;
        case MODE_ADDON_ONLY:
            SetUpPin8();
            DeleteMainResourcesEO(mode);
            DeleteMainResourcesUC(mode);
            InitUC(mode);
            break;
        default:
            DeleteAddOnResources(0);
            DeleteMainResourcesBoard8i8o();
            DeleteMainResourcesAddONUC();
            DeleteMainResourcesEO(mode);
            DeleteMainResourcesUC(mode);
            break;
    }
    return mode;
}

void _QuenmiraComponent_COMPONENT_INIT_ONCE() {}

void _QuenmiraComponent_COMPONENT_INIT()
{
    bool connected = false;
    for (int attempt = 0; attempt < PIN25_ATTEMPTS && !connected; attempt++)
    {
        if (attempt > 0) le_clock_SleepMs(PIN25_RETRY_MS);
        connected = le_gpioPin25_TryConnectService() == LE_OK;
    }

    uint8_t mode = MODE_NONE;
    if (connected)
    {
        le_gpioPin25_EnablePullUp();
        le_gpioPin25_SetPushPullOutput(LE_GPIO_ACTIVE_HIGH, true);
        mode = ReadEEPROM();
        le_gpioPin25_Deactivate();
        le_gpioPin25_DisconnectService();
    }
    if (mode != MODE_NONE) StartStatus(mode);

    if (mode == MODE_NONE)
    {
        le_appCtrl_ConnectService();
        le_appCtrl_Stop(APP_NAME);
        le_appCtrl_DisconnectService();
    }
}
