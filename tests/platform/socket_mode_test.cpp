// A service's socket file never exists with a wider mode than owner and group read/write, not
// even between its creation and the mode being set: bind() is wrapped here to look at the file
// the moment it appears. And the run folder has its mode whether it was made now or before.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "le_msg.h"
#include "test_support.h"

namespace
{
// Mode of the socket file right after bind; -1 before any bind of a socket file.
int ModeAtBind = -1;
}  // namespace

extern "C" int bind(int fd, const struct sockaddr* addr, socklen_t len)
{
    using BindFn = int (*)(int, const struct sockaddr*, socklen_t);
    static auto real = reinterpret_cast<BindFn>(dlsym(RTLD_NEXT, "bind"));
    const int r = real(fd, addr, len);
    if (r == 0 && addr->sa_family == AF_UNIX)
    {
        const auto* un = reinterpret_cast<const sockaddr_un*>(addr);
        struct stat st;
        if (stat(un->sun_path, &st) == 0) ModeAtBind = static_cast<int>(st.st_mode & 07777);
    }
    return r;
}

namespace
{
const le_msg_Protocol Proto = {"socket.mode.test", 64};

void Ignore(le_msg_Request&, void*) {}

int ModeOf(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

struct UmaskCase
{
    const char* name;
    mode_t umask;
    int atBind;
};

class SocketModeTest : public ::testing::TestWithParam<UmaskCase>
{
  protected:
    void SetUp() override { old_ = umask(GetParam().umask); }
    void TearDown() override { umask(old_); }
    mode_t old_ = 0;
    TempRoot root_;
};

TEST_P(SocketModeTest, NeverWiderThanOwnerAndGroup)
{
    ModeAtBind = -1;
    le_msg_ServiceRef_t svc = le_msg_AdvertiseService("test.mode", Proto, Ignore, nullptr);
    EXPECT_EQ(ModeAtBind, GetParam().atBind);
    EXPECT_EQ(ModeOf(root_.Path("run/quenmira/test.mode.sock")), 0660);
    EXPECT_EQ(ModeOf(root_.Path("run/quenmira")), 0770);
    le_msg_HideService(svc);
}

INSTANTIATE_TEST_SUITE_P(Umasks, SocketModeTest,
                         ::testing::Values(UmaskCase{"None", 0, 0660},
                                           UmaskCase{"Usual", 022, 0640},
                                           UmaskCase{"Private", 077, 0600}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FolderCase
{
    const char* name;
    mode_t mode;
};

class RunFolderTest : public ::testing::TestWithParam<FolderCase>
{
  protected:
    TempRoot root_;
};

// A run folder left with another mode (by hand, by an older version, by a umask) gets its own.
TEST_P(RunFolderTest, ExistingFolderGetsItsMode)
{
    const std::string run = root_.Path("run/quenmira");
    ASSERT_EQ(mkdir(root_.Path("run").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    ASSERT_EQ(chmod(run.c_str(), GetParam().mode), 0);
    le_msg_ServiceRef_t svc = le_msg_AdvertiseService("test.mode", Proto, Ignore, nullptr);
    EXPECT_EQ(ModeOf(run), 0770);
    le_msg_HideService(svc);
}

INSTANTIATE_TEST_SUITE_P(Modes, RunFolderTest,
                         ::testing::Values(FolderCase{"WorldWritable", 0777},
                                           FolderCase{"WorldReadable", 0755},
                                           FolderCase{"OwnerOnly", 0700},
                                           FolderCase{"Sticky", 01777}),
                         [](const auto& info) { return std::string(info.param.name); });

// A symlink at the run folder's place could send the sockets anywhere: the service refuses.
TEST(RunFolderSymlinkTest, IsRefused)
{
    TempRoot root;
    ASSERT_EQ(mkdir(root.Path("run").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(root.Path("elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(chmod(root.Path("elsewhere").c_str(), 0777), 0);
    ASSERT_EQ(symlink(root.Path("elsewhere").c_str(), root.Path("run/quenmira").c_str()), 0);
    EXPECT_EXIT(le_msg_AdvertiseService("test.mode", Proto, Ignore, nullptr),
                ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(ModeOf(root.Path("elsewhere")), 0777);
    EXPECT_EQ(access(root.Path("elsewhere/test.mode.sock").c_str(), F_OK), -1);
}
}  // namespace
