// One filtered reading of the converter driver (five conversions, each with its bus check and
// ready poll) on the real clock, against five conversion times of the part: 240 samples a
// second at 12 bits, 15 at 16 bits. The converter is the simulator's chip model in process.
#include <benchmark/benchmark.h>

#include "adc_converter.h"
#include "converter/UniversalConverter.h"
#include "i2c_bus.h"
#include "le_i2c.h"

namespace
{
void BM_Reading(benchmark::State& state)
{
    const bool highResolution = state.range(0) == 16;
    static sim::I2cBus bus;
    static sim::BusCheckDevice check;
    static sim::Mcp342x part(sim::Mcp342x::Part::Mcp3424);
    static bool started = false;
    if (!started)
    {
        bus.Attach(0x53, check);
        bus.Attach(0x68, part);
        le_i2c_AttachModel("/dev/i2c-4", &bus);
        StartUC();
        le_ExtAdc_SetDeviceAddress(ADDR_68H);
        le_ExtAdc_SetInterface(ADC1, ZERO_BASED);
        part.SetVoltage(1, 1.0);
        started = true;
    }
    le_ExtAdc_SetConversionSpeed(highResolution ? RESOLUTION_16_BIT : RESOLUTION_12_BIT);
    for (auto _ : state)
    {
        double percent = 0;
        if (le_ExtAdc_GetValue(ADC1, nullptr, &percent, nullptr) != LE_OK)
        {
            state.SkipWithError("reading failed");
            break;
        }
        benchmark::DoNotOptimize(percent);
    }
    const double conversionMs = highResolution ? 1000.0 / 15 : 1000.0 / 240;
    state.counters["five_conversions_ms"] = 5 * conversionMs;
    // Time per reading over five conversion times: 1.0 is the part's own speed.
    state.counters["ratio"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 5 * conversionMs / 1000,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Reading)->Arg(12)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace

BENCHMARK_MAIN();
