// The Modbus 8-input/8-output add-on board in the Data Hub, started and torn down by the add-on
// selection: polled on a timer over the Modbus link, its eight analog inputs (percent) and eight
// digital inputs published under "addon/", and pushes turned into coil and register writes, the
// slave address and the link's speed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Modbus.h"
#include "io.h"
#include "le_timer.h"

struct BoardSettings8i8oType
{
    uint8_t SlaveAddress;  // in every request; 0 until addon/modbus_address is pushed
    le_EModbus_ReceiveHandlerRef_t ReceiveHandlerRef;
    io_NumericPushHandlerRef_t AddressHandlerRef;
    io_NumericPushHandlerRef_t IntervalHandlerRef;
    io_NumericPushHandlerRef_t BaudRateHandlerRef;
};

struct Input8i8oType
{
    char AnalogPath[50];   // "addon/analog_inputN"
    char DigitalPath[50];  // "addon/digital_inputN"
    int32_t Interface;     // 1: the offset (live-zero) scaling, else the plain ten-bit one
    uint8_t Channel;       // 1 to 8
    io_NumericPushHandlerRef_t InterfaceHandlerRef;
    io_BooleanPushHandlerRef_t OutputHandlerRef;
    io_NumericPushHandlerRef_t HtoLHandlerRef;
    io_NumericPushHandlerRef_t LtoHHandlerRef;
};

extern BoardSettings8i8oType BoardSettings8i8o;
extern Input8i8oType Input8i8o_1, Input8i8o_2, Input8i8o_3, Input8i8o_4, Input8i8o_5, Input8i8o_6,
    Input8i8o_7, Input8i8o_8;
// The polling timer "Tme"; null while the board is not running.
extern le_timer_Ref_t TimerRef;

// Starts the link, creates the board's resources and handlers and starts polling.
void InitBoard8i8o();
// Stops polling and the link, removes the handlers and deletes the board's resources. Safe when
// the board never ran.
void DeleteMainResourcesBoard8i8o();
// Removes every handler of the board (Data Hub and link) and clears the references.
void DeleteEventsBoard8i8o();

// ---- the board's scalings, apart for the tests

// Percent of an analog register (hi, lo) under an interface.
double AnalogPercent8i8o(int32_t interface, uint8_t hi, uint8_t lo);
// Register counts of a threshold in percent under an interface; 0 to 65535.
uint16_t ThresholdCounts8i8o(int32_t interface, double percent);
