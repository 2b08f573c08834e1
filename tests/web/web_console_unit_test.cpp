// The web console's parts without a server: sessions and the password, what it keeps of the
// resources and plots, and the hand-over between HTTP threads and the loop.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "le_clock.h"
#include "le_event.h"
#include "test_support.h"
#include "web_auth.h"
#include "web_handover.h"
#include "web_state.h"

using json = nlohmann::json;

namespace
{
// ---- sessions and the password

struct EqualCase
{
    // Becomes the end of the test's name, so it may hold only letters, digits and underscores and
    // must differ from the other cases.
    const char* name;
    std::string expected;
    std::string given;
    bool equal;
};
// GoogleTest finds this by argument type when it prints a parameter; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const EqualCase& c, std::ostream* os)
{
    *os << c.name;
}

class AuthEqualTest : public ::testing::TestWithParam<EqualCase>
{
};

TEST_P(AuthEqualTest, ComparesWholeTexts)
{
    EXPECT_EQ(web_auth_Equal(GetParam().expected, GetParam().given), GetParam().equal);
}

// NulInside gives the length 4 explicitly, so the text keeps its zero byte and the "c" after it. A
// comparison that stops at the zero byte would call it equal to "ab". Prefix and Longer catch one
// that looks only at the shorter length.
INSTANTIATE_TEST_SUITE_P(Cases, AuthEqualTest,
                         ::testing::Values(EqualCase{"Same", "s3cret", "s3cret", true},
                                           EqualCase{"Prefix", "s3cret", "s3c", false},
                                           EqualCase{"Longer", "s3cret", "s3cret!", false},
                                           EqualCase{"LastByte", "s3cret", "s3creu", false},
                                           EqualCase{"Empty", "s3cret", "", false},
                                           EqualCase{"NulInside", std::string("ab\0c", 4), "ab",
                                                     false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AuthTest, CookieValueIsFoundAmongOthers)
{
    EXPECT_EQ(web_auth_CookieValue("a=1; quenmira_session=abc; b=2", web_SessionCookie), "abc");
    EXPECT_EQ(web_auth_CookieValue("quenmira_session=x", web_SessionCookie), "x");
    // The cookie's name has to match as a whole: here it is only the end of a longer name.
    EXPECT_EQ(web_auth_CookieValue("xquenmira_session=y", web_SessionCookie), "");
    EXPECT_EQ(web_auth_CookieValue("", web_SessionCookie), "");
    std::string set = web_auth_SetCookie("tok");
    // HttpOnly keeps scripts in the page from reading the cookie; SameSite=Strict keeps the
    // browser from sending it with requests that other sites cause.
    EXPECT_NE(set.find("HttpOnly"), std::string::npos);
    EXPECT_NE(set.find("SameSite=Strict"), std::string::npos);
}

TEST(AuthTest, WithoutPasswordEverySessionIsAuthenticatedAndHasItsOwnTokens)
{
    web_auth_Init("");
    web_Session a = web_auth_NewSession(), b = web_auth_NewSession();
    EXPECT_TRUE(a.authenticated);
    EXPECT_EQ(a.token.size(), 64u);
    EXPECT_NE(a.token, b.token);
    EXPECT_NE(a.csrf, b.csrf);
    // The page's script is given the csrf value, while the cookie with the token is hidden from
    // scripts. Were the two equal, hiding the cookie would be pointless.
    EXPECT_NE(a.token, a.csrf);
    web_Session found;
    web_Session none;
    EXPECT_FALSE(web_auth_Find("nope", &none));
    ASSERT_TRUE(web_auth_Find(a.token, &found));
    EXPECT_EQ(found.csrf, a.csrf);
}

TEST(AuthTest, LoginReplacesTheTokenAndLogoutEndsTheSession)
{
    web_auth_Init("s3cret");
    web_Session s = web_auth_NewSession();
    EXPECT_FALSE(s.authenticated);
    web_Session in;
    // A wrong password leaves the session in place: the next line logs in with the same token.
    EXPECT_EQ(web_auth_Login(s.token, "wrong", &in), LE_NOT_PERMITTED);
    ASSERT_EQ(web_auth_Login(s.token, "s3cret", &in), LE_OK);
    EXPECT_TRUE(in.authenticated);
    EXPECT_NE(in.token, s.token);
    web_Session found;
    // Login must end the old token, not add a second one, so that a token known before the login
    // gives no access after it.
    EXPECT_FALSE(web_auth_Find(s.token, &found)) << "the token from before the login still works";
    ASSERT_TRUE(web_auth_Find(in.token, &found));
    EXPECT_TRUE(found.authenticated);
    web_auth_Logout(in.token);
    EXPECT_FALSE(web_auth_Find(in.token, &found));
}

TEST(AuthTest, RepeatedWrongPasswordsHoldLoginsBackEvenTheRightOne)
{
    // With the manual clock the hold passes by le_clock_Advance() and the test does not wait in
    // real time.
    le_clock_UseManual();
    web_auth_Init("s3cret");
    web_Session s = web_auth_NewSession(), in;
    // Each failure up to the limit, the last included, still answers LE_NOT_PERMITTED. The hold
    // shows from the next call on.
    for (int i = 0; i < web_auth_FailuresBeforeHold; i++)
        EXPECT_EQ(web_auth_Login(s.token, "guess", &in), LE_NOT_PERMITTED);
    // The right password has to be refused too. If it were let through, guessing could go on
    // during the hold.
    EXPECT_EQ(web_auth_Login(s.token, "s3cret", &in), LE_BUSY);
    // Exactly the hold time, not a millisecond more: at that moment logins must work again. The
    // session made before the hold is still good.
    le_clock_Advance(web_auth_HoldMs);
    EXPECT_EQ(web_auth_Login(s.token, "s3cret", &in), LE_OK);
}

TEST(AuthTest, UnusedSessionsExpireAndUsedOnesStay)
{
    le_clock_UseManual();
    web_auth_Init("");
    web_Session used = web_auth_NewSession(), idle = web_auth_NewSession(), found;
    le_clock_Advance(web_auth_IdleMs / 2);
    // Finding a session counts as use and starts its idle time again. With an idle limit of 1000
    // ms, "used" is found at 500 and so is only 501 ms idle at 1001, while "idle" has waited all
    // 1001 ms and is gone.
    ASSERT_TRUE(web_auth_Find(used.token, &found));
    le_clock_Advance(web_auth_IdleMs / 2 + 1);
    EXPECT_TRUE(web_auth_Find(used.token, &found));
    EXPECT_FALSE(web_auth_Find(idle.token, &found));
}

// ---- resources and plots

struct NumbersCase
{
    const char* name;
    io_DataType_t type;
    std::string json;
    // The expected key and number pairs in the order they are found; the comparison is exact in
    // both order and value.
    std::vector<std::pair<std::string, double>> numbers;
};
void PrintTo(const NumbersCase& c, std::ostream* os)
{
    *os << c.name;
}

class NumbersTest : public ::testing::TestWithParam<NumbersCase>
{
};

TEST_P(NumbersTest, FindsEveryNumber)
{
    EXPECT_EQ(web_state_Numbers(GetParam().type, GetParam().json), GetParam().numbers);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NumbersTest,
    ::testing::Values(
        NumbersCase{"Numeric", IO_DATA_TYPE_NUMERIC, "21.5", {{"", 21.5}}},
        NumbersCase{"SensorData",
                    IO_DATA_TYPE_JSON,
                    "{\"Humidity\":40.00,\"Temperature\":21.12,\"Button\":true}",
                    {{"Humidity", 40.0}, {"Temperature", 21.12}}},
        NumbersCase{"Nested", IO_DATA_TYPE_JSON, "{\"a\":{\"b\":1},\"c\":\"x\"}", {{"a.b", 1}}},
        NumbersCase{"JsonNumber", IO_DATA_TYPE_JSON, "3", {{"", 3}}},
        NumbersCase{"NotJson", IO_DATA_TYPE_JSON, "{", {}},
        NumbersCase{"Text", IO_DATA_TYPE_STRING, "\"5\"", {}},
        NumbersCase{"BooleanTrue", IO_DATA_TYPE_BOOLEAN, "true", {{"", 1}}},
        NumbersCase{"BooleanFalse", IO_DATA_TYPE_BOOLEAN, "false", {{"", 0}}},
        NumbersCase{"BooleanNotBoolean", IO_DATA_TYPE_BOOLEAN, "1", {}},
        NumbersCase{"SignAndExponent", IO_DATA_TYPE_NUMERIC, "-2.5E-3", {{"", -0.0025}}},
        NumbersCase{"Padded", IO_DATA_TYPE_NUMERIC, " 7 ", {{"", 7}}},
        NumbersCase{"LeadingZero", IO_DATA_TYPE_NUMERIC, "01", {}},
        NumbersCase{"BareFraction", IO_DATA_TYPE_NUMERIC, ".5", {}},
        NumbersCase{"OutOfRange", IO_DATA_TYPE_NUMERIC, "1e999", {}},
        NumbersCase{"NumericNotANumber", IO_DATA_TYPE_NUMERIC, "\"7\"", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The push event's text as the page reads it: the path quoted as JSON (escaped where it must
// be, a byte that is no UTF-8 replaced), the value as the Data Hub holds it, the time stamp
// with three decimals as printf's %.3f rounds them.
struct PushTextCase
{
    const char* name;
    std::string path;
    double timestamp;
    std::string json;
};
void PrintTo(const PushTextCase& c, std::ostream* os)
{
    *os << c.name;
}

class PushTextTest : public ::testing::TestWithParam<PushTextCase>
{
};

TEST_P(PushTextTest, IsTheEventsText)
{
    web_state_Reset();
    web_Event ev = web_state_Push(GetParam().path, GetParam().timestamp, "21.5");
    EXPECT_EQ(ev.name, "push");
    EXPECT_EQ(ev.json, GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PushTextTest,
    ::testing::Values(
        PushTextCase{"Plain", "bench/v1", 1.7e9 + 0.5,
                     "{\"path\":\"bench/v1\",\"value\":21.5,\"timestamp\":1700000000.500}"},
        PushTextCase{"RoundsTheDoubleNotItsDecimals", "a", 1.0005,
                     "{\"path\":\"a\",\"value\":21.5,\"timestamp\":1.000}"},
        PushTextCase{"Negative", "a", -1.25,
                     "{\"path\":\"a\",\"value\":21.5,\"timestamp\":-1.250}"},
        PushTextCase{"QuoteAndBackslash", "a\"b\\c", 0,
                     "{\"path\":\"a\\\"b\\\\c\",\"value\":21.5,\"timestamp\":0.000}"},
        PushTextCase{"ControlCharacter", "a\tb", 0,
                     "{\"path\":\"a\\tb\",\"value\":21.5,\"timestamp\":0.000}"},
        PushTextCase{"Utf8", "caf\xc3\xa9", 0,
                     "{\"path\":\"caf\xc3\xa9\",\"value\":21.5,\"timestamp\":0.000}"},
        PushTextCase{"NotUtf8", "a\xff", 0,
                     "{\"path\":\"a\xef\xbf\xbd\",\"value\":21.5,\"timestamp\":0.000}"}),
    [](const auto& info) { return std::string(info.param.name); });

// Sets only the path and type. A test that needs an output or a value sets those fields itself
// before web_state_Put().
web_Resource Input(const std::string& path, io_DataType_t type)
{
    web_Resource r;
    r.path = path;
    r.type = type;
    return r;
}

// Parsed, so that the tests compare values and not the spelling of the JSON. Text that does not
// parse throws, which fails the test.
json Snapshot()
{
    return json::parse(web_state_Snapshot().json);
}

TEST(StateTest, PlotsKeepOnePointASecondForAnHourOfInputsOnly)
{
    // The state belongs to the process and not to a test, so each of these tests clears what an
    // earlier one left.
    web_state_Reset();
    web_state_Put(Input("uc_input1/value", IO_DATA_TYPE_NUMERIC), true);
    web_Resource out = Input("settings/addon_type", IO_DATA_TYPE_NUMERIC);
    out.output = true;
    web_state_Put(out, true);
    // A whole second, so that t0 + 0.5 falls in the same second and t0 + 1 in the next.
    const double t0 = 1.7e9;
    web_state_Push("uc_input1/value", t0, "1");
    web_state_Push("uc_input1/value", t0 + 0.5, "2");  // the same second: replaces
    web_state_Push("uc_input1/value", t0 + 1, "3");
    web_state_Push("settings/addon_type", t0, "5");
    json h = Snapshot()["history"];
    ASSERT_EQ(h.size(), 1u) << h;
    EXPECT_EQ(h[0]["path"], "uc_input1/value");
    // The second push replaced the time as well as the value of the first: the point is at .5 and
    // not at .0.
    EXPECT_EQ(h[0]["points"], json::parse("[[1700000000.5,2],[1700000001.0,3]]"));

    // An hour before this push is t0 + 0.9. The point at t0 + 0.5 is older and goes, the one at t0
    // + 1 stays, and with the new one that makes two.
    web_state_Push("uc_input1/value", t0 + web_state_HistoryS + 0.9, "4");
    h = Snapshot()["history"];
    EXPECT_EQ(h[0]["points"].size(), 2u) << "points older than an hour stay: " << h;
    EXPECT_EQ(h[0]["points"][1][1], 4);
}

TEST(StateTest, SensorDataIsPlottedByKeyAndForgottenWithTheSensor)
{
    web_state_Reset();
    web_state_Put(Input("sensors/E01/data", IO_DATA_TYPE_JSON), true);
    web_Event ev = web_state_Push("sensors/E01/data", 1.7e9, "{\"Temperature\":21.5}");
    EXPECT_EQ(ev.name, "push");
    // The value is an object inside the event, not a text holding JSON, so its keys can be read
    // directly.
    EXPECT_EQ(json::parse(ev.json)["value"]["Temperature"], 21.5);
    json h = Snapshot()["history"];
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0]["key"], "Temperature");
    // Removing the resource also drops its plots. The event is for the open pages; a second
    // removal finds nothing and returns false.
    ASSERT_TRUE(web_state_Remove("sensors/E01/data", &ev));
    EXPECT_EQ(json::parse(ev.json)["change"], "deleted");
    EXPECT_TRUE(Snapshot()["history"].empty());
    EXPECT_FALSE(web_state_Remove("sensors/E01/data", &ev));
}

TEST(StateTest, ModeFollowsTheResources)
{
    web_state_Reset();
    EXPECT_EQ(web_state_Mode().mode, "not started");
    web_state_Put(Input("settings/addon_type", IO_DATA_TYPE_NUMERIC), true);
    EXPECT_EQ(web_state_Mode().mode, "add-on host");
    // The mode is worked out from the resources present: a converter input outweighs
    // settings/addon_type, which is still there.
    web_state_Put(Input("uc_input1/value", IO_DATA_TYPE_NUMERIC), true);
    EXPECT_EQ(web_state_Mode().mode, "analog converter");
    // Needed because the resources put above would still take part in choosing the mode.
    web_state_Reset();
    web_Event ev = web_state_Put(Input("settings/learn", IO_DATA_TYPE_TRIGGER), true);
    EXPECT_EQ(json::parse(ev.json)["mode"], "EnOcean gateway");
}

TEST(StateTest, AStartOfTheGatewayEndsLearnMode)
{
    web_state_Reset();
    web_Resource enable = Input("settings/enable", IO_DATA_TYPE_BOOLEAN);
    enable.output = true;
    web_state_Put(enable, true);
    web_state_SetLearnUntil(1.7e9);
    EXPECT_EQ(json::parse(web_state_ResourcesJson())["learnUntil"], 1.7e9);
    // Another resource being put must not end learn mode; only the second put of settings/enable
    // below does.
    web_state_Put(Input("settings/description", IO_DATA_TYPE_STRING), true);
    EXPECT_EQ(json::parse(web_state_ResourcesJson())["learnUntil"], 1.7e9);
    // The event itself carries learnUntil as 0, so a page learns of the end from the stream
    // without asking for the list again.
    web_Event ev = web_state_Put(enable, false);
    EXPECT_EQ(json::parse(ev.json)["learnUntil"], 0);
    EXPECT_EQ(json::parse(web_state_ResourcesJson())["learnUntil"], 0);
}

TEST(StateTest, TextsWithQuotesAndMarkupStayTexts)
{
    web_state_Reset();
    web_Resource r = Input("sensors/\"<b>/description", IO_DATA_TYPE_STRING);
    r.hasValue = true;
    // Already JSON, quotes included, and placed in the list as it is. Encoding it again would
    // leave those quotes in the parsed value checked below.
    r.valueJson = "\"<img src=x onerror=alert(1)>\"";
    r.timestamp = 1.7e9;
    web_state_Put(r, true);
    json list = json::parse(web_state_ResourcesJson());
    EXPECT_EQ(list["resources"][0]["path"], "sensors/\"<b>/description");
    EXPECT_EQ(list["resources"][0]["value"], "<img src=x onerror=alert(1)>");
}

// ---- the hand-over

// The text a stream gets for these events, in this order.
std::string Formatted(const std::vector<web_Event>& events)
{
    std::string out;
    for (const auto& e : events)
        out += web_stream_Format(e);
    return out;
}

// Everything a stream has now (the snapshot's text first when it has not been taken).
std::string Joined(const std::vector<web_StreamText>& texts)
{
    std::string text;
    for (const auto& t : texts)
        text += *t;
    return text;
}

std::string Take(const web_StreamRef& stream)
{
    std::vector<web_StreamText> texts;
    EXPECT_TRUE(web_stream_Next(stream, &texts, 0));
    return Joined(texts);
}

TEST(HandoverTest, CallsRunOnTheLoopThread)
{
    // Makes calls possible again in case an earlier test stopped the hand-over.
    web_handover_Restart();
    ASSERT_TRUE(le_event_IsLoopThread());
    std::atomic<bool> answered{false};
    web_Reply reply;
    std::thread http(
        [&]
        {
            // Blocks the HTTP thread until the loop has run the function. The function reports 200
            // only when it finds itself on the loop's thread.
            bool ok = web_handover_Call(
                [](web_Reply& r) {
                    r = {le_event_IsLoopThread() ? 200 : 500, "{}"};
                },
                &reply, WaitLimitMs);
            answered = ok;
            // Wakes the loop, which waits for work of its own otherwise.
            le_event_QueueFunction([](void*, void*) {}, nullptr, nullptr);
        });
    // This thread is the loop, so it has to run it here; a plain join would leave the call waiting
    // until its timeout.
    EXPECT_TRUE(RunLoopUntil([&] { return answered.load(); }));
    // Joined before reply is read, because the other thread holds references to the locals of this
    // test.
    http.join();
    EXPECT_EQ(reply.status, 200);
}

TEST(HandoverTest, StopEndsWaitsAndStreams)
{
    web_handover_Restart();
    web_StreamRef stream = web_stream_Open({"snapshot", "{}"});
    EXPECT_NE(Take(stream).find("event: snapshot\ndata: {}\n\n"), std::string::npos);
    std::atomic<int> results{0};
    std::thread caller(
        [&]
        {
            web_Reply reply;
            // The loop never runs here: only the stop ends the wait.
            if (!web_handover_Call([](web_Reply&) {}, &reply, WaitLimitMs)) results++;
        });
    std::thread reader(
        [&]
        {
            std::vector<web_StreamText> texts;
            while (web_stream_Next(stream, &texts, WaitLimitMs))
            {
            }
            results++;
        });
    // Whether the threads wait already or not: the stop ends both.
    web_handover_Stop();
    caller.join();
    reader.join();
    EXPECT_EQ(results.load(), 2);
    web_Reply reply;
    EXPECT_FALSE(web_handover_Call([](web_Reply&) {}, &reply, WaitLimitMs));
    web_handover_Restart();
    // Queued calls that nobody waits for any more still run, into nothing.
    while (le_event_ServiceLoop(0) == LE_OK)
    {
    }
}

// A turn's events go to every stream together at the turn's end, in order, once: one wake-up
// and one write per page for all of them, however many they are.
TEST(StreamTest, ABurstReachesEveryStreamWholeAndInOrderAtTheEndOfTheTurn)
{
    web_handover_Restart();
    web_StreamRef a = web_stream_Open({"snapshot", "{}"});
    web_StreamRef b = web_stream_Open({"snapshot", "{}"});
    Take(a);
    Take(b);
    std::vector<web_Event> burst;
    for (int i = 1; i <= 2000; i++)
        burst.push_back({"push", "{\"path\":\"bench/v\",\"value\":" + std::to_string(i) + "}"});
    for (const auto& e : burst)
        web_stream_Publish(e);
    EXPECT_EQ(Take(a), "");
    le_event_ServiceLoop(0);
    // Formatted once: both streams hold the very same bytes.
    std::vector<web_StreamText> textsA, textsB;
    ASSERT_TRUE(web_stream_Next(a, &textsA, 0));
    ASSERT_TRUE(web_stream_Next(b, &textsB, 0));
    ASSERT_EQ(textsA.size(), 1u);
    ASSERT_EQ(textsB.size(), 1u);
    EXPECT_EQ(textsA[0], textsB[0]);
    EXPECT_EQ(*textsA[0], Formatted(burst));
    le_event_ServiceLoop(0);
    EXPECT_EQ(Take(a), "");
    web_stream_Close(a);
    web_stream_Close(b);
}

// A lone event waits for nothing but the end of the turn it came in; under the manual clock no
// time passes meanwhile.
TEST(StreamTest, ALoneEventGoesInTheTurnItCameIn)
{
    le_clock_UseManual();
    web_handover_Restart();
    web_StreamRef stream = web_stream_Open({"snapshot", "{}"});
    Take(stream);
    for (int i = 0; i < 3; i++)
    {
        web_Event e{"learn", "{\"until\":" + std::to_string(i) + "}"};
        web_stream_Publish(e);
        le_event_ServiceLoop(0);
        EXPECT_EQ(Take(stream), Formatted({e}));
    }
    web_stream_Close(stream);
}

// A new stream starts with its snapshot, which already holds what the turn published before it:
// those events go only to the streams that were open.
TEST(StreamTest, ANewStreamGetsOnlyWhatCameAfterItsSnapshot)
{
    web_handover_Restart();
    web_StreamRef old = web_stream_Open({"snapshot", "{}"});
    Take(old);
    web_Event before{"push", "{\"value\":1}"}, after{"push", "{\"value\":2}"};
    web_stream_Publish(before);
    web_StreamRef fresh = web_stream_Open({"snapshot", "{\"value\":1}"});
    web_stream_Publish(after);
    le_event_ServiceLoop(0);
    EXPECT_EQ(Take(old), Formatted({before, after}));
    EXPECT_EQ(Take(fresh), "retry: 1000\n\n" + Formatted({{"snapshot", "{\"value\":1}"}, after}));
    web_stream_Close(old);
    web_stream_Close(fresh);
}

// A page that stopped reading is cut off once it is too far behind, and one that went is gone
// at once: the page that reads gets every event all the while.
TEST(StreamTest, ASlowOrGoneReaderHoldsUpNoOther)
{
    web_handover_Restart();
    web_StreamRef slow = web_stream_Open({"snapshot", "{}"});
    web_StreamRef gone = web_stream_Open({"snapshot", "{}"});
    web_StreamRef fast = web_stream_Open({"snapshot", "{}"});
    Take(fast);
    web_stream_Close(gone);
    std::string big(64 * 1024, 'x');
    size_t events = web_stream_MaxQueuedBytes / big.size() + 1;
    size_t got = 0;
    for (size_t i = 0; i < events; i++)
    {
        web_stream_Publish({"push", big});
        le_event_ServiceLoop(0);
        got += Take(fast).size();
    }
    EXPECT_EQ(got, events * web_stream_Format({"push", big}).size());
    std::vector<web_StreamText> texts;
    EXPECT_FALSE(web_stream_Next(slow, &texts, 0));
    EXPECT_FALSE(web_stream_Next(gone, &texts, 0));
    EXPECT_EQ(web_stream_OpenCount(), 1u);
    web_stream_Close(fast);
    EXPECT_EQ(web_stream_OpenCount(), 0u);
}

// Readers waiting on their streams are each woken by every turn's events, in order, while
// another page does not read. Each turn is published once both readers took the one before (and
// so wait again): a missed wake-up leaves them waiting far longer than the test does.
TEST(StreamTest, WaitingReadersAreWokenEachWhileAnotherDoesNotRead)
{
    web_handover_Restart();
    web_StreamRef stalled = web_stream_Open({"snapshot", "{}"});
    std::vector<web_StreamRef> readers{web_stream_Open({"snapshot", "{}"}),
                                       web_stream_Open({"snapshot", "{}"})};
    const std::vector<web_Event> turns{
        {"push", "{\"value\":1}"}, {"push", "{\"value\":2}"}, {"push", "{\"value\":3}"}};
    std::vector<std::string> got(readers.size());
    std::vector<std::atomic<size_t>> taken(readers.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < readers.size(); i++)
    {
        Take(readers[i]);
        threads.emplace_back(
            [&, i]
            {
                std::vector<web_StreamText> texts;
                while (taken[i] < turns.size() &&
                       web_stream_Next(readers[i], &texts, 10 * WaitLimitMs))
                {
                    got[i] += Joined(texts);
                    taken[i] += texts.size();
                }
            });
    }
    auto allTook = [&](size_t n)
    { return std::all_of(taken.begin(), taken.end(), [&](const auto& t) { return t >= n; }); };
    bool woken = true;
    for (size_t k = 0; k < turns.size() && woken; k++)
    {
        web_stream_Publish(turns[k]);
        le_event_ServiceLoop(0);
        woken = Eventually([&] { return allTook(k + 1); });
    }
    EXPECT_TRUE(woken);
    if (!woken) web_handover_Stop();
    for (auto& t : threads)
        t.join();
    for (const auto& text : got)
        EXPECT_EQ(text, Formatted(turns));
    if (woken)
    {
        EXPECT_EQ(Take(stalled),
                  "retry: 1000\n\n" + Formatted({{"snapshot", "{}"}}) + Formatted(turns));
    }
    for (const auto& r : readers)
        web_stream_Close(r);
    web_stream_Close(stalled);
}

// The body of bytes in HTTP/1.1's chunked coding, as far as they hold whole chunks; false when
// they are not such chunks.
bool Dechunk(const std::string& raw, std::string* bodyPtr)
{
    bodyPtr->clear();
    size_t at = 0;
    for (;;)
    {
        size_t lineEnd = raw.find("\r\n", at);
        if (lineEnd == std::string::npos) return true;
        size_t size = 0;
        for (size_t i = at; i < lineEnd; i++)
        {
            const char c = raw[i];
            if (!isxdigit(static_cast<unsigned char>(c))) return false;
            size = size * 16 + static_cast<size_t>(isdigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        if (lineEnd == at || size == 0) return false;
        const size_t end = lineEnd + 2 + size;
        if (raw.size() < end + 2) return true;
        if (raw.compare(end, 2, "\r\n") != 0) return false;
        bodyPtr->append(raw, lineEnd + 2, size);
        at = end + 2;
    }
}

// A page served on its socket gets every turn whole and in order as HTTP/1.1 chunks, whether
// the loop wrote them while its reader waited or the socket took only part of one and the reader
// wrote the rest while the page did not read; once the page is gone, so is the stream.
TEST(StreamTest, AServedPageGetsEveryByteInChunksWhileItsSocketFillsAndEmpties)
{
    web_handover_Restart();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    int size = 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    timeval limit{WaitLimitMs / 1000, 0};
    setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    web_StreamRef stream = web_stream_Open({"snapshot", "{}"});
    std::thread reader([&] { web_stream_Serve(stream, fds[0], 10 * WaitLimitMs, WaitLimitMs); });

    std::string raw, body;
    auto readUntil = [&](const std::string& expected)
    {
        char buf[4096];
        ssize_t n;
        while (Dechunk(raw, &body) && body.size() < expected.size() &&
               (n = recv(fds[1], buf, sizeof buf, 0)) > 0)
            raw.append(buf, static_cast<size_t>(n));
        return Dechunk(raw, &body) && body == expected;
    };
    std::string expected = "retry: 1000\n\n" + Formatted({{"snapshot", "{}"}});
    ASSERT_TRUE(readUntil(expected));
    // One at a time while the page reads, then many more than its socket holds, the first of
    // them larger than it all.
    std::vector<web_Event> turns;
    for (int i = 0; i < 60; i++)
    {
        turns.push_back(
            {"push", "{\"value\":" + std::to_string(i) + ",\"pad\":\"" +
                         std::string(i == 5 ? 100000 : static_cast<size_t>(i) * 40, 'x') + "\"}"});
        web_stream_Publish(turns.back());
        le_event_ServiceLoop(0);
        expected += Formatted({turns.back()});
        if (i < 5)
        {
            ASSERT_TRUE(readUntil(expected));
        }
    }
    EXPECT_TRUE(readUntil(expected));

    close(fds[1]);
    web_stream_Publish(turns.front());
    le_event_ServiceLoop(0);
    EXPECT_TRUE(Eventually([] { return web_stream_OpenCount() == 0; }));
    if (web_stream_OpenCount() != 0) web_handover_Stop();
    reader.join();
    close(fds[0]);
}

TEST(StreamTest, LineBreaksInsideValuesBecomeDataLines)
{
    // CR and LF together are one break, not two. Each line needs its own "data: " prefix, because
    // an empty line would end the event early; the break sits between JSON tokens, so the joined
    // text still parses.
    EXPECT_EQ(web_stream_Format({"push", "{\"v\":\r\n1}"}),
              "event: push\ndata: {\"v\":\ndata: 1}\n\n");
}
}  // namespace
