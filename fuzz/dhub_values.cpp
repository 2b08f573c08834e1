// Values as dhub and the cloud give them: text read by a resource's type (hub_ParseValue), and
// type names. A value taken must be one of its type, and its JSON text must parse and, for
// numbers, read back as the same number.
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "hub.h"

// Input: one byte, the type (values past json are refused types), then the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    auto type = static_cast<io_DataType_t>(data[0]);
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    io_DataType_t named;
    if (hub_TypeFromName(text, &named)) FUZZ_CHECK(hub_TypeName(named) == text);

    hub_Value v;
    v.type = IO_DATA_TYPE_TRIGGER;
    v.text = "kept";
    le_result_t result = hub_ParseValue(type, text, &v);
    if (result != LE_OK)
    {
        FUZZ_CHECK(v.type == IO_DATA_TYPE_TRIGGER && v.text == "kept");
        FUZZ_CHECK(result == LE_FORMAT_ERROR ||
                   (result == LE_OVERFLOW && text.size() > IO_MAX_STRING_VALUE_LEN));
        return 0;
    }
    FUZZ_CHECK(hub_TypeName(type) != nullptr && v.type == type);
    std::string json = hub_ValueJson(v);
    switch (type)
    {
        case IO_DATA_TYPE_TRIGGER:
            FUZZ_CHECK(text.empty() && json.empty());
            return 0;
        case IO_DATA_TYPE_BOOLEAN:
            FUZZ_CHECK(json == text);
            break;
        case IO_DATA_TYPE_NUMERIC:
        {
            FUZZ_CHECK(std::isfinite(v.number));
            hub_Value again;
            FUZZ_CHECK(hub_ParseValue(IO_DATA_TYPE_NUMERIC, json, &again) == LE_OK);
            FUZZ_CHECK(again.number == v.number);
            break;
        }
        case IO_DATA_TYPE_STRING:
            FUZZ_CHECK(v.text == text && v.text.size() <= IO_MAX_STRING_VALUE_LEN);
            break;
        case IO_DATA_TYPE_JSON:
            FUZZ_CHECK(json == text && v.text.size() <= IO_MAX_STRING_VALUE_LEN);
            break;
        default:
            FUZZ_CHECK(false);
    }
    FUZZ_CHECK(nlohmann::json::accept(json));
    return 0;
}
