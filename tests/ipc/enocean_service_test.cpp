// The le_EnOcean service in process under the manual clock, with raw clients: the answers in
// and outside the EnOcean mode, size limits, a full transmit queue, refused messages.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "enocean/EnOcean.h"
#include "enocean/EnOceanOctave.h"
#include "enocean/EnOceanStart.h"
#include "hub.h"
#include "io.h"
#include "le_EnOcean_server.h"
#include "le_clock.h"
#include "raw_client.h"
#include "test_support.h"

namespace
{
using Bytes = std::vector<uint8_t>;
using namespace le_EnOcean_wire;

// Runs the service, the hub and the clients on one thread: a request lies unread until the waiting
// client turns the loop, so replies are collected inside the helpers. Most tests first call
// StartGatewayWithoutPort, since without a running gateway the service still answers but refuses.
// SendData and AddHandler send one request and unpack its result. What the request did is then
// read from the gateway itself, through the count of queued packets, or from its log lines, which
// show how the handler list was walked.
class EnOceanServiceTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        le_clock_UseManual(1000000);
        io_UseInProcessHub(":memory:");
        io_ConnectService();
        std::filesystem::create_directories(root_.Path("mnt/userrw"));
        le_EnOcean_AdvertiseService("le_EnOcean");
    }
    void TearDown() override
    {
        // The service goes before the hub it was connected to, the reverse of SetUp.
        le_EnOcean_HideService();
        hub_Close();
    }
    // The gateway started, but with no transceiver on its port: nothing drains the queue, so
    // what is queued stays counted.
    void StartGatewayWithoutPort()
    {
        InitEO();
        StartEO();
        ASSERT_TRUE(GatewayRunning());
    }
    int32_t SendData(RawClient& c, size_t dataSize, size_t optionalSize)
    {
        EXPECT_TRUE(c.Request(
            le_EnOcean_wire::SendData,
            Params().U8(1).Bytes(Bytes(dataSize, 0xa5)).Bytes(Bytes(optionalSize, 0x01))));
        // With no reply the reader gets zero bytes and the I32 read fails, so a missing answer
        // fails the test. AtEnd also fails it when bytes follow the result.
        auto reply = c.Reply(le_EnOcean_wire::SendData);
        int32_t result = 1;
        le_pack_Reader r(reply ? reply->data() : nullptr, reply ? reply->size() : 0);
        EXPECT_TRUE(r.I32(result) && r.AtEnd());
        return result;
    }
    uint64_t AddHandler(RawClient& c, uint64_t context)
    {
        EXPECT_TRUE(c.Request(AddOnReceiveHandler, Params().U64(context)));
        auto reply = c.Reply(AddOnReceiveHandler);
        // Starts non-zero because callers take 0 for a refusal; a reply that never came must not
        // look like one.
        uint64_t ref = 1;
        le_pack_Reader r(reply ? reply->data() : nullptr, reply ? reply->size() : 0);
        EXPECT_TRUE(r.U64(ref) && r.AtEnd());
        return ref;
    }
    std::vector<std::string> HandlerLines()
    {
        std::vector<std::string> out;
        for (const auto& t : log_.Texts(LE_LOG_INFO))
        {
            // rfind with position 0 matches at the start of the text and nowhere else, so lines
            // that merely mention a handler are left out.
            if (t.rfind("Handler", 0) == 0) out.push_back(t);
        }
        return out;
    }

    TempRoot root_;
    LogCapture log_;
};

TEST_F(EnOceanServiceTest, OutsideTheEnOceanModeRequestsAreAnsweredWithoutEffect)
{
    RawClient c(true);
    ASSERT_TRUE(c.Handshaken());
    EXPECT_EQ(SendData(c, 10, 7), LE_UNAVAILABLE);
    EXPECT_EQ(AddHandler(c, 42), 0u);
    ASSERT_TRUE(c.Request(DeleteSensor, Params().String("E0180a1b2")));
    // An empty reply is not the same as no reply: Reply gives nullopt when none came, and that
    // would not equal Bytes{}.
    EXPECT_EQ(c.Reply(DeleteSensor), Bytes{});
    ASSERT_TRUE(c.Request(LearnModeON, {}));
    EXPECT_EQ(c.Reply(LearnModeON), Bytes{});
    EXPECT_EQ(PendingPackets(), 0u);
    EXPECT_TRUE(HandlerLines().empty());
}

TEST_F(EnOceanServiceTest, SendDataAnswersWhatTheQueueSays)
{
    StartGatewayWithoutPort();
    RawClient c(true);
    struct Case
    {
        size_t data, optional;
        le_result_t result;
    };
    // Data must be at least one byte, whatever the optional part holds. The last two rows keep
    // within both length fields, so their sum decides: 65535 + 1 is taken, 65535 + 2 is not.
    const Case cases[] = {
        {1, 0, LE_OK},           {10, 7, LE_OK},           {10, 255, LE_OK},
        {65535, 0, LE_OK},       {0, 0, LE_BAD_PARAMETER}, {0, 7, LE_BAD_PARAMETER},
        {65536, 0, LE_OVERFLOW},  // beyond the ESP3 data length field
        {10, 256, LE_OVERFLOW},   // beyond the optional length field
        {65535, 1, LE_OK},        // a transmit slot exactly
        {65535, 2, LE_OVERFLOW},  // beyond a transmit slot
    };
    size_t queued = 0;
    for (const Case& k : cases)
    {
        EXPECT_EQ(SendData(c, k.data, k.optional), k.result) << k.data << "+" << k.optional;
        // Ends at 5, the accepted rows; a refused packet must leave nothing in the queue.
        if (k.result == LE_OK) queued++;
    }
    EXPECT_EQ(PendingPackets(), queued);
}

TEST_F(EnOceanServiceTest, AFullQueueAnswersBusy)
{
    StartGatewayWithoutPort();
    RawClient c(true);
    for (int i = 0; i < 512; i++)
        ASSERT_EQ(SendData(c, 10, 7), LE_OK) << i;
    EXPECT_EQ(SendData(c, 10, 7), LE_BUSY);
    // One byte is refused like the larger packet: the queue is bounded by the number of packets,
    // not by their size.
    EXPECT_EQ(SendData(c, 1, 0), LE_BUSY);
    EXPECT_EQ(PendingPackets(), 512u);
}

TEST_F(EnOceanServiceTest, DeleteSensorAndLearnModeLeaveTheGatewayAlone)
{
    StartGatewayWithoutPort();
    RawClient c(true);
    ASSERT_TRUE(c.Request(DeleteSensor, Params().String("E0180a1b2")));
    EXPECT_EQ(c.Reply(DeleteSensor), Bytes{});
    ASSERT_TRUE(c.Request(LearnModeON, {}));
    EXPECT_EQ(c.Reply(LearnModeON), Bytes{});
    EXPECT_EQ(LearnMode, 0);
    EXPECT_EQ(PendingPackets(), 0u);
}

TEST_F(EnOceanServiceTest, AClosedSessionTakesItsHandlersAlong)
{
    StartGatewayWithoutPort();
    RawClient a(true), b(true);
    {
        // The inner scope closes this client's socket while a and b stay connected, and the
        // service learns of it when the loop next turns.
        RawClient gone(true);
        EXPECT_NE(AddHandler(a, 1), 0u);
        EXPECT_NE(AddHandler(gone, 2), 0u);
        EXPECT_NE(AddHandler(b, 3), 0u);
        EXPECT_NE(AddHandler(gone, 4), 0u);
    }
    // Its two handlers leave, neither the head; the list walks two entries again afterwards.
    ASSERT_TRUE(RunLoopUntil([&] { return HandlerLines().size() == 12; }));
    EXPECT_NE(AddHandler(b, 5), 0u);
    // The first handler logs one line. The next three walk 1, 2 and 3 entries and log 2, 3 and 4
    // lines, which makes 10; the two removals bring it to the 12 waited for above.
    std::vector<std::string> expected = {"Handler Added"};
    for (int walked : {1, 2, 3})
    {
        expected.insert(expected.end(), static_cast<size_t>(walked), "Handler Next...");
        expected.push_back("Handler Next Added");
    }
    expected.insert(expected.end(), {"Handler Removed...", "Handler Removed...", "Handler Next...",
                                     "Handler Next...", "Handler Next Added"});
    EXPECT_EQ(HandlerLines(), expected);
}
}  // namespace
