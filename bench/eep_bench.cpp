// The profile catalogue's engine alone: telegrams per second decoded into JSON objects (4BS
// profiles with availability bits and enumerations, an RPS rocker read with its status, a VLD
// message chosen by its command), the reading of the built-in catalogue, and its memory.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "enocean/EnOceanProfiles.h"

extern const char EEP_BUILT_IN_CATALOGUE[];

namespace
{
struct Workload
{
    const char* profile;
    std::vector<uint8_t> telegram;  // RORG, data, sender, status
};

// Telegrams that vary in their value bytes, so that no branch is always taken.
const Workload WORKLOADS[] = {
    {"A5-02-05", {0xA5, 0x00, 0x00, 0x80, 0x08, 0x01, 0x02, 0x03, 0x04, 0x00}},
    {"A5-04-01", {0xA5, 0x00, 0x7D, 0x7D, 0x0A, 0x01, 0x02, 0x03, 0x04, 0x00}},
    {"A5-10-01", {0xA5, 0xC8, 0x80, 0x00, 0x09, 0x01, 0x02, 0x03, 0x04, 0x00}},
    {"A5-12-01", {0xA5, 0x00, 0x0C, 0x35, 0x1A, 0x01, 0x02, 0x03, 0x04, 0x00}},
};

void Decode(benchmark::State& state, const Workload& w, bool json)
{
    EepNumber number;
    Eep_ParseNumber(w.profile, &number);
    long index = Eep_Find(number);
    std::vector<uint8_t> t = w.telegram;
    EepTelegram telegram;
    Eep_SplitTelegram(t.data(), t.size(), true, &telegram);
    std::string out;
    EepValue values[EEP_MAX_VALUES];
    uint8_t step = 0;
    for (auto _ : state)
    {
        t[3] = step++;  // DB1: a new value every telegram
        if (json)
        {
            if (!Eep_DecodeJson(static_cast<size_t>(index), telegram, &out))
                state.SkipWithError("not decoded");
            benchmark::DoNotOptimize(out.data());
        }
        else
        {
            benchmark::DoNotOptimize(Eep_Decode(static_cast<size_t>(index), telegram, values));
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Decode4BSToJson(benchmark::State& state)
{
    Decode(state, WORKLOADS[state.range(0)], true);
    state.SetLabel(WORKLOADS[state.range(0)].profile);
}
BENCHMARK(BM_Decode4BSToJson)->DenseRange(0, 3);

void BM_Decode4BSValuesOnly(benchmark::State& state)
{
    Decode(state, WORKLOADS[state.range(0)], false);
    state.SetLabel(WORKLOADS[state.range(0)].profile);
}
BENCHMARK(BM_Decode4BSValuesOnly)->DenseRange(0, 3);

void BM_DecodeRockerToJson(benchmark::State& state)
{
    Decode(state, {"F6-02-01", {0xF6, 0x30, 0x01, 0x02, 0x03, 0x04, 0x30}}, true);
}
BENCHMARK(BM_DecodeRockerToJson);

void BM_DecodeVldMeasurementToJson(benchmark::State& state)
{
    Decode(state,
           {"D2-01-0B", {0xD2, 0x07, 0x61, 0x00, 0x00, 0x01, 0xF4, 0x01, 0x02, 0x03, 0x04, 0x00}},
           true);
}
BENCHMARK(BM_DecodeVldMeasurementToJson);

// A start's reading of the built-in catalogue; its tables' size as a counter.
void BM_ReadBuiltInCatalogue(benchmark::State& state)
{
    for (auto _ : state)
        Eep_Reset();
    state.counters["profiles"] = static_cast<double>(Eep_Count());
    state.counters["table_bytes"] = static_cast<double>(Eep_MemoryBytes());
    state.counters["text_bytes"] = static_cast<double>(strlen(EEP_BUILT_IN_CATALOGUE) + 1);
}
BENCHMARK(BM_ReadBuiltInCatalogue)->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
