// The EEP decoders fed any telegram under any profile text, and the sender check that picks
// the identifier and a teach-in's profile out of a telegram. Every text they make must be JSON
// that parses; identifiers must be "E" and eight hex digits.
#include <nlohmann/json.hpp>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "enocean/EnOcean.h"
#include "enocean/EnOceanEEP.h"
#include "enocean/EnOceanOctave.h"
#include "fuzz_support.h"

namespace
{
bool ParsesAsJson(const std::string& text)
{
    return nlohmann::json::accept(text);
}
}  // namespace

// Input: one byte of settings (bit 0 the secure setting, bit 1 learn mode), the profile text up
// to a NUL (or the whole rest, then with an empty telegram), then the telegram, RORG first.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    SettingsEO.Secure = data[0] & 1;
    LearnMode = (data[0] >> 1) & 1;
    const char* rest = reinterpret_cast<const char*>(data + 1);
    size_t restSize = size - 1;
    const void* nul = memchr(rest, 0, restSize);
    size_t profileLen = nul ? static_cast<size_t>(static_cast<const char*>(nul) - rest) : restSize;
    std::string profile(rest, profileLen);
    // The telegram in a buffer of its own size, so that any read past it is caught.
    size_t length = nul ? restSize - profileLen - 1 : 0;
    std::unique_ptr<uint8_t[]> telegram(new uint8_t[length > 0 ? length : 1]);
    if (length > 0) memcpy(telegram.get(), rest + profileLen + 1, length);
    const uint8_t* t = length > 0 ? telegram.get() : nullptr;

    std::string json = "unchanged";
    if (DecodeEEP(profile.c_str(), t, length, &json))
    {
        FUZZ_CHECK(ParsesAsJson(json));
    }
    else
    {
        FUZZ_CHECK(json == "unchanged");
    }
    FUZZ_CHECK(ParsesAsJson(RawDataText(t, length)));

    if (length > 0)
    {
        char id[SENSOR_ID_LEN + 1];
        char eep[PROFILE_LEN + 1];
        memset(id, 'x', sizeof id);
        if (TelegramSender(telegram.get(), length, id, eep))
        {
            FUZZ_CHECK(IsSensorId(id));
            size_t n = strnlen(eep, sizeof eep);
            FUZZ_CHECK(n == 0 || n == PROFILE_LEN);
            for (size_t i = 0; i < n; i++)
                FUZZ_CHECK(isxdigit(static_cast<unsigned char>(eep[i])));
        }
    }
    return 0;
}
