#include "web_state.h"
#include "enocean/EnOceanProfiles.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <deque>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>

using json = nlohmann::json;

namespace
{
struct Point
{
    double t;
    double v;
};

// A plotted number: a resource's path and, inside a JSON value, its key.
using SeriesKey = std::pair<std::string, std::string>;

std::map<std::string, web_Resource> Resources;
std::map<SeriesKey, std::deque<Point>> History;
std::map<std::string, double> LastTrigger;
double LearnUntilS = 0;

const char* TypeName(io_DataType_t type)
{
    switch (type)
    {
        case IO_DATA_TYPE_TRIGGER:
            return "trigger";
        case IO_DATA_TYPE_BOOLEAN:
            return "boolean";
        case IO_DATA_TYPE_NUMERIC:
            return "numeric";
        case IO_DATA_TYPE_STRING:
            return "string";
        case IO_DATA_TYPE_JSON:
            return "json";
    }
    return "unknown";
}

// The parts one after the other: the JSON texts are built of many small pieces.
std::string Cat(std::initializer_list<std::string_view> parts)
{
    // The views may point into temporaries, such as a result of Quote. These live until the
    // caller's whole expression ends, and the text is copied before that.
    size_t size = 0;
    for (auto p : parts)
        size += p.size();
    std::string out;
    out.reserve(size);
    for (auto p : parts)
        out += p;
    return out;
}

std::string Quote(const std::string& text)
{
    // Most texts (every path) are printable ASCII without quotes or backslashes: as they are.
    bool plain = true;
    for (char c : text)
        plain = plain && c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    if (plain) return Cat({"\"", text, "\""});
    // Replaced, not refused: a path or unit is shown, never parsed back.
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Three decimals, as printf's %.3f writes them (a value and a time stamp each event).
std::string Number(double v)
{
    char buf[400];  // the longest double in fixed notation
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
    return ec == std::errc() ? std::string(buf, end) : "0.000";
}

// Whether text is one JSON number: what a numeric resource holds, read without a parser.
bool JsonNumber(std::string_view text)
{
    size_t i = 0;
    auto digits = [&]
    {
        size_t from = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            i++;
        return i - from;
    };
    if (i < text.size() && text[i] == '-') i++;
    if (i < text.size() && text[i] == '0')
        i++;
    else if (digits() == 0)
        return false;
    if (i < text.size() && text[i] == '.')
    {
        i++;
        if (digits() == 0) return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E'))
    {
        i++;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) i++;
        if (digits() == 0) return false;
    }
    return i == text.size();
}

// A JSON value as the page reads it: the Data Hub's text as it is, null for none.
std::string Value(bool has, const std::string& text)
{
    // The text goes in without quotes, so it must be valid JSON. An empty one would leave a field
    // without a value and spoil the whole event, hence null.
    return has && !text.empty() ? text : "null";
}

std::string ResourceJson(const web_Resource& r)
{
    return Cat({"{\"path\":", Quote(r.path), ",\"kind\":\"", r.output ? "output" : "input",
                "\",\"type\":\"", TypeName(r.type), "\",\"units\":", Quote(r.units),
                ",\"value\":", Value(r.hasValue, r.valueJson),
                ",\"timestamp\":", r.hasValue ? Number(r.timestamp) : "null",
                ",\"default\":", Value(r.hasDefault, r.defaultJson), "}"});
}

// The gateway's counters, start time and period (status/, in counts and seconds) are for
// /metrics, not for the plots; whether it runs and its round trips are plotted.
bool Plotted(const web_Resource& r)
{
    const bool statusFigure =
        r.path.rfind("status/", 0) == 0 && (r.units == "count" || r.units == "s");
    return !r.output && !statusFigure &&
           (r.type == IO_DATA_TYPE_NUMERIC || r.type == IO_DATA_TYPE_JSON ||
            r.type == IO_DATA_TYPE_BOOLEAN);
}

void Record(const web_Resource& r, double t, const std::string& valueJson)
{
    if (!Plotted(r)) return;
    for (auto& [key, v] : web_state_Numbers(r.type, valueJson))
    {
        // With a last point at 10.2, a value at 10.9 replaces it and one at 11.0 is appended. One
        // at 9.5 after that is dropped, so that the times keep rising.
        auto& points = History[{r.path, key}];
        // One point a second keeps an hour in bounds however fast a sensor sends: the newest
        // value of the second stands for it.
        if (!points.empty() && std::floor(points.back().t) == std::floor(t))
            points.back() = Point{t, v};
        else if (points.empty() || t > points.back().t)
            points.push_back(Point{t, v});
        // The age is measured from the value that has just come, not from the clock: a sensor that
        // falls silent keeps its last points.
        while (!points.empty() && points.front().t < t - web_state_HistoryS)
            points.pop_front();
    }
}

void Flatten(const json& j, const std::string& prefix,
             std::vector<std::pair<std::string, double>>* out)
{
    if (j.is_number())
    {
        double v = j.get<double>();
        // web_state_Snapshot prints the points with snprintf, and the inf or nan it would write is
        // not JSON.
        if (std::isfinite(v)) out->emplace_back(prefix, v);
        return;
    }
    if (!j.is_object()) return;
    // Nested keys are joined by dots: {"a":1,"b":{"c":2.5},"d":[3]} gives a = 1 and b.c = 2.5.
    // Arrays, texts and booleans give nothing.
    for (auto it = j.begin(); it != j.end(); ++it)
        Flatten(it.value(), prefix.empty() ? it.key() : Cat({prefix, ".", it.key()}), out);
}

void ForgetHistory(const std::string& path)
{
    // Pairs sort by path, then by key, and the empty key sorts first. The search thus lands on the
    // path's first series, and the others follow it directly.
    auto it = History.lower_bound({path, ""});
    while (it != History.end() && it->first.first == path)
        it = History.erase(it);
}

// The device's time, with which the page reads learnUntil whatever its own clock says.
std::string Now()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return Number(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
}

std::string ModeFields()
{
    web_Mode m = web_state_Mode();
    auto beat = LastTrigger.find("status/heartbeat");
    return Cat({"\"mode\":", Quote(m.mode), ",\"card\":", Quote(m.card),
                ",\"learnUntil\":", Number(LearnUntilS), ",\"heartbeat\":",
                beat == LastTrigger.end() ? std::string("0") : Number(beat->second)});
}
}  // namespace

void web_state_Reset()
{
    Resources.clear();
    History.clear();
    LastTrigger.clear();
    LearnUntilS = 0;
}

std::vector<std::pair<std::string, double>> web_state_Numbers(io_DataType_t type,
                                                              const std::string& valueJson)
{
    std::vector<std::pair<std::string, double>> out;
    if (type != IO_DATA_TYPE_NUMERIC && type != IO_DATA_TYPE_JSON && type != IO_DATA_TYPE_BOOLEAN)
        return out;
    // A plain number (most values) without building a JSON document for it; one out of a
    // double's range goes the parser's way.
    double v = 0;
    const char* end = valueJson.data() + valueJson.size();
    if (type != IO_DATA_TYPE_BOOLEAN && JsonNumber(valueJson) &&
        std::from_chars(valueJson.data(), end, v).ec == std::errc())
    {
        out.emplace_back("", v);
        return out;
    }
    json j = json::parse(valueJson, nullptr, false);
    if (j.is_discarded()) return out;
    // A Boolean input is plotted as 1 and 0, drawn as steps.
    if (type == IO_DATA_TYPE_BOOLEAN)
    {
        if (j.is_boolean()) out.emplace_back("", j.get<bool>() ? 1 : 0);
        return out;
    }
    if (type == IO_DATA_TYPE_NUMERIC && !j.is_number()) return out;
    Flatten(j, "", &out);
    return out;
}

web_Event web_state_Put(web_Resource resource, bool created)
{
    // The EnOcean gateway sets this default at each start, and a start ends learn mode.
    if (resource.path == "settings/enable") LearnUntilS = 0;
    auto it = Resources.find(resource.path);
    // Compared with the old entry before it is overwritten: points recorded under another type
    // would not belong to the same curve.
    if (it != Resources.end() && (it->second.type != resource.type || !Plotted(resource)))
        ForgetHistory(resource.path);
    if (resource.hasValue) Record(resource, resource.timestamp, resource.valueJson);
    // std::move is only a cast here: the key is read before the assignment empties resource.
    // Record has to run before this line for the same reason.
    const web_Resource& r = Resources[resource.path] = std::move(resource);
    return {"resource", Cat({"{\"change\":\"", created ? "created" : "updated",
                             "\",\"resource\":", ResourceJson(r), ",", ModeFields(), "}"})};
}

bool web_state_Remove(const std::string& path, web_Event* eventPtr)
{
    auto it = Resources.find(path);
    if (it == Resources.end()) return false;
    // Erased before the event is written, so that the mode in it is already the one without this
    // resource.
    Resources.erase(it);
    ForgetHistory(path);
    *eventPtr = {"resource", Cat({"{\"change\":\"deleted\",\"resource\":{\"path\":", Quote(path),
                                  "},", ModeFields(), "}"})};
    return true;
}

web_Event web_state_Push(const std::string& path, double timestamp, const std::string& valueJson)
{
    auto it = Resources.find(path);
    if (it != Resources.end())
    {
        web_Resource& r = it->second;
        if (r.type != IO_DATA_TYPE_TRIGGER)
        {
            r.hasValue = true;
            r.valueJson = valueJson;
            r.timestamp = timestamp;
            Record(r, timestamp, valueJson);
        }
        else
        {
            LastTrigger[path] = timestamp;
        }
    }
    return {"push", Cat({"{\"path\":", Quote(path), ",\"value\":", Value(true, valueJson),
                         ",\"timestamp\":", Number(timestamp), "}"})};
}

web_Event web_state_SetLearnUntil(double untilS)
{
    // Remembered as well as sent, so that a page that connects later finds it in its snapshot. The
    // event carries the device's time beside it: until 1065 and now 1000 leave 65 s.
    LearnUntilS = untilS;
    return {"learn", Cat({"{\"until\":", Number(untilS), ",\"now\":", Now(), "}"})};
}

double web_state_LearnUntil()
{
    return LearnUntilS;
}

double web_state_LastTrigger(const std::string& path)
{
    auto it = LastTrigger.find(path);
    return it == LastTrigger.end() ? 0 : it->second;
}

std::vector<const web_Resource*> web_state_Under(const std::string& prefix)
{
    std::vector<const web_Resource*> out;
    for (auto it = Resources.lower_bound(prefix);
         it != Resources.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
        out.push_back(&it->second);
    return out;
}

const web_Resource* web_state_Find(const std::string& path)
{
    // The pointer stays good until the resource is removed or the state reset; web_state_Put
    // overwrites the entry in place.
    auto it = Resources.find(path);
    return it == Resources.end() ? nullptr : &it->second;
}

web_Mode web_state_Mode()
{
    // The mode is told from which resources exist, and the first match wins: settings/addon_type
    // decides only when neither of the other two is there.
    if (Resources.count("settings/learn")) return {"EnOcean gateway", "EnOcean card"};
    if (Resources.count("uc_input1/value")) return {"analog converter", "converter card"};
    if (Resources.count("settings/addon_type"))
        return {"add-on host", "no EnOcean or converter card"};
    return {"not started", "unknown"};
}

std::string web_state_ProfilesJson()
{
    json out = json::array();
    for (size_t i = 0; i < Eep_Count(); i++)
    {
        // Each field's unit by its name, for the readings of `values` and their plots.
        json units = json::object();
        for (size_t f = 0; f < Eep_FieldCountAt(i); f++)
        {
            EepFieldInfo field = Eep_FieldAt(i, f);
            if (*field.unit != '\0') units.emplace(field.name, field.unit);
        }
        out.push_back({{"number", Eep_NumberText(Eep_NumberAt(i))},
                       {"title", Eep_TitleAt(i)},
                       {"units", std::move(units)}});
    }
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string web_state_ResourcesJson()
{
    std::string out = Cat({"{", ModeFields(), ",\"now\":", Now(), ",\"resources\":["});
    bool first = true;
    for (const auto& [path, r] : Resources)
    {
        if (!first) out += ',';
        first = false;
        out += ResourceJson(r);
    }
    out += "]}";
    return out;
}

web_Event web_state_Snapshot()
{
    std::string out = web_state_ResourcesJson();
    // Takes off the closing brace, so that the history becomes one more field of the same object;
    // the last "]}" closes it again.
    out.pop_back();
    out += ",\"history\":[";
    bool first = true;
    for (const auto& [key, points] : History)
    {
        if (points.empty()) continue;
        if (!first) out += ',';
        first = false;
        out +=
            Cat({"{\"path\":", Quote(key.first), ",\"key\":", Quote(key.second), ",\"points\":["});
        for (size_t i = 0; i < points.size(); i++)
        {
            if (i > 0) out += ',';
            char buf[80];
            // 17 significant digits bring a double back exactly, so 0.1 is written as
            // 0.10000000000000001. The time needs milliseconds only.
            snprintf(buf, sizeof buf, "[%.3f,%.17g]", points[i].t, points[i].v);
            out += buf;
        }
        out += "]}";
    }
    out += "]}";
    return {"snapshot", std::move(out)};
}
