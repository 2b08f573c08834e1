// The reader of profile files fed any text. It reads it whole or refuses it with a line number,
// and a refused text leaves the catalogue as it was; whatever it takes decodes a telegram into
// JSON that parses.
#include <nlohmann/json.hpp>

#include <cstring>
#include <string>

#include "enocean/EnOceanProfiles.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A refused text leaves the catalogue as it was: only one that was read needs a fresh one.
    static bool changed = true;
    if (changed) Eep_Reset();
    changed = false;
    const size_t before = Eep_Count();
    std::string error;
    bool read = Eep_LoadText(reinterpret_cast<const char*>(data), size, &error);
    if (!read)
    {
        FUZZ_CHECK(error.rfind("line ", 0) == 0);
        FUZZ_CHECK(Eep_Count() == before);
        return 0;
    }
    changed = true;
    // Every profile decodes an all-ones telegram of its RORG (LRN bit set) to JSON or to nothing.
    uint8_t telegram[1 + 64];
    memset(telegram, 0xFF, sizeof telegram);
    for (size_t i = 0; i < Eep_Count(); i++)
    {
        telegram[0] = static_cast<uint8_t>(Eep_NumberAt(i) >> 16);
        EepTelegram t;
        if (!Eep_SplitTelegram(telegram, sizeof telegram, false, &t)) continue;
        std::string json;
        if (Eep_DecodeJson(i, t, &json)) FUZZ_CHECK(nlohmann::json::accept(json));
    }
    return 0;
}
