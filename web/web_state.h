// What the web console knows of the Data Hub: every resource with its value, the last hour of
// every number it plots, and what the resources say of the gateway's mode. Used on the event
// loop's thread only; the texts it returns are JSON for the page.
#pragma once

#include <string>
#include <vector>

#include "io.h"

struct web_Resource
{
    std::string path;
    bool output = false;
    io_DataType_t type = IO_DATA_TYPE_TRIGGER;
    std::string units;
    bool hasValue = false;
    std::string valueJson;  // the Data Hub's JSON text; "" for a trigger
    double timestamp = 0;   // seconds since the epoch
    bool hasDefault = false;
    std::string defaultJson;
};

// A message for the page's event stream: its event name and its JSON data.
struct web_Event
{
    std::string name;
    std::string json;
};

// How long, in seconds, the plots look back, and how finely: one point a second and series.
inline constexpr double web_state_HistoryS = 3600;

void web_state_Reset();

// A resource created or updated (its value with it); the event for the page, which tells the
// mode and learn mode too. An update of settings/enable ends learn mode: the gateway sets its
// default at each start, and a start closes learn mode.
web_Event web_state_Put(web_Resource resource, bool created);
// A resource deleted: false when it was not known.
bool web_state_Remove(const std::string& path, web_Event* eventPtr);
// A value pushed into a resource (valueJson "" for a trigger).
web_Event web_state_Push(const std::string& path, double timestamp, const std::string& valueJson);
// Learn mode runs until this time (seconds since the epoch).
web_Event web_state_SetLearnUntil(double untilS);
double web_state_LearnUntil();

const web_Resource* web_state_Find(const std::string& path);
// The resources whose path starts with prefix, sorted by path.
std::vector<const web_Resource*> web_state_Under(const std::string& prefix);
// When a trigger was last pushed (seconds since the epoch); 0 when not since the start.
double web_state_LastTrigger(const std::string& path);

// The resources, the mode and card and learn mode: what /api/resources answers.
std::string web_state_ResourcesJson();
// The profile catalogue for the sensors' profile choice: [{"number":"A5-02-05","title":...}],
// in number order. Read-only once the catalogue is read, so any thread may call it.
std::string web_state_ProfilesJson();
// The same with the plots' history: the first event of every stream.
web_Event web_state_Snapshot();

// The gateway's mode and card as its resources show them.
struct web_Mode
{
    std::string mode;
    std::string card;
};
web_Mode web_state_Mode();

// The numbers a value holds, each with its key: a number as itself (key ""), a JSON object's
// numbers by their names, nested ones joined with '.', a Boolean input's value as 1 or 0.
// Nothing for other values.
std::vector<std::pair<std::string, double>> web_state_Numbers(io_DataType_t type,
                                                              const std::string& valueJson);
