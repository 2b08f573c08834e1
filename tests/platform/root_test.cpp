/*
 * Checks how paths are mapped below the directory named in QUENMIRA_ROOT and how directories are
 * made there. The mapping test sets or clears the variable itself for each row and compares
 * strings only. The directory tests work below a TempRoot and look at the results with stat()
 * through its Path(), so what le_root_MakeDir did is judged from the file system and not only from
 * its return value.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "le_result.h"
#include "le_root.h"
#include "test_support.h"

namespace
{

TEST(Root, PathsMapUnderTheRoot)
{
    struct Case
    {
        const char* root;  // null: unset
        const char* path;
        const char* expected;
        const char* expectedDir;
    };
    // Unset, empty and "/" all mean no root, and le_root_Dir() is then "". Repeated slashes
    // collapse, but a slash at the end of the path stays: "/srv/board" with "/mnt//userrw/" gives
    // "/srv/board/mnt/userrw/".
    const Case cases[] = {
        {nullptr, "/dev/ttyHS0", "/dev/ttyHS0", ""},
        {"", "/dev/ttyHS0", "/dev/ttyHS0", ""},
        {"/", "/dev/ttyHS0", "/dev/ttyHS0", ""},
        {nullptr, "dev/ttyHS0", "/dev/ttyHS0", ""},
        {"/srv/board", "/dev/ttyHS0", "/srv/board/dev/ttyHS0", "/srv/board"},
        {"/srv/board/", "/mnt/userrw/EnOcean.txt", "/srv/board/mnt/userrw/EnOcean.txt",
         "/srv/board"},
        {"/srv/board//", "dev/ttyHS0", "/srv/board/dev/ttyHS0", "/srv/board"},
        {"/srv/board", "/mnt//userrw/", "/srv/board/mnt/userrw/", "/srv/board"},
        {"/srv/board", "", "/srv/board", "/srv/board"},
        {nullptr, "", "/", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << "root " << (c.root ? c.root : "(unset)") << ", path " << c.path);
        if (c.root)
        {
            setenv("QUENMIRA_ROOT", c.root, 1);
        }
        else
        {
            unsetenv("QUENMIRA_ROOT");
        }
        EXPECT_EQ(le_root_Path(c.path), c.expected);
        EXPECT_EQ(le_root_Dir(), c.expectedDir);
    }
    unsetenv("QUENMIRA_ROOT");
}

TEST(Root, MakeDirCreatesParentsAndAcceptsExisting)
{
    TempRoot root;
    ASSERT_EQ(le_root_MakeDir("/mnt/userrw/quenmira/db"), LE_OK);
    for (const char* dir : {"mnt", "mnt/userrw", "mnt/userrw/quenmira", "mnt/userrw/quenmira/db"})
    {
        SCOPED_TRACE(dir);
        struct stat st;
        ASSERT_EQ(stat(root.Path(dir).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The parents need 0770 as well, not just the last level; the mask 07777 takes in the
        // set-id and sticky bits too.
        EXPECT_EQ(st.st_mode & 07777, 0770u);
    }
    EXPECT_EQ(le_root_MakeDir("/mnt/userrw/quenmira/db/"), LE_OK);
    EXPECT_EQ(le_root_MakeDir("mnt/userrw"), LE_OK);

    // An existing directory keeps its mode.
    chmod(root.Path("mnt").c_str(), 0755);
    // The call passes through "mnt", which now has 0755 instead of the 0770 it was made with, so a
    // reset would show.
    EXPECT_EQ(le_root_MakeDir("/mnt/other"), LE_OK);
    struct stat st;
    ASSERT_EQ(stat(root.Path("mnt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(Root, MakeDirFailsWhereAFileIsInTheWay)
{
    TempRoot root;
    std::ofstream(root.Path("blocker")).put('x');
    // The file is tried as the target itself and then as a parent; any negative result will do.
    EXPECT_LT(le_root_MakeDir("/blocker"), 0);
    EXPECT_LT(le_root_MakeDir("/blocker/below"), 0);
}

}  // namespace
