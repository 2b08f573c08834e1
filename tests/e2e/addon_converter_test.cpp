// The two-input add-on converter end to end with the real programs, beside either gateway:
// chosen by the cloud as add-on type 6, it publishes the voltages set on the simulated part
// under addon/, samples for its service's clients beside the four-input card's converter
// without their readings mixing, and leaves nothing behind in the Data Hub when another add-on
// is chosen, while its clients go on.
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "device_fixture.h"

namespace
{
using Lines = std::vector<std::string>;

struct ModeCase
{
    const char* name;
    const char* card;
    // Where the add-on's part sits, and the address code that reaches it there.
    const char* address;
    const char* addressCode;
};

// Beside the converter card, whose part is at 0x68, the add-on's is moved to 0x6C.
const ModeCase ENOCEAN = {"EnOcean", "enocean", "68", "0"};
const ModeCase CONVERTER = {"Converter", "converter", "6C", "1"};

void PrintTo(const ModeCase& c, std::ostream* os)
{
    *os << c.name;
}

class AddOnConverterE2eTest : public DeviceTest
{
  protected:
    void Start(const ModeCase& mode)
    {
        mode_ = mode;
        StartDevice({"--card", mode.card, "--addon", "uc2i", "--addon-address",
                     std::string("0x") + mode.address});
        StartGateway();
        ASSERT_EQ(Dhub({"push", "settings/addon_type", "6"}), 0);
        ASSERT_TRUE(Eventually([&] { return Exists("addon/uc_input2/interface"); }))
            << gateway_->Output();
        ASSERT_EQ(Dhub({"push", "addon/settings/i2c_address", mode.addressCode}), 0);
    }
    void Volts(int channel, const std::string& volts)
    {
        ASSERT_EQ(Ctl({"adc", mode_.address, std::to_string(channel), volts}), "");
    }
    void Publish(const std::string& input)
    {
        ASSERT_EQ(Dhub({"push", input + "/period", "1"}), 0);
        ASSERT_EQ(Dhub({"push", input + "/enable", "true"}), 0);
    }
    bool Reads(const std::string& path, const std::string& value)
    {
        return Eventually([&] { return Get(path) == value + "\n"; });
    }
    int Cli(std::vector<std::string> args, std::string* out = nullptr)
    {
        args.insert(args.begin(), {"--root", root_.Dir(), "adc"});
        std::string ignored;
        return RunProgram("quenmira-cli", args, out != nullptr ? out : &ignored);
    }
    std::unique_ptr<Program> Watcher(bool addOn, int count)
    {
        Lines args = {"--root", root_.Dir(), "adc"};
        if (addOn) args.push_back("--addon");
        args.insert(args.end(), {"watch", "--count", std::to_string(count), "--timeout", "60"});
        return std::make_unique<Program>("quenmira-cli", args);
    }
    size_t Logged(const std::string& line)
    {
        const std::string out = gateway_->Output();
        size_t n = 0;
        for (size_t at = out.find(" | " + line + "\n"); at != std::string::npos;
             at = out.find(" | " + line + "\n", at + 1))
        {
            n++;
        }
        return n;
    }

    ModeCase mode_;
};

// Each reading a watcher printed, "CHANNEL RAW", counted.
std::map<std::string, int> Readings(const std::string& output)
{
    std::map<std::string, int> out;
    std::istringstream in(output);
    for (std::string kind, channel, raw, rest;
         in >> kind >> channel >> raw && std::getline(in, rest);)
        out[channel + " " + raw]++;
    return out;
}

class AddOnConverterModeTest : public AddOnConverterE2eTest,
                               public ::testing::WithParamInterface<ModeCase>
{
};

TEST_P(AddOnConverterModeTest, InputsArePublishedFromTheVoltagesOfThePart)
{
    Start(GetParam());
    EXPECT_TRUE(Eventually([&] { return Logged("UC2i.") > 0; })) << gateway_->Output();
    // 16 bits, gain 1, zero-based: 1 V is 16000 of 32000 counts.
    Volts(1, "1.0");
    Volts(2, "0.5");
    Publish("addon/uc_input1");
    Publish("addon/uc_input2");
    EXPECT_TRUE(Reads("addon/uc_input1/value", "50")) << Get("addon/uc_input1/value");
    EXPECT_TRUE(Reads("addon/uc_input2/value", "25")) << Get("addon/uc_input2/value");
    Volts(1, "1.5");
    EXPECT_TRUE(Reads("addon/uc_input1/value", "75")) << Get("addon/uc_input1/value");
    // Live zero on input 2: (8000 - 6400) / 25600.
    ASSERT_EQ(Dhub({"push", "addon/uc_input2/interface", "1"}), 0);
    EXPECT_TRUE(Reads("addon/uc_input2/value", "6.25")) << Get("addon/uc_input2/value");
}

INSTANTIATE_TEST_SUITE_P(Modes, AddOnConverterModeTest, ::testing::Values(ENOCEAN, CONVERTER),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AddOnConverterE2eTest, BothConvertersSampleAtOnceWithoutMixing)
{
    Start(CONVERTER);
    // Each input its own code: 0.1 V is 1600 counts at 16 bits.
    const char* card[] = {"0.1", "0.2", "0.3", "0.4"};
    for (int n = 1; n <= 4; n++)
        ASSERT_EQ(Ctl({"adc", "68", std::to_string(n), card[n - 1]}), "");
    Volts(1, "1.0");
    Volts(2, "1.5");
    ASSERT_EQ(Cli({"interval", "1000"}), 0);
    ASSERT_EQ(Cli({"--addon", "interval", "1000"}), 0);
    // Both publish too meanwhile, their readings taken on the drivers' threads as well.
    Publish("uc_input1");
    Publish("addon/uc_input2");

    auto cardWatch = Watcher(false, 12);
    auto addOnWatch = Watcher(true, 6);
    EXPECT_EQ(cardWatch->Wait(), 0) << cardWatch->Output();
    EXPECT_EQ(addOnWatch->Wait(), 0) << addOnWatch->Output();
    EXPECT_EQ(
        Readings(cardWatch->Output()),
        (std::map<std::string, int>{{"1 1600", 3}, {"2 3200", 3}, {"4 4800", 3}, {"8 6400", 3}}));
    EXPECT_EQ(Readings(addOnWatch->Output()),
              (std::map<std::string, int>{{"1 16000", 3}, {"2 24000", 3}}));
    EXPECT_TRUE(Reads("uc_input1/value", "5")) << Get("uc_input1/value");
    EXPECT_TRUE(Reads("addon/uc_input2/value", "75")) << Get("addon/uc_input2/value");
}

TEST_F(AddOnConverterE2eTest, AnotherAddOnDeletesItsResourcesAndItsClientsGoOn)
{
    Start(ENOCEAN);
    Volts(1, "1.0");
    Publish("addon/uc_input1");
    ASSERT_TRUE(Reads("addon/uc_input1/value", "50"));
    ASSERT_EQ(Cli({"--addon", "interval", "1000"}), 0);
    auto watch = Watcher(true, 1000);
    ASSERT_TRUE(Eventually([&] { return !watch->Output().empty(); }));

    ASSERT_EQ(Dhub({"push", "settings/addon_type", "1"}), 0);
    ASSERT_TRUE(Eventually([&] { return Exists("addon/input4"); })) << gateway_->Output();
    std::string left;
    ASSERT_EQ(Dhub({"list", "addon/"}, &left), 0);
    EXPECT_EQ(left.find("addon/uc_input"), std::string::npos) << left;
    EXPECT_EQ(left.find("addon/settings/"), std::string::npos) << left;
    // The 1 s publication timer is stopped: nothing more is pushed in two of its periods.
    const size_t pushed = Logged("Value Pushed.");
    const size_t heard = watch->Output().size();
    auto linesSince = [&] { return Readings(watch->Output().substr(heard)); };
    ASSERT_TRUE(Eventually([&] { return linesSince()["1 16000"] >= 2; }))
        << "the client's handler went with the resources";
    EXPECT_EQ(Logged("Value Pushed."), pushed);
    std::string out;
    EXPECT_EQ(Cli({"--addon", "get", "2"}, &out), 0);
    EXPECT_EQ(out.rfind("OK ", 0), 0u) << out;
}
// Each publication's reading (five conversions, a third of a second at 16 bits) is taken off the
// event loop, and a frame whose bytes a late read splits is kept: a burst at the radio's line
// rate while both inputs publish every second loses no telegram.
TEST_F(AddOnConverterE2eTest, TelegramsAtTheLineRateAllArriveWhileTheConverterPublishes)
{
    constexpr int COUNT = 3000;
    // A sensor learned before: the gateway finds it at its start.
    std::filesystem::create_directories(root_.Dir() + "/mnt/userrw");
    std::ofstream(root_.Dir() + "/mnt/userrw/EnOcean.txt") << "E0180a1b2\n";
    Start(ENOCEAN);
    ASSERT_EQ(Ctl({"sensor-add", "A50401", "0180a1b2"}), "");
    ASSERT_TRUE(Eventually([&] { return Exists("sensors/E0180a1b2/eep"); }));
    ASSERT_EQ(Dhub({"push", "sensors/E0180a1b2/eep", "A50401"}), 0);
    Volts(1, "1.0");
    Volts(2, "0.5");
    Publish("addon/uc_input1");
    Publish("addon/uc_input2");
    ASSERT_TRUE(Reads("addon/uc_input1/value", "50"));
    ASSERT_TRUE(Reads("addon/uc_input2/value", "25"));

    Program watch("dhub", {"--root", root_.Dir(), "watch", "sensors/E0180a1b2/data", "--count",
                           "100000", "--timeout", "300"});
    auto heard = [&]
    {
        std::istringstream lines(watch.Output());
        int n = 0;
        for (std::string l; std::getline(lines, l);)
            n++;
        return n;
    };
    // The watch is in place, and the profile known, once a telegram shows up in it.
    ASSERT_TRUE(Eventually(
        [&]
        {
            EXPECT_EQ(Ctl({"sensor-send", "0180a1b2", "Humidity=10"}), "");
            return Eventually([&] { return heard() > 0; }, 1000);
        }))
        << gateway_->Output();
    const int before = heard();
    const size_t pushedBefore = Logged("Value Pushed.");
    ASSERT_NE(Ctl({"sensor-burst", "0180a1b2", std::to_string(COUNT)}), "");
    EXPECT_TRUE(Eventually([&] { return heard() >= before + COUNT; }))
        << "lost " << before + COUNT - heard();
    EXPECT_EQ(heard(), before + COUNT);
    EXPECT_TRUE(Eventually([&] { return Logged("Value Pushed.") >= pushedBefore + 2; }))
        << "the converter published meanwhile";
}
}  // namespace
