// The pure part of the Modbus RTU master: the CRC, sealing a request, and the receiver that
// decides when the bytes collected so far make a whole answer. No I/O and no module state: the
// link, the tests and a fuzz target each drive a receiver of their own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ModbusRtu.h"

uint16_t ModbusCrc16(const uint8_t* bytes, size_t length);

// Seals a request of length bytes with its CRC, low byte first. Up to 8 bytes: the CRC of bytes
// 0 to 5 goes into bytes 6 and 7 (request holds at least 8; bytes past length are zeros, so a
// short request's CRC is over zeros). Longer: the CRC of bytes 0 to length - 3 goes into its
// last two bytes.
void ModbusSealRequest(uint8_t* request, size_t length);

// True when the frame is a whole answer: a read (functions 1 to 4) with its byte count's worth
// of data and the CRC, a write (functions 5, 6, 15, 16) at 8 bytes, or an exception answer
// (function with bit 7 set) at 5 bytes. Other functions never are.
bool ModbusAnswerComplete(const uint8_t* frame, size_t length);
// The length of the answer that begins at frame, once its first length bytes tell it (a read's
// byte count comes third); 0 while they do not, and for functions that never complete.
size_t ModbusAnswerLength(const uint8_t* frame, size_t length);

// The bytes of the answer being collected, from its first byte.
struct ModbusReceiver
{
    uint8_t DataRead[MODBUS_RECEIVE_BUFFER];
    uint8_t DataReceived;
};

// What one read's bytes made of the answer.
enum class ModbusRx : uint8_t
{
    Waiting,   // not whole yet (or never will be: its request is dropped by the anti-lock timer)
    TooLong,   // the bytes would pass MODBUS_ANSWER_MAX: they were not taken
    Answer,    // a whole answer with a good CRC: DataRead holds it, DataReceived bytes long
    CrcError,  // a whole answer from the first byte on whose CRC does not match
};

// Appends the bytes and tells what they made. An answer may begin after bytes that are none of
// it (a stray byte of the line's turnaround, the tail of an answer that came late): the first
// whole answer with a good CRC found anywhere in the bytes is moved to the front and is the
// answer; bytes after it in the same read are dropped. The receiver is emptied only by its owner
// (DataReceived = 0).
ModbusRx ModbusReceiver_Take(ModbusReceiver* rx, const uint8_t* bytes, size_t length);
// The line was quiet for 3.5 characters, so whatever comes next begins a new frame. Bytes that
// can still become an answer from their first byte on are kept: the quiet is measured by the
// host, whose own pauses (a busy scheduler, a USB adapter's latency) can fall inside an answer,
// and a slave may pause in the middle of one. Anything else is dropped. True when bytes went.
bool ModbusReceiver_Quiet(ModbusReceiver* rx);
// How many more bytes could end an answer among the collected ones, so that a port need not be
// read before it holds them: the fewest that complete the frame from the first byte that can
// still begin one, or from any later byte equal to slave (an answer may follow bytes that are
// none of it). Nothing yet tells a frame's length shorter than an exception's 5 bytes, and one
// whose third byte is there knows it (a read's byte count; an exception is 5, a write's echo
// 8). At least 1, and never past the byte that would make the answer too long.
size_t ModbusReceiver_Awaited(const ModbusReceiver* rx, uint8_t slave);
