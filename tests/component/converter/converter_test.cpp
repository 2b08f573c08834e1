// The converter driver under the manual clock on an in-process bus: configuration bytes, the
// median, the scaling with both sign rules, the alerts, the sampling thread and the locks.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>

#include "adc_converter.h"
#include "converter/UniversalConverter.h"
#include "i2c_bus.h"
#include "le_clock.h"
#include "le_event.h"
#include "test_support.h"

namespace
{
// A converter whose conversions give the codes a test scripts: each transaction takes the next
// one (or the last again); a failed one answers no byte. Ready at once.
class ScriptedConverter : public sim::I2cDevice
{
  public:
    static constexpr int FAIL = -1;
    size_t Write(const uint8_t* data, size_t len) override
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (len > 0) configs_.push_back(data[0]);
        if (codes_.size() > 1) codes_.pop_front();
        return len;
    }
    size_t Read(uint8_t* data, size_t len) override
    {
        std::lock_guard<std::mutex> guard(lock_);
        int code = codes_.empty() ? 0 : codes_.front();
        if (code == FAIL || len < 3) return 0;
        data[0] = static_cast<uint8_t>(code >> 8);
        data[1] = static_cast<uint8_t>(code);
        data[2] = configs_.empty() ? 0 : configs_.back() & 0x7f;
        return 3;
    }
    // Codes of the coming transactions; the first one is taken by the next write.
    void Script(std::vector<int> codes)
    {
        std::lock_guard<std::mutex> guard(lock_);
        codes_.assign(codes.begin(), codes.end());
        codes_.push_front(0);
    }
    std::vector<uint8_t> Configs()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return configs_;
    }

  private:
    std::mutex lock_;
    std::deque<int> codes_;
    std::vector<uint8_t> configs_;
};

class ConverterTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        le_clock_UseManual();
        bus_.Attach(0x53, check_);
        bus_.Attach(0x68, scripted_);
        le_i2c_AttachModel("/dev/i2c-4", &bus_);
        StartUC();
        ASSERT_EQ(le_ExtAdc_SetDeviceAddress(ADDR_68H), LE_OK);
    }
    void TearDown() override { le_i2c_AttachModel("/dev/i2c-4", nullptr); }

    // Lets the sampling thread run until pred holds: each time it sleeps on the clock, the
    // clock moves to its wake-up time. False when a real deadline passes first.
    bool RunThreadUntil(const std::function<bool()>& pred,
                        std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!pred())
        {
            if (std::chrono::steady_clock::now() > end) return false;
            uint64_t until = 0, seq = sleepSeq_;
            if (!le_clock_AwaitSleeper(&seq, &until, 50)) continue;
            // The thread sleeps now; what it did before it fell asleep may be enough, and then
            // this sleep is left for the next call to end.
            if (pred()) break;
            sleepSeq_ = seq;
            uint64_t now = le_clock_NowMs();
            if (until > now) le_clock_Advance(until - now);
        }
        return true;
    }

    sim::I2cBus bus_;
    sim::BusCheckDevice check_;
    ScriptedConverter scripted_;
    LogCapture log_;
    uint64_t sleepSeq_ = 0;
};

// ---- configuration bytes and addresses

TEST_F(ConverterTest, ConfigurationByteCarriesChannelResolutionAndGain)
{
    scripted_.Script({1000});
    ASSERT_EQ(le_ExtAdc_SetGain(ADC3, GAIN2), LE_OK);
    ASSERT_EQ(le_ExtAdc_SetConversionSpeed(RESOLUTION_16_BIT), LE_OK);
    le_ExtAdc_GetValue(ADC3, nullptr, nullptr, nullptr);
    ASSERT_EQ(le_ExtAdc_SetConversionSpeed(RESOLUTION_12_BIT), LE_OK);
    le_ExtAdc_GetValue(ADC2, nullptr, nullptr, nullptr);
    // A gain code above 3 is OR-ed in whole.
    le_ExtAdc_SetGain(ADC1, 0x10);
    le_ExtAdc_GetValue(ADC1, nullptr, nullptr, nullptr);
    std::vector<uint8_t> want = {0xCA, 0xCA, 0xCA, 0xCA, 0xCA, 0xA0, 0xA0, 0xA0,
                                 0xA0, 0xA0, 0x90, 0x90, 0x90, 0x90, 0x90};
    EXPECT_EQ(scripted_.Configs(), want);
}

TEST_F(ConverterTest, AddressSelectionsAndTheirLogLines)
{
    struct
    {
        uint32_t selection;
        uint8_t address;
        const char* text;
    } cases[] = {{ADDR_68H, 0x68, "68h"},
                 {ADDR_6CH, 0x6C, "6Ch"},
                 {ADDR_6AH, 0x6A, "6Ah"},
                 {ADDR_6EH, 0x6E, "6Eh"}};
    for (const auto& c : cases)
    {
        sim::Mcp342x part(sim::Mcp342x::Part::Mcp3424);
        bus_.Attach(c.address, part);
        log_.Clear();
        ASSERT_EQ(le_ExtAdc_SetDeviceAddress(c.selection), LE_OK);
        EXPECT_EQ(log_.Texts(), std::vector<std::string>{c.text});
        le_ExtAdc_GetValue(ADC1, nullptr, nullptr, nullptr);
        EXPECT_EQ(part.ConfigLog().size(), 5u) << c.text;
        bus_.Detach(c.address);
    }
    bus_.Attach(0x68, scripted_);
    EXPECT_EQ(le_ExtAdc_SetDeviceAddress(4), LE_BAD_PARAMETER);
}

// ---- median, scaling, sign rules

TEST_F(ConverterTest, MedianOfFiveOrdersCodesAsUnsigned)
{
    struct
    {
        const char* name;
        std::vector<int> codes;
        uint16_t median;
    } cases[] = {
        {"TopBitOrdersHighest", {10, 0x8000, 20, 30, 40}, 30},
        {"FailedTrialsCountZero",
         {ScriptedConverter::FAIL, 100, ScriptedConverter::FAIL, 200, 300},
         100},
        {"Unsorted", {500, 100, 400, 200, 300}, 300},
    };
    le_ExtAdc_SetInterface(ADC1, ZERO_BASED);
    for (const auto& c : cases)
    {
        scripted_.Script(c.codes);
        uint16_t raw = 0xdead;
        le_ExtAdc_GetValue(ADC1, &raw, nullptr, nullptr);
        EXPECT_EQ(raw, c.median) << c.name;
    }
}

struct ScaleCase
{
    const char* name;
    bool addOn;
    uint32_t speed;
    uint32_t interfaceType;
    int code;
    le_result_t result;
    double percent;
    bool valueWritten;
    double value;
};

void PrintTo(const ScaleCase& c, std::ostream* os)
{
    *os << c.name;
}

class ScalingTest : public ConverterTest, public ::testing::WithParamInterface<ScaleCase>
{
};

TEST_P(ScalingTest, ReadingGivesPercentAndValue)
{
    const ScaleCase& c = GetParam();
    auto getValue = c.addOn ? le_ExtAdcAddON_GetValue : le_ExtAdc_GetValue;
    if (c.addOn)
    {
        StartAddONUC();
        ASSERT_EQ(le_ExtAdcAddON_SetDeviceAddress(ADDR_68H), LE_OK);
        le_ExtAdcAddON_SetConversionSpeed(c.speed);
        le_ExtAdcAddON_SetInterface(ADC1, c.interfaceType);
    }
    else
    {
        le_ExtAdc_SetConversionSpeed(c.speed);
        le_ExtAdc_SetInterface(ADC1, c.interfaceType);
    }
    scripted_.Script({c.code});
    uint16_t raw = 0;
    double percent = 12345, value = 12345;
    EXPECT_EQ(getValue(ADC1, &raw, &percent, &value), c.result);
    EXPECT_EQ(raw, static_cast<uint16_t>(c.code));
    EXPECT_DOUBLE_EQ(percent, c.percent);
    if (c.valueWritten)
        EXPECT_DOUBLE_EQ(value, c.value);
    else
        EXPECT_EQ(value, 12345) << "the converted value is not written";
}

constexpr uint32_t B12 = RESOLUTION_12_BIT, B16 = RESOLUTION_16_BIT;

// Range 4 to 20 (the start values). Full scale F and live zero Z: 2000 and 400 counts at 12
// bits, 32000 and 6400 at 16 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScalingTest,
    ::testing::Values(
        // (1200 - 400) x 100 / 1600 = 50; 4 + 0.5 x 16 = 12
        ScaleCase{"LiveZeroMiddle", false, B12, LIVE_ZERO, 1200, LE_OK, 50, true, 12},
        // 1000 x 100 / 2000 = 50
        ScaleCase{"ZeroBasedMiddle", false, B12, ZERO_BASED, 1000, LE_OK, 50, true, 12},
        // Overflow needs M > F: 2000 is 100 %.
        ScaleCase{"FullScaleIsNoOverflow", false, B12, LIVE_ZERO, 2000, LE_OK, 100, true, 20},
        // (2100 - 2000) / 1600 x 100 + 100 = 106.25
        ScaleCase{"Overflow", false, B12, LIVE_ZERO, 2100, LE_OVERFLOW, 106.25, false, 0},
        // 6000 < 6400 at 16 bits
        ScaleCase{"Underflow", false, B16, LIVE_ZERO, 6000, LE_UNDERFLOW, 0, false, 0},
        // Any interface other than 1 is zero-based.
        ScaleCase{"OtherInterfaceIsZeroBased", false, B12, 7, 200, LE_OK, 10, true, 5.6},
        // 0xFFFF: complement 0, sign -1: -0 % and -MinValue.
        ScaleCase{"MinusOneComplement", false, B12, ZERO_BASED, 0xFFFF, LE_OK, -0.0, true, -4},
        // 0x8005: complement 0x7FFA = 32762 > 32000: (762 / 25600) x 100 + 100
        ScaleCase{"NegativeFullComplement", false, B16, ZERO_BASED, 0x8005, LE_OVERFLOW,
                  102.9765625, false, 0},
        // The add-on takes the low 15 bits: 0xFFFF gives 32767 > 2000:
        // (32767 - 2000) / 1600 x 100 + 100 = 2022.9375
        ScaleCase{"AddOnMinusOneLowBits", true, B12, ZERO_BASED, 0xFFFF, LE_OVERFLOW, 2022.9375,
                  false, 0},
        // 0x8005: 5, sign -1: -5 / 32000 x 100 = -0.015625; -(4 + 0.00015625 x 16)
        ScaleCase{"AddOnNegativeLowBits", true, B16, ZERO_BASED, 0x8005, LE_OK, -0.015625, true,
                  -4.0025}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConverterTest, ArgumentsThatAreRefusedChangeNothing)
{
    uint16_t raw = 7;
    double percent = 7, value = 7;
    EXPECT_EQ(le_ExtAdc_GetValue(3, &raw, &percent, &value), LE_BAD_PARAMETER);
    EXPECT_EQ(le_ExtAdc_GetValue(16, &raw, &percent, &value), LE_BAD_PARAMETER);
    EXPECT_EQ(raw, 7);
    EXPECT_EQ(percent, 7);
    EXPECT_EQ(le_ExtAdc_SetConverter(ADC1, 5, 5), LE_BAD_PARAMETER);
    EXPECT_EQ(le_ExtAdc_SetEdges(ADC1, 10, 20, 5), LE_BAD_PARAMETER) << "5 is not below 5";
    EXPECT_EQ(le_ExtAdc_SetEdges(ADC1, 10, 20, 4.9), LE_OK);
    StartAddONUC();
    EXPECT_EQ(le_ExtAdcAddON_GetValue(ADC4, &raw, nullptr, nullptr), LE_BAD_PARAMETER);
    // Still 4 to 20 after the refused range.
    le_ExtAdc_SetInterface(ADC1, ZERO_BASED);
    le_ExtAdc_SetConversionSpeed(RESOLUTION_12_BIT);
    scripted_.Script({1000});
    EXPECT_EQ(le_ExtAdc_GetValue(ADC1, nullptr, nullptr, &value), LE_OK);
    EXPECT_EQ(value, 12);
}

TEST_F(ConverterTest, InterfaceLogNamesTheHighestMaskedChannel)
{
    StartAddONUC();
    log_.Clear();
    le_ExtAdc_SetInterface(ADC1 | ADC3, 0x101);
    le_ExtAdc_SetInterface(0x30, 1);  // no channel of the four
    le_ExtAdcAddON_SetInterface(ADC1 | ADC2 | ADC4, 0);
    EXPECT_EQ(log_.Texts(), (std::vector<std::string>{"ADC3 - 1", "ADC2 - 0"}));
}

TEST_F(ConverterTest, ConverterThatNeverGetsReadyFailsTheTrial)
{
    sim::Mcp342x part(sim::Mcp342x::Part::Mcp3424);
    part.SetStuck(true);
    bus_.Attach(0x68, part);
    le_ExtAdc_SetInterface(ADC1, ZERO_BASED);
    uint16_t raw = 1;
    // Five trials that each give up after the poll limit: no reading, not a hang.
    EXPECT_EQ(le_ExtAdc_GetValue(ADC1, &raw, nullptr, nullptr), LE_COMM_ERROR);
    EXPECT_EQ(raw, 1);
}

// A converter that does not answer is no reading of 0 %: most trials failed is a failure,
// told once per outage; a minority of failed trials still counts 0 in the median.
TEST_F(ConverterTest, MostTrialsFailedIsNoReadingWarnedOncePerOutage)
{
    constexpr int F = ScriptedConverter::FAIL;
    struct
    {
        const char* name;
        std::vector<int> codes;
        le_result_t result;
        uint16_t raw;  // 7: not written
    } cases[] = {
        {"TwoFailed", {F, 1000, F, 1200, 1400}, LE_OK, 1000},
        {"ThreeFailed", {F, 1000, F, 1200, F}, LE_COMM_ERROR, 7},
        {"AllFailed", {F}, LE_COMM_ERROR, 7},
        {"AnsweringAgain", {1000}, LE_OK, 1000},
        {"FailingAgain", {F}, LE_COMM_ERROR, 7},
    };
    le_ExtAdc_SetInterface(ADC1, ZERO_BASED);
    le_ExtAdc_SetConversionSpeed(RESOLUTION_12_BIT);
    std::vector<std::string> warnings;
    for (const auto& c : cases)
    {
        scripted_.Script(c.codes);
        uint16_t raw = 7;
        double percent = 7, value = 7;
        EXPECT_EQ(le_ExtAdc_GetValue(ADC1, &raw, &percent, &value), c.result) << c.name;
        EXPECT_EQ(raw, c.raw) << c.name;
        if (c.result != LE_OK)
        {
            EXPECT_EQ(percent, 7) << c.name;
        }
        warnings.push_back(std::to_string(log_.Texts(LE_LOG_WARN).size()));
    }
    // One warning when the outage starts, none while it lasts, one for the next outage.
    EXPECT_EQ(warnings, (std::vector<std::string>{"0", "1", "1", "1", "2"}));
    EXPECT_TRUE(log_.Contains("The converter at 0x68 answers again."));
}

// At most one driver thread, however often handlers come and go under a client lock.
TEST_F(ConverterTest, HandlersComingAndGoingUnderAClientLockLeaveOneThread)
{
    auto threads = []
    {
        size_t n = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            n += name == "AppThread";
        }
        return n;
    };
    auto handler = [](uint32_t, uint16_t, double, double, void*) {};
    ASSERT_EQ(le_ExtAdc_MutexLock(), LE_OK);
    for (int i = 0; i < 40; i++)
    {
        auto ref = le_ExtAdc_AddOnValueHandler(ADC1, handler, nullptr);
        ASSERT_NE(ref, nullptr);
        le_ExtAdc_RemoveOnValueHandler(ref);
    }
    EXPECT_LE(threads(), 1u);
    le_ExtAdc_MutexUnlock();
    EXPECT_TRUE(RunThreadUntil([&] { return threads() == 0; }));
}

TEST(ConverterBeforeStart, CallsAnswerFaultAndNothingCrashes)
{
    uint16_t raw = 0;
    EXPECT_EQ(le_ExtAdc_GetValue(ADC1, &raw, nullptr, nullptr), LE_FAULT);
    EXPECT_EQ(le_ExtAdc_SetGain(ADC1, 1), LE_FAULT);
    EXPECT_EQ(le_ExtAdcAddON_SetDeviceAddress(0), LE_FAULT);
    EXPECT_EQ(le_ExtAdc_AddOnValueHandler(
                  ADC1, [](uint32_t, uint16_t, double, double, void*) {}, nullptr),
              nullptr);
    EXPECT_EQ(le_ExtAdc_MutexLock(), LE_FAULT) << "no lock taken";
    le_ExtAdc_MutexUnlock();
    le_ExtAdc_SetInterface(ADC1, 1);
    le_ExtAdc_MeasureNow();
    EXPECT_EQ(le_ExtAdc_RequestValue(
                  ADC1, [](le_result_t, uint16_t, double, double, void*) {}, nullptr),
              LE_FAULT);
}

// ---- the sampling thread

struct Event
{
    std::string kind;  // "value" or "alert"
    uint32_t channel;
    uint32_t edge;
    double value;
    uint64_t at;  // clock reading
};

// Events gathered from the sampling thread.
struct Events
{
    std::mutex lock;
    std::vector<Event> list;
    size_t Size()
    {
        std::lock_guard<std::mutex> guard(lock);
        return list.size();
    }
    std::vector<Event> Take()
    {
        std::lock_guard<std::mutex> guard(lock);
        return list;
    }
};

void OnValue(uint32_t channel, uint16_t, double, double value, void* context)
{
    auto* e = static_cast<Events*>(context);
    std::lock_guard<std::mutex> guard(e->lock);
    e->list.push_back({"value", channel, 0, value, le_clock_NowMs()});
}

void OnAlert(uint32_t channel, uint32_t edge, uint16_t, double, double value, void* context)
{
    auto* e = static_cast<Events*>(context);
    std::lock_guard<std::mutex> guard(e->lock);
    e->list.push_back({"alert", channel, edge, value, le_clock_NowMs()});
}

// Zero-based, 12 bits, range 0 to 100: a code of 20 x V reads as V.
class SamplingTest : public ConverterTest
{
  protected:
    void SetUp() override
    {
        ConverterTest::SetUp();
        le_ExtAdc_SetConversionSpeed(RESOLUTION_12_BIT);
        le_ExtAdc_SetInterface(ADC1 | ADC2 | ADC3 | ADC4, ZERO_BASED);
        ASSERT_EQ(le_ExtAdc_SetConverter(ADC1 | ADC2 | ADC3 | ADC4, 0, 100), LE_OK);
        scripted_.Script({300});
    }
    void TearDown() override
    {
        for (auto ref : values_)
            le_ExtAdc_RemoveOnValueHandler(ref);
        for (auto ref : alerts_)
            le_ExtAdc_RemoveOnAlertHandler(ref);
        ConverterTest::TearDown();
    }
    void AddValue(uint8_t mask, Events* events)
    {
        values_.push_back(le_ExtAdc_AddOnValueHandler(mask, OnValue, events));
        ASSERT_NE(values_.back(), nullptr);
    }
    void AddAlert(uint8_t mask, Events* events)
    {
        alerts_.push_back(le_ExtAdc_AddOnAlertHandler(mask, OnAlert, events));
        ASSERT_NE(alerts_.back(), nullptr);
    }
    bool Await(Events& events, size_t n)
    {
        return RunThreadUntil([&] { return events.Size() >= n; });
    }
    std::vector<le_ExtAdc_ValueHandlerRef_t> values_;
    std::vector<le_ExtAdc_AlertHandlerRef_t> alerts_;
};

TEST_F(SamplingTest, ValuesComeInChannelOrderOnePerChannelAndCycle)
{
    Events a, b;
    le_ExtAdc_MutexLock();
    AddValue(ADC1 | ADC3, &a);
    AddValue(ADC3, &b);
    le_ExtAdc_MutexUnlock();
    ASSERT_TRUE(Await(b, 2));
    auto got = a.Take();
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got[0].channel, ADC1);
    EXPECT_EQ(got[1].channel, ADC3);
    EXPECT_DOUBLE_EQ(got[0].value, 15);
    // Channel 3 is converted once a cycle for both handlers: two readings of five.
    EXPECT_EQ(scripted_.Configs().size(), 2u * 2 * 5);
    // The next cycle comes after the 10 s wait.
    EXPECT_GE(got[2].at - got[0].at, 10000u);
}

TEST_F(SamplingTest, AlertSequenceWithHysteresis)
{
    ASSERT_EQ(le_ExtAdc_SetEdges(ADC2, 10, 20, 2), LE_OK);
    le_ExtAdc_SetInterval(1000);
    Events values, alerts;
    const std::vector<double> seq = {15, 21, 19, 18, 9, 11, 12, 8, 25};
    // Each cycle's five transactions read the next value of the sequence.
    std::vector<int> codes;
    for (double v : seq)
        codes.insert(codes.end(), 5, static_cast<int>(v * 20));
    scripted_.Script(codes);
    // Both handlers are in before the first cycle.
    le_ExtAdc_MutexLock();
    AddAlert(ADC2, &alerts);
    AddValue(ADC2, &values);
    le_ExtAdc_MutexUnlock();
    ASSERT_TRUE(Await(values, seq.size()));
    le_ExtAdc_RemoveOnValueHandler(values_.back());
    values_.pop_back();
    std::vector<std::string> got;
    for (const Event& e : alerts.Take())
        got.push_back(std::to_string(static_cast<int>(e.value)) + ":" + std::to_string(e.edge));
    // Nothing, 2, nothing, 0, 1, nothing, 0, 1, 2.
    EXPECT_EQ(got, (std::vector<std::string>{"21:2", "18:0", "9:1", "12:0", "8:1", "25:2"}));
}

TEST_F(SamplingTest, MeasureNowEndsTheWaitAtTheNextSecond)
{
    Events e;
    AddValue(ADC1, &e);
    ASSERT_TRUE(Await(e, 1));
    le_ExtAdc_MeasureNow();
    ASSERT_TRUE(Await(e, 2));
    auto got = e.Take();
    // One second of wait and the five conversions of the reading.
    EXPECT_LT(got[1].at - got[0].at, 2000u);

    // A wait under a second is not shortened, and the request waits for a longer one.
    le_ExtAdc_SetInterval(500);
    ASSERT_TRUE(Await(e, 3));
    le_ExtAdc_MeasureNow();
    ASSERT_TRUE(Await(e, 4));
    got = e.Take();
    EXPECT_GE(got[3].at - got[2].at, 500u);
    le_ExtAdc_SetInterval(5000);
    ASSERT_TRUE(Await(e, 6));
    got = e.Take();
    EXPECT_LT(got[5].at - got[4].at, 2000u) << "the request was kept for this wait";
}

// An interval of 0 is the floor: sampling never turns into a busy loop.
TEST_F(SamplingTest, IntervalHasAFloor)
{
    Events e;
    ASSERT_EQ(le_ExtAdc_SetInterval(0), LE_OK);
    AddValue(ADC1, &e);
    ASSERT_TRUE(Await(e, 3));
    auto got = e.Take();
    EXPECT_GE(got[1].at - got[0].at, ADC_INTERVAL_MIN_MS);
    EXPECT_GE(got[2].at - got[1].at, ADC_INTERVAL_MIN_MS);
}

// Readings asked for by the loop come back on the loop, in order, while sampling runs too.
TEST_F(SamplingTest, RequestedReadingsComeBackOnTheLoopInOrder)
{
    le_event_ServiceLoop(0);  // this thread's loop
    Events e;
    AddValue(ADC2, &e);
    ASSERT_TRUE(Await(e, 1));
    struct Got
    {
        std::vector<std::string> results;
        bool onLoop = true;
    } got;
    auto done = [](le_result_t result, uint16_t raw, double, double value, void* context)
    {
        auto* g = static_cast<Got*>(context);
        g->onLoop = g->onLoop && le_event_IsLoopThread();
        g->results.push_back(std::to_string(result) + ":" + std::to_string(raw) + ":" +
                             std::to_string(static_cast<int>(value)));
    };
    ASSERT_EQ(le_ExtAdc_RequestValue(ADC1, done, &got), LE_OK);
    ASSERT_EQ(le_ExtAdc_RequestValue(ADC3, done, &got), LE_OK);
    ASSERT_EQ(le_ExtAdc_RequestValue(3, done, &got), LE_BAD_PARAMETER);
    ASSERT_TRUE(RunThreadUntil(
        [&]
        {
            le_event_ServiceLoop(0);
            return got.results.size() >= 2;
        }));
    EXPECT_EQ(got.results, (std::vector<std::string>{"0:300:15", "0:300:15"}));
    EXPECT_TRUE(got.onLoop);
}

TEST_F(SamplingTest, ThreadStopsWithTheLastHandlerAndStartsAgain)
{
    Events e;
    AddValue(ADC1, &e);
    ASSERT_TRUE(Await(e, 1));
    le_ExtAdc_RemoveOnValueHandler(values_.back());  // joins the thread, asleep in its wait
    values_.clear();
    size_t before = e.Size();
    le_clock_Advance(60000);
    EXPECT_EQ(e.Size(), before);
    // Removing what is not registered changes nothing.
    le_ExtAdc_RemoveOnValueHandler(reinterpret_cast<le_ExtAdc_ValueHandlerRef_t>(&e));
    AddValue(ADC1, &e);
    EXPECT_TRUE(Await(e, before + 1));
}

// A thread that cannot start (no memory for its stack) gives no registration and no running
// sampling: the driver says so rather than reporting a looper that never runs. Once threads
// start again, the next handler samples.
TEST_F(SamplingTest, AThreadThatCannotStartGivesNoRegistration)
{
    pthread_attr_t normal, huge;
    ASSERT_EQ(pthread_getattr_default_np(&normal), 0);
    ASSERT_EQ(pthread_attr_init(&huge), 0);
    // More stack than the address space holds, on 32 and 64 bits alike: the start fails.
    const size_t page = 4096;
    const size_t tooBig = (std::numeric_limits<size_t>::max() / 8 * 7) / page * page;
    ASSERT_EQ(pthread_attr_setstacksize(&huge, tooBig), 0);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    Events e;
    auto value = le_ExtAdc_AddOnValueHandler(ADC1, OnValue, &e);
    auto alert = le_ExtAdc_AddOnAlertHandler(ADC2, OnAlert, &e);
    ASSERT_EQ(pthread_setattr_default_np(&normal), 0);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&normal);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(alert, nullptr);
    const auto errors = log_.Texts(LE_LOG_ERR);
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                            [](const std::string& t)
                            { return t.rfind("Cannot start thread 'AppThread'", 0) == 0; }));
    le_clock_Advance(60000);
    EXPECT_EQ(e.Size(), 0u) << "nothing samples";
    AddValue(ADC1, &e);
    EXPECT_TRUE(Await(e, 1));
}

TEST_F(SamplingTest, ClientLockHoldsTheThreadBack)
{
    Events e;
    le_ExtAdc_MutexUnlock();  // without a lock: releases nothing
    le_ExtAdc_MutexLock();
    EXPECT_TRUE(log_.Contains("MUTEX ON"));
    AddValue(ADC1, &e);
    // Locked calls on this thread still pass.
    EXPECT_EQ(le_ExtAdc_SetGain(ADC1, 0), LE_OK);
    le_clock_Advance(30000);
    EXPECT_EQ(e.Size(), 0u);
    le_ExtAdc_MutexUnlock();
    EXPECT_TRUE(log_.Contains("MUTEX OFF"));
    EXPECT_TRUE(Await(e, 1));
}

TEST_F(SamplingTest, LastHandlerRemovedUnderAClientLockDoesNotDeadlock)
{
    Events e;
    AddValue(ADC1, &e);
    ASSERT_TRUE(Await(e, 1));
    le_ExtAdc_MutexLock();
    le_ExtAdc_RemoveOnValueHandler(values_.back());
    values_.clear();
    le_ExtAdc_MutexUnlock();  // the thread is joined here
    size_t before = e.Size();
    le_clock_Advance(60000);
    EXPECT_EQ(e.Size(), before);
}

TEST_F(SamplingTest, AddOnStartAgainStopsItsThreadAndKeepsItsHandlersAndItsLock)
{
    StartAddONUC();
    ASSERT_EQ(le_ExtAdcAddON_SetDeviceAddress(ADDR_68H), LE_OK);
    le_ExtAdcAddON_SetInterface(ADC1 | ADC2, ZERO_BASED);
    Events e;
    auto ref = le_ExtAdcAddON_AddOnValueHandler(ADC1 | ADC2, OnValue, &e);
    ASSERT_NE(ref, nullptr);
    ASSERT_TRUE(Await(e, 2));
    le_ExtAdcAddON_MutexLock();
    StartAddONUC();  // with the lock held by a client: no deadlock
    // Back to the start values: 0x6C and live zero.
    ASSERT_EQ(le_ExtAdcAddON_SetDeviceAddress(ADDR_68H), LE_OK);
    le_ExtAdcAddON_SetInterface(ADC1 | ADC2, ZERO_BASED);
    size_t before = e.Size();
    le_clock_Advance(60000);
    EXPECT_EQ(e.Size(), before) << "the thread stopped";
    // Its handler is still there: the next one added starts sampling for both, under the same
    // lock, which the client still holds.
    Events f;
    auto second = le_ExtAdcAddON_AddOnValueHandler(ADC2, OnValue, &f);
    EXPECT_FALSE(RunThreadUntil([&] { return f.Size() > 0; }, std::chrono::seconds(1)))
        << "a new lock was made";
    le_ExtAdcAddON_MutexUnlock();
    ASSERT_TRUE(Await(f, 1));
    EXPECT_GT(e.Size(), before);
    le_ExtAdcAddON_RemoveOnValueHandler(second);
    le_ExtAdcAddON_RemoveOnValueHandler(ref);
}

TEST_F(SamplingTest, AddOnMeasureNowIsItsOwn)
{
    StartAddONUC();
    ASSERT_EQ(le_ExtAdcAddON_SetDeviceAddress(ADDR_68H), LE_OK);
    le_ExtAdcAddON_SetInterface(ADC1, ZERO_BASED);
    Events e;
    auto ref = le_ExtAdcAddON_AddOnValueHandler(ADC1, OnValue, &e);
    ASSERT_NE(ref, nullptr);
    ASSERT_TRUE(Await(e, 1));
    // The four-input converter's request leaves the add-on's 10 s wait alone.
    le_ExtAdc_MeasureNow();
    ASSERT_TRUE(Await(e, 2));
    le_ExtAdcAddON_MeasureNow();
    ASSERT_TRUE(Await(e, 3));
    auto got = e.Take();
    EXPECT_GE(got[1].at - got[0].at, 10000u);
    EXPECT_LT(got[2].at - got[1].at, 2000u);
    le_ExtAdcAddON_RemoveOnValueHandler(ref);
}
}  // namespace
