// The converter services in process under the manual clock, with raw clients, against the real
// driver on simulated converters.
//
// AdcServiceTest: requests and replies, no sampling thread. AdcSamplingTest: the driver's
// sampling thread runs (events, disconnects, client locks); these are the cases to run under
// ThreadSanitizer. Everything they wait for is a log line, a frame or a sleeper on the clock,
// with a real deadline.
#include <algorithm>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adc_converter.h"
#include "converter/UniversalConverter.h"
#include "i2c_bus.h"
#include "le_ExtAdc_server.h"
#include "le_ExtAdc_wire.h"
#include "le_clock.h"
#include "le_event.h"
#include "le_i2c.h"
#include "raw_client.h"
#include "test_support.h"

namespace
{
using Bytes = std::vector<uint8_t>;
using namespace le_ExtAdc_wire;
using sim::Mcp342x;

constexpr uint32_t AllOutputs = WantRaw | WantPercentage | WantConvertedValue;
// On the simulated parts: 12 bits take a code per millivolt, 16 bits 16 a millivolt; both land
// on whole codes (rounding down) with these.
constexpr double HalfRangeVolts = 1.20003;     // 50 % of 4 to 20: 12
constexpr double QuarterRangeVolts = 0.80003;  // 25 %: 8
constexpr double BelowLiveZeroVolts = 0.20003;
constexpr double AboveFullScaleVolts = 2.04703;

enum class Which
{
    Card,
    AddOn
};

const char* Instance(Which w)
{
    return w == Which::Card ? ServiceName : AddOnServiceName;
}

struct Event
{
    uint32_t id;
    uint64_t context;
    uint32_t input;
    uint32_t edge;
    uint16_t raw;
    double percent;
    double value;
    bool operator==(const Event&) const = default;
};

void PrintTo(const Event& e, std::ostream* os)
{
    *os << "event " << e.id << " context " << e.context << " input " << e.input << " edge "
        << e.edge << " raw " << e.raw << " " << e.percent << " % " << e.value;
}

// An event frame, or nothing for anything else (a reply, a closed connection).
std::optional<Event> ParseEvent(const std::optional<Bytes>& frame)
{
    if (!frame) return std::nullopt;
    le_pack_Reader r(frame->data(), frame->size());
    uint32_t kind = 0;
    Event e = {};
    if (!r.U32(kind) || kind != 3 || !r.U32(e.id) || !r.U64(e.context) || !r.U32(e.input) ||
        (e.id == AlertEvent && !r.U32(e.edge)) || !r.U16(e.raw) || !r.Double(e.percent) ||
        !r.Double(e.value) || !r.AtEnd())
    {
        return std::nullopt;
    }
    return e;
}

// A reply that starts with a result code; the outputs that follow are added to it.
Params ResultThen(le_result_t result)
{
    return Params().U32(static_cast<uint32_t>(result));
}

Bytes Result(le_result_t result)
{
    return ResultThen(result);
}

class AdcServiceTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        le_clock_UseManual(1000000);
        // After the switch: a part's conversions are timed on the clock it was made with.
        card_ = std::make_unique<Mcp342x>(Mcp342x::Part::Mcp3424);
        addOn_ = std::make_unique<Mcp342x>(Mcp342x::Part::Mcp3422);
        bus_.Attach(0x53, check_);
        // Where the driver starts looking for the card's converter.
        bus_.Attach(0x6C, *card_);
        bus_.Attach(0x68, *addOn_);
        le_i2c_AttachModel("/dev/i2c-4", &bus_);
        le_ExtAdc_AdvertiseService(ServiceName);
        le_ExtAdcAddON_AdvertiseService(AddOnServiceName);
    }
    void TearDown() override
    {
        le_ExtAdc_HideService();
        le_ExtAdcAddON_HideService();
        le_i2c_AttachModel("/dev/i2c-4", nullptr);
    }
    std::unique_ptr<RawClient> Connect(Which w = Which::Card)
    {
        auto c = std::make_unique<RawClient>(true, Instance(w), Protocol);
        EXPECT_TRUE(c->Handshaken());
        return c;
    }
    // A reading is taken on the driver's thread, whose waits on the clock the test moves on.
    std::optional<Bytes> Call(RawClient& c, uint32_t msgId, const Bytes& params = {})
    {
        EXPECT_TRUE(c.Request(msgId, params));
        EXPECT_TRUE(RunThreadsUntil([&] { return c.Readable(); }));
        return c.Reply(msgId);
    }
    // Lets the driver's threads run until done holds: each time one sleeps on the clock, the
    // clock moves to its wake-up time; the loop turns in between. Once done holds the clock
    // stays, so a sampling thread is left in its wait between cycles.
    bool RunThreadsUntil(const std::function<bool()>& done)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;)
        {
            le_event_ServiceLoop(0);
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            uint64_t seq = sleepSeq_, until = 0;
            if (!le_clock_AwaitSleeper(&seq, &until, 20)) continue;
            // That sleep stays for the next run to end.
            if (done()) return true;
            sleepSeq_ = seq;
            uint64_t now = le_clock_NowMs();
            if (until > now) le_clock_Advance(until - now);
        }
    }
    // Both converters started; the add-on's moved to its part at 0x68.
    void StartBoth()
    {
        StartUC();
        StartAddONUC();
        auto c = Connect(Which::AddOn);
        ASSERT_EQ(Call(*c, SetDeviceAddress, Params().U32(ADDR_68H)), Result(LE_OK));
    }
    // A handler registration; its reference (0: refused).
    uint64_t Add(RawClient& c, uint32_t msgId, uint8_t mask, uint64_t context)
    {
        std::optional<Bytes> reply = Call(c, msgId, Params().U8(mask).U64(context));
        uint64_t ref = 0;
        le_pack_Reader r(reply ? reply->data() : nullptr, reply ? reply->size() : 0);
        EXPECT_TRUE(r.U64(ref) && r.AtEnd());
        return ref;
    }
    void ExpectClosedWith(RawClient& c, const std::string& emergency)
    {
        EXPECT_TRUE(c.ClosedByService());
        EXPECT_EQ(log_.Texts(LE_LOG_EMERG), std::vector<std::string>{emergency});
    }

    TempRoot root_;
    LogCapture log_;
    uint64_t sleepSeq_ = 0;
    sim::I2cBus bus_;
    sim::BusCheckDevice check_;
    std::unique_ptr<Mcp342x> card_, addOn_;
};

// ---- requests and replies

TEST_F(AdcServiceTest, BeforeTheDriversStartEveryRequestIsAnsweredAndRefused)
{
    const Bytes fault = Result(LE_FAULT);
    struct Case
    {
        const char* name;
        uint32_t msgId;
        Bytes params;
        Bytes reply;
    };
    const Case cases[] = {
        {"SetDeviceAddress", SetDeviceAddress, Params().U32(ADDR_68H), fault},
        {"SetGain", SetGain, Params().U32(ADC1).U32(GAIN1), fault},
        {"SetConversionSpeed", SetConversionSpeed, Params().U32(RESOLUTION_12_BIT), fault},
        {"SetFileDescriptor", SetFileDescriptor, Params().String("/dev/i2c-4"), fault},
        {"GetValue", GetValue, Params().U32(AllOutputs).U32(ADC1),
         ResultThen(LE_FAULT).U16(0).Double(0).Double(0)},
        {"SetInterval", SetInterval, Params().U32(1000), fault},
        {"MeasureNow", MeasureNow, {}, {}},
        {"SetConverter", SetConverter, Params().U32(ADC1).Double(0).Double(10), fault},
        {"SetInterface", SetInterface, Params().U32(ADC1).U32(ZERO_BASED), {}},
        {"SetEdges", SetEdges, Params().U32(ADC1).Double(0).Double(10).Double(1), fault},
        {"MutexLock", MutexLock, {}, {}},
        {"MutexUnlock", MutexUnlock, {}, {}},
        {"AddOnValueHandler", AddOnValueHandler, Params().U8(ADC1).U64(7), Params().U64(0)},
        {"AddOnAlertHandler", AddOnAlertHandler, Params().U8(ADC1).U64(7), Params().U64(0)},
    };
    for (Which w : {Which::Card, Which::AddOn})
    {
        auto c = Connect(w);
        for (const Case& k : cases)
            EXPECT_EQ(Call(*c, k.msgId, k.params), k.reply) << Instance(w) << " " << k.name;
    }
    EXPECT_TRUE(log_.Texts(LE_LOG_EMERG).empty());
}

TEST_F(AdcServiceTest, GetValueAnswersTheWantedOutputsInOrder)
{
    StartBoth();
    card_->SetVoltage(1, HalfRangeVolts);
    card_->SetVoltage(2, BelowLiveZeroVolts);
    card_->SetVoltage(3, QuarterRangeVolts);
    card_->SetVoltage(4, AboveFullScaleVolts);
    addOn_->SetVoltage(2, HalfRangeVolts);
    struct Case
    {
        const char* name;
        Which service;
        uint32_t wanted;
        uint32_t input;
        Bytes reply;
    };
    // The driver's defaults: 16 bits, 4 to 20 with a live zero.
    const Case cases[] = {
        {"All", Which::Card, AllOutputs, ADC1, ResultThen(LE_OK).U16(19200).Double(50).Double(12)},
        {"PercentageOnly", Which::Card, WantPercentage, ADC3, ResultThen(LE_OK).Double(25)},
        {"RawAndValue", Which::Card, WantRaw | WantConvertedValue, ADC3,
         ResultThen(LE_OK).U16(12800).Double(8)},
        {"NothingWanted", Which::Card, 0, ADC1, ResultThen(LE_OK)},
        {"OtherMaskBitsIgnored", Which::Card, 0xfffffff8 | WantPercentage, ADC3,
         ResultThen(LE_OK).Double(25)},
        // Below the live zero: the raw code, a percentage of 0, no converted value.
        {"Underflow", Which::Card, AllOutputs, ADC2,
         ResultThen(LE_UNDERFLOW).U16(3200).Double(0).Double(0)},
        // Above full scale: the percentage past 100, no converted value.
        {"Overflow", Which::Card, AllOutputs, ADC4,
         ResultThen(LE_OVERFLOW).U16(32752).Double(102.9375).Double(0)},
        {"NotOneInput", Which::Card, AllOutputs, ADC1 | ADC2,
         ResultThen(LE_BAD_PARAMETER).U16(0).Double(0).Double(0)},
        {"AddOnInput", Which::AddOn, AllOutputs, ADC2,
         ResultThen(LE_OK).U16(19200).Double(50).Double(12)},
        {"AddOnHasTwoInputs", Which::AddOn, AllOutputs, ADC3,
         ResultThen(LE_BAD_PARAMETER).U16(0).Double(0).Double(0)},
    };
    auto card = Connect(Which::Card);
    auto addOn = Connect(Which::AddOn);
    for (const Case& k : cases)
    {
        RawClient& c = k.service == Which::Card ? *card : *addOn;
        EXPECT_EQ(Call(c, GetValue, Params().U32(k.wanted).U32(k.input)), k.reply) << k.name;
    }
}

TEST_F(AdcServiceTest, SettingsReachTheDriverOfTheirService)
{
    StartBoth();
    card_->SetVoltage(1, HalfRangeVolts);
    addOn_->SetVoltage(1, HalfRangeVolts);
    auto card = Connect(Which::Card);
    auto addOn = Connect(Which::AddOn);
    // The card's input 1 becomes 12 bits, zero-based, 0 to 1000; the add-on's stays as it was.
    EXPECT_EQ(Call(*card, SetConversionSpeed, Params().U32(RESOLUTION_12_BIT)), Result(LE_OK));
    EXPECT_EQ(Call(*card, SetInterface, Params().U32(ADC1).U32(ZERO_BASED)), Bytes{});
    EXPECT_EQ(Call(*card, SetConverter, Params().U32(ADC1).Double(0).Double(1000)), Result(LE_OK));
    EXPECT_EQ(Call(*card, SetConverter, Params().U32(ADC1).Double(5).Double(5)),
              Result(LE_BAD_PARAMETER));
    EXPECT_EQ(Call(*card, GetValue, Params().U32(AllOutputs).U32(ADC1)),
              Bytes(ResultThen(LE_OK).U16(1200).Double(60).Double(600)));
    EXPECT_EQ(Call(*addOn, GetValue, Params().U32(AllOutputs).U32(ADC1)),
              Bytes(ResultThen(LE_OK).U16(19200).Double(50).Double(12)));
    EXPECT_EQ(Call(*card, SetDeviceAddress, Params().U32(4)), Result(LE_BAD_PARAMETER));
    EXPECT_EQ(Call(*card, SetEdges, Params().U32(ADC1).Double(10).Double(0).Double(1)),
              Result(LE_BAD_PARAMETER));
    EXPECT_EQ(Call(*card, SetGain, Params().U32(ADC1).U32(GAIN0)), Result(LE_OK));
    EXPECT_EQ(Call(*card, SetInterval, Params().U32(500)), Result(LE_OK));
    EXPECT_EQ(Call(*card, MeasureNow), Bytes{});
    EXPECT_EQ(Call(*card, SetFileDescriptor, Params().String(std::string(200, 'x'))),
              Result(LE_OK));
    // No bus at all: every trial fails, and that is no reading.
    EXPECT_EQ(Call(*card, SetFileDescriptor, Params().String("")), Result(LE_OK));
    EXPECT_EQ(Call(*card, GetValue, Params().U32(WantRaw).U32(ADC1)),
              Bytes(ResultThen(LE_COMM_ERROR).U16(0)));
}

// A reading is taken off the loop: other clients are answered meanwhile, and the reading's own
// client gets its replies in the order of its requests.
TEST_F(AdcServiceTest, AGetValueKeepsOnlyItsOwnClientWaiting)
{
    StartBoth();
    card_->SetVoltage(1, HalfRangeVolts);
    auto reader = Connect();
    auto other = Connect();
    ASSERT_TRUE(reader->Request(GetValue, Params().U32(WantRaw).U32(ADC1)));
    ASSERT_TRUE(reader->Request(SetInterval, Params().U32(2000)));
    // The clock stands still: the reading cannot finish, yet the other client is answered.
    EXPECT_EQ(Call(*other, SetGain, Params().U32(ADC2).U32(GAIN0)), Result(LE_OK));
    le_event_ServiceLoop(0);
    EXPECT_FALSE(reader->Readable()) << "answered before its reading was in";
    ASSERT_TRUE(RunThreadsUntil([&] { return reader->Readable(); }));
    EXPECT_EQ(reader->Reply(GetValue), Bytes(ResultThen(LE_OK).U16(19200)));
    EXPECT_EQ(reader->Reply(SetInterval), Result(LE_OK));
}

TEST_F(AdcServiceTest, AnUnknownMessageIsLoggedAndNotAnswered)
{
    auto c = Connect();
    for (uint32_t id : {16u, 0xffffffffu})
        ASSERT_TRUE(c->Request(id, Params().U32(1)));
    // The next reply is the one to this request: the connection is still open.
    EXPECT_EQ(Call(*c, SetInterval, Params().U32(1000)), Result(LE_FAULT));
    EXPECT_EQ(log_.Texts(LE_LOG_ERR),
              (std::vector<std::string>{"Unknowm msg id = 16", "Unknowm msg id = 4294967295"}));
}

TEST_F(AdcServiceTest, ARequestThatDoesNotUnpackClosesTheConnection)
{
    StartBoth();
    struct Case
    {
        const char* name;
        uint32_t msgId;
        Bytes params;
    };
    const Case cases[] = {
        {"AddressShort", SetDeviceAddress, Params().U16(0).U8(0)},
        {"GainWithoutCode", SetGain, Params().U32(ADC1)},
        {"SpeedWithAByteOver", SetConversionSpeed, Params().U32(0).U8(0)},
        {"PathOver200Bytes", SetFileDescriptor, Params().String(std::string(201, 'x'))},
        {"PathWithNul", SetFileDescriptor, Params().String(std::string("/dev\0x", 6))},
        {"GetValueWithoutInput", GetValue, Params().U32(AllOutputs)},
        {"IntervalEmpty", SetInterval, {}},
        {"MeasureNowWithAByte", MeasureNow, Params().U8(0)},
        {"ConverterWithoutMax", SetConverter, Params().U32(ADC1).Double(0)},
        {"InterfaceWithoutKind", SetInterface, Params().U32(ADC1)},
        {"EdgesWithoutHysteresis", SetEdges, Params().U32(ADC1).Double(0).Double(10)},
        {"LockWithAByte", MutexLock, Params().U8(0)},
        {"UnlockWithAByte", MutexUnlock, Params().U8(0)},
        {"ValueHandlerWithoutContext", AddOnValueHandler, Params().U8(ADC1)},
        {"AlertHandlerMaskAsUint32", AddOnAlertHandler, Params().U32(ADC1).U64(7)},
        {"RemoveValueHandlerShort", RemoveOnValueHandler, Params().U32(1)},
        {"RemoveAlertHandlerEmpty", RemoveOnAlertHandler, {}},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        log_.Clear();
        auto c = Connect();
        ASSERT_TRUE(c->Request(k.msgId, k.params));
        ExpectClosedWith(*c, "Error unpacking message");
    }
}

// ---- the sampling thread

class AdcSamplingTest : public AdcServiceTest
{
  protected:
    size_t InfoLines(const std::string& text) const
    {
        size_t n = 0;
        for (const std::string& t : log_.Texts(LE_LOG_INFO))
            n += t == text;
        return n;
    }
    // Sampling cycles the driver finished so far.
    size_t Cycles() const { return InfoLines("LOOPER OFF"); }
    // Client locks the driver released so far.
    size_t ReleasedLocks() const { return InfoLines("MUTEX OFF"); }
    bool RunSamplingUntil(const std::function<bool()>& done) { return RunThreadsUntil(done); }
    bool RunCycles(size_t n)
    {
        size_t target = Cycles() + n;
        return RunSamplingUntil([&] { return Cycles() >= target; });
    }
    // No sampling thread sleeps on the clock: with the clock kept still between cycles, that
    // means none runs.
    static bool NoSampling()
    {
        uint64_t seq = 0, until = 0;
        return !le_clock_AwaitSleeper(&seq, &until, 0);
    }
    // The next frame is the reply to a request sent now: no event came before it.
    void ExpectNoEvent(RawClient& c)
    {
        EXPECT_EQ(Call(c, SetInterval, Params().U32(1000)), Result(LE_OK));
    }
    // The card at 12 bits, one cycle a second, every input at HalfRangeVolts.
    void StartCard(RawClient& c)
    {
        for (int input = 1; input <= 4; input++)
            card_->SetVoltage(input, HalfRangeVolts);
        StartUC();
        ASSERT_EQ(Call(c, SetConversionSpeed, Params().U32(RESOLUTION_12_BIT)), Result(LE_OK));
        ASSERT_EQ(Call(c, SetInterval, Params().U32(1000)), Result(LE_OK));
    }

    struct Handler
    {
        RawClient& client;
        uint32_t msgId;
        uint8_t mask;
        uint64_t context;
    };
    // Registers the handlers under the locker's lock: all are in before the first cycle.
    void AddTogether(RawClient& locker, std::initializer_list<Handler> handlers)
    {
        ASSERT_EQ(Call(locker, MutexLock), Bytes{});
        for (const Handler& h : handlers)
            ASSERT_NE(Add(h.client, h.msgId, h.mask, h.context), 0u);
        ASSERT_EQ(Call(locker, MutexUnlock), Bytes{});
    }
    // An event of an input at HalfRangeVolts, 12 bits.
    static Event HalfRange(uint32_t id, uint64_t context, uint32_t input, uint32_t edge = EDGE_NONE)
    {
        return {id, context, input, edge, 1200, 50, 12};
    }
};

TEST_F(AdcSamplingTest, AHandlerWithAnEmptyMaskRunsTheThreadButHearsNothing)
{
    auto c = Connect();
    StartCard(*c);
    EXPECT_NE(Add(*c, AddOnValueHandler, 0, 7), 0u);
    ASSERT_TRUE(RunCycles(2));
    ExpectNoEvent(*c);
}

TEST_F(AdcSamplingTest, EveryClientOnAnInputGetsEachReading)
{
    auto a = Connect();
    auto b = Connect();
    StartCard(*a);
    AddTogether(*a, {{*a, AddOnValueHandler, ADC2, 7}, {*b, AddOnValueHandler, ADC2, 8}});
    ASSERT_TRUE(RunCycles(2));
    for (int cycle = 0; cycle < 2; cycle++)
    {
        EXPECT_EQ(ParseEvent(a->Next()), HalfRange(ValueEvent, 7, ADC2)) << cycle;
        EXPECT_EQ(ParseEvent(b->Next()), HalfRange(ValueEvent, 8, ADC2)) << cycle;
    }
    ExpectNoEvent(*a);
    ExpectNoEvent(*b);
}

TEST_F(AdcSamplingTest, AlertsCarryTheirEdge)
{
    auto c = Connect();
    StartCard(*c);
    ASSERT_EQ(Call(*c, SetEdges, Params().U32(ADC1).Double(0).Double(10).Double(1)), Result(LE_OK));
    ASSERT_NE(Add(*c, AddOnAlertHandler, ADC1, 9), 0u);
    ASSERT_TRUE(RunCycles(1));
    EXPECT_EQ(ParseEvent(c->Next()), HalfRange(AlertEvent, 9, ADC1, EDGE_HIGH));
    // Still above: no alert the next time.
    ASSERT_TRUE(RunCycles(1));
    ExpectNoEvent(*c);
}

TEST_F(AdcSamplingTest, AClientThatGoesTakesItsHandlersAndTheLastOneStopsTheThread)
{
    auto a = Connect();
    auto b = Connect();
    StartCard(*a);
    AddTogether(*a, {{*a, AddOnValueHandler, ADC1, 1},
                     {*a, AddOnAlertHandler, ADC1, 2},
                     {*b, AddOnValueHandler, ADC1, 3}});
    ASSERT_TRUE(RunCycles(1));
    ASSERT_TRUE(ParseEvent(b->Next()));
    a.reset();
    ASSERT_TRUE(RunCycles(1));
    EXPECT_EQ(ParseEvent(b->Next()), HalfRange(ValueEvent, 3, ADC1));
    ASSERT_FALSE(NoSampling()) << "b's handler keeps the thread";
    b.reset();
    EXPECT_TRUE(RunLoopUntil(NoSampling));
}

TEST_F(AdcSamplingTest, TheLocksOfAClientThatGoesAreReleased)
{
    auto locker = Connect();
    auto listener = Connect();
    StartCard(*listener);
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(Call(*locker, MutexLock), Bytes{});
    ASSERT_NE(Add(*listener, AddOnValueHandler, ADC1, 5), 0u);
    // The thread waits for the lock, however long.
    le_clock_Advance(30000);
    ExpectNoEvent(*listener);
    // The driver says when a client's lock goes.
    ASSERT_EQ(Call(*listener, MutexUnlock), Bytes{});
    EXPECT_EQ(ReleasedLocks(), 0u) << "an unlock from a client without a lock releases nothing";
    ASSERT_EQ(Call(*locker, MutexUnlock), Bytes{});
    EXPECT_EQ(ReleasedLocks(), 1u);
    locker.reset();
    ASSERT_TRUE(RunCycles(1));
    EXPECT_EQ(ReleasedLocks(), 2u);
    EXPECT_EQ(ParseEvent(listener->Next()), HalfRange(ValueEvent, 5, ADC1));
}

// A lock asked for before the driver started is no lock: that client's unlock and close must
// not release the lock another client took after the start.
TEST_F(AdcSamplingTest, ALockBeforeTheStartReleasesNoOtherClientsLock)
{
    auto early = Connect();
    auto locker = Connect();
    auto listener = Connect();
    ASSERT_EQ(Call(*early, MutexLock), Bytes{});
    StartCard(*listener);
    ASSERT_EQ(Call(*early, MutexLock), Bytes{});  // this one is taken
    ASSERT_EQ(Call(*locker, MutexLock), Bytes{});
    ASSERT_NE(Add(*listener, AddOnValueHandler, ADC1, 5), 0u);
    ASSERT_EQ(Call(*early, MutexUnlock), Bytes{});
    ASSERT_EQ(Call(*early, MutexUnlock), Bytes{});  // nothing left to release
    early.reset();
    le_clock_Advance(30000);
    ExpectNoEvent(*listener);
    EXPECT_EQ(ReleasedLocks(), 1u) << "only the lock early took after the start";
    ASSERT_EQ(Call(*locker, MutexUnlock), Bytes{});
    ASSERT_TRUE(RunCycles(1));
    EXPECT_EQ(ParseEvent(listener->Next()), HalfRange(ValueEvent, 5, ADC1));
}

TEST_F(AdcSamplingTest, RemovingAReferenceTheClientDoesNotHoldClosesTheConnection)
{
    struct Case
    {
        const char* name;
        uint32_t msgId;
        // The reference to remove, from the client's own and another client's registrations.
        std::function<uint64_t(uint64_t value, uint64_t alert, uint64_t others)> ref;
    };
    const Case cases[] = {
        {"Zero", RemoveOnValueHandler, [](uint64_t, uint64_t, uint64_t) { return 0; }},
        {"NeverGiven", RemoveOnAlertHandler,
         [](uint64_t v, uint64_t a, uint64_t o) {
             return std::max({v, a, o}) + 1000;
         }},
        {"AnotherClients", RemoveOnValueHandler, [](uint64_t, uint64_t, uint64_t o) { return o; }},
        {"AnAlertHandlerAsAValueHandler", RemoveOnValueHandler,
         [](uint64_t, uint64_t a, uint64_t) { return a; }},
        {"AValueHandlerAsAnAlertHandler", RemoveOnAlertHandler,
         [](uint64_t v, uint64_t, uint64_t) { return v; }},
    };
    auto setup = Connect();
    StartCard(*setup);
    // Every trial fails at once: a cycle never waits on the clock with the driver lock held.
    ASSERT_EQ(Call(*setup, SetFileDescriptor, Params().String("")), Result(LE_OK));
    auto other = Connect();
    const uint64_t others = Add(*other, AddOnValueHandler, ADC1, 1);
    ASSERT_NE(others, 0u);
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        log_.Clear();
        auto c = Connect();
        uint64_t value = Add(*c, AddOnValueHandler, ADC1, 2);
        uint64_t alert = Add(*c, AddOnAlertHandler, ADC1, 3);
        ASSERT_TRUE(value != 0 && alert != 0);
        ASSERT_TRUE(c->Request(k.msgId, Params().U64(k.ref(value, alert, others))));
        ExpectClosedWith(*c, "Invalid reference");
    }
    // Removed once, the reference is no more.
    log_.Clear();
    auto c = Connect();
    uint64_t value = Add(*c, AddOnValueHandler, ADC1, 2);
    EXPECT_EQ(Call(*c, RemoveOnValueHandler, Params().U64(value)), Bytes{});
    ASSERT_TRUE(c->Request(RemoveOnValueHandler, Params().U64(value)));
    ExpectClosedWith(*c, "Invalid reference");
    // The other client's registration stayed through all of it.
    EXPECT_EQ(Call(*other, RemoveOnValueHandler, Params().U64(others)), Bytes{});
    EXPECT_TRUE(RunLoopUntil(NoSampling));
}
}  // namespace
