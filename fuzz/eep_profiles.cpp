// The profile catalogue's engine fed any telegram under every profile of the catalogue. Every
// object it makes must be JSON that parses, and a telegram it refuses leaves the text as it was.
#include <nlohmann/json.hpp>

#include <cstring>
#include <memory>
#include <string>

#include "enocean/EnOceanProfiles.h"
#include "fuzz_support.h"

// Input: two bytes that pick the profile (its index in the catalogue, modulo the count), one
// byte whose bit 0 says that a VLD telegram ends in sender and status, then the telegram, RORG
// first.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) return 0;
    size_t index = (static_cast<size_t>(data[0]) << 8 | data[1]) % Eep_Count();
    bool sender = data[2] & 1;
    size_t length = size - 3;
    // The telegram in a buffer of its own size, so that any read past it is caught.
    std::unique_ptr<uint8_t[]> telegram(new uint8_t[length > 0 ? length : 1]);
    if (length > 0) memcpy(telegram.get(), data + 3, length);
    EepTelegram t;
    if (!Eep_SplitTelegram(telegram.get(), length, sender, &t)) return 0;
    // Under the telegram's own RORG too: most profiles would refuse another at once.
    for (size_t i : {index, static_cast<size_t>(Eep_Find(Eep_NumberAt(index)))})
    {
        std::string json = "unchanged";
        if (Eep_DecodeJson(i, t, &json))
            FUZZ_CHECK(nlohmann::json::accept(json) && json.front() == '{');
        else
            FUZZ_CHECK(json == "unchanged");
    }
    return 0;
}
