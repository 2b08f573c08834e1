// The installed tree: this build put into a temporary prefix with `cmake --install`, its
// programs started from there (never from the build) on a simulated device, an application
// built against it through quenmira.pc, and its systemd units and settings.
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_fixture.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace
{
// A configure-time @NAME@ left in an installed file.
bool HasPlaceholder(const std::string& text)
{
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1))
    {
        size_t end = at + 1;
        while (end < text.size() &&
               (std::isupper(static_cast<unsigned char>(text[end])) || text[end] == '_'))
            end++;
        if (end > at + 1 && end < text.size() && text[end] == '@') return true;
    }
    return false;
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A fresh folder, removed with everything in it when this goes.
class TempDir
{
  public:
    TempDir()
    {
        std::string tmpl = (fs::temp_directory_path() / "qmr-prefix-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) abort();
        dir_ = fs::canonical(tmpl);
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const fs::path& Dir() const { return dir_; }

  private:
    fs::path dir_;
};

// `cmake --install` of this build into prefix; the output on failure.
::testing::AssertionResult Install(const fs::path& prefix)
{
    // A DESTDIR of the caller's would put the tree elsewhere.
    unsetenv("DESTDIR");
    std::string out, err;
    int rc = RunProgram(CMAKE_COMMAND, {"--install", BUILD_DIR, "--prefix", prefix.string()}, &out,
                        &err);
    if (rc == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "cmake --install: " << rc << "\n" << out << err;
}

// The libraries a process has mapped whose file name contains name.
std::vector<std::string> MappedFiles(pid_t pid, const std::string& name)
{
    std::vector<std::string> out;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);)
    {
        size_t at = line.find('/');
        if (at != std::string::npos && line.find(name, at) != std::string::npos)
            out.push_back(line.substr(at));
    }
    return out;
}

class InstalledDeviceTest : public DeviceTest
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(Install(prefix_.Dir()));
        programDir_ = (prefix_.Dir() / BINDIR).string();
        ASSERT_NO_FATAL_FAILURE(StartDevice({"--card", "converter"}));
        ASSERT_NO_FATAL_FAILURE(StartGateway());
    }
    // The programs end before their prefix goes.
    void TearDown() override
    {
        gateway_.reset();
        sim_.reset();
        hub_.reset();
    }

    TempDir prefix_;
};

TEST_F(InstalledDeviceTest, GatewayRunsFromThePrefixWithItsResources)
{
    // The launcher and the programs find their libraries in the prefix, not in the build.
    const std::string pkglib = (prefix_.Dir() / LIBDIR / "quenmira").string() + "/";
    for (const char* library : {"libComponent_QuenmiraComponent.so", "libquenmira_platform.so"})
    {
        const auto mapped = MappedFiles(gateway_->Pid(), library);
        ASSERT_FALSE(mapped.empty()) << library;
        for (const auto& path : mapped)
            EXPECT_EQ(path.rfind(pkglib, 0), 0u) << path;
    }
    for (const auto& path : MappedFiles(hub_->Pid(), "libquenmira_platform.so"))
        EXPECT_EQ(path.rfind(pkglib, 0), 0u) << path;

    // The converter card's resources, made by the gateway in the installed Data Hub.
    std::string list;
    ASSERT_EQ(Dhub({"list"}, &list), 0);
    for (const char* path : {"settings/i2c_address", "uc_input1/value", "uc_input4/gain"})
        EXPECT_NE(list.find(std::string(path) + "\t"), std::string::npos) << path << "\n" << list;
}

TEST_F(InstalledDeviceTest, ApplicationBuiltWithPkgConfigReachesTheGateway)
{
    // Only what the prefix offers: quenmira.pc, its headers and libraries.
    const std::string pcdir = (prefix_.Dir() / LIBDIR / "pkgconfig").string();
    setenv("PKG_CONFIG_PATH", pcdir.c_str(), 1);
    std::string flags, err;
    ASSERT_EQ(RunProgram(PKG_CONFIG, {"--cflags", "--libs", "quenmira"}, &flags, &err), 0) << err;
    EXPECT_NE(flags.find("-I" + prefix_.Dir().string() + "/"), std::string::npos) << flags;

    const std::string client = (prefix_.Dir() / "installed_client").string();
    std::vector<std::string> args = {"-std=c11", "-Wall", "-Wextra", "-Werror", C_CLIENT_SOURCE};
    for (const auto& w : Words(flags))
        args.push_back(w);
    for (const auto& w : Words(CLIENT_LINK_FLAGS))
        args.push_back(w);
    args.insert(args.end(), {"-o", client});
    std::string out;
    ASSERT_EQ(RunProgram(C_COMPILER, args, &out, &err), 0) << out << err;

    // The gateway's converter at 0x68, 16 bits, gain 1: 1 V is 16000 counts.
    ASSERT_EQ(Ctl({"adc", "68", "1", "1.0"}), "");
    ASSERT_EQ(RunProgram(client, {}, &out, &err), 0) << err;
    EXPECT_EQ(out, "0 16000\n");
}

// The units, the settings and the user, as written for this prefix.
class InstalledTreeTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(Install(prefix_.Dir())); }
    fs::path Unit(const std::string& name) const
    {
        return prefix_.Dir() / "lib/systemd/system" / name;
    }
    TempDir prefix_;
};

TEST_F(InstalledTreeTest, UnitsStartTheInstalledProgramsWithTheInstalledSettings)
{
    const std::string prefix = prefix_.Dir().string() + "/";
    const std::map<std::string, std::string> programs = {
        {"datahubd.service", "datahubd"},
        {"quenmira.service", "quenmira"},
        {"quenmira-mqtt.service", "quenmira-mqtt"},
        {"quenmira-web.service", "quenmira-web"},
        {"quenmira-modbus.service", "quenmira-modbus"}};
    for (const auto& [unit, program] : programs)
    {
        SCOPED_TRACE(unit);
        const std::string text = ReadFile(Unit(unit));
        ASSERT_FALSE(text.empty());
        EXPECT_FALSE(HasPlaceholder(text)) << "left:\n" << text;
        std::map<std::string, std::string> keys;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
        {
            size_t eq = line.find('=');
            if (!line.empty() && line[0] != '#' && eq != std::string::npos)
                keys[line.substr(0, eq)] = line.substr(eq + 1);
        }
        const auto exec = Words(keys["ExecStart"]);
        ASSERT_FALSE(exec.empty());
        EXPECT_EQ(exec[0], (prefix_.Dir() / BINDIR / program).string());
        EXPECT_EQ(access(exec[0].c_str(), X_OK), 0) << exec[0];
        EXPECT_EQ(keys["EnvironmentFile"], prefix + "etc/quenmira/quenmira.env");
        EXPECT_TRUE(fs::exists(keys["EnvironmentFile"]));
        EXPECT_EQ(keys["User"], "quenmira");
        EXPECT_EQ(keys["Restart"], "on-failure");
        // A loop that hangs stops its watchdog notifications and is started again.
        EXPECT_EQ(keys["WatchdogSec"], "30");
        EXPECT_EQ(keys["NotifyAccess"], "main");
        // Only the gateway may reboot the device (its forced reboot of a hung I2C bus).
        EXPECT_EQ(keys["AmbientCapabilities"], program == "quenmira" ? "CAP_SYS_BOOT" : "");
        if (program != "datahubd")
        {
            EXPECT_NE(keys["Requires"].find("datahubd.service"), std::string::npos);
            EXPECT_NE(keys["After"].find("datahubd.service"), std::string::npos);
        }
    }
    EXPECT_NE(ReadFile(prefix + "etc/quenmira/quenmira.env").find("\nQUENMIRA_REBOOT=on\n"),
              std::string::npos);
    const std::string mqtt = ReadFile(Unit("quenmira-mqtt.service"));
    EXPECT_NE(mqtt.find(" --config " + prefix + "etc/quenmira/mqtt.conf"), std::string::npos);
    EXPECT_TRUE(fs::exists(prefix + "etc/quenmira/mqtt.conf"));
    EXPECT_NE(ReadFile(prefix + "lib/sysusers.d/quenmira.conf").find("u quenmira "),
              std::string::npos);
}

TEST_F(InstalledTreeTest, SystemdAcceptsTheUnits)
{
    const std::string analyze = "/usr/bin/systemd-analyze";
    if (access(analyze.c_str(), X_OK) != 0) GTEST_SKIP() << "no systemd-analyze here";
    std::vector<std::string> args = {"verify", "--man=no"};
    for (const char* unit : {"datahubd.service", "quenmira.service", "quenmira-mqtt.service",
                             "quenmira-web.service", "quenmira-modbus.service"})
        args.push_back(Unit(unit).string());
    std::string out, err;
    EXPECT_EQ(RunProgram(analyze, args, &out, &err), 0) << out << err;
    EXPECT_EQ(out + err, "");
}

TEST_F(InstalledTreeTest, InstallingAgainKeepsChangedSettings)
{
    const fs::path env = prefix_.Dir() / "etc/quenmira/quenmira.env";
    const fs::path unit = Unit("quenmira.service");
    const std::string shipped = ReadFile(env);
    ASSERT_NE(shipped.find("QUENMIRA_ROOT="), std::string::npos);
    {
        std::ofstream(env) << "QUENMIRA_ROOT=/srv/board\n";
        std::ofstream(unit) << "changed\n";
    }
    ASSERT_TRUE(Install(prefix_.Dir()));
    EXPECT_EQ(ReadFile(env), "QUENMIRA_ROOT=/srv/board\n");
    // Units and programs are the package's own: installed again.
    EXPECT_NE(ReadFile(unit), "changed\n");
}
// The package's tree (prefix /usr, staged under DESTDIR as cpack does): the settings and the
// folder of the user's profile files are in /etc, where the installed programs look.
TEST(PackageTreeTest, HasTheSettingsAndTheProfileFolderInEtc)
{
    TempDir stage;
    setenv("DESTDIR", stage.Dir().c_str(), 1);
    std::string out, err;
    int rc = RunProgram(CMAKE_COMMAND, {"--install", BUILD_DIR, "--prefix", "/usr"}, &out, &err);
    unsetenv("DESTDIR");
    ASSERT_EQ(rc, 0) << out << err;
    EXPECT_TRUE(fs::is_regular_file(stage.Dir() / "etc/quenmira/quenmira.env"));
    EXPECT_TRUE(fs::is_directory(stage.Dir() / "etc/quenmira/eep.d"));
    EXPECT_TRUE(fs::exists(stage.Dir() / "usr" / BINDIR / "quenmira"));
}
}  // namespace
