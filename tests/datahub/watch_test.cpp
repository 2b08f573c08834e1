// Watching resources come and go: the resource tree's change watchers, and the datahub
// service's WatchResources with the real datahubd, beside the plain Watch that dhub speaks.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dhub_wire.h"
#include "hub.h"
#include "le_event.h"
#include "le_msg.h"
#include "test_support.h"

namespace
{
io_Value Number(double n)
{
    io_Value v;
    v.type = IO_DATA_TYPE_NUMERIC;
    v.number = n;
    return v;
}

// Pushes and changes go into the same list, so a test can check their order relative to each other
// and not just their number.
struct Heard
{
    std::vector<std::string> lines;
};

void OnPush(const hub_PushEvent& push, void* ctx)
{
    static_cast<Heard*>(ctx)->lines.push_back("push " + push.path + " " +
                                              hub_ValueJson(push.value));
}

void OnChange(hub_Change_t change, const hub_Resource& r, void* ctx)
{
    // Indexed by the change code, so the order of the names must match the values of hub_Change_t.
    // OnEvent below has the same table for the code in a message.
    static const char* names[] = {"created", "deleted", "updated"};
    std::string line = std::string(names[change]) + " " + r.path;
    // A deleted resource is reported with what it held, so its default still appears in the
    // "deleted" line.
    if (r.hasDefault) line += " default " + hub_ValueJson(r.defaultValue);
    static_cast<Heard*>(ctx)->lines.push_back(line);
}

TEST(HubChangesTest, CreatedUpdatedAndDeletedUnderThePrefixInOrder)
{
    ASSERT_EQ(hub_Open(":memory:"), LE_OK);
    Heard heard, plain;
    uint64_t id = hub_AddWatch("a/", OnPush, &heard);
    // Changes are switched on for a watch that already exists, using its id. Without this call the
    // watch hears pushes only, like the plain one next to it.
    hub_WatchChanges(id, OnChange);
    hub_AddWatch("a/", OnPush, &plain);  // a watch without changes hears pushes only

    ASSERT_EQ(hub_Create(HUB_OUTPUT, "a/x", IO_DATA_TYPE_NUMERIC, "s"), LE_OK);
    // The same again is no news; another kind is refused and no news either.
    ASSERT_EQ(hub_Create(HUB_OUTPUT, "a/x", IO_DATA_TYPE_NUMERIC, "s"), LE_OK);
    ASSERT_EQ(hub_Create(HUB_INPUT, "a/x", IO_DATA_TYPE_NUMERIC, "s"), LE_DUPLICATE);
    ASSERT_EQ(hub_Create(HUB_INPUT, "b/y", IO_DATA_TYPE_NUMERIC, ""), LE_OK);  // not watched
    // Setting a default is reported as an update. The push that follows is not: it arrives through
    // OnPush alone.
    ASSERT_EQ(hub_SetDefault("a/x", Number(5)), LE_OK);
    ASSERT_EQ(hub_Push("a/x", 0, Number(7)), LE_OK);
    ASSERT_EQ(hub_Delete("a/x"), LE_OK);
    ASSERT_EQ(hub_Delete("a/x"), LE_OK);  // absent: no news
    ASSERT_EQ(hub_Delete("b/y"), LE_OK);

    // Seven calls succeed or are refused without a line: the repeated create, the refused kind,
    // the repeated delete and those on b/y are among them. The deleted line shows the default 5
    // but not the value 7, because OnChange does not write values.
    EXPECT_EQ(heard.lines, (std::vector<std::string>{"created a/x", "updated a/x default 5",
                                                     "push a/x 7", "deleted a/x default 5"}));
    EXPECT_EQ(plain.lines, (std::vector<std::string>{"push a/x 7"}));

    // Removing the watch ends its changes along with its pushes, so the new a/z leaves the list at
    // four lines.
    hub_RemoveWatch(id);
    ASSERT_EQ(hub_Create(HUB_OUTPUT, "a/z", IO_DATA_TYPE_BOOLEAN, ""), LE_OK);
    EXPECT_EQ(heard.lines.size(), 4u);
    hub_Close();
}

// A client of the datahub service with the real daemon.
class WatchServiceTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        daemon_ =
            std::make_unique<Program>("datahubd", std::vector<std::string>{"--root", root_.Dir()});
        ASSERT_TRUE(daemon_->WaitForLine("ready"));
    }
    int Dhub(std::vector<std::string> args)
    {
        // The root option has to stand before the subcommand, so it goes in at the front.
        args.insert(args.begin(), {"--root", root_.Dir()});
        std::string out;
        return RunProgram("dhub", args, &out);
    }
    // Static, so that it can be given as a plain function; the context brings the list to write
    // to. A failed ASSERT leaves only this handler, but still fails the test.
    static void OnEvent(le_msg_SessionRef_t, uint32_t msgId, le_pack_Reader& p, void* ctx)
    {
        auto* heard = static_cast<Heard*>(ctx);
        std::string path;
        if (msgId == dhub_wire::PushEvent)
        {
            uint32_t type;
            double ts;
            std::string value;
            // The fields carry no names, so they must be read in the order they were written. The
            // type and the time are read only to get to the value behind them.
            ASSERT_TRUE(p.String(path, 1024) && p.U32(type) && p.Double(ts) &&
                        p.String(value, dhub_wire::MaxJsonText));
            heard->lines.push_back("push " + path + " " + value);
            return;
        }
        ASSERT_EQ(msgId, dhub_wire::ResourceEvent);
        uint8_t change, kind;
        uint32_t type;
        std::string units, value, def;
        bool hasValue, hasDefault, optional;
        double ts;
        // AtEnd makes the test fail if the message has a field more than is read here.
        ASSERT_TRUE(p.U8(change) && p.String(path, 1024) && p.U8(kind) && p.U32(type) &&
                    p.String(units, 1024) && p.Bool(hasValue) &&
                    p.String(value, dhub_wire::MaxJsonText) && p.Double(ts) && p.Bool(hasDefault) &&
                    p.String(def, dhub_wire::MaxJsonText) && p.Bool(optional) && p.AtEnd());
        static const char* names[] = {"created", "deleted", "updated"};
        std::string line = std::string(names[change]) + " " + path + " " +
                           (kind ? "output" : "input") + " " +
                           hub_TypeName(static_cast<io_DataType_t>(type));
        if (!units.empty()) line += " " + units;
        // The flags decide whether the texts count, so a resource without a value gets no "value"
        // part at all.
        if (hasValue) line += " value " + value;
        if (hasDefault) line += " default " + def;
        heard->lines.push_back(line);
    }
    // Watches with WatchResources (existing: the resources there first) or the plain Watch.
    le_msg_SessionRef_t Watch(Heard* heard, bool resources, bool existing)
    {
        // Each call opens a session of its own, which lets several watches run side by side with
        // separate lists.
        le_msg_SessionRef_t s = le_msg_Connect(dhub_wire::ServiceName, dhub_wire::Protocol);
        // The handler is set before the request goes out, because resources that already exist may
        // be sent as soon as the watch is accepted.
        le_msg_SetEventHandler(s, OnEvent, heard);
        le_pack_Writer w =
            le_msg_NewRequest(s, resources ? dhub_wire::WatchResources : dhub_wire::Watch);
        w.String("w/", 1024);
        // Only WatchResources has this field; the plain Watch request ends after the prefix.
        if (resources) w.Bool(existing);
        std::vector<uint8_t> reply;
        // Once the reply is here the watch is in place, so whatever a test does next will be
        // heard.
        EXPECT_EQ(le_msg_RequestSync(s, w, reply, nullptr), LE_OK);
        return s;
    }

    TempRoot root_;
    std::unique_ptr<Program> daemon_;
};

TEST_F(WatchServiceTest, ExistingResourcesFirstThenChangesAndPushesInOrder)
{
    ASSERT_EQ(Dhub({"create", "output", "w/enable", "boolean", "--default", "true"}), 0);
    ASSERT_EQ(Dhub({"create", "input", "w/value", "numeric", "--units", "percent"}), 0);
    ASSERT_EQ(Dhub({"create", "input", "other/x", "numeric"}), 0);
    // Pushed before the watches start, so it must show up as the value in the "created w/enable"
    // line and not as a push.
    ASSERT_EQ(Dhub({"push", "w/enable", "false"}), 0);

    Heard resources, fresh, plain;
    Watch(&resources, true, true);
    Watch(&fresh, true, false);
    Watch(&plain, false, false);
    ASSERT_EQ(Dhub({"create", "output", "w/learn", "trigger"}), 0);
    ASSERT_EQ(Dhub({"push", "w/learn"}), 0);
    ASSERT_EQ(Dhub({"delete", "w/value"}), 0);
    ASSERT_EQ(Dhub({"push", "w/enable", "true"}), 0);

    // A trigger has no value, so its push line ends in a space. other/x appears nowhere, as it is
    // outside the prefix.
    const std::vector<std::string> changes = {
        "created w/learn output trigger",
        "push w/learn ",
        "deleted w/value input numeric percent",
        "push w/enable true",
    };
    std::vector<std::string> all = {
        "created w/enable output boolean value false default true",
        "created w/value input numeric percent",
    };
    all.insert(all.end(), changes.begin(), changes.end());
    // The waits use "at least" so that a surplus line ends the wait and then fails the comparison.
    // Each list is waited for separately, since each has its own session.
    ASSERT_TRUE(RunLoopUntil([&] { return resources.lines.size() >= all.size(); }));
    ASSERT_TRUE(RunLoopUntil([&] { return plain.lines.size() >= 2; }));
    ASSERT_TRUE(RunLoopUntil([&] { return fresh.lines.size() >= changes.size(); }));
    EXPECT_EQ(resources.lines, all);
    EXPECT_EQ(fresh.lines, changes);
    // The plain Watch (dhub watch) hears pushes only, as it always did.
    EXPECT_EQ(plain.lines, (std::vector<std::string>{"push w/learn ", "push w/enable true"}));
}

TEST_F(WatchServiceTest, DhubWatchPrintsPushesOnlyWhileResourcesComeAndGo)
{
    // With a count of 1, a line wrongly printed for a create or a delete would end the watch and
    // fail the check of its first characters.
    Program watch("dhub", {"--root", root_.Dir(), "watch", "w/", "--count", "1"});
    // dhub watch prints nothing before its watch is in place; a push it misses is retried.
    ASSERT_EQ(Dhub({"create", "output", "w/n", "numeric"}), 0);
    ASSERT_EQ(Dhub({"delete", "w/n"}), 0);
    ASSERT_EQ(Dhub({"create", "output", "w/m", "numeric"}), 0);
    int pushed = 0;
    ASSERT_TRUE(Eventually(
        [&]
        {
            // Each try pushes a new number. Which one the watch catches first depends on timing,
            // so only the path and the tab are checked at the end.
            Dhub({"push", "w/m", std::to_string(++pushed)});
            return watch.Output().find('\n') != std::string::npos;
        },
        WaitLimitMs, 100));
    EXPECT_EQ(watch.Wait(), 0);
    EXPECT_EQ(watch.Output().substr(0, 4), "w/m\t");
}
}  // namespace
