// scripts/board-root: the links and folders of a board's device root, and what it refuses. The
// devices are harmless ones (/dev/null and the like); the script only looks at them and links.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace
{
namespace fs = std::filesystem;

const std::string Script = QUENMIRA_SOURCE_DIR "/scripts/board-root";

class BoardRootTest : public ::testing::Test
{
  protected:
    // "<root>" stands for the root the script makes, "<file>" for a plain file.
    std::string Fill(std::string text)
    {
        // Each mark is replaced at its first place only, so a text may name the root once and the
        // file once; a second "<root>" would stay as written.
        for (auto [mark, value] : {std::pair{"<root>", root_}, std::pair{"<file>", file_}})
        {
            if (size_t at = text.find(mark); at != std::string::npos)
                text.replace(at, std::string(mark).size(), value);
        }
        return text;
    }
    int Run(std::vector<std::string> args)
    {
        // The arguments came by value, so filling in the marks leaves the test parameter they were
        // copied from unchanged.
        for (auto& a : args)
            a = Fill(a);
        out_.clear();
        err_.clear();
        return RunProgram(Script, args, &out_, &err_);
    }
    // read_symlink throws when the name is missing or is not a link, so a link that was not made
    // fails the test here and not in a comparison.
    std::string Link(const std::string& name) { return fs::read_symlink(root_ + "/dev/" + name); }

    // Must stay above root_ and file_: members are initialised in the order they are declared, and
    // both of those ask temp_ for their path.
    TempRoot temp_;
    std::string root_ = temp_.Path("board");
    std::string file_ = temp_.Path("plain");
    std::string out_, err_;
};

TEST_F(BoardRootTest, LinksTheDevicesAndMakesTheFolders)
{
    ASSERT_EQ(Run({"<root>", "--radio", "/dev/null", "--modbus", "/dev/zero", "--at", "/dev/full",
                   "--i2c", "/dev/urandom"}),
              0)
        << err_;
    EXPECT_EQ(Link("ttyHS0"), "/dev/null");
    EXPECT_EQ(Link("ttyHS1"), "/dev/zero");
    EXPECT_EQ(Link("ttyAT"), "/dev/full");
    EXPECT_EQ(Link("i2c-4"), "/dev/urandom");
    // One line for each link, and nothing else: the whole output is compared, so a new message or
    // another order of the links fails here.
    EXPECT_EQ(out_, root_ + "/dev/ttyHS0 -> /dev/null\n" + root_ + "/dev/ttyHS1 -> /dev/zero\n" +
                        root_ + "/dev/ttyAT -> /dev/full\n" + root_ +
                        "/dev/i2c-4 -> /dev/urandom\n");
    for (const char* dir : {"mnt/userrw", "var/lib/datahub", "run/quenmira"})
        EXPECT_TRUE(fs::is_directory(root_ + "/" + dir)) << dir;
    struct stat st;
    // The mask 07777 cuts the file type out of st_mode and keeps the permission and special bits.
    // 0750 gives the owner everything, the group reading and entering, and others nothing.
    ASSERT_EQ(stat((root_ + "/run/quenmira").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);

    // Again with another device: the link from before is replaced, the others stay.
    ASSERT_EQ(Run({"<root>", "--radio", "/dev/zero"}), 0) << err_;
    EXPECT_EQ(Link("ttyHS0"), "/dev/zero");
    // Still the first run's --modbus device; only ttyHS0 changed in the second run, from /dev/null
    // to /dev/zero.
    EXPECT_EQ(Link("ttyHS1"), "/dev/zero");
}

// The args and the expected text may hold the marks of Fill, because the table is built before
// there is a fixture with real paths.
struct Refusal
{
    const char* name;
    std::vector<std::string> args;
    std::string said;  // the whole error output
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures in
// place of the struct's raw bytes.
void PrintTo(const Refusal& r, std::ostream* os)
{
    *os << r.name;
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from BoardRootTest.
class BoardRootRefusalTest : public BoardRootTest, public ::testing::WithParamInterface<Refusal>
{
};

TEST_P(BoardRootRefusalTest, ChangesNothing)
{
    const Refusal& r = GetParam();
    std::ofstream(file_) << "not a device\n";
    EXPECT_EQ(Run(r.args), 2);
    EXPECT_EQ(err_, "board-root: " + Fill(r.said) + "\n");
    EXPECT_FALSE(fs::exists(root_)) << "nothing is made";
}

// Missing and NotACharacterDevice put a good --radio before the bad option. With the check that no
// root exists, they hold the script to looking at every device before it makes anything.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoardRootRefusalTest,
    ::testing::Values(
        Refusal{"NoRoot", {"--radio", "/dev/null"}, "give the device root to make (see --help)"},
        Refusal{"TwoRoots", {"<root>", "other"}, "one ROOT only (got <root> and other)"},
        Refusal{"UnknownOption",
                {"<root>", "--gpio", "/dev/null"},
                "unknown option --gpio (see --help)"},
        Refusal{"NoDevice", {"<root>", "--i2c"}, "--i2c needs a device"},
        Refusal{
            "Twice", {"<root>", "--at", "/dev/null", "--at", "/dev/zero"}, "--at is given twice"},
        Refusal{"Missing",
                {"<root>", "--radio", "/dev/null", "--modbus", "/dev/quenmira-no-such-device"},
                "/dev/quenmira-no-such-device does not exist"},
        Refusal{"Relative",
                {"<root>", "--radio", "dev/null"},
                "dev/null: give the device's absolute path"},
        Refusal{"NotACharacterDevice",
                {"<root>", "--radio", "/dev/null", "--i2c", "<file>"},
                "<file> is not a character device"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BoardRootTest, WhatIsNotALinkIsLeftAlone)
{
    fs::create_directories(root_ + "/dev");
    std::ofstream(root_ + "/dev/ttyAT") << "a file of someone's\n";
    // ttyHS0 could be linked and only ttyAT is in the way, yet the missing ttyHS0 below shows that
    // the run stops before its first link.
    EXPECT_EQ(Run({"<root>", "--radio", "/dev/null", "--at", "/dev/zero"}), 2);
    EXPECT_EQ(err_,
              "board-root: " + root_ + "/dev/ttyAT exists and is not a link: left as it is\n");
    EXPECT_FALSE(fs::exists(root_ + "/dev/ttyHS0"));
    EXPECT_TRUE(fs::is_regular_file(root_ + "/dev/ttyAT"));

    // A dev folder that is a link could put the links anywhere.
    fs::remove_all(root_ + "/dev");
    // The target starts empty, so a single link made through the dev link would show up in it.
    fs::create_directories(temp_.Path("elsewhere"));
    fs::create_directory_symlink(temp_.Path("elsewhere"), root_ + "/dev");
    EXPECT_EQ(Run({"<root>", "--radio", "/dev/null"}), 2);
    EXPECT_EQ(err_, "board-root: " + root_ + "/dev is a link: give a root of real folders\n");
    EXPECT_TRUE(fs::is_empty(temp_.Path("elsewhere")));
}
}  // namespace
