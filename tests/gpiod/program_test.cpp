// quenmira-gpiod as a program: what it refuses before it serves anything, and, where the kernel
// can simulate a GPIO chip (gpio-sim, else gpio-mockup), the pins served over a chip of the
// test's own, driven through the le_gpio client.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "le_gpio.h"
#include "test_support.h"

namespace
{
namespace fs = std::filesystem;

bool IsEmpty(const std::string& dir)
{
    return !fs::exists(dir) || fs::is_empty(dir);
}

TEST(GpiodProgramTest, AChipThatIsNotThereIsRefusedBeforeAnythingIsServed)
{
    TempRoot root;
    std::string out, err;
    EXPECT_EQ(
        RunProgram("quenmira-gpiod",
                   {"--root", root.Dir(), "--chip", "gpiochip4095", "--line", "8=0"}, &out, &err),
        1);
    EXPECT_EQ(err,
              "quenmira-gpiod: no GPIO chip named gpiochip4095 (gpiodetect lists the chips)\n");
    EXPECT_TRUE(IsEmpty(root.Path("run/quenmira")));
}

TEST(GpiodProgramTest, APinThatIsServedAlreadyIsRefused)
{
    TempRoot root;
    Program sim("quenmira-sim", {"--root", root.Dir(), "--card", "none"});
    ASSERT_TRUE(sim.WaitForLine("ready"));
    std::string out, err;
    EXPECT_EQ(
        RunProgram("quenmira-gpiod",
                   {"--root", root.Dir(), "--chip", "gpiochip4095", "--line", "13=0"}, &out, &err),
        1);
    EXPECT_NE(err.find("le_gpioPin13 is already served under"), std::string::npos) << err;
}

// ---- against a chip that the kernel simulates

std::string ReadLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool WriteText(const std::string& path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
    out.close();
    return !out.fail();
}

// A chip of lines that only the test drives: what it pulls an input to, what is on a line.
class SimulatedChip
{
  public:
    virtual ~SimulatedChip() = default;
    virtual const std::string& Name() const = 0;
    virtual bool Pull(unsigned offset, bool up) = 0;
    // "0" or "1": the line's level.
    virtual std::string Level(unsigned offset) = 0;
};

constexpr unsigned ChipLines = 8;

// A chip of gpio-sim, made through configfs for this test and removed after it.
class GpioSimChip : public SimulatedChip
{
  public:
    static constexpr const char* ConfigFs = "/sys/kernel/config/gpio-sim";

    GpioSimChip() : dir_(std::string(ConfigFs) + "/quenmira-test-" + std::to_string(getpid())) {}
    ~GpioSimChip() override
    {
        if (live_) WriteText(dir_ + "/live", "0");
        rmdir((dir_ + "/bank0").c_str());
        rmdir(dir_.c_str());
    }

    // "" once the chip is there, else what failed.
    std::string Create()
    {
        if (mkdir(dir_.c_str(), 0755) != 0 || mkdir((dir_ + "/bank0").c_str(), 0755) != 0)
            return "cannot create " + dir_ + ": " + strerror(errno);
        if (!WriteText(dir_ + "/bank0/num_lines", std::to_string(ChipLines)) ||
            !WriteText(dir_ + "/bank0/label", "quenmira-test") || !WriteText(dir_ + "/live", "1"))
        {
            return "cannot set up the chip in " + dir_;
        }
        live_ = true;
        name_ = ReadLine(dir_ + "/bank0/chip_name");
        lines_ = "/sys/devices/platform/" + ReadLine(dir_ + "/dev_name") + "/" + name_;
        return name_.empty() ? "gpio-sim named no chip" : "";
    }
    const std::string& Name() const override { return name_; }
    bool Pull(unsigned offset, bool up) override
    {
        return WriteText(Line(offset) + "/pull", up ? "pull-up" : "pull-down");
    }
    std::string Level(unsigned offset) override { return ReadLine(Line(offset) + "/value"); }

  private:
    std::string Line(unsigned offset) const
    {
        return lines_ + "/sim_gpio" + std::to_string(offset);
    }
    std::string dir_, name_, lines_;
    bool live_ = false;
};

// A chip that gpio-mockup made when it was loaded; its lines are driven through debugfs.
class GpioMockupChip : public SimulatedChip
{
  public:
    static constexpr const char* DebugFs = "/sys/kernel/debug/gpio-mockup";

    // "" when a chip with enough lines is there, else what is missing.
    std::string Find()
    {
        for (const auto& entry : fs::directory_iterator(DebugFs))
        {
            if (fs::exists(entry.path() / std::to_string(ChipLines - 1)))
            {
                name_ = entry.path().filename();
                return "";
            }
        }
        return std::string("gpio-mockup has no chip of ") + std::to_string(ChipLines) +
               " lines (load it with: modprobe gpio-mockup gpio_mockup_ranges=-1,8)";
    }
    const std::string& Name() const override { return name_; }
    bool Pull(unsigned offset, bool up) override { return WriteText(Line(offset), up ? "1" : "0"); }
    std::string Level(unsigned offset) override { return ReadLine(Line(offset)); }

  private:
    std::string Line(unsigned offset) const
    {
        return std::string(DebugFs) + "/" + name_ + "/" + std::to_string(offset);
    }
    std::string name_;
};

// The chip the kernel can simulate here, or nullptr with *missing telling why there is none.
std::unique_ptr<SimulatedChip> MakeChip(std::string* missing)
{
    if (geteuid() != 0)
    {
        *missing = "simulating a GPIO chip needs root";
        return nullptr;
    }
    if (fs::exists(GpioSimChip::ConfigFs))
    {
        auto chip = std::make_unique<GpioSimChip>();
        *missing = chip->Create();
        return missing->empty() ? std::move(chip) : nullptr;
    }
    if (fs::exists(GpioMockupChip::DebugFs))
    {
        auto chip = std::make_unique<GpioMockupChip>();
        *missing = chip->Find();
        return missing->empty() ? std::move(chip) : nullptr;
    }
    *missing = std::string("no simulated GPIO chip: the kernel module gpio-sim is not loaded") +
               (fs::exists("/sys/kernel/config") ? "" : " and configfs is not mounted") +
               " (modprobe gpio-sim; mount -t configfs none /sys/kernel/config), nor is "
               "gpio-mockup (modprobe gpio-mockup gpio_mockup_ranges=-1,8, with debugfs at "
               "/sys/kernel/debug)";
    return nullptr;
}

// What the client's handlers heard.
std::vector<bool> Heard;

class GpiodChipTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string missing;
        chip_ = MakeChip(&missing);
        if (chip_ == nullptr) GTEST_SKIP() << missing;
        Heard.clear();
    }
    void TearDown() override
    {
        for (int pin : {8, 13, 25})
            le_gpio_DisconnectService(pin);
        // The service goes before the chip it holds lines of.
        gpiod_.reset();
        chip_.reset();
    }

    // Pins 8, 13 and 25 on lines 0, 1 and 2.
    void Start()
    {
        gpiod_ = std::make_unique<Program>(
            "quenmira-gpiod",
            std::vector<std::string>{"--root", root_.Dir(), "--chip", chip_->Name(), "--line",
                                     "8=0", "--line", "13=1", "--line", "25=2"});
        ASSERT_TRUE(gpiod_->WaitForLine("ready"));
        for (int pin : {8, 13, 25})
            ASSERT_EQ(le_gpio_TryConnectService(pin), LE_OK) << pin;
    }

    // Another run of the program on the same chip, under a root of its own; its exit code.
    int RunBeside(const std::string& line, std::string* err)
    {
        TempRoot other;
        std::string out;
        return RunProgram("quenmira-gpiod",
                          {"--root", other.Dir(), "--chip", chip_->Name(), "--line", line}, &out,
                          err);
    }

    TempRoot root_;
    std::unique_ptr<SimulatedChip> chip_;
    std::unique_ptr<Program> gpiod_;
};

TEST_F(GpiodChipTest, AnOutputDrivesItsLine)
{
    Start();
    ASSERT_EQ(le_gpio_SetPushPullOutput(8, LE_GPIO_ACTIVE_HIGH, true), LE_OK);
    EXPECT_EQ(chip_->Level(0), "1");
    ASSERT_EQ(le_gpio_Deactivate(8), LE_OK);
    EXPECT_EQ(chip_->Level(0), "0");
    ASSERT_EQ(le_gpio_SetPushPullOutput(8, LE_GPIO_ACTIVE_LOW, true), LE_OK);
    EXPECT_EQ(chip_->Level(0), "0");
    EXPECT_TRUE(le_gpio_Read(8));
    ASSERT_EQ(le_gpio_Deactivate(8), LE_OK);
    EXPECT_EQ(chip_->Level(0), "1");
}

TEST_F(GpiodChipTest, AnInputReadsWhatTheLineIsPulledTo)
{
    Start();
    ASSERT_EQ(le_gpio_SetInput(13, LE_GPIO_ACTIVE_HIGH), LE_OK);
    ASSERT_TRUE(chip_->Pull(1, true));
    EXPECT_TRUE(le_gpio_Read(13));
    ASSERT_TRUE(chip_->Pull(1, false));
    EXPECT_FALSE(le_gpio_Read(13));
    ASSERT_EQ(le_gpio_SetInput(13, LE_GPIO_ACTIVE_LOW), LE_OK);
    EXPECT_TRUE(le_gpio_Read(13));
    EXPECT_EQ(le_gpio_Activate(13), LE_FAULT) << "an input has no value to set";
}

TEST_F(GpiodChipTest, EdgesReachTheClientsHandler)
{
    Start();
    ASSERT_TRUE(chip_->Pull(2, false));
    ASSERT_EQ(le_gpio_SetInput(25, LE_GPIO_ACTIVE_HIGH), LE_OK);
    auto handler = [](bool state, void*) { Heard.push_back(state); };
    ASSERT_NE(le_gpio_AddChangeEventHandler(25, LE_GPIO_EDGE_BOTH, handler, nullptr, 0), nullptr);
    ASSERT_TRUE(chip_->Pull(2, true));
    ASSERT_TRUE(RunLoopUntil([] { return Heard.size() >= 1; }));
    ASSERT_TRUE(chip_->Pull(2, false));
    ASSERT_TRUE(RunLoopUntil([] { return Heard.size() >= 2; }));
    EXPECT_EQ(Heard, std::vector<bool>({true, false}));
}

TEST_F(GpiodChipTest, LinesTheChipLacksOrAnotherHoldsAreRefused)
{
    Start();
    std::string err;
    EXPECT_EQ(RunBeside("8=" + std::to_string(ChipLines), &err), 1);
    EXPECT_NE(err.find("has no line " + std::to_string(ChipLines)), std::string::npos) << err;
    EXPECT_EQ(RunBeside("8=1", &err), 1);
    EXPECT_NE(err.find("line 1 of " + chip_->Name()), std::string::npos) << err;
    EXPECT_NE(err.find("is used by another consumer (quenmira)"), std::string::npos) << err;
}

TEST_F(GpiodChipTest, TermEndsInOrderAndGivesTheLinesBack)
{
    Start();
    gpiod_->Kill(SIGTERM);
    EXPECT_EQ(gpiod_->Wait(), 0);
    EXPECT_TRUE(IsEmpty(root_.Path("run/quenmira"))) << "the sockets are removed";
    for (int pin : {8, 13, 25})
        le_gpio_DisconnectService(pin);
    // The lines are free again: a new run takes them.
    Start();
    EXPECT_EQ(le_gpio_SetInput(8, LE_GPIO_ACTIVE_HIGH), LE_OK);
}
}  // namespace
