// The EEP decoders: radio telegrams of learned sensors turned into JSON texts by their EnOcean
// Equipment Profile, and their publication on the sensor's Data Hub branch. The gateway start
// hands SendOctave to the sensor table; the decoding alone serves the fuzz target and benches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Decodes telegram data by the profile, compared without regard to case. data[0] is the RORG,
// data[1] the first data byte; length counts every byte from data[0]. False, with *json left
// as it was, when there is no text: an unknown profile, a value that the profile's decoder does
// not cover, or a telegram too short for the bytes that the decoder reads.
bool DecodeEEP(const char* profile, const uint8_t* data, size_t length, std::string* json);

// The text of a telegram without a decoded one: every byte after the RORG in hex.
std::string RawDataText(const uint8_t* data, size_t length);

// True for the profiles whose "/data" text has a decoder of its own above.
bool HasOwnDecoder(const char* profile);

// Publishes one telegram of the sensor in record index: the decoded text, or else the raw text
// (logged), with the secure flag of its RORG; and for a profile of the catalogue without a
// decoder of its own, the values it decodes.
void SendOctave(int index, const uint8_t* data, size_t length);
