// The io client against the real datahubd over its socket.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io.h"
#include "io_backend.h"
#include "io_wire.h"
#include "le_msg.h"
#include "test_support.h"

namespace
{
// Handlers of every type write their values here as text, so one vector records what came and in
// which order. A handler gets it as a raw ctx pointer, so it must stay alive while the loop can
// still call that handler.
struct Seen
{
    std::vector<std::string> values;
};

void OnBool(double, bool v, void* ctx)
{
    static_cast<Seen*>(ctx)->values.push_back(v ? "true" : "false");
}
void OnNumber(double ts, double v, void* ctx)
{
    // This holds for a default delivered during the add as well as for a pushed value.
    EXPECT_GT(ts, 0);
    char buf[32];
    // %g drops trailing zeros, so 5.0 is recorded as "5" and 2.5 as "2.5".
    snprintf(buf, sizeof buf, "%g", v);
    static_cast<Seen*>(ctx)->values.push_back(buf);
}
void OnTrigger(double, void* ctx)
{
    static_cast<Seen*>(ctx)->values.push_back("trigger");
}

class DaemonTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        StartDaemon();
        io_ConnectService();
    }
    void TearDown() override { io_DisconnectService(); }

    // Also used to restart on the same root, where the new daemon finds what the old one stored.
    // The new Program is built before the assignment destroys the old one, so a caller that
    // restarts must first kill the old daemon and wait for it.
    void StartDaemon()
    {
        daemon_ =
            std::make_unique<Program>("datahubd", std::vector<std::string>{"--root", root_.Dir()});
        ASSERT_TRUE(daemon_->WaitForLine("ready"));
    }
    // dhub as the cloud; returns its exit code.
    int Dhub(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr)
    {
        // The root goes ahead of the subcommand: {"get", "in/temp"} becomes {"--root", dir, "get",
        // "in/temp"}.
        args.insert(args.begin(), {"--root", root_.Dir()});
        return RunProgram("dhub", args, out, err);
    }
    // Returns the output with its newline, as in "21\n", and drops the exit code. Tests that need
    // to tell failures apart call Dhub directly.
    std::string Get(const std::string& path)
    {
        std::string out;
        Dhub({"get", path}, &out);
        return out;
    }

    // Declared before daemon_ so that it is destroyed after it: the daemon's directory outlasts
    // the Program.
    TempRoot root_;
    std::unique_ptr<Program> daemon_;
};

TEST_F(DaemonTest, CloudPushesReachHandlersOnTheLoop)
{
    ASSERT_EQ(io_CreateOutput("settings/period", IO_DATA_TYPE_NUMERIC, "s"), LE_OK);
    io_SetNumericDefault("settings/period", 5);
    Seen seen;
    io_AddNumericPushHandler("settings/period", OnNumber, &seen);
    // Called before the add returned, with the default.
    EXPECT_EQ(seen.values, (std::vector<std::string>{"5"}));

    ASSERT_EQ(Dhub({"push", "settings/period", "2.5"}), 0);
    // The push came from another process, so its handler runs only once this process turns its
    // loop.
    ASSERT_TRUE(RunLoopUntil([&] { return seen.values.size() == 2; }));
    EXPECT_EQ(seen.values[1], "2.5");
}

TEST_F(DaemonTest, TriggersAndOptionalMarks)
{
    ASSERT_EQ(io_CreateOutput("settings/learn", IO_DATA_TYPE_TRIGGER, ""), LE_OK);
    io_MarkOptional("settings/learn");
    Seen seen;
    io_AddTriggerPushHandler("settings/learn", OnTrigger, &seen);
    // A trigger has no value to replay, so adding the handler calls nothing, unlike the numeric
    // case with its default.
    EXPECT_TRUE(seen.values.empty());
    ASSERT_EQ(Dhub({"push", "settings/learn"}), 0);
    // Two equal triggers must arrive as two calls, not merged into one.
    ASSERT_EQ(Dhub({"push", "settings/learn"}), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return seen.values.size() == 2; }));
}

TEST_F(DaemonTest, RemovedHandlerHearsNothingMore)
{
    io_CreateOutput("s/enable", IO_DATA_TYPE_BOOLEAN, "");
    Seen a, b;
    auto refA = io_AddBooleanPushHandler("s/enable", OnBool, &a);
    io_AddBooleanPushHandler("s/enable", OnBool, &b);
    io_RemoveBooleanPushHandler(refA);
    ASSERT_EQ(Dhub({"push", "s/enable", "true"}), 0);
    // Waiting for b proves that the push was delivered. Checking a alone would pass even if
    // nothing had arrived yet.
    ASSERT_TRUE(RunLoopUntil([&] { return b.values.size() == 1; }));
    EXPECT_TRUE(a.values.empty());
}

TEST_F(DaemonTest, WrongTypeIsRefusedAndNotStored)
{
    io_CreateInput("in/temp", IO_DATA_TYPE_NUMERIC, "C");
    io_PushNumeric("in/temp", 0, 21);
    // The pushes return no result to check, so refusal shows only in what is read back: 21 must
    // still be there after the boolean and the JSON.
    io_PushBoolean("in/temp", 0, true);
    io_PushJson("in/temp", 0, "{}");
    io_PushNumeric("missing", 0, 1);
    io_CreateInput("in/json", IO_DATA_TYPE_JSON, "");
    io_PushJson("in/json", 0, "{\"unterminated\":");
    // Pushes do not wait; a call that does comes after them.
    io_CreateInput("in/json", IO_DATA_TYPE_JSON, "");
    EXPECT_EQ(Get("in/temp"), "21\n");
    // Exit code 2 means the resource exists but holds no value, here because the broken JSON was
    // refused; 1 means there is no such resource.
    EXPECT_EQ(Dhub({"get", "in/json"}), 2) << "no value";
    EXPECT_EQ(Dhub({"get", "missing"}), 1);
}

TEST_F(DaemonTest, AcknowledgedChangesSurviveAKillOfTheDaemon)
{
    io_CreateOutput("s/desc", IO_DATA_TYPE_STRING, "");
    io_SetStringDefault("s/desc", "EnOcean gateway");
    io_CreateInput("sensors/E01020304/data", IO_DATA_TYPE_JSON, "");
    io_PushJson("sensors/E01020304/data", 0, "{\"temperature\":21.5}");
    // Pushes are one-way; the next call that waits acknowledges them.
    io_MarkOptional("s/desc");
    io_DisconnectService();

    // SIGKILL leaves no chance to save on exit, so whatever the list shows later was stored before
    // this point.
    daemon_->Kill(SIGKILL);
    daemon_->Wait();
    StartDaemon();

    std::string out;
    ASSERT_EQ(Dhub({"list"}, &out), 0);
    // Tab-separated columns: path, direction, type, units, value. Empty units leave two tabs in a
    // row.
    EXPECT_EQ(out,
              "s/desc\toutput\tstring\t\t\"EnOcean gateway\"\n"
              "sensors/E01020304/data\tinput\tjson\t\t{\"temperature\":21.5}\n");

    // The gateway comes back and finds its setting as it left it.
    io_ConnectService();
    EXPECT_EQ(io_CreateOutput("s/desc", IO_DATA_TYPE_STRING, ""), LE_OK);
    Seen seen;
    io_AddStringPushHandler(
        "s/desc",
        [](double, const char* v, void* c) { static_cast<Seen*>(c)->values.push_back(v); }, &seen);
    // No default is set after the restart, so this value can only come from the store, and it
    // arrives during the add without a turn of the loop.
    EXPECT_EQ(seen.values, (std::vector<std::string>{"EnOcean gateway"}));
}

TEST_F(DaemonTest, ClientThatDisappearsLosesItsHandlersOthersKeepTheirs)
{
    io_CreateOutput("s/enable", IO_DATA_TYPE_BOOLEAN, "");
    {
        // A session of its own: the forked child's io connection is this process's.
        ChildProcess other(
            []
            {
                le_msg_SessionRef_t own = le_msg_Connect(io_wire::ServiceName, io_wire::Protocol);
                std::vector<uint8_t> reply;
                for (uint64_t i = 1; i <= 100; i++)
                {
                    le_pack_Writer w = le_msg_NewRequest(own, io_wire::AddPushHandler);
                    w.String("s/enable", IO_MAX_RESOURCE_PATH_LEN);
                    w.U32(IO_DATA_TYPE_BOOLEAN);
                    w.U64(1000 + i);
                    // Returning before SignalReady makes a refused request show up in the parent
                    // as a failed WaitReady.
                    if (le_msg_RequestSync(own, w, reply, nullptr) != LE_OK) return 1;
                }
                ChildProcess::SignalReady();
                // Keeps the session open with its 100 handlers until the kill, so the child never
                // removes them itself.
                pause();
                return 0;
            });
        ASSERT_TRUE(other.WaitReady());
        other.Kill(SIGKILL);
        other.Wait();
    }
    Seen seen;
    io_AddBooleanPushHandler("s/enable", OnBool, &seen);
    // The push must still succeed and reach the live handler after the other session has died.
    ASSERT_EQ(Dhub({"push", "s/enable", "true"}), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return seen.values.size() == 1; }));
}

TEST_F(DaemonTest, DeletedResourceComesBackNew)
{
    io_CreateOutput("addon/output1", IO_DATA_TYPE_BOOLEAN, "");
    ASSERT_EQ(Dhub({"push", "addon/output1", "true"}), 0);
    io_DeleteResource("addon/output1");
    // Deleting a resource that is already gone must do no harm.
    io_DeleteResource("addon/output1");
    EXPECT_EQ(Dhub({"get", "addon/output1"}), 1);
    // Another type under the same path is accepted, and the exit code 2 below shows that the old
    // true did not carry over.
    ASSERT_EQ(io_CreateOutput("addon/output1", IO_DATA_TYPE_NUMERIC, ""), LE_OK);
    EXPECT_EQ(Dhub({"get", "addon/output1"}), 2);
}

TEST_F(DaemonTest, ManyHandlersAtOnce)
{
    // Six settings and three per sensor for 256 sensors.
    Seen seen;
    for (int i = 0; i < 256; i++)
    {
        std::string base = "sensors/E" + std::to_string(10000000 + i);
        io_CreateOutput((base + "/enable").c_str(), IO_DATA_TYPE_BOOLEAN, "");
        // Set before the handler is added, so each add calls it at once and 256 values are there
        // before the loop turns.
        io_SetBooleanDefault((base + "/enable").c_str(), true);
        io_AddBooleanPushHandler((base + "/enable").c_str(), OnBool, &seen);
    }
    EXPECT_EQ(seen.values.size(), 256u);
    // The last of the paths E10000000 to E10000255. One push must add exactly one value, 257 in
    // all.
    ASSERT_EQ(Dhub({"push", "sensors/E10000255/enable", "false"}), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return seen.values.size() == 257; }));
    EXPECT_EQ(seen.values.back(), "false");
}
// Under systemd's watchdog (WatchdogSec=: WATCHDOG_USEC and NOTIFY_SOCKET in the environment) the
// daemon's loop tells the manager once that it is ready (Type=notify) and then that it turns, at
// half the interval.
TEST(DaemonWatchdogTest, TheLoopNotifiesTheManager)
{
    TempRoot root;
    const std::string path = root.Path("notify.sock");
    // Datagrams keep message boundaries, so each recv below returns one whole notification.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // Strictly less, so that the zeroed address keeps a terminating null after the copied path.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    path.copy(addr.sun_path, path.size());
    // Bound before the daemon starts, so its first notification has somewhere to go and waits in
    // the socket's queue.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    // In microseconds: 200 ms, so a notification is due about every 100 ms and three take roughly
    // 300 ms.
    setenv("WATCHDOG_USEC", "200000", 1);
    Program daemon("datahubd", {"--root", root.Dir()});
    // The daemon took its environment when it was started; clearing it here keeps later programs
    // from inheriting it.
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    ASSERT_TRUE(daemon.WaitForLine("ready"));

    int notifications = 0, ready = 0;
    Deadline deadline(WaitLimitMs);
    while (notifications < 3 && !deadline.Passed())
    {
        pollfd p = {fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the loop condition, where the deadline
        // decides.
        if (poll(&p, 1, deadline.LeftMs()) <= 0) continue;
        char buf[256];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) continue;
        const std::string message(buf, static_cast<size_t>(n));
        // Both texts are looked for in each message, since one datagram may carry several
        // assignments.
        if (message.find("WATCHDOG=1") != std::string::npos) notifications++;
        if (message.find("READY=1") != std::string::npos) ready++;
    }
    close(fd);
    EXPECT_GE(notifications, 3);
    EXPECT_EQ(ready, 1);
}
}  // namespace
