// le_EnOcean end to end: client processes (this test, quenmira-cli, raw sockets) against the
// real gateway on a simulated transceiver.
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "le_EnOcean_client.h"
#include "le_event.h"
#include "raw_client.h"
#include "test_support.h"

// The C side keeps one handler reference and one text buffer in static variables, and nothing
// clears that buffer. What c_client_received returns therefore grows over the life of this
// process, and the exact comparisons below count on it being empty when c_client_start is first
// called.
extern "C"
{
    int c_client_start(void);
    void c_client_remove(void);
    const char* c_client_received(void);
}

namespace
{
using Bytes = std::vector<uint8_t>;
using namespace le_EnOcean_wire;

// Two lower-case digits a byte, high half first, so the text can be compared directly with the
// packet constants and with what the other programs print.
std::string Hex(const Bytes& b)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t x : b)
    {
        out += digits[x >> 4];
        out += digits[x & 0x0f];
    }
    return out;
}

Bytes FromHex(const std::string& h)
{
    Bytes out;
    // Two digits make a byte, so "0102" gives 01 02. An odd last digit is dropped without an
    // error; keep the constants at an even length.
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

// CRC-8 with polynomial 0x07, start value 0, highest bit first and no final inversion. For the
// single byte 01, seven shifts give 0x80, and the eighth pushes that bit out and leaves 0x07. The
// cast drops the bit pushed out.
uint8_t Crc8(const Bytes& bytes)
{
    uint8_t crc = 0;
    for (uint8_t b : bytes)
    {
        crc ^= b;
        for (int i = 0; i < 8; i++)
            crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// A packet as the transceiver frames it, and as a client hears it ("TT PAYLOAD").
struct Packet
{
    uint8_t type;
    std::string data, optional;  // hex

    // Sync byte 55, then the data length in two bytes (high first), the optional length in one
    // byte and the type, a checksum over those four, the payload, and a checksum over the payload.
    // P2 gives 55 0002000a e0 0102 1b. The optional part must stay within 255 bytes to fit its
    // length byte.
    std::string Frame() const
    {
        Bytes d = FromHex(data), o = FromHex(optional);
        Bytes header = {static_cast<uint8_t>(d.size() >> 8), static_cast<uint8_t>(d.size()),
                        static_cast<uint8_t>(o.size()), type};
        Bytes payload = d;
        payload.insert(payload.end(), o.begin(), o.end());
        return "55" + Hex(header) + Hex({Crc8(header)}) + Hex(payload) + Hex({Crc8(payload)});
    }
    // Data and optional part run together with no mark between them: P4 is heard as "07 ff00". The
    // C client, the C++ handlers and the listen command are all compared with this text, so the
    // formats have to change together.
    std::string Heard() const { return Hex({type}) + " " + data + optional; }
};

// The optional parts are seven bytes, none, seven and one, so both the empty and the filled case
// pass through. All four are heard as different lines, which lets a comparison of lines show a
// wrong order or a packet heard twice.
const Packet P1 = {0x01, "a5112233080102030400", "01ffffffff2d00"};
const Packet P2 = {0x0a, "0102", ""};
const Packet P3 = {0x01, "f6500a0b0c0d30", "01ffffffff2d00"};
const Packet P4 = {0x07, "ff", "00"};

// What a client of this process heard, as lines "TT HEX", with a mark for non-empty texts.
struct Heard
{
    std::vector<std::string> lines;
    EnOceanClient::Handler Handler()
    {
        // The handler keeps a pointer to this object, so the object must stay where it is and
        // alive while the client can still deliver packets.
        return [this](const EnOceanClient::Packet& p)
        {
            bool plain = p.unitId.empty() && p.eep.empty() && p.json.empty() && !p.secure;
            lines.push_back(Hex({p.packetType}) + " " + Hex(p.data) + (plain ? "" : " texts!"));
        };
    }
};

// A newline at the end adds no empty last line, and an empty text gives no lines, so the size of
// the result is the number of packets or log lines.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// SetUp starts the hub and the simulated card but not the gateway. A test calls StartGateway
// itself, so it can first look at the state without a service.
class EnOceanServiceE2ETest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        hub_ =
            std::make_unique<Program>("datahubd", std::vector<std::string>{"--root", root_.Dir()});
        // The hub has to report ready before the simulator is started, and the simulator before a
        // test sends it a ctl command.
        ASSERT_TRUE(hub_->WaitForLine("ready"));
        sim_ = std::make_unique<Program>(
            "quenmira-sim", std::vector<std::string>{"--root", root_.Dir(), "--card", "enocean"});
        ASSERT_TRUE(sim_->WaitForLine("ready"));
    }

    std::string Ctl(std::vector<std::string> args)
    {
        // Three words go in front, so args[3] in the failure message is the ctl command itself.
        // The caller must pass at least one word.
        args.insert(args.begin(), {"--root", root_.Dir(), "ctl"});
        std::string out, err;
        EXPECT_EQ(RunProgram("quenmira-sim", args, &out, &err), 0) << args[3] << ": " << err;
        return out;
    }
    // The exit code is left to the caller to check. The tests here expect 0 for success, 1 for a
    // refused packet or a listen that timed out, 2 for a command line not understood and 4 for no
    // service.
    int Cli(std::vector<std::string> args, std::string* out = nullptr)
    {
        args.insert(args.begin(), {"--root", root_.Dir(), "enocean"});
        std::string o;
        int rc = RunProgram("quenmira-cli", args, &o);
        if (out) *out = o;
        return rc;
    }
    void Inject(const Packet& p) { Ctl({"esp3-send", p.Frame()}); }
    // Turns this process's loop (its clients' events) until cond holds.
    bool Receive(const std::function<bool()>& cond) { return RunLoopUntil(cond); }

    // Starts the gateway and waits until its start (with its 3 s pause) is over.
    void StartGateway()
    {
        gateway_ = std::make_unique<Program>("quenmira", std::vector<std::string>{}, true);
        ASSERT_TRUE(Eventually(
            [&]
            {
                std::string log = Ctl({"gpio-log", "25"});
                // True when the log ends in "Deactivate\n", which is 11 characters. The length
                // check has to come first: for a log of 10 characters the subtraction would wrap
                // round to npos, the very value rfind returns when it finds nothing, and the start
                // would look finished.
                return log.size() >= 11 && log.rfind("Deactivate\n") == log.size() - 11;
            },
            10000))
            << gateway_->Output();
    }
    // The gateway's log texts at a level, in order.
    std::vector<std::string> GatewayLog(const std::string& level)
    {
        std::vector<std::string> out;
        for (const std::string& line : Lines(gateway_->Output()))
        {
            size_t bar = line.find(" | ");
            // The level must stand before the bar, so a level word inside the message text does
            // not count. Lines without a bar are skipped first, since any position is less than
            // npos.
            if (bar != std::string::npos && line.find(" " + level + " ") < bar)
                out.push_back(line.substr(bar + 3));
        }
        return out;
    }
    std::vector<std::string> HandlerLog()
    {
        std::vector<std::string> out;
        for (const std::string& t : GatewayLog("INFO"))
        {
            if (t.rfind("Handler", 0) == 0) out.push_back(t);
        }
        return out;
    }
    // Waits until the handler lines are expected plus more, and appends more to expected.
    void ExpectHandlerLines(std::vector<std::string>& expected,
                            const std::vector<std::string>& more)
    {
        // The expected list grows through the test and is compared with the gateway's whole
        // handler log. A line too many is thus not overlooked: it fails this comparison or that of
        // the next call.
        expected.insert(expected.end(), more.begin(), more.end());
        EXPECT_TRUE(Eventually([&] { return HandlerLog().size() >= expected.size(); }));
        EXPECT_EQ(HandlerLog(), expected);
    }
    size_t Count(const std::string& level, const std::string& text)
    {
        auto log = GatewayLog(level);
        return static_cast<size_t>(std::count(log.begin(), log.end(), text));
    }

    // Members are destroyed in reverse order: the gateway goes first, then the simulator, then the
    // hub, and the directory they use goes last.
    TempRoot root_;
    std::unique_ptr<Program> hub_, sim_, gateway_;
};

TEST_F(EnOceanServiceE2ETest, ClientsHearEveryPacketInOrderUntilTheyLeave)
{
    StartGateway();
    std::vector<std::string> log;
    // Three clients register in turn: one in C, two in C++ (sessions of their own).
    ASSERT_EQ(c_client_start(), 1);
    // Waiting for the log after each registration fixes the order of the gateway's list: the C
    // client, then b, then c. The lines expected later depend on it, with one "Handler Next..."
    // for each entry a new registration passes.
    ExpectHandlerLines(log, {"Handler Added"});
    EnOceanClient b, c;
    Heard heardB, heardC;
    ASSERT_EQ(b.TryConnect(), LE_OK);
    ASSERT_NE(b.AddOnReceiveHandler(heardB.Handler()), nullptr);
    ExpectHandlerLines(log, {"Handler Next...", "Handler Next Added"});
    ASSERT_EQ(c.TryConnect(), LE_OK);
    auto refC = c.AddOnReceiveHandler(heardC.Handler());
    ASSERT_NE(refC, nullptr);
    ExpectHandlerLines(log, {"Handler Next...", "Handler Next...", "Handler Next Added"});

    // Whatever the packet, the texts are empty and the secure flag false.
    Inject(P1);
    Inject(P2);
    std::vector<std::string> both = {P1.Heard(), P2.Heard()};
    ASSERT_TRUE(Receive([&] { return heardB.lines.size() >= 2 && heardC.lines.size() >= 2; }));
    EXPECT_EQ(Lines(c_client_received()), both);
    EXPECT_EQ(heardB.lines, both);
    EXPECT_EQ(heardC.lines, both);

    // A fourth client, another process, dies without removing its handler.
    auto listener = std::make_unique<Program>(
        "quenmira-cli", std::vector<std::string>{"--root", root_.Dir(), "enocean", "listen"});
    // The listener registers in its own time. Without this wait P3 could be sent before its
    // handler is in, and the listener would never print it.
    ExpectHandlerLines(
        log, {"Handler Next...", "Handler Next...", "Handler Next...", "Handler Next Added"});
    Inject(P3);
    ASSERT_TRUE(listener->WaitForLine(P3.Heard()));
    ASSERT_TRUE(Receive(
        [&]
        {
            return heardB.lines.size() == 3 && heardC.lines.size() == 3 &&
                   Lines(c_client_received()).size() == 3;
        }));
    // SIGKILL cannot be caught, so the process has no chance to remove its handler; the gateway
    // has to clear the entry itself when the client is gone.
    listener->Kill(SIGKILL);
    listener->Wait();
    ExpectHandlerLines(log, {"Handler Removed..."});
    // Its entry is gone: a new client's walk passes the three others only.
    EnOceanClient e;
    Heard heardE;
    ASSERT_EQ(e.TryConnect(), LE_OK);
    ASSERT_NE(e.AddOnReceiveHandler(heardE.Handler()), nullptr);
    ExpectHandlerLines(
        log, {"Handler Next...", "Handler Next...", "Handler Next...", "Handler Next Added"});

    // The head leaves, then a middle one; the others keep hearing.
    c_client_remove();
    // The log tells the two removals apart: one dot for the head of the list, three for an entry
    // further along, as with the killed listener and with c.
    ExpectHandlerLines(log, {"Handler Removed."});
    c.RemoveOnReceiveHandler(refC);
    ExpectHandlerLines(log, {"Handler Removed..."});
    Inject(P4);
    ASSERT_TRUE(Receive([&] { return heardB.lines.size() >= 4 && !heardE.lines.empty(); }));
    // Anything sent to the removed ones would have gone out before these: a short turn more.
    RunLoopUntil([] { return false; }, 100);
    EXPECT_EQ(heardB.lines,
              (std::vector<std::string>{P1.Heard(), P2.Heard(), P3.Heard(), P4.Heard()}));
    // This client joined after P3, so earlier packets must not be replayed to it.
    EXPECT_EQ(heardE.lines, std::vector<std::string>{P4.Heard()});
    EXPECT_EQ(Lines(c_client_received()),
              (std::vector<std::string>{P1.Heard(), P2.Heard(), P3.Heard()}));
    EXPECT_EQ(heardC.lines, (std::vector<std::string>{P1.Heard(), P2.Heard(), P3.Heard()}));
}

// The gateway went away and took the session along: a reference kept from before is only
// compared, never read (the sanitizer build sees the difference).
TEST_F(EnOceanServiceE2ETest, RemovingAfterTheGatewayWentAwayIsHarmless)
{
    StartGateway();
    EnOceanClient client;
    Heard heard;
    ASSERT_EQ(client.TryConnect(), LE_OK);
    EnOceanClient::HandlerRef ref = client.AddOnReceiveHandler(heard.Handler());
    ASSERT_NE(ref, nullptr);
    gateway_.reset();
    // The client notices the closed connection while the loop turns. Removing before that would
    // try the ordinary path of a live session instead of the one meant here.
    ASSERT_TRUE(RunLoopUntil([&] { return !client.Connected(); }, 10000));
    client.RemoveOnReceiveHandler(ref);
}

TEST_F(EnOceanServiceE2ETest, RefusedMessagesCloseOnlyTheirClient)
{
    StartGateway();
    EnOceanClient good;
    Heard heard;
    ASSERT_EQ(good.TryConnect(), LE_OK);
    ASSERT_NE(good.AddOnReceiveHandler(heard.Handler()), nullptr);
    // A client through the library and one on a bare socket both stay connected through all the
    // cases below, to show at the end that neither was disturbed.
    RawClient owner(false);
    ASSERT_TRUE(owner.Handshaken());
    // 77 is this client's context value. It must come back unchanged in the event checked at the
    // end.
    ASSERT_TRUE(owner.Request(AddOnReceiveHandler, Params().U64(77)));
    auto added = owner.Reply(AddOnReceiveHandler);
    // The size is checked before the reference is read, because the reader is told to take 8
    // bytes.
    ASSERT_TRUE(added && added->size() == 8);
    uint64_t ownersRef = 0;
    le_pack_Reader(added->data(), 8).U64(ownersRef);
    ASSERT_NE(ownersRef, 0u);

    struct Case
    {
        const char* what;
        uint32_t msgId;
        Bytes params;
        const char* level;
        const char* logged;
        bool closes;
    };
    // The cases keep pointers into this string, so it has to outlive them.
    const std::string unpack = "Error unpacking message";
    // The oversized parameters are one past their limits: 65537 bytes, 257 bytes and 11
    // characters. The text with a NUL is built with its length, as it would otherwise end at the
    // NUL. The last reference is a real one held by another connection, so knowing a valid number
    // is not enough.
    const Case cases[] = {
        {"unknown id", 5, {}, "ERROR", "Unknowm msg id = 5", false},
        {"unknown id, with parameters", 0xffffffff, Params().U64(1), "ERROR",
         "Unknowm msg id = 4294967295", false},
        {"SendData without arrays", SendData, Params().U8(1), "EMERG", unpack.c_str(), true},
        {"SendData over 65536 bytes", SendData, Params().U8(1).Bytes(Bytes(65537, 1)).Bytes({}),
         "EMERG", unpack.c_str(), true},
        {"SendData optional over 256 bytes", SendData,
         Params().U8(1).Bytes({1}).Bytes(Bytes(257, 1)), "EMERG", unpack.c_str(), true},
        {"SendData with a byte too many", SendData, Params().U8(1).Bytes({1}).Bytes({}).U8(0),
         "EMERG", unpack.c_str(), true},
        {"DeleteSensor over 10 characters", DeleteSensor, Params().String("E0180a1b2xx"), "EMERG",
         unpack.c_str(), true},
        {"DeleteSensor with a NUL", DeleteSensor, Params().String(std::string("E01\0", 4)), "EMERG",
         unpack.c_str(), true},
        {"LearnModeON with a parameter", LearnModeON, Params().U8(1), "EMERG", unpack.c_str(),
         true},
        {"AddOnReceiveHandler short", AddOnReceiveHandler, Params().U32(1), "EMERG", unpack.c_str(),
         true},
        {"RemoveOnReceiveHandler short", RemoveOnReceiveHandler, Params().U32(1), "EMERG",
         unpack.c_str(), true},
        {"reference never given", RemoveOnReceiveHandler, Params().U64(123456789), "EMERG",
         "Invalid reference", true},
        {"reference 0", RemoveOnReceiveHandler, Params().U64(0), "EMERG", "Invalid reference",
         true},
        {"another client's reference", RemoveOnReceiveHandler, Params().U64(ownersRef), "EMERG",
         "Invalid reference", true},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.what);
        // The same text is logged in many cases and the log covers the whole run, so the count is
        // taken before the request and must then rise by exactly one.
        size_t before = Count(k.level, k.logged);
        RawClient raw(false);
        ASSERT_TRUE(raw.Handshaken());
        ASSERT_TRUE(raw.Request(k.msgId, k.params));
        if (k.closes)
        {
            EXPECT_TRUE(raw.ClosedByService());
        }
        else
        {
            // No reply to the unknown one: the next reply is that of the next request.
            ASSERT_TRUE(raw.Request(LearnModeON, {}));
            // An empty reply is not the same as no reply: had the connection been closed, there
            // would be no value to equal Bytes{}.
            EXPECT_EQ(raw.Reply(LearnModeON), Bytes{});
        }
        EXPECT_TRUE(Eventually([&] { return Count(k.level, k.logged) == before + 1; }))
            << gateway_->Output();
    }

    // The others were not disturbed: both still hear packets and may send.
    Inject(P1);
    ASSERT_TRUE(Receive([&] { return !heard.lines.empty(); }));
    EXPECT_EQ(heard.lines, std::vector<std::string>{P1.Heard()});
    EXPECT_EQ(good.SendData(0x05, {0x17, 0x00}), LE_OK);
    // The owner heard it too: kind 3, event id 3, its context, the packet, empty texts, false.
    Bytes event = Params()
                      .U32(3)
                      .U32(ReceiveEvent)
                      .U64(77)
                      .U8(P1.type)
                      .Bytes(FromHex(P1.data + P1.optional))
                      .String("")
                      .String("")
                      .String("")
                      .U8(0);
    EXPECT_EQ(owner.Next(), event);
}

TEST_F(EnOceanServiceE2ETest, CliSendsAndListens)
{
    // No gateway yet: no service.
    EXPECT_EQ(Cli({"send", "01", "aa"}), 4);
    StartGateway();

    // Not hex, an odd number of digits, a bad optional part, a type too long or not a number,
    // missing arguments and a count of zero. All end with 2, and the exact list of sent frames
    // checked further down shows that none of them reached the transceiver.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"send", "01", "zz"},
             {"send", "01", "abc"},
             {"send", "01", "aa", "0g"},
             {"send", "123", "aa"},
             {"send", "x1", "aa"},
             {"send"},
             {"listen", "--count", "0"},
         })
    {
        EXPECT_EQ(Cli(args), 2) << args.back();
    }
    std::string out;
    // Empty data is well formed on the command line, so this gets as far as a result code and ends
    // with 1, not 2.
    EXPECT_EQ(Cli({"send", "01", ""}, &out), 1);
    EXPECT_EQ(out, "LE_BAD_PARAMETER\n");

    EXPECT_EQ(Cli({"send", "01", P1.data, P1.optional}, &out), 0);
    EXPECT_EQ(out, "");
    // The type may carry a 0x prefix and the data may contain spaces; the frame must still be the
    // same as that of P2.
    EXPECT_EQ(Cli({"send", "0x0a", "01 02"}, &out), 0);
    std::string sent = P1.Frame() + "\n" + P2.Frame() + "\n";
    ASSERT_TRUE(Eventually([&] { return Ctl({"esp3-sent"}) == sent; })) << Ctl({"esp3-sent"});

    Program listen("quenmira-cli", {"--root", root_.Dir(), "enocean", "listen", "--count", "2"});
    // On this fresh gateway the first handler line is the listener's registration. Packets
    // injected before it would be lost to the count.
    ASSERT_TRUE(Eventually([&] { return HandlerLog().size() == 1; }));
    Inject(P2);
    Inject(P3);
    Inject(P4);
    EXPECT_EQ(listen.Wait(), 0);
    // Three packets were injected, but the listener ends after two, so P4 must not be printed.
    EXPECT_EQ(listen.Output(), P2.Heard() + "\n" + P3.Heard() + "\n");

    EXPECT_EQ(Cli({"listen", "--timeout", "0.2"}, &out), 1);
    EXPECT_EQ(out, "");
}
}  // namespace
