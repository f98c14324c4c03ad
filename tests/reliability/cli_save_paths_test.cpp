// Where brevonctl's save writes: a link planted by another user in a shared
// sticky directory is not followed, the file's own or a directory's on its
// path (the kernel's protected-symlinks rule, which a save that resolves
// links itself would otherwise escape), a new file is private, and any file
// name the file system allows is saved by temporary and rename.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "reliability/cli_support.h"

namespace brevon {
namespace {

namespace fs = std::filesystem;
constexpr uid_t kNobody = 65534;

class CliSavePathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!cli.ready()) GTEST_SKIP() << "BREVON_BIN_DIR with a built brevonctl is needed (ctest sets it)";
        test::WriteText(cli.file("pw"), "haslo-1\n");
    }
    test::CliResult saveNew(const std::string& out) const {
        return cli.run({"project", "new", "--id", "01.02.03.04", "--defaults", "--out", out, "--password-file", "pw"});
    }
    test::CliWorkDir cli;
};

TEST_F(CliSavePathsTest, LinkInASharedStickyDirectoryIsFollowedOnlyIfItsOwnerMayBeTrusted) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can make a link that belongs to another user";
    struct Case {
        const char* what;
        mode_t directoryMode;
        uid_t directoryOwner;
        uid_t linkOwner;
        bool followed;
    };
    const Case cases[] = {
        {"another user's link in a sticky world-writable directory", 01777, 0, kNobody, false},
        {"the user's own link there", 01777, 0, 0, true},
        {"the directory owner's link there", 01777, kNobody, kNobody, true},
        {"another user's link in a directory that is not sticky", 0777, 0, kNobody, true},
        {"another user's link in a sticky directory only its owner writes", 01755, 0, kNobody, true},
    };
    // The link is the file's own name, or a directory on its path (the
    // kernel follows that one for the save, with no rule of its own when
    // fs.protected_symlinks is 0).
    for (const bool directoryLink : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (directoryLink ? ", a directory's link" : ", the file's link"));
            const fs::path share = cli.file("share");
            fs::remove_all(share);
            fs::create_directory(share);
            ASSERT_EQ(chmod(share.c_str(), c.directoryMode), 0);
            ASSERT_EQ(chown(share.c_str(), c.directoryOwner, 0), 0);
            const fs::path docs = cli.file("docs");
            fs::remove_all(docs);
            fs::create_directory(docs);
            const fs::path notes = docs / "order.bvp";
            test::WriteText(notes, "the victim's notes\n");
            const fs::path link = directoryLink ? share / "dirlink" : share / "order.bvp";
            fs::create_symlink(directoryLink ? docs : notes, link);
            ASSERT_EQ(lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);

            const std::string out = directoryLink ? "share/dirlink/order.bvp" : "share/order.bvp";
            const auto r = saveNew(out);
            EXPECT_TRUE(fs::is_symlink(link)) << "the link itself was replaced";
            if (c.followed) {
                EXPECT_EQ(r.exitCode, 0) << r.err;
                EXPECT_NE(test::ReadText(notes), "the victim's notes\n") << "the link's target was not saved";
            } else {
                EXPECT_EQ(r.exitCode, 1);
                EXPECT_NE(r.err.find("cannot follow the link " + std::string(directoryLink ? "share/dirlink" : out) +
                                     ": it belongs to another user in a shared directory"),
                          std::string::npos)
                    << r.err;
                EXPECT_EQ(test::ReadText(notes), "the victim's notes\n") << "written through another user's link";
            }
            fs::remove(link);
        }
    }
}

// A new project file is its owner's alone, whatever the umask: a copy of it
// can be guessed at offline. An existing file keeps the mode it has.
TEST_F(CliSavePathsTest, ANewProjectFileIsPrivateAndAnExistingOneKeepsItsMode) {
    const mode_t old = umask(022);
    const auto created = saveNew("new.bvp");
    ASSERT_EQ(created.exitCode, 0) << created.err;
    struct stat st {};
    ASSERT_EQ(stat(cli.file("new.bvp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(chmod(cli.file("new.bvp").c_str(), 0640), 0);
    const auto again = saveNew("new.bvp");
    ASSERT_EQ(again.exitCode, 0) << again.err;
    ASSERT_EQ(stat(cli.file("new.bvp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    umask(old);
}

// The temporary's name is longer than the file's: for long names it is cut
// short, so a new file of the longest name there can be is created, and an
// existing one is replaced whole (a new inode), not rewritten in place.
TEST_F(CliSavePathsTest, LongestFileNamesAreSavedByTemporaryAndRename) {
    for (size_t length : {200u, 221u, 222u, 244u, 255u}) {
        SCOPED_TRACE(std::to_string(length) + " bytes");
        const std::string name = std::string(length - 4, 'n') + ".bvp";
        const auto created = saveNew(name);
        ASSERT_EQ(created.exitCode, 0) << created.err;
        ASSERT_TRUE(fs::is_regular_file(cli.file(name)));
        struct stat before {};
        ASSERT_EQ(stat(cli.file(name).c_str(), &before), 0);
        // Kept open, the old file keeps its inode number to itself.
        const int old = ::open(cli.file(name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(old, 0);
        const auto again = saveNew(name);
        EXPECT_EQ(again.exitCode, 0) << again.err;
        struct stat after {};
        ASSERT_EQ(stat(cli.file(name).c_str(), &after), 0);
        EXPECT_NE(after.st_ino, before.st_ino) << "rewritten in place: a failed save would have damaged it";
        ::close(old);
        const auto shown = cli.run({"project", "show", name, "--password-file", "pw"});
        EXPECT_EQ(shown.exitCode, 0) << shown.err;
        // No temporary is left beside it.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(cli.path())) names.push_back(e.path().filename());
        EXPECT_EQ(names.size(), 3u) << "io, pw and the project only";
        fs::remove(cli.file(name));
    }
}

}  // namespace
}  // namespace brevon
