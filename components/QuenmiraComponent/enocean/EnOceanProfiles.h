// The EnOcean profile catalogue: EEP field descriptions as data (a built-in text and the user's
// profile files, read by the same reader) and the one engine that decodes a telegram by them.
// Used by the gateway's publication of decoded values, quenmira-cli, benches and fuzz targets.
// The file format is described in README.md (EnOcean profile catalogue).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A profile's number: RORG << 16 | FUNC << 8 | TYPE.
using EepNumber = uint32_t;

// "A5-02-05", "A50205" or "a5-02-05"; false for anything else.
bool Eep_ParseNumber(const char* text, EepNumber* number);
// "A5-02-05".
std::string Eep_NumberText(EepNumber number);

// Reads profile text (the format of the profile files) into the catalogue; a profile with the
// number of one already there replaces it. All or nothing: false, with the catalogue as it was
// and *error set to "line N: what is wrong", when any line does not read.
bool Eep_LoadText(const char* text, size_t length, std::string* error);
// Reads every "*.eep" file of a folder, in name order. A file that does not read is logged
// (its path and the fault) and skipped. Returns the files read; a missing folder reads none.
int Eep_LoadFolder(const char* folder);
// Empties the catalogue and reads the built-in profiles again (a start, and tests).
void Eep_Reset();
// The built-in profiles and the user's profile files: "/etc/quenmira/eep.d" on an installed
// system (the device root unset or the package's), then "mnt/userrw/eep.d" under the device
// root, whose profiles win.
void Eep_LoadUserProfiles();

// The catalogue, sorted by number; the built-in profiles are read at the first use.
size_t Eep_Count();
EepNumber Eep_NumberAt(size_t index);
const char* Eep_TitleAt(size_t index);
// The index of a profile, or -1.
long Eep_Find(EepNumber number);
// A profile's fields as the catalogue describes them, for the clients that show them (their
// units, and whether a field is a number). A field that several messages share is listed once
// per message.
struct EepFieldInfo
{
    const char* name;
    const char* unit;  // "" when none
    bool enumeration;
    int decimals;  // a number's, before a divisor field adds to them
};
size_t Eep_FieldCountAt(size_t index);
EepFieldInfo Eep_FieldAt(size_t index, size_t field);
// Bytes the catalogue's tables hold (the built-in text itself is read-only data).
size_t Eep_MemoryBytes();

// One telegram: the data bytes after the RORG, and the status byte when it came with them.
struct EepTelegram
{
    uint8_t rorg;
    const uint8_t* data;
    size_t size;
    int status;  // the ERP1 status byte, or -1 when not known
};

// A radio telegram as the gateway receives it (D[0] the RORG, then data, sender and status)
// split into its parts; false when it is too short for its RORG's data. Without sender and
// status (A5, F6 and D5 only, whose data sizes are fixed) the status is -1.
bool Eep_SplitTelegram(const uint8_t* d, size_t length, bool vldHasSender, EepTelegram* out);

// One decoded field.
struct EepValue
{
    const char* name;
    const char* unit;  // "" when none
    const char* text;  // an enumeration's text; nullptr for a number
    double value;
    int decimals;
};

constexpr size_t EEP_MAX_VALUES = 48;

// Decodes by the profile at index into values (at most EEP_MAX_VALUES); returns their number,
// or -1 when the telegram is not one of the profile's: another RORG, a teach-in telegram, a
// message the profile does not describe, or too few bytes for the fields it selects.
int Eep_Decode(size_t index, const EepTelegram& telegram, EepValue* values);

// The same as one JSON object: numbers as numbers, an enumeration as {"value":N,"text":"..."}.
// False (json as it was) where Eep_Decode gives -1 or no values.
bool Eep_DecodeJson(size_t index, const EepTelegram& telegram, std::string* json);
