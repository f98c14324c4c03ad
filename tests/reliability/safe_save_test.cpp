// Saving over an existing project file when the disk really fills up (a
// small tmpfs, mounted for the test where the machine allows it), and when
// write(2) does what it may legally do: write less than asked, or be
// interrupted. A failed save keeps the previous file byte for byte, leaves no
// temporary behind and names the failure; a save that meets only short or
// interrupted writes still writes the whole file.
// (Injected write failures at chosen byte counts and read-only directories are
// covered beside the file code.)
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files/project_file.h"
#include "reliability/project_state.h"
#include "support/file_fixtures.h"

namespace brevon {
namespace {

using Bytes = std::vector<uint8_t>;
using test::CountingRandom;
using test::ReadBytes;

constexpr const char* kPassword = "hasło";
constexpr size_t kPage = 4096;
constexpr size_t kDiskSize = 16 * kPage;

class FullDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "brevon-tmpfs-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        mountPoint = pattern;
        const std::string options = "size=" + std::to_string(kDiskSize) + ",mode=0700";
        if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            const int err = errno;
            rmdir(mountPoint.c_str());
            mountPoint.clear();
            GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(err)
                         << "); mounting needs root with CAP_SYS_ADMIN. The injected write failures of the "
                            "file tests cover the same code paths.";
        }
        path = mountPoint + "/project.bvp";
        filler = mountPoint + "/filler";
        Project old;
        test::FillProject(old, DefaultProperties(0x01020304), 0x11);
        ASSERT_TRUE(SaveProjectFile(old, path, kPassword, random).ok());
        previous = ReadBytes(path);
    }

    void TearDown() override {
        if (mountPoint.empty()) return;
        umount2(mountPoint.c_str(), MNT_DETACH);
        rmdir(mountPoint.c_str());
    }

    // Fills the file system, then gives back `pages` pages.
    void LeaveFree(size_t pages) {
        std::filesystem::remove(filler);
        {
            std::ofstream out(filler, std::ios::binary);
            const std::vector<char> chunk(kPage, 'x');
            while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
            }
        }
        const auto size = std::filesystem::file_size(filler);
        // What a failed write left in the stream's buffer never reached the file.
        const auto keep = (size / kPage) * kPage;
        ASSERT_GE(keep, pages * kPage) << "the disk is smaller than the test assumes";
        std::filesystem::resize_file(filler, keep - pages * kPage);
    }

    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(mountPoint)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    CountingRandom random;
    std::string mountPoint;
    std::string path;
    std::string filler;
    Bytes previous;
};

TEST_F(FullDiskTest, FailedSaveKeepsThePreviousFileAndNamesTheFailure) {
    struct Case {
        const char* what;
        size_t freePages;
        TokenProperties props;
        MessageId code;
        const char* message;
    };
    // 100 sectors, 50 passwords and 10 counters make a content just under one
    // flush (4016 bytes) in a file just over one page: the disk runs out in
    // the closing writes.
    const Case cases[] = {
        {"disk full before the header", 0, DefaultProperties(0x01020304), MessageId::FileOpenError,
         "Błąd otwarcia pliku."},
        {"disk full while the records are written", 1, test::TableSizes(0x01020304, 255, 255, 255),
         MessageId::FileWriteError, "Błąd zapisu do pliku."},
        {"disk full in the closing writes", 1, test::TableSizes(0x01020304, 100, 50, 10),
         MessageId::FileCloseError, "Błąd zamknięcia pliku."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LeaveFree(c.freePages);
        Project bigger;
        test::FillProject(bigger, c.props, 0x5A);
        const Result r = SaveProjectFile(bigger, path, kPassword, random);
        EXPECT_EQ(r.code(), c.code);
        EXPECT_EQ(r.message(), c.message);
        EXPECT_NE(r.detail().find(std::strerror(ENOSPC)), std::string::npos) << r.detail();
        EXPECT_EQ(ReadBytes(path), previous);
        EXPECT_EQ(Entries(), (std::vector<std::string>{"filler", "project.bvp"})) << "no temporary left behind";
    }

    // With room again the same save goes through and loads back.
    std::filesystem::remove(filler);
    Project bigger;
    test::FillProject(bigger, test::TableSizes(0x01020304, 255, 255, 255), 0x5A);
    ASSERT_TRUE(SaveProjectFile(bigger, path, kPassword, random).ok());
    Project loaded;
    ASSERT_TRUE(LoadProjectFile(loaded, path, kPassword, random).ok());
    EXPECT_EQ(test::ProjectState(loaded), test::ProjectState(bigger));
}

// A file rewritten in place (here: one with a second name) reserves its room
// before it touches the old contents, so a full disk still leaves the old file.
TEST_F(FullDiskTest, InPlaceSaveOnAFullDiskKeepsThePreviousFile) {
    const std::string otherName = mountPoint + "/other-name.bvp";
    ASSERT_EQ(::link(path.c_str(), otherName.c_str()), 0);
    LeaveFree(0);
    Project bigger;
    test::FillProject(bigger, test::TableSizes(0x01020304, 255, 255, 255), 0x5A);
    const Result r = SaveProjectFile(bigger, path, kPassword, random);
    EXPECT_EQ(r.code(), MessageId::FileCloseError);
    EXPECT_EQ(r.detail(), "cannot write " + path + ": " + std::strerror(ENOSPC) + " (disk full)");
    EXPECT_EQ(ReadBytes(path), previous);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"filler", "other-name.bvp", "project.bvp"}));

    std::filesystem::remove(filler);
    ASSERT_TRUE(SaveProjectFile(bigger, path, kPassword, random).ok());
    Project loaded;
    ASSERT_TRUE(LoadProjectFile(loaded, otherName, kPassword, random).ok()) << "both names show the new file";
    EXPECT_EQ(test::ProjectState(loaded), test::ProjectState(bigger));
}

// write(2) may write fewer bytes than asked, or be interrupted before writing
// anything; neither is a failure.
TEST(ShortWrites, PartialAndInterruptedWritesStillSaveTheWholeFile) {
    test::TempDir dir;
    CountingRandom random;
    Project project;
    test::FillProject(project, test::TableSizes(0x01020304, 255, 255, 255), 0x3C);
    const std::string reference = dir.file("reference.bvp");
    ASSERT_TRUE(SaveProjectFile(project, reference, kPassword, random).ok());

    struct Case {
        const char* what;
        WriteHook hook;
    };
    int calls = 0;
    const Case cases[] = {
        {"at most 7 bytes per call",
         [](int fd, const uint8_t* data, size_t size) -> long {
             return static_cast<long>(::write(fd, data, std::min<size_t>(size, 7)));
         }},
        {"every other call interrupted",
         [&calls](int fd, const uint8_t* data, size_t size) -> long {
             if (++calls % 2 == 1) {
                 errno = EINTR;
                 return -1;
             }
             return static_cast<long>(::write(fd, data, size));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("project.bvp");
        const Result r = SaveProjectFile(project, path, kPassword, random, c.hook);
        ASSERT_TRUE(r.ok()) << r.message() << " " << r.detail();
        EXPECT_EQ(ReadBytes(path).size(), ReadBytes(reference).size());
        Project loaded;
        ASSERT_TRUE(LoadProjectFile(loaded, path, kPassword, random).ok());
        EXPECT_EQ(test::ProjectState(loaded), test::ProjectState(project));
    }
}

}  // namespace
}  // namespace brevon
