// A pin over a GPIO line, against a line that behaves as the kernel's character device does
// (fake_line.h): which request each call makes, levels through the polarity, and edge events
// through the loop.
#include "line_pin.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_line.h"
#include "le_event.h"
#include "test_support.h"

namespace
{
// Joins a fake line, a pin over it and a list of what the handlers heard. Tests act through pin_
// or pull line_ from outside, then compare the request left in line_ with the states in heard_.
class LinePinTest : public ::testing::Test
{
  protected:
    // As Chip::Claim leaves it.
    LinePinTest()
    {
        // The pin is handed a line that is already requested, with no direction chosen; its first
        // set-up call has to pick one.
        line_.requested = true;
        line_.requestType = GPIOD_LINE_REQUEST_DIRECTION_AS_IS;
    }

    // Pulls the line and lets the loop deliver what follows; the states the handlers heard.
    std::vector<bool> PullAndHear(bool high, size_t expected)
    {
        // Marks where this pull begins in heard_, so the result leaves out the states heard from
        // earlier pulls.
        size_t before = heard_.size();
        line_.Pull(high);
        if (expected > 0)
        {
            // EXPECT and not ASSERT, because a fatal assertion returns without a value and this
            // function has one to return.
            EXPECT_TRUE(RunLoopUntil([&] { return heard_.size() >= before + expected; }));
        }
        // Anything more than expected would be there by the next pass.
        le_event_ServiceLoop(0);
        return {heard_.begin() + static_cast<long>(before), heard_.end()};
    }

    // Returns the handler's id, or 0 when the pin refuses the edge. Every handler appends to the
    // same heard_, so two handlers give two entries for one edge.
    uint64_t Listen(le_gpio_Edge_t edge)
    {
        return pin_.AddChangeEventHandler(edge, [this](bool active) { heard_.push_back(active); });
    }

    gpiod_line line_;
    // Declared after line_ and so destroyed before it: the pin gives its line back when it goes
    // and needs the record to be there still.
    gpiod::LinePin pin_{8, &line_};
    std::vector<bool> heard_;
};

// The expected level is the active state turned round by an active-low polarity: active with
// LE_GPIO_ACTIVE_LOW is a low line.
struct OutputCase
{
    const char* name;
    le_gpio_Polarity_t polarity;
    bool active;
    bool level;
};

void PrintTo(const OutputCase& c, std::ostream* os)
{
    *os << c.name;
}

class LinePinOutputTest : public LinePinTest, public ::testing::WithParamInterface<OutputCase>
{
};

TEST_P(LinePinOutputTest, LevelIsTheActiveStateThroughThePolarity)
{
    const OutputCase& c = GetParam();
    ASSERT_EQ(pin_.SetPushPullOutput(c.polarity, c.active), LE_OK);
    EXPECT_EQ(line_.requestType, GPIOD_LINE_REQUEST_DIRECTION_OUTPUT);
    EXPECT_EQ(line_.Level(), c.level);
    EXPECT_EQ(pin_.Read(), c.active);
    // Goes to the opposite state, so the four cases use both Activate and Deactivate under each
    // polarity. LowActive starts low, and Deactivate must drive it high.
    ASSERT_EQ(c.active ? pin_.Deactivate() : pin_.Activate(), LE_OK);
    EXPECT_EQ(line_.Level(), !c.level);
    EXPECT_EQ(pin_.Read(), !c.active);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinePinOutputTest,
    ::testing::Values(OutputCase{"HighActive", LE_GPIO_ACTIVE_HIGH, true, true},
                      OutputCase{"HighInactive", LE_GPIO_ACTIVE_HIGH, false, false},
                      OutputCase{"LowActive", LE_GPIO_ACTIVE_LOW, true, false},
                      OutputCase{"LowInactive", LE_GPIO_ACTIVE_LOW, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinePinTest, AnInputReadsTheLineAndItsResistorIsAFlagOfTheRequest)
{
    ASSERT_EQ(pin_.SetInput(LE_GPIO_ACTIVE_HIGH), LE_OK);
    EXPECT_EQ(line_.requestType, GPIOD_LINE_REQUEST_DIRECTION_INPUT);
    EXPECT_FALSE(pin_.Read());
    // The fake line goes high when a pull-up is requested, which is why Read changes here without
    // a call to Pull.
    ASSERT_EQ(pin_.EnablePullUp(), LE_OK);
    EXPECT_EQ(line_.flags, GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_UP);
    EXPECT_TRUE(pin_.Read());
    line_.Pull(false);
    EXPECT_FALSE(pin_.Read());
    // The new request carries the pull-up again, and that lifts the line back to high after the
    // pull to low above.
    ASSERT_EQ(pin_.SetInput(LE_GPIO_ACTIVE_LOW), LE_OK);
    EXPECT_EQ(line_.flags,
              GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_UP | GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW)
        << "the resistor stays when the polarity changes";
    EXPECT_FALSE(pin_.Read()) << "pulled up: high, so not active";
    line_.Pull(false);
    EXPECT_TRUE(pin_.Read());
    ASSERT_EQ(pin_.DisableResistors(), LE_OK);
    // The whole flag word is compared: the old resistor's flag must be gone, not just joined by
    // the new one, and the polarity must still be there.
    EXPECT_EQ(line_.flags,
              GPIOD_LINE_REQUEST_FLAG_BIAS_DISABLE | GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW);
    ASSERT_EQ(pin_.EnablePullDown(), LE_OK);
    EXPECT_EQ(line_.flags,
              GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_DOWN | GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW);
}

TEST_F(LinePinTest, AResistorOnAPinNotYetSetUpMakesItAnInput)
{
    // The line refuses a resistor while its direction is still as-is, so the pin has to choose a
    // direction to get this through.
    ASSERT_EQ(pin_.EnablePullUp(), LE_OK);
    EXPECT_EQ(line_.requestType, GPIOD_LINE_REQUEST_DIRECTION_INPUT);
    EXPECT_TRUE(pin_.Read());
}

TEST_F(LinePinTest, RequestsThePinCannotTakeAreRefused)
{
    EXPECT_EQ(pin_.Activate(), LE_FAULT) << "not set up yet";
    ASSERT_EQ(pin_.SetInput(LE_GPIO_ACTIVE_HIGH), LE_OK);
    EXPECT_EQ(pin_.Activate(), LE_FAULT);
    EXPECT_EQ(pin_.Deactivate(), LE_FAULT);
    // Values outside the enumerations are cast in on purpose, to reach the checks that the type
    // alone cannot make.
    EXPECT_EQ(pin_.SetInput(static_cast<le_gpio_Polarity_t>(2)), LE_BAD_PARAMETER);
    EXPECT_EQ(pin_.SetPushPullOutput(static_cast<le_gpio_Polarity_t>(9), true), LE_BAD_PARAMETER);
    EXPECT_EQ(Listen(static_cast<le_gpio_Edge_t>(4)), 0u);
    // Still the plain input from above: the refused output did not change the direction, and the
    // refused handler did not start an event request.
    EXPECT_EQ(line_.requestType, GPIOD_LINE_REQUEST_DIRECTION_INPUT);
}

// An empty list means that the handler must stay silent for that move of the line.
struct EdgeCase
{
    const char* name;
    le_gpio_Polarity_t polarity;
    le_gpio_Edge_t edge;
    std::vector<bool> onRise;  // the active states heard when the line goes high
    std::vector<bool> onFall;
};

void PrintTo(const EdgeCase& c, std::ostream* os)
{
    *os << c.name;
}

class LinePinEdgeTest : public LinePinTest, public ::testing::WithParamInterface<EdgeCase>
{
};

// The edge is one of the level on the line; handlers hear the active state after it.
TEST_P(LinePinEdgeTest, HandlersHearTheSensedEdges)
{
    const EdgeCase& c = GetParam();
    ASSERT_EQ(pin_.SetInput(c.polarity), LE_OK);
    // LE_GPIO_EDGE_NONE gets a handler id as well; the handler is accepted and then hears nothing.
    ASSERT_NE(Listen(c.edge), 0u);
    // The line starts low, so pulling it high first is a real change; the pull to low that follows
    // is then one too.
    EXPECT_EQ(PullAndHear(true, c.onRise.size()), c.onRise);
    EXPECT_EQ(PullAndHear(false, c.onFall.size()), c.onFall);
}

// FallingLow traced: the rise to high makes the line inactive and is not sensed. The fall to low
// makes it active, which the line reports as a rising edge, so the pin must have requested rising
// edges to hear true. With an active-high polarity no such swap is needed.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinePinEdgeTest,
    ::testing::Values(EdgeCase{"RisingHigh", LE_GPIO_ACTIVE_HIGH, LE_GPIO_EDGE_RISING, {true}, {}},
                      EdgeCase{
                          "FallingHigh", LE_GPIO_ACTIVE_HIGH, LE_GPIO_EDGE_FALLING, {}, {false}},
                      EdgeCase{"BothHigh", LE_GPIO_ACTIVE_HIGH, LE_GPIO_EDGE_BOTH, {true}, {false}},
                      EdgeCase{"RisingLow", LE_GPIO_ACTIVE_LOW, LE_GPIO_EDGE_RISING, {false}, {}},
                      EdgeCase{"FallingLow", LE_GPIO_ACTIVE_LOW, LE_GPIO_EDGE_FALLING, {}, {true}},
                      EdgeCase{"BothLow", LE_GPIO_ACTIVE_LOW, LE_GPIO_EDGE_BOTH, {false}, {true}},
                      EdgeCase{"None", LE_GPIO_ACTIVE_HIGH, LE_GPIO_EDGE_NONE, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinePinTest, EdgeSensingLastsWhileAHandlerAndAnInputAreThere)
{
    ASSERT_EQ(pin_.SetInput(LE_GPIO_ACTIVE_HIGH), LE_OK);
    uint64_t first = Listen(LE_GPIO_EDGE_BOTH);
    uint64_t second = Listen(LE_GPIO_EDGE_BOTH);
    // One edge, two handlers: each hears true once.
    EXPECT_EQ(PullAndHear(true, 2), std::vector<bool>({true, true}));

    EXPECT_EQ(pin_.SetPushPullOutput(LE_GPIO_ACTIVE_HIGH, false), LE_OK);
    EXPECT_EQ(line_.requestType, GPIOD_LINE_REQUEST_DIRECTION_OUTPUT) << "an output senses no edge";
    // The handlers outlive the time as an output, so sensing starts again without anyone adding
    // them anew.
    EXPECT_EQ(pin_.SetInput(LE_GPIO_ACTIVE_HIGH), LE_OK);
    EXPECT_EQ(line_.requestType, GPIOD_LINE_REQUEST_EVENT_BOTH_EDGES) << "an input again senses";

    pin_.RemoveChangeEventHandler(first);
    EXPECT_EQ(line_.requestType, GPIOD_LINE_REQUEST_EVENT_BOTH_EDGES) << "one handler is left";
    EXPECT_EQ(PullAndHear(false, 1), std::vector<bool>({false}));
    pin_.DropChangeEventHandler(second);
    EXPECT_EQ(line_.requestType, GPIOD_LINE_REQUEST_DIRECTION_INPUT);
    // A descriptor left open here would keep the loop watching a line that no longer sends events.
    EXPECT_EQ(line_.eventRead, -1) << "the event request is given back";
    EXPECT_EQ(PullAndHear(true, 0), std::vector<bool>());

    Listen(LE_GPIO_EDGE_RISING);
    EXPECT_EQ(pin_.DisableEdgeSense(), LE_OK);
    EXPECT_EQ(line_.requestType, GPIOD_LINE_REQUEST_DIRECTION_INPUT);
    EXPECT_EQ(PullAndHear(false, 0), std::vector<bool>());
}

TEST_F(LinePinTest, AHandlerThatEndsSensingStopsTheRestOfTheBatch)
{
    ASSERT_EQ(pin_.SetInput(LE_GPIO_ACTIVE_HIGH), LE_OK);
    // Declared before the handler is added because the lambda refers to it. The handler runs only
    // from the loop, when the id has been stored.
    uint64_t id = 0;
    int calls = 0;
    id = pin_.AddChangeEventHandler(LE_GPIO_EDGE_BOTH,
                                    [&](bool)
                                    {
                                        calls++;
                                        pin_.DropChangeEventHandler(id);
                                    });
    // Two events wait together; the first one's handler gives the event request back.
    line_.Pull(true);
    // Both records are in the pipe before the loop runs, so the pin can read them in one go and
    // must look again after each handler whether it still senses.
    line_.Pull(false);
    ASSERT_TRUE(RunLoopUntil([&] { return calls > 0; }));
    // One more pass, to catch a second call that came late.
    le_event_ServiceLoop(0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(line_.requestType, GPIOD_LINE_REQUEST_DIRECTION_INPUT);
}

TEST_F(LinePinTest, ARefusedRequestLeavesTheOneBefore)
{
    ASSERT_EQ(pin_.SetInput(LE_GPIO_ACTIVE_LOW), LE_OK);
    ASSERT_NE(Listen(LE_GPIO_EDGE_BOTH), 0u);
    // Set only after sensing has begun. A line under an event request takes no new configuration,
    // so the pull-up needs a release and a new request; when that one fails, the old request has
    // to be made again.
    line_.refuseBias = true;
    LogCapture log;
    EXPECT_EQ(pin_.EnablePullUp(), LE_FAULT);
    // The 8 is the pin's number and the 0 the line's offset, which the record leaves at its
    // default. "Invalid argument" is the system's text for EINVAL, which the fake sets.
    EXPECT_EQ(
        log.Texts(LE_LOG_ERR),
        std::vector<std::string>(
            {"Pin 8: line 0 refused the request (Invalid argument); it keeps the one it had"}));
    EXPECT_TRUE(line_.requested);
    EXPECT_EQ(line_.requestType, GPIOD_LINE_REQUEST_EVENT_BOTH_EDGES);
    EXPECT_EQ(line_.flags, GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW);
    // The restored request needs a new descriptor that the loop watches, and this shows that it
    // has one. High under active-low is heard as false.
    EXPECT_EQ(PullAndHear(true, 1), std::vector<bool>({false})) << "events still come";
}

TEST_F(LinePinTest, ThePinGivesItsLineBackWhenItGoes)
{
    // Has its own line and pin, because the fixture's pin lives on past the end of the test body.
    gpiod_line line;
    line.requested = true;
    {
        gpiod::LinePin pin(13, &line);
        ASSERT_EQ(pin.SetInput(LE_GPIO_ACTIVE_HIGH), LE_OK);
        ASSERT_NE(pin.AddChangeEventHandler(LE_GPIO_EDGE_BOTH, [](bool) {}), 0u);
    }
    // Leaving the inner scope destroyed the pin while it was sensing, so both the request and its
    // event descriptor have to be gone.
    EXPECT_FALSE(line.requested);
    EXPECT_EQ(line.eventRead, -1);
}
}  // namespace
