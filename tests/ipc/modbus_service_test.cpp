// The le_EModbus service in process: its message table over a raw connection, against the
// Modbus link on a pty that nothing answers, with answers handed to the link's receive path.
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "le_EModbus_server.h"
#include "le_EModbus_wire.h"
#include "le_clock.h"
#include "modbus/Modbus.h"
#include "modbus_frames.h"
#include "raw_client.h"
#include "test_support.h"

namespace
{
using Bytes = std::vector<uint8_t>;
using namespace le_EModbus_wire;

using modbus_frames::POLL_ANSWER;

// Drives one Modbus link, shared by all clients of the service, through raw requests. The link
// opens the slave side of a pty and its requests stay unanswered there; a test plays the device by
// calling ModbusReceiveBytes, and the frame then comes back to the clients as Receive events.
// Start has to come before handlers or requests are accepted. Handlers and waiting requests belong
// to the connection that made them, while Start and Stop act on the link for everyone.
class ModbusServiceTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        le_clock_UseManual();
        char name[128];
        ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        std::filesystem::create_directories(root_.Path("dev"));
        // The link is opened by its path under the test's root, so this name leads it to the pty.
        // On Linux a directory symlink is like any other, and a device may be its target.
        std::filesystem::create_directory_symlink(name, root_.Path("dev/ttyHS1"));
        le_EModbus_AdvertiseService("le_EModbus");
    }
    void TearDown() override
    {
        // Clients and link are shut down before the descriptors go, so the link does not run on a
        // closed pty. If openpty failed, both are still -1 and close merely returns an error.
        le_EModbus_HideService();
        le_EModbus_Stop();
        close(master_);
        close(slave_);
    }
    RawClient Client() { return RawClient(true, "le_EModbus", Protocol); }
    // The results of a request's reply; nothing when none came.
    std::optional<Bytes> Ask(RawClient& c, uint32_t msgId, const Bytes& params = {})
    {
        EXPECT_TRUE(c.Request(msgId, params));
        return c.Reply(msgId);
    }
    int32_t Result(RawClient& c, uint32_t msgId, const Bytes& params)
    {
        auto reply = Ask(c, msgId, params);
        // Not a result the tests expect, so a reply that is missing or too short cannot pass for
        // LE_OK.
        int32_t result = 1;
        le_pack_Reader r(reply ? reply->data() : nullptr, reply ? reply->size() : 0);
        EXPECT_TRUE(r.I32(result) && r.AtEnd());
        return result;
    }
    uint64_t AddHandler(RawClient& c, uint64_t context)
    {
        auto reply = Ask(c, AddOnReceiveHandler, Params().U64(context));
        // Non-zero for the same reason as a failed read: 0 means the service refused the handler.
        uint64_t ref = 1;
        le_pack_Reader r(reply ? reply->data() : nullptr, reply ? reply->size() : 0);
        EXPECT_TRUE(r.U64(ref) && r.AtEnd());
        return ref;
    }
    // The context and frame of the next Receive event.
    std::pair<uint64_t, Bytes> Event(RawClient& c)
    {
        auto frame = c.Next();
        uint32_t kind = 0, id = 0;
        uint64_t context = 0;
        std::vector<uint8_t> data;
        le_pack_Reader r(frame ? frame->data() : nullptr, frame ? frame->size() : 0);
        // The data may be at most MaxData bytes and must end the frame; a longer array or trailing
        // bytes fail the test here.
        EXPECT_TRUE(r.U32(kind) && r.U32(id) && r.U64(context) && r.Bytes(data, MaxData) &&
                    r.AtEnd());
        // Replies have kind 2, events kind 3. A reply left unread by the test would come first and
        // show up here.
        EXPECT_EQ(kind, 3u);
        EXPECT_EQ(id, ReceiveEvent);
        return {context, data};
    }

    TempRoot root_;
    LogCapture log_;
    int master_ = -1, slave_ = -1;
};

TEST_F(ModbusServiceTest, BeforeTheFirstStartRequestsAndHandlersAreRefused)
{
    RawClient c = Client();
    ASSERT_TRUE(c.Handshaken());
    EXPECT_EQ(AddHandler(c, 7), 0u);
    // A Modbus RTU read of holding registers: device 1, function 3, first register 0x002f (47), 10
    // registers. The last two bytes are the place of the CRC and are zero here.
    EXPECT_EQ(Result(c, SendRequest, Params().Bytes({1, 3, 0, 0x2f, 0, 10, 0, 0})), LE_FAULT);
    // The baud rate can be set without a start: 1200 is not supported, 9600 is already the rate in
    // use, and 19200 is a real change.
    EXPECT_EQ(Result(c, SetBaudRate, Params().U32(1200)), LE_BAD_PARAMETER);
    EXPECT_EQ(Result(c, SetBaudRate, Params().U32(9600)), LE_DUPLICATE);
    EXPECT_EQ(Result(c, SetBaudRate, Params().U32(19200)), LE_OK);
}

TEST_F(ModbusServiceTest, EveryClientHearsEveryAcceptedFrame)
{
    RawClient a = Client(), b = Client();
    EXPECT_EQ(Ask(a, Start), Bytes{});
    EXPECT_TRUE(ModbusStarted());
    EXPECT_NE(AddHandler(a, 11), 0u);
    EXPECT_NE(AddHandler(b, 22), 0u);
    // Client b asks and a does not, yet both are expected to hear the answer.
    EXPECT_EQ(Result(b, SendRequest, Params().Bytes({1, 3, 0, 0x2f, 0, 10, 0, 0})), LE_OK);
    ModbusReceiveBytes(POLL_ANSWER.data(), POLL_ANSWER.size());
    // The whole frame, CRC included, to both: answers are not matched to who asked.
    EXPECT_EQ(Event(a), std::make_pair(uint64_t{11}, POLL_ANSWER));
    EXPECT_EQ(Event(b), std::make_pair(uint64_t{22}, POLL_ANSWER));
    // Any client may stop the link, even while another still has a handler on it.
    EXPECT_EQ(Ask(a, Stop), Bytes{});
    EXPECT_FALSE(ModbusStarted());
}

TEST_F(ModbusServiceTest, AClosedClientsHandlersGoAndTheLinkRuns)
{
    RawClient stays = Client();
    Ask(stays, Start);
    EXPECT_NE(AddHandler(stays, 2), 0u);
    {
        RawClient gone = Client();
        EXPECT_NE(AddHandler(gone, 1), 0u);
    }
    // Once the service saw the client go, a frame reaches one handler only.
    auto handlersCalled = [&]
    {
        // Counts the separator line the log gets for each handler called.
        int n = 0;
        for (const auto& t : log_.Texts())
            n += t == "----";
        return n;
    };
    EXPECT_TRUE(RunLoopUntil(
        [&]
        {
            // Each turn clears the log and feeds one more frame. While the closed client is still
            // registered the count is 2; it becomes 1 once its handler is gone. Several events may
            // thus wait for the other client, so just the context of the first is checked.
            log_.Clear();
            ModbusReceiveBytes(POLL_ANSWER.data(), POLL_ANSWER.size());
            return handlersCalled() == 1;
        }));
    EXPECT_EQ(Event(stays).first, 2u);
    EXPECT_TRUE(ModbusStarted());
}

TEST_F(ModbusServiceTest, ReceiveHandlersPerClientAreBounded)
{
    RawClient c = Client(), other = Client();
    Ask(c, Start);
    std::vector<uint64_t> refs;
    for (size_t i = 0; i < LE_EMODBUS_HANDLERS_PER_CLIENT; i++)
        refs.push_back(AddHandler(c, i));
    EXPECT_EQ(std::count(refs.begin(), refs.end(), 0u), 0);
    // The client has used up its share, so this one is refused with 0 while its connection stays
    // open.
    EXPECT_EQ(AddHandler(c, 99), 0u);
    EXPECT_NE(AddHandler(other, 1), 0u);  // the bound is per client
    // Removing one handler frees its place, and the next add succeeds.
    EXPECT_EQ(Ask(c, RemoveOnReceiveHandler, Params().U64(refs[3])), Bytes{});
    EXPECT_NE(AddHandler(c, 100), 0u);
}

TEST_F(ModbusServiceTest, AClosedClientsWaitingRequestsLeaveTheQueue)
{
    RawClient stays = Client();
    Ask(stays, Start);
    const Bytes poll = {1, 3, 0, 0x2f, 0, 10, 0, 0};
    {
        RawClient gone = Client();
        // The loop runs MODBUS_QUEUE_MAX + 1 times: one request goes out on the line and the rest
        // fill the queue. The one after that finds no room.
        for (size_t i = 0; i <= MODBUS_QUEUE_MAX; i++)
            ASSERT_EQ(Result(gone, SendRequest, Params().Bytes(poll)), LE_OK);
        EXPECT_EQ(Result(gone, SendRequest, Params().Bytes(poll)), LE_BUSY);
    }
    // The one on the line stays until answered or dropped.
    EXPECT_TRUE(RunLoopUntil([] { return ModbusPendingRequests() == 1; }));
    // The queue has room again, so another client is not held up by what the closed one left.
    EXPECT_EQ(Result(stays, SendRequest, Params().Bytes(poll)), LE_OK);
}

struct FaultCase
{
    // Also becomes the end of the test's name, so it may hold letters, digits and underscores, and
    // must be unique in the table.
    const char* name;
    uint32_t msgId;
    Bytes params;
    const char* logged;
    // Whether the service drops the connection; if not, it must go on serving the same client.
    bool closes;
};

// An unknown id is skipped, but parameters that do not unpack exactly end the connection: two
// bytes where a U32 needs four, or one byte left over after a request that takes none. The log
// texts are matched to the letter.
const FaultCase FAULT_CASES[] = {
    {"UnknownMessage", 9, {}, "Unknowm msg id = 9", false},
    {"RequestOverTheArrayLimit", SendRequest, Params().Bytes(Bytes(257, 1)),
     "Error unpacking message", true},
    {"BaudRateShort", SetBaudRate, {0x80, 0x25}, "Error unpacking message", true},
    {"StartWithBytesLeft", Start, {0}, "Error unpacking message", true},
    {"RemoveNeverGiven", RemoveOnReceiveHandler, Params().U64(12345), "Invalid reference", true},
};

class ModbusServiceFaultTest : public ModbusServiceTest,
                               public ::testing::WithParamInterface<FaultCase>
{
};

TEST_P(ModbusServiceFaultTest, IsLoggedAndAnsweredAsTheTableSays)
{
    const FaultCase& f = GetParam();
    RawClient c = Client();
    ASSERT_TRUE(c.Request(f.msgId, f.params));
    if (f.closes)
    {
        EXPECT_TRUE(c.ClosedByService());
    }
    else
    {
        // No reply: the next request's is the first that comes.
        EXPECT_EQ(Result(c, SetBaudRate, Params().U32(1200)), LE_BAD_PARAMETER);
    }
    // Checked last, since the waiting above is what lets the service handle the request and log
    // it.
    EXPECT_TRUE(log_.Contains(f.logged));
}

INSTANTIATE_TEST_SUITE_P(Modbus, ModbusServiceFaultTest, ::testing::ValuesIn(FAULT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModbusServiceTest, AnotherClientsReferenceClosesTheConnection)
{
    RawClient owner = Client(), other = Client();
    Ask(owner, Start);
    uint64_t ref = AddHandler(owner, 1);
    // The reference exists but was given to the owner, and the service treats it like one never
    // given. The owner's handler must survive the attempt.
    ASSERT_TRUE(other.Request(RemoveOnReceiveHandler, Params().U64(ref)));
    EXPECT_TRUE(other.ClosedByService());
    EXPECT_TRUE(log_.Contains("Invalid reference"));
    // The owner removes it for good.
    EXPECT_EQ(Ask(owner, RemoveOnReceiveHandler, Params().U64(ref)), Bytes{});
}
}  // namespace
