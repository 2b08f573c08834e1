// quenmira-sim end to end: the program under a temporary root, reached as the gateway and the
// tests reach it (ctl, the pin services, dev/ttyAT, dev/i2c-4).
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hex_bytes.h"
#include "le_event.h"
#include "le_gpio.h"
#include "le_gpio_wire.h"
#include "le_i2c.h"
#include "le_i2c_wire.h"
#include "le_msg.h"
#include "le_pack.h"
#include "le_sim_wire.h"
#include "le_tty.h"
#include "test_support.h"

namespace
{
using Bytes = std::vector<uint8_t>;
using Words = std::vector<std::string>;

// The pins that the simulator offers, each with a service socket of its own. --without-pin takes
// one away, and any other number is a usage error.
const int Pins[] = {8, 13, 25, 33, 42};

std::string Join(const Words& words)
{
    std::string s;
    for (const auto& w : words)
        s += (s.empty() ? "" : " ") + w;
    return s;
}

// Leaves nothing of the session behind for the leak checker at exit.
void CloseSession(le_msg_SessionRef_t session)
{
    // A session is still null after a refused connect, as for a pin left out, so callers may hand
    // over the result without checking it.
    if (session == nullptr) return;
    le_msg_CloseSession(session);
    le_event_ServiceLoop(0);
}

bool IsKind(const std::string& path, mode_t kind)
{
    struct stat st;
    // lstat looks at the entry itself: a symbolic link counts as a link, whatever it leads to. A
    // path that does not exist is of no kind and gives false.
    return lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

std::string LinkTarget(const std::string& path)
{
    char buf[256];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    // readlink does not terminate the text, so the length must come from its result. A missing
    // path, or one that is no link, gives an empty string.
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// Everything a running simulator makes that a later one must not trip over.
std::vector<std::string> RuntimeEntries()
{
    std::vector<std::string> e = {"dev/ttyAT", "dev/ttyHS0", "dev/ttyHS1", "dev/i2c-4",
                                  "run/quenmira/quenmira-sim.sock"};
    for (int p : Pins)
        e.push_back("run/quenmira/" + le_gpio_wire::ServiceName(p) + ".sock");
    return e;
}

// Every test has its own root directory, and the program runs as a separate process under it. The
// tests reach it only from outside: through ctl runs, the service sockets and the device paths.
class SimTest : public ::testing::Test
{
  protected:
    void Start(const Words& args = {"--card", "enocean"})
    {
        Words all = {"--root", root_.Dir()};
        all.insert(all.end(), args.begin(), args.end());
        // On a second Start the new program is launched before the old Program object is
        // destroyed, so the earlier run must have ended by then or the root is still taken.
        sim_ = std::make_unique<Program>("quenmira-sim", all);
        // Waiting for this line lets a test use the devices at once. A failed assertion leaves
        // only Start, not the calling test, which goes on and fails at its next use.
        ASSERT_TRUE(sim_->WaitForLine("ready")) << Join(args);
    }

    // Runs the program a second time as the ctl client and returns its exit code. Output and error
    // text are collected in any case and passed on only where the caller gave a string.
    int Ctl(const Words& words, std::string* out = nullptr, std::string* err = nullptr)
    {
        Words all = {"--root", root_.Dir(), "ctl"};
        all.insert(all.end(), words.begin(), words.end());
        std::string o, e;
        int code = RunProgram("quenmira-sim", all, &o, &e);
        if (out) *out = o;
        if (err) *err = e;
        return code;
    }

    // For commands that have to succeed: any exit code but 0 fails the test and shows the words
    // and the error text. Tests also call it for the effect alone and drop the output.
    std::string CtlOut(const Words& words)
    {
        std::string out, err;
        EXPECT_EQ(Ctl(words, &out, &err), 0) << Join(words) << ": " << err;
        return out;
    }

    // Declared before sim_, so it is destroyed after it: the directory is still there while the
    // program is being ended.
    TempRoot root_;
    std::unique_ptr<Program> sim_;
};

// ---- life cycle

TEST_F(SimTest, ReadyMeansEveryDeviceExists)
{
    Start();
    for (const char* tty : {"dev/ttyAT", "dev/ttyHS0", "dev/ttyHS1"})
    {
        SCOPED_TRACE(tty);
        ASSERT_TRUE(IsKind(root_.Path(tty), S_IFLNK));
        EXPECT_EQ(LinkTarget(root_.Path(tty)).rfind("/dev/pts/", 0), 0u);
        struct stat st;
        // stat follows the link, unlike IsKind, so this shows that a live character device stands
        // at its far end.
        ASSERT_EQ(stat(root_.Path(tty).c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
    EXPECT_NE(LinkTarget(root_.Path("dev/ttyAT")), LinkTarget(root_.Path("dev/ttyHS0")));
    for (const auto& e : RuntimeEntries())
    {
        // The tty entries are links and were checked above; the remaining entries must be sockets.
        if (e.rfind("dev/tty", 0) != 0)
        {
            EXPECT_TRUE(IsKind(root_.Path(e), S_IFSOCK)) << e;
        }
    }
    EXPECT_TRUE(IsKind(root_.Path("mnt/userrw"), S_IFDIR));
}

TEST_F(SimTest, TermEndsInOrderAndRemovesItsLinksAndSockets)
{
    Start();
    sim_->Kill(SIGTERM);
    EXPECT_EQ(sim_->Wait(), 0);
    for (const auto& e : RuntimeEntries())
    {
        // lstat also finds a link whose target is gone. With stat, a dangling dev/ttyAT would look
        // as if it had been removed.
        struct stat st;
        EXPECT_NE(lstat(root_.Path(e).c_str(), &st), 0) << e << " left behind";
    }
    EXPECT_TRUE(IsKind(root_.Path("mnt/userrw"), S_IFDIR)) << "the gateway's data stays";
    // The same root must be usable again after an orderly end, and the count of 0 comes from the
    // new run.
    Start();
    EXPECT_EQ(CtlOut({"reboots"}), "0\n");
}

TEST_F(SimTest, AKilledRunIsReplacedByTheNext)
{
    Start();
    const std::string oldTty = LinkTarget(root_.Path("dev/ttyAT"));
    sim_->Kill(SIGKILL);
    // The killed process has to be gone before the next Start, which would otherwise find the root
    // still served.
    sim_->Wait();
    // Checks the precondition of the test: without a stale socket left lying about, the second
    // Start would prove nothing.
    ASSERT_TRUE(IsKind(root_.Path("dev/i2c-4"), S_IFSOCK)) << "a killed run cannot tidy up";
    Start();
    // An answer from ctl shows that the new run has replaced the stale control socket and listens
    // on its own.
    EXPECT_EQ(CtlOut({"gpio", "8"}), "input low\n");
    EXPECT_EQ(LinkTarget(root_.Path("dev/ttyAT")).rfind("/dev/pts/", 0), 0u);
    struct stat st;
    EXPECT_EQ(stat(root_.Path("dev/ttyAT").c_str(), &st), 0) << "the link leads to a live pty";
}

TEST_F(SimTest, ASecondSimulatorOnTheSameRootLeavesTheFirstAlone)
{
    Start();
    const std::string tty = LinkTarget(root_.Path("dev/ttyAT"));
    std::string out, err;
    // The second run asks for another card, yet it must give up with code 1 before touching
    // anything: the tty link still leads to the first run's pty, and ctl still gets its answer.
    EXPECT_EQ(RunProgram("quenmira-sim", {"--root", root_.Dir(), "--card", "none"}, &out, &err), 1);
    EXPECT_NE(err.find("already serves"), std::string::npos) << err;
    EXPECT_EQ(out, "");
    EXPECT_EQ(LinkTarget(root_.Path("dev/ttyAT")), tty);
    EXPECT_EQ(CtlOut({"reboots"}), "0\n");
}

TEST_F(SimTest, SomethingElseAtADevicePathIsNotReplaced)
{
    ASSERT_EQ(mkdir(root_.Path("dev").c_str(), 0770), 0);
    // An ordinary file sits where the simulator wants a link. It is neither a leftover of an
    // earlier run nor a link, so it must survive with its content.
    std::ofstream(root_.Path("dev/ttyHS1")) << "keep me";
    std::string out, err;
    EXPECT_EQ(RunProgram("quenmira-sim", {"--root", root_.Dir(), "--card", "enocean"}, &out, &err),
              1);
    EXPECT_EQ(out, "");
    std::ifstream in(root_.Path("dev/ttyHS1"));
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
    // Starting is all or nothing: when one path is taken, none of the other entries may remain,
    // whether or not they were created before the clash was met.
    for (const auto& e : RuntimeEntries())
    {
        struct stat st;
        if (e != "dev/ttyHS1")
        {
            EXPECT_NE(lstat(root_.Path(e).c_str(), &st), 0) << e;
        }
    }
}

struct BadLine
{
    const char* name;
    Words args;  // after --root DIR, unless noRoot
    bool noRoot;
    const char* says = "";  // in the error
};

void PrintTo(const BadLine& c, std::ostream* os)
{
    *os << c.name;
}

// WithParamInterface adds only the parameter, since SimTest already brings in testing::Test.
// Deriving from TestWithParam would bring in that base a second time.
class SimCommandLineTest : public SimTest, public ::testing::WithParamInterface<BadLine>
{
};

TEST_P(SimCommandLineTest, IsRefusedAsUsageWithoutBuildingAnything)
{
    const BadLine& c = GetParam();
    Words args = c.args;
    if (!c.noRoot) args.insert(args.begin(), {"--root", root_.Dir()});
    // The variable would supply a root to the child process, and the missing --root would then be
    // no error. It is set again right after the run, because this process needs it too.
    if (c.noRoot) unsetenv("QUENMIRA_ROOT");
    std::string out, err;
    int code = RunProgram("quenmira-sim", args, &out, &err);
    setenv("QUENMIRA_ROOT", root_.Dir().c_str(), 1);
    EXPECT_EQ(code, 2) << err;
    EXPECT_FALSE(err.empty());
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(out.find("ready"), std::string::npos);
    struct stat st;
    // Not even the dev directory may exist, so the whole command line has to be judged before
    // anything is created under the root.
    EXPECT_NE(lstat(root_.Path("dev").c_str(), &st), 0);
}

// Addresses are hex with or without 0x and in either case, so 6d and 0x6D clash. Converters may
// sit at 0x68 to 0x6F and the expander at 0x20 to 0x23. The card's converter and the uc2i part
// both start out at 0x68, which is why AddonClash needs no address option at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimCommandLineTest,
    ::testing::Values(BadLine{"NoCard", {}, false},
                      BadLine{"UnknownCard", {"--card", "modbus"}, false},
                      BadLine{"CardAndMaker", {"--card", "enocean", "--maker", "x"}, false},
                      BadLine{"NotAModulePin", {"--card", "none", "--without-pin", "7"}, false},
                      BadLine{"NoRoot", {"--card", "enocean"}, true},
                      BadLine{"ConverterAddressWithoutConverter",
                              {"--card", "enocean", "--converter-address", "69"},
                              false,
                              "--converter-address needs --card converter"},
                      BadLine{"ConverterAddressOffRange",
                              {"--card", "converter", "--converter-address", "0x70"},
                              false,
                              "cannot sit at 0x70 (0x68 to 0x6F)"},
                      BadLine{"ConverterAddressNotHex",
                              {"--card", "converter", "--converter-address", "6g"},
                              false,
                              "'6g' is not an address in hex"},
                      BadLine{"UnknownAddon", {"--card", "none", "--addon", "uc3i"}, false},
                      BadLine{"ExpanderAddressOffRange",
                              {"--card", "none", "--addon", "expander", "--addon-address", "24"},
                              false,
                              "the expander add-on's part cannot sit at 0x24 (0x20 to 0x23)"},
                      BadLine{"GpioCardHasNoPartToMove",
                              {"--card", "none", "--addon", "gpio", "--addon-address", "20"},
                              false,
                              "the add-on (gpio) has no part on the bus"},
                      BadLine{"AddonClash",
                              {"--card", "converter", "--addon", "uc2i"},
                              false,
                              "the card's converter and the uc2i add-on's part would both sit at "
                              "0x68"},
                      BadLine{"AddonMovedOntoTheCard",
                              {"--card", "converter", "--converter-address", "6d", "--addon",
                               "uc2i", "--addon-address", "0x6D"},
                              false,
                              "both sit at 0x6D"},
                      BadLine{"AddonAddressWithoutPart",
                              {"--card", "none", "--addon-address", "68"},
                              false,
                              "the add-on (none) has no part on the bus"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- ctl

TEST_F(SimTest, CtlCommandsAndTheirOutput)
{
    Start({"--card", "enocean", "--without-pin", "33"});
    struct Step
    {
        Words words;
        int code;
        std::string out;  // standard output; errors go to standard error
    };
    // The steps run in order against one simulator, each as a ctl process of its own. Pin 33 was
    // left out at the start and gives 1, while 99 is no pin of the module and gives 2.
    const std::vector<Step> steps = {
        {{"gpio", "25"}, 0, "input low\n"},
        {{"gpio", "25", "1"}, 0, ""},
        {{"gpio", "25"}, 0, "input high\n"},
        {{"gpio", "25", "low"}, 0, ""},
        {{"gpio", "25"}, 0, "input low\n"},
        {{"gpio", "33"}, 1, ""},
        {{"gpio", "99"}, 2, ""},
        {{"gpio-log", "25"}, 0, ""},
        {{"gpio-handlers", "25"}, 0, "0\n"},
        {{"at-log"}, 0, ""},
        {{"reboots"}, 0, "0\n"},
        {{"reboot-log"}, 0, ""},
        {{"i2c-fault", "0x52"}, 0, "none\n"},
        {{"help"}, 0, ""},
        {{"frobnicate", "--now"}, 2, ""},
        {{}, 2, ""},
    };
    for (const auto& s : steps)
    {
        SCOPED_TRACE(Join(s.words));
        std::string out, err;
        EXPECT_EQ(Ctl(s.words, &out, &err), s.code) << err;
        // The help text is long, so only one entry is looked for, and the output given in the
        // table is not compared for this step.
        if (s.words == Words{"help"})
        {
            EXPECT_NE(out.find("gpio PIN [LEVEL]"), std::string::npos);
        }
        else
        {
            EXPECT_EQ(out, s.out);
        }
        if (s.code != 0)
        {
            EXPECT_FALSE(err.empty());
        }
        if (s.code == 2)
        {
            EXPECT_NE(err.find("usage:"), std::string::npos) << err;
        }
    }
}

TEST_F(SimTest, CtlWithoutASimulatorSaysSo)
{
    std::string out, err;
    // Nothing was started in this test. Exit code 4 keeps "no simulator" apart from a refusal (1)
    // and wrong usage (2).
    EXPECT_EQ(Ctl({"reboots"}, &out, &err), 4);
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("no simulator runs under"), std::string::npos) << err;
}

TEST_F(SimTest, RebootRequestsAreCounted)
{
    Start();
    le_msg_SessionRef_t s = nullptr;
    // Connects to the simulator's own service, and both requests go over the one session. A reboot
    // request is only counted and logged: the simulator keeps running and answers the second one
    // as well.
    ASSERT_EQ(le_msg_TryConnect(le_sim_wire::ServiceName, le_sim_wire::Protocol, &s), LE_OK);
    for (const char* reason : {"UART mapping changed", "again"})
    {
        le_pack_Writer w = le_msg_NewRequest(s, le_sim_wire::RebootRequest);
        w.String(reason, le_sim_wire::MaxArg);
        std::vector<uint8_t> buf;
        ASSERT_EQ(le_msg_RequestSync(s, w, buf, nullptr), LE_OK);
    }
    EXPECT_EQ(CtlOut({"reboots"}), "2\n");
    EXPECT_EQ(CtlOut({"reboot-log"}), "UART mapping changed\nagain\n");
    CloseSession(s);
}

// ---- pin services

struct PinEvent
{
    uint64_t context;
    bool active;
};
// Filled by OnPinEvent and shared by all sessions and tests of this process, so a test has to
// clear it before it counts events.
std::vector<PinEvent> Events;

// Runs from this process's event loop, so events appear only while a test runs that loop, for
// instance in RunLoopUntil.
void OnPinEvent(le_msg_SessionRef_t, uint32_t msgId, le_pack_Reader& params, void*)
{
    PinEvent e{0, false};
    ASSERT_EQ(msgId, le_gpio_wire::ChangeEvent);
    // The fields must be unpacked in the order they were packed: context, then state. A message
    // that is too short, or that has bytes left over, fails here and is not recorded.
    ASSERT_TRUE(params.U64(e.context) && params.Bool(e.active) && params.AtEnd());
    Events.push_back(e);
}

class PinClient
{
  public:
    explicit PinClient(int pin)
    {
        EXPECT_EQ(le_msg_TryConnect(le_gpio_wire::ServiceName(pin).c_str(), le_gpio_wire::Protocol,
                                    &session_),
                  LE_OK);
        // Set straight after connecting and before any handler can be added, so no event can
        // arrive without a receiver.
        if (session_) le_msg_SetEventHandler(session_, OnPinEvent, nullptr);
    }
    ~PinClient() { CloseSession(session_); }
    // The destructor closes the session, so a copy would close the same one twice.
    PinClient(const PinClient&) = delete;
    PinClient& operator=(const PinClient&) = delete;

    // A request answered by a result code.
    int32_t Call(uint32_t msgId, uint32_t arg = 0, bool hasArg = false, bool flag = false,
                 bool hasFlag = false)
    {
        // Packs just the arguments the caller marks as present, number before flag. The flags are
        // needed because 0 and false are values in their own right and cannot stand for "no
        // argument".
        le_pack_Writer w = le_msg_NewRequest(session_, msgId);
        if (hasArg) w.U32(arg);
        if (hasFlag) w.Bool(flag);
        le_pack_Reader r = Send(w);
        // Starts at a value other than LE_OK, so a reply without a result code cannot pass for
        // success.
        int32_t result = 1;
        EXPECT_TRUE(r.I32(result) && r.AtEnd());
        return result;
    }
    int32_t SetInput(le_gpio_Polarity_t p) { return Call(le_gpio_wire::SetInput, p, true); }
    int32_t SetOutput(le_gpio_Polarity_t p, bool v)
    {
        return Call(le_gpio_wire::SetPushPullOutput, p, true, v, true);
    }
    bool Read()
    {
        le_pack_Writer w = le_msg_NewRequest(session_, le_gpio_wire::Read);
        le_pack_Reader r = Send(w);
        bool active = false;
        EXPECT_TRUE(r.Bool(active) && r.AtEnd());
        return active;
    }
    // The context comes back with every event, which lets a client tell its handlers apart. The
    // reference returned is what RemoveHandler needs, and 0 means that the request was refused.
    uint64_t AddHandler(le_gpio_Edge_t edge, uint64_t context)
    {
        le_pack_Writer w = le_msg_NewRequest(session_, le_gpio_wire::AddChangeEventHandler);
        w.U32(edge);
        w.U64(context);
        w.I32(0);
        le_pack_Reader r = Send(w);
        uint64_t ref = 0;
        EXPECT_TRUE(r.U64(ref) && r.AtEnd());
        return ref;
    }
    void RemoveHandler(uint64_t ref)
    {
        le_pack_Writer w = le_msg_NewRequest(session_, le_gpio_wire::RemoveChangeEventHandler);
        w.U64(ref);
        le_pack_Reader r = Send(w);
        EXPECT_TRUE(r.AtEnd());
    }

  private:
    le_pack_Reader Send(const le_pack_Writer& w)
    {
        le_pack_Reader r;
        EXPECT_EQ(le_msg_RequestSync(session_, w, buf_, &r), LE_OK);
        return r;
    }

    le_msg_SessionRef_t session_ = nullptr;
    // Holds the bytes of the latest reply. As a member it outlives Send, whose callers unpack the
    // returned reader afterwards. The next request reuses it, so a reader has to be used up before
    // then.
    std::vector<uint8_t> buf_;
};

TEST_F(SimTest, PinServiceServesAClient)
{
    Start();
    Events.clear();
    PinClient pin(25);
    EXPECT_EQ(pin.SetInput(LE_GPIO_ACTIVE_HIGH), LE_OK);
    EXPECT_FALSE(pin.Read()) << "a floating input reads low";
    EXPECT_EQ(pin.Call(le_gpio_wire::EnablePullUp), LE_OK);
    EXPECT_TRUE(pin.Read()) << "pulled up, nothing driving";
    // The context needs more than 32 bits, so a service that cut it short would be noticed when
    // the event returns it.
    uint64_t ref = pin.AddHandler(LE_GPIO_EDGE_BOTH, 0x1234567890ull);
    EXPECT_NE(ref, 0u);
    EXPECT_EQ(CtlOut({"gpio-handlers", "25"}), "1\n");

    // The pull-up holds the pin high, so driving 0 is a falling edge. The repeated 0 changes
    // nothing and the final 1 is a rising edge: two events for three commands.
    CtlOut({"gpio", "25", "0"});
    CtlOut({"gpio", "25", "0"});  // no edge
    CtlOut({"gpio", "25", "1"});
    // Has to be an assertion, as Events[0] and Events[1] are read below. The next line then allows
    // 50 ms for a third event that must not come.
    ASSERT_TRUE(RunLoopUntil([] { return Events.size() >= 2; }));
    ASSERT_FALSE(RunLoopUntil([] { return Events.size() > 2; }, 50));
    EXPECT_EQ(Events[0].context, 0x1234567890ull);
    EXPECT_FALSE(Events[0].active);
    EXPECT_EQ(Events[1].context, 0x1234567890ull);
    EXPECT_TRUE(Events[1].active);

    pin.RemoveHandler(ref);
    EXPECT_EQ(CtlOut({"gpio-handlers", "25"}), "0\n");
    // This is a real edge, from the driven high to low, so silence during the next 100 ms is due
    // to the removed handler.
    CtlOut({"gpio", "25", "0"});
    EXPECT_FALSE(RunLoopUntil([] { return Events.size() > 2; }, 100));

    // The value is the active state, so true on an active-low output shows up as a low level in
    // ctl and as active in Read.
    EXPECT_EQ(pin.SetOutput(LE_GPIO_ACTIVE_LOW, true), LE_OK);
    EXPECT_EQ(CtlOut({"gpio", "25"}), "output low\n");
    EXPECT_TRUE(pin.Read());
    EXPECT_EQ(pin.Call(le_gpio_wire::Deactivate), LE_OK);
    EXPECT_EQ(CtlOut({"gpio", "25"}), "output high\n");
    std::string err;
    EXPECT_EQ(Ctl({"gpio", "25", "0"}, nullptr, &err), 1);
    EXPECT_NE(err.find("output"), std::string::npos) << err;
    EXPECT_EQ(pin.Call(le_gpio_wire::DisableEdgeSense), LE_OK);
    // 5 is not a polarity, and neither is 9 an edge. The service answers such numbers with an
    // error and keeps the session open, so the same client can go on.
    EXPECT_EQ(pin.Call(le_gpio_wire::SetInput, 5, true), LE_BAD_PARAMETER);
    EXPECT_EQ(pin.AddHandler(static_cast<le_gpio_Edge_t>(9), 1), 0u);

    // Only requests of the service are logged, refused ones included; the levels driven by ctl do
    // not appear. In "active-low high" the last word is the value asked for: the pin itself went
    // low, as checked above.
    EXPECT_EQ(CtlOut({"gpio-log", "25"}),
              "SetInput active-high\n"
              "Read\n"
              "EnablePullUp\n"
              "Read\n"
              "AddChangeEventHandler both\n"
              "RemoveChangeEventHandler\n"
              "SetPushPullOutput active-low high\n"
              "Read\n"
              "Deactivate\n"
              "DisableEdgeSense\n"
              "SetInput 5\n"
              "AddChangeEventHandler 9\n");
    EXPECT_EQ(CtlOut({"gpio-log", "8"}), "") << "each pin keeps its own log";
}

TEST_F(SimTest, EachClientHearsItsOwnHandlersOnly)
{
    Start();
    Events.clear();
    // Two separate sessions on pin 13 and one on pin 42. All three deliver into the shared Events,
    // where the contexts 1, 2 and 3 tell them apart.
    PinClient a(13), b(13), other(42);
    a.SetInput(LE_GPIO_ACTIVE_HIGH);
    a.AddHandler(LE_GPIO_EDGE_RISING, 1);
    b.AddHandler(LE_GPIO_EDGE_RISING, 2);
    other.AddHandler(LE_GPIO_EDGE_BOTH, 3);
    CtlOut({"gpio", "13", "1"});
    // One edge on pin 13 must give two events in total. If each client heard the other's handler
    // as well there would be four, and the wait for more than two would catch it.
    ASSERT_TRUE(RunLoopUntil([] { return Events.size() >= 2; }));
    EXPECT_FALSE(RunLoopUntil([] { return Events.size() > 2; }, 50));
    std::vector<uint64_t> contexts = {Events[0].context, Events[1].context};
    // The order in which two sessions deliver is not part of what is checked, so the contexts are
    // sorted before the comparison.
    std::sort(contexts.begin(), contexts.end());
    EXPECT_EQ(contexts, std::vector<uint64_t>({1, 2}));
}

TEST_F(SimTest, AClientThatGoesLosesItsHandlers)
{
    Start();
    // Forked before this process uses IPC, so that the child starts with none of its own.
    ChildProcess client(
        []
        {
            PinClient pin(8);
            pin.AddHandler(LE_GPIO_EDGE_BOTH, 1);
            pin.AddHandler(LE_GPIO_EDGE_FALLING, 2);
            // Comes after both handlers are registered, so the parent can rely on counting two
            // once WaitReady returns.
            ChildProcess::SignalReady();
            // Keeps the session open until the parent kills the process; returning would destroy
            // pin and close the session in an orderly way.
            pause();
            return 0;
        });
    ASSERT_TRUE(client.WaitReady());
    EXPECT_EQ(CtlOut({"gpio-handlers", "8"}), "2\n");
    // With SIGKILL no destructor runs and no request to remove the handlers is sent, so the
    // simulator has to notice the lost connection by itself.
    client.Kill(SIGKILL);
    client.Wait();
    // The simulator learns of the loss in its own time, so the count is asked for repeatedly and
    // not just once.
    EXPECT_TRUE(Eventually([&] { return CtlOut({"gpio-handlers", "8"}) == "0\n"; }));
}

TEST_F(SimTest, APinLeftOutHasNoService)
{
    Start({"--card", "converter", "--without-pin", "25", "--without-pin", "42"});
    for (int p : Pins)
    {
        SCOPED_TRACE(p);
        bool served = p != 25 && p != 42;
        struct stat st;
        // The socket's file name is spelled out and not taken from ServiceName, so a change of the
        // naming on both sides would still be noticed.
        EXPECT_EQ(stat(root_.Path("run/quenmira/le_gpioPin" + std::to_string(p) + ".sock").c_str(),
                       &st) == 0,
                  served);
        le_msg_SessionRef_t s = nullptr;
        EXPECT_EQ(
            le_msg_TryConnect(le_gpio_wire::ServiceName(p).c_str(), le_gpio_wire::Protocol, &s),
            served ? LE_OK : LE_UNAVAILABLE);
        CloseSession(s);
        EXPECT_EQ(Ctl({"gpio", std::to_string(p)}), served ? 0 : 1);
    }
}

// ---- AT modem

std::string AtExchange(const std::string& command, size_t answerSize)
{
    int fd = le_tty_Open("/dev/ttyAT", O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd, 0);
    if (fd < 0) return "";
    // Without raw mode the terminal layer could echo the command or translate CR and LF, and the
    // answer would no longer match byte for byte.
    EXPECT_EQ(le_tty_SetRaw(fd, 0, 0), LE_OK);
    EXPECT_EQ(write(fd, command.data(), command.size()), static_cast<ssize_t>(command.size()));
    std::string got;
    // The answer may arrive in pieces, so reading goes on until answerSize bytes are there or the
    // time is up. Surplus bytes from the same read are kept and make the caller's comparison fail.
    for (Deadline deadline(WaitLimitMs); got.size() < answerSize && !deadline.Passed();)
    {
        struct pollfd p = {fd, POLLIN, 0};
        // A timeout or an interrupted poll just goes round again, and the loop's own condition
        // decides when to stop.
        if (poll(&p, 1, deadline.LeftMs()) <= 0) continue;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    le_tty_Close(fd);
    return got;
}

TEST_F(SimTest, AtModemAnswersOnTtyAtAcrossOpens)
{
    Start();
    struct Exchange
    {
        std::string command;
        std::string answer;
    };
    // The last query still answers 17,1 although 17,2 was set and confirmed with OK: the set
    // command does not alter what the query reports.
    const std::vector<Exchange> exchanges = {
        {"AT!MAPUART?\r", "\r\n!MAPUART: 17,1\r\n\r\nOK\r\n"},
        {"AT!MAPUART=17,2\r", "\r\nOK\r\n"},
        {"AT\r\n", "\r\nOK\r\n"},
        {"AT+CGMI\r", "\r\nERROR\r\n"},
        {"AT!MAPUART?\n", "\r\n!MAPUART: 17,1\r\n\r\nOK\r\n"},
    };
    // A fresh open for each, as the gateway does.
    for (const auto& x : exchanges)
    {
        SCOPED_TRACE(x.command);
        EXPECT_EQ(AtExchange(x.command, x.answer.size()), x.answer);
    }
    // The log runs on across the opens and holds the lines without their terminators, so "AT\r\n"
    // appears once.
    EXPECT_EQ(CtlOut({"at-log"}), "AT!MAPUART?\nAT!MAPUART=17,2\nAT\nAT+CGMI\nAT!MAPUART?\n");
}

// ---- I2C socket

int ConnectBus(const TempRoot& root)
{
    // This socket type keeps message boundaries, so one send is one request and one recv one whole
    // answer, with no length prefix needed.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // addr was zeroed, and one byte less than the field holds is copied, so the path is terminated
    // even if it had to be cut.
    strncpy(addr.sun_path, root.Path("dev/i2c-4").c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    {
        close(fd);
        return -1;
    }
    struct timeval tv = {5, 0};
    // Limits the wait for an answer to 5 seconds, so a silent simulator fails the test instead of
    // hanging it.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

struct I2cAnswer
{
    int32_t result = 0;
    Bytes data;
};

I2cAnswer Transfer(int fd, const Bytes& packet)
{
    I2cAnswer a;
    // MSG_NOSIGNAL turns a connection closed by the other side into a failed send; the SIGPIPE
    // would otherwise end the whole test program.
    EXPECT_EQ(send(fd, packet.data(), packet.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(packet.size()));
    // Must hold the four bytes of the result plus the longest read, since the part of a packet
    // that does not fit is lost.
    uint8_t buf[8192];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    EXPECT_GE(n, 4);
    if (n < 4) return a;
    le_pack_Reader r(buf, static_cast<size_t>(n));
    r.I32(a.result);
    // The data starts behind the four-byte result. Errors and writes carry none, which leaves it
    // empty.
    a.data.assign(buf + 4, buf + n);
    return a;
}

// Takes len apart from the data, so packets that contradict themselves can be built too, such as a
// write announcing 3 bytes and carrying 2.
Bytes Packet(uint8_t op, uint8_t address, uint16_t len, const Bytes& data = {})
{
    le_pack_Writer w(le_i2c_wire::HeaderSize + data.size());
    w.U8(op);
    w.U8(address);
    w.U16(len);
    for (uint8_t b : data)
        w.U8(b);
    return w.Data();
}

I2cAnswer WriteTo(int fd, uint8_t address, const Bytes& data)
{
    return Transfer(fd,
                    Packet(le_i2c_wire::Write, address, static_cast<uint16_t>(data.size()), data));
}

I2cAnswer ReadFrom(int fd, uint8_t address, uint16_t len)
{
    return Transfer(fd, Packet(le_i2c_wire::Read, address, len));
}

// Thirty-two zero bytes overlaid with the text, cut where the field ends: Long comes out as "A
// maker whose name is far too lo", without a terminator.
Bytes Field(const std::string& text)
{
    Bytes f(32, 0x00);
    memcpy(f.data(), text.data(), std::min<size_t>(text.size(), 32));
    return f;
}

struct BusCase
{
    const char* name;
    Words simArgs;
    uint8_t address;
    uint16_t memAddress;  // set first by a 2-byte write
    uint16_t readLen;
    int32_t result;  // of both the write and the read
    Bytes data;
};

void PrintTo(const BusCase& c, std::ostream* os)
{
    *os << c.name;
}

class SimBusTest : public SimTest, public ::testing::WithParamInterface<BusCase>
{
};

TEST_P(SimBusTest, TransferOnTheSocket)
{
    const BusCase& c = GetParam();
    Start(c.simArgs);
    int fd = ConnectBus(root_);
    ASSERT_GE(fd, 0);
    uint8_t ptr[2] = {static_cast<uint8_t>(c.memAddress >> 8), static_cast<uint8_t>(c.memAddress)};
    I2cAnswer w = WriteTo(fd, c.address, {ptr[0], ptr[1]});
    // An address where nothing sits gives the same error for write and read. Otherwise the write
    // returns its own two bytes, whatever length the read has.
    EXPECT_EQ(w.result, c.result < 0 ? c.result : 2);
    EXPECT_TRUE(w.data.empty());
    I2cAnswer r = ReadFrom(fd, c.address, c.readLen);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.data, c.data);
    close(fd);
}

const std::string Maker = "QUENMIRA made in Poland";
const std::string Long = "A maker whose name is far too long for the field";

// OmittedModelIsZeros differs from a blank memory: giving only a maker still programs the model
// field, with zeros and not FF. The bus check at 0x53 answers without any card and accepts the
// two-byte write as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimBusTest,
    ::testing::Values(
        BusCase{"EnOceanMaker", {"--card", "enocean"}, 0x52, 4, 32, 32, Field(Maker)},
        BusCase{"EnOceanModel", {"--card", "enocean"}, 0x52, 36, 32, 32, Field("EnOcean")},
        BusCase{"ConverterModel",
                {"--card", "converter"},
                0x52,
                36,
                32,
                32,
                Field("Analog Input Module 4i")},
        BusCase{"TerminalModel", {"--card", "terminal"}, 0x52, 36, 32, 32, Field("TerminalCard+")},
        BusCase{"BlankOutsideTheFields", {"--card", "terminal"}, 0x52, 0, 4, 4, Bytes(4, 0xFF)},
        BusCase{"GivenMakerCut", {"--maker", Long, "--model", "M"}, 0x52, 4, 32, 32, Field(Long)},
        BusCase{"OmittedModelIsZeros", {"--maker", "ACME"}, 0x52, 36, 32, 32, Bytes(32, 0x00)},
        BusCase{"NoCardIsSilent", {"--card", "none"}, 0x52, 0, 1, -ENXIO, {}},
        BusCase{"BusCheckWithoutCard", {"--card", "none"}, 0x53, 0, 1, 1, {0x00}},
        BusCase{"NothingElseAnswers", {"--card", "enocean"}, 0x50, 0, 1, -ENXIO, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimTest, BusFaultsSetByCtlAndMalformedPackets)
{
    Start();
    int fd = ConnectBus(root_);
    ASSERT_GE(fd, 0);
    CtlOut({"i2c-fault", "0x52", "nak"});
    EXPECT_EQ(ReadFrom(fd, 0x52, 1).result, -EREMOTEIO);
    CtlOut({"i2c-fault", "0x52", "short"});
    // One byte goes missing from each transfer: 2 written become 1, and 3 asked for become 2, with
    // the data as short as the result says.
    EXPECT_EQ(WriteTo(fd, 0x52, {0x00, 0x04}).result, 1);
    I2cAnswer shortRead = ReadFrom(fd, 0x52, 3);
    EXPECT_EQ(shortRead.result, 2);
    EXPECT_EQ(shortRead.data.size(), 2u);
    // Clears the fault, so that the refusals below come from the packets themselves and the later
    // reads are complete.
    CtlOut({"i2c-fault", "0x52", "none"});

    struct Bad
    {
        const char* name;
        Bytes packet;
    };
    // Each packet breaks one rule: a header cut off, an unknown operation, a length that disagrees
    // with the data, a read carrying data, a length one above the limit, and 0x80 as the first
    // address beyond seven bits.
    const std::vector<Bad> bad = {
        {"ShortHeader", {le_i2c_wire::Read, 0x52}},
        {"UnknownOp", Packet(7, 0x52, 1)},
        {"WriteLengthMismatch", Packet(le_i2c_wire::Write, 0x52, 3, {1, 2})},
        {"ReadWithData", Packet(le_i2c_wire::Read, 0x52, 1, {1})},
        {"TooLong", Packet(le_i2c_wire::Read, 0x52, le_i2c_wire::MaxTransfer + 1)},
        {"TenBitAddress", Packet(le_i2c_wire::Read, 0x80, 1)},
    };
    for (const auto& b : bad)
    {
        SCOPED_TRACE(b.name);
        I2cAnswer a = Transfer(fd, b.packet);
        EXPECT_EQ(a.result, -EINVAL);
        EXPECT_TRUE(a.data.empty());
    }
    // The connection still serves, and a second one alongside.
    int fd2 = ConnectBus(root_);
    // 0x24 is 36, the start of the model field, so the seven bytes read next spell its text.
    EXPECT_EQ(WriteTo(fd2, 0x52, {0x00, 0x24}).result, 2);
    EXPECT_EQ(ReadFrom(fd2, 0x52, 7).data, Bytes({'E', 'n', 'O', 'c', 'e', 'a', 'n'}));
    EXPECT_EQ(ReadFrom(fd, 0x53, 1).data, Bytes({0x00}));
    // Exactly the limit must still work, as the counterpart of the TooLong packet above.
    I2cAnswer big = ReadFrom(fd, 0x53, le_i2c_wire::MaxTransfer);
    EXPECT_EQ(big.result, static_cast<int32_t>(le_i2c_wire::MaxTransfer));
    EXPECT_EQ(big.data.size(), le_i2c_wire::MaxTransfer);
    close(fd2);
    close(fd);
}

// ---- converters

constexpr uint8_t BusCheck = 0x53;
// Top bit of the converter's configuration byte. Written as 1 it starts a one-shot conversion, and
// read back it stays 1 until the result is there.
constexpr uint8_t Rdy = 0x80;
// A conversion takes milliseconds; this long only when something is broken.
constexpr int ConversionWaitMs = 10000;

// The bus as the gateway's converter driver opens it: the bus check answers first.
int OpenConverterBus()
{
    int fd = le_i2c_Open("/dev/i2c-4");
    EXPECT_GT(fd, 0);
    uint8_t b = 0xFF;
    EXPECT_EQ(le_i2c_SetSlave(fd, BusCheck), 0);
    EXPECT_EQ(le_i2c_Read(fd, &b, 1), 1);
    return fd;
}

// One configuration byte to the converter at address.
void Configure(int fd, uint8_t address, uint8_t config)
{
    ASSERT_EQ(le_i2c_SetSlave(fd, address), 0);
    ASSERT_EQ(le_i2c_Write(fd, &config, 1), 1);
}

// Data high, data low and configuration, as the driver polls them every 5 ms until RDY is 0;
// the last read when the time runs out.
Bytes ReadWhenReady(int fd, uint8_t address, int timeoutMs = ConversionWaitMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    Bytes got(3);
    EXPECT_EQ(le_i2c_SetSlave(fd, address), 0);
    // Ends when the bit clears, when a read fails or comes back short, or when time is up. The
    // clock is looked at after a read, so there is at least one.
    while (le_i2c_Read(fd, got.data(), got.size()) == 3 && (got[2] & Rdy) != 0 &&
           std::chrono::steady_clock::now() < end)
        usleep(5000);
    return got;
}

struct PlacedCase
{
    const char* name;
    Words simArgs;
    std::vector<std::pair<std::string, std::string>> parts;  // address, part
};

void PrintTo(const PlacedCase& c, std::ostream* os)
{
    *os << c.name;
}

class SimConverterPlaceTest : public SimTest, public ::testing::WithParamInterface<PlacedCase>
{
};

TEST_P(SimConverterPlaceTest, ConvertersSitWhereTheOptionsPutThem)
{
    const PlacedCase& c = GetParam();
    Start(c.simArgs);
    int fd = OpenConverterBus();
    // Goes through all eight possible addresses and not just the expected ones, so a converter in
    // a wrong or additional place is found as well.
    for (uint8_t a = 0x68; a <= 0x6F; a++)
    {
        // Hex puts a space after each byte, so 0x68 comes out as "68 " and only the two digits are
        // kept.
        const std::string addr = hex_bytes::Hex({a}).substr(0, 2);
        SCOPED_TRACE(addr);
        std::string part;
        for (const auto& [at, name] : c.parts)
        {
            if (at == addr) part = name;
        }
        std::string out;
        EXPECT_EQ(Ctl({"adc", addr}, &out), part.empty() ? 1 : 0);
        // The first line names the part. With nothing at the address the output is empty, and so
        // is the expected name.
        EXPECT_EQ(out.substr(0, out.find('\n')), part);
        uint8_t buf[3];
        ASSERT_EQ(le_i2c_SetSlave(fd, a), 0);
        // The bus has to agree with ctl: three bytes where a part sits, and -1 where the address
        // is empty.
        EXPECT_EQ(le_i2c_Read(fd, buf, 3), part.empty() ? -1 : 3);
    }
    le_i2c_Close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimConverterPlaceTest,
    ::testing::Values(
        PlacedCase{"NoConverter", {"--card", "enocean"}, {}},
        PlacedCase{"ConverterCard", {"--card", "converter"}, {{"68", "MCP3424"}}},
        PlacedCase{"ConverterCardMoved",
                   {"--card", "converter", "--converter-address", "0x6B"},
                   {{"6B", "MCP3424"}}},
        PlacedCase{"Uc2i", {"--card", "enocean", "--addon", "uc2i"}, {{"68", "MCP3422"}}},
        PlacedCase{"Uc2iBesideTheCard",
                   {"--card", "converter", "--addon", "uc2i", "--addon-address", "6f"},
                   {{"68", "MCP3424"}, {"6F", "MCP3422"}}},
        PlacedCase{"CardMovedForUc2i",
                   {"--card", "converter", "--converter-address", "69", "--addon", "uc2i"},
                   {{"68", "MCP3422"}, {"69", "MCP3424"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimTest, ConverterReadingAsTheGatewayTakesIt)
{
    Start({"--card", "converter"});
    EXPECT_EQ(CtlOut({"adc", "68", "3", "0.5"}), "");
    EXPECT_EQ(CtlOut({"adc", "0x68", "1", "-1.25"}), "");
    int fd = OpenConverterBus();
    Configure(fd, 0x68, 0xCA);  // input 3, gain 4, 16 bits, one-shot
    // 0.5 V times gain 4 is 2 V, and at 62.5 µV per count with 16 bits that is 32000, or 0x7D00.
    // The configuration comes back as 0xCA with the top bit cleared, 0x4A.
    EXPECT_EQ(hex_bytes::Hex(ReadWhenReady(fd, 0x68)), "7D 00 4A ");
    EXPECT_EQ(CtlOut({"adc", "68"}),
              "MCP3424\nch1 -1.25 V\nch2 0 V\nch3 0.5 V\nch4 0 V\nconfig 0x4A\nstuck off\n");

    CtlOut({"adc-stuck", "68", "on"});
    Configure(fd, 0x68, 0xA0);  // input 2, 12 bits
    // A stuck converter keeps the previous data, 7D 00, and leaves the top bit of the new
    // configuration set. The limit of 50 ms is needed because the default would wait the full 10
    // seconds.
    EXPECT_EQ(hex_bytes::Hex(ReadWhenReady(fd, 0x68, 50)), "7D 00 A0 ") << "never ready";
    CtlOut({"adc-stuck", "68", "off"});
    Configure(fd, 0x68, 0x80);  // input 1
    // Twelve bits at gain 1 give 1 mV per count, so -1.25 V is -1250, which is 0xFB1E as a signed
    // 16-bit number.
    EXPECT_EQ(hex_bytes::Hex(ReadWhenReady(fd, 0x68)), "FB 1E 00 ");
    // The log holds the configuration bytes written, in order, also the one sent while stuck;
    // reads leave no entry. --clear empties it after printing, as the next call shows.
    EXPECT_EQ(CtlOut({"adc-log", "68", "--clear"}), "0xCA\n0xA0\n0x80\n");
    EXPECT_EQ(CtlOut({"adc-log", "68"}), "");

    CtlOut({"i2c-fault", "0x68", "nak"});
    uint8_t config = 0x80;
    // The descriptor still has 0x68 selected from the last ReadWhenReady, so this write goes to
    // the converter that now refuses it.
    EXPECT_EQ(le_i2c_Write(fd, &config, 1), -1);
    EXPECT_EQ(errno, EREMOTEIO);
    std::string err;
    // The MCP3424 has four inputs, so channel 5 is refused with code 1. The nak fault only affects
    // bus transfers and does not keep ctl from reaching the converter.
    EXPECT_EQ(Ctl({"adc", "68", "5", "1"}, nullptr, &err), 1);
    EXPECT_NE(err.find("has no channel 5"), std::string::npos) << err;
    le_i2c_Close(fd);
}
}  // namespace
