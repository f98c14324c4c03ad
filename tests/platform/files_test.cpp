// Opening the files a user names: special files refused at once and never
// blocked on, sizes capped before reading, bounded lock waits that end on the
// file now at the path, and the reason of each refusal.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace brevon::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each instance makes a directory of its own, so tests running side by side never meet on a path.
// The destructor takes the whole tree with it, whatever the test left there.
class Dir {
public:
    Dir() {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // string, and tmpl names the real directory only after the call.
        std::string tmpl = (fs::temp_directory_path() / "brevon-platform-XXXXXX").string();
        // A constructor cannot use the fatal ASSERT macros, which return from a void function, so
        // a failed setup ends the run here.
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~Dir() {
        // The overload with an error code is needed because remove_all could otherwise throw, and
        // an exception leaving a destructor terminates the program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // Only joins the name to the directory and creates nothing, so a test can also ask for a path
    // that must not exist, such as "none".
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

// The temporary stream is flushed and closed at the end of the statement, so the text is in the
// file before the caller's next line opens it. Truncation matters as well: the cap test uses this
// to shrink a 2 GiB file to 16384 bytes.
void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Whole milliseconds, rounded down (299.9 gives 299), on the steady clock so that a change of the
// system time cannot upset the bounds.
long MsSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Nobody opens the other end of the FIFO, so a plain blocking open for reading would hang here and
// never reach the time check.
TEST(OpenRegularFile, RefusesWhatIsNotARegularFileAtOnce) {
    Dir dir;
    const std::string fifo = dir.file("project.bvp");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir.file("folder"));
    Write(dir.file("real"), "x");
    fs::create_symlink(dir.file("real"), dir.file("link"));
    struct Case {
        const char* what;
        std::string path;
        FileAccess access;
        bool followLinks;
        FileFault fault;
        const char* textPart;
    };
    // Several rows share the fault NotRegular, so it is the text part that tells a FIFO from a
    // directory, a device or a link.
    const Case cases[] = {
        {"FIFO for reading", fifo, FileAccess::Read, true, FileFault::NotRegular, "not a regular file (a FIFO)"},
        {"FIFO for writing", fifo, FileAccess::ReadWrite, true, FileFault::NotRegular, "a FIFO"},
        {"directory", dir.file("folder"), FileAccess::Read, true, FileFault::NotRegular, "a directory"},
        {"character device", "/dev/zero", FileAccess::Read, true, FileFault::NotRegular, "a character device"},
        {"link where links are refused", dir.file("link"), FileAccess::Read, false, FileFault::NotRegular,
         "a symbolic link"},
        {"missing", dir.file("none"), FileAccess::Read, true, FileFault::Missing,
         "missing (No such file or directory)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpenOptions options;
        options.access = c.access;
        options.followLinks = c.followLinks;
        // A lock is requested in every row, so these refusals are shown to hold for callers that
        // lock too.
        options.lock = FileLock::Shared;
        const auto start = Clock::now();
        const ResultOr<RegularFile> f = OpenRegularFile(c.path, options);
        EXPECT_LT(MsSince(start), 1000);
        ASSERT_FALSE(f.ok());
        EXPECT_EQ(FaultOf(f.result()), c.fault);
        EXPECT_NE(f.message().find(c.path), std::string::npos) << f.message();
        EXPECT_NE(f.message().find(c.textPart), std::string::npos) << f.message();
    }
    // With default options the very link refused above opens, so links are followed unless the
    // caller says otherwise.
    OpenOptions follow;
    EXPECT_TRUE(OpenRegularFile(dir.file("link"), follow).ok()) << "a link to a regular file is followed";
}

TEST(OpenRegularFile, RefusesAFileAboveTheCapBeforeReadingIt) {
    Dir dir;
    const std::string path = dir.file("big.bvp");
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // ftruncate sets the length without writing data, so the test costs almost no disk space.
        // The operand is an off_t because 2 << 30 is 2147483648, one more than a 32-bit int can
        // hold.
        ASSERT_EQ(ftruncate(fd, off_t{2} << 30), 0);  // 2 GiB, sparse
        ::close(fd);
    }
    OpenOptions options;
    options.maxSize = 16384;
    const auto start = Clock::now();
    const ResultOr<RegularFile> f = OpenRegularFile(path, options);
    EXPECT_LT(MsSince(start), 1000);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(FaultOf(f.result()), FileFault::TooLarge);
    EXPECT_NE(f.message().find("2147483648 bytes, at most 16384"), std::string::npos) << f.message();

    std::string out;
    // The same cap through the call that opens and reads in one step. The file is then cut to
    // exactly 16384 bytes, which must be accepted: the cap is inclusive.
    const Result tooLarge = ReadRegularFile(path, 16384, out);
    EXPECT_FALSE(tooLarge.ok());
    EXPECT_EQ(FaultOf(tooLarge), FileFault::TooLarge);
    Write(path, std::string(16384, 'a'));
    const Result read = ReadRegularFile(path, 16384, out);
    ASSERT_TRUE(read.ok()) << read.message();
    EXPECT_EQ(out, std::string(16384, 'a'));
}

TEST(ReadAllBounded, StopsAnEndlessStreamAtTheCap) {
    const int fd = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The old content is there so that the empty check below proves the refused read cleared the
    // string rather than left it alone.
    std::string out = "old";
    const Result endless = ReadAllBounded(fd, 100000, out, "standard input");
    ::close(fd);
    EXPECT_FALSE(endless.ok());
    EXPECT_EQ(FaultOf(endless), FileFault::TooLarge);
    // A stream has no length to report, so the text says "more than" the cap, where the refusal of
    // a regular file gives its exact size.
    EXPECT_EQ(endless.message(), "standard input: too large (more than 100000 bytes, at most 100000)");
    EXPECT_TRUE(out.empty());

    // Exactly the cap through a pipe is fine.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // 70000 bytes exceed the usual 65536-byte pipe buffer on Linux, so writing them all before
    // reading would block forever; hence the second thread. It loops because a write may take only
    // part of the data, and its close gives the reader the end of the stream.
    std::thread writer([&] {
        const std::string text(70000, 'q');
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(pipeFds[1], text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(pipeFds[1]);
    });
    const Result read = ReadAllBounded(pipeFds[0], 70000, out, "pipe");
    // Joined before the read end is closed, since a write to a pipe without a reader raises
    // SIGPIPE, which by default kills the process.
    writer.join();
    ::close(pipeFds[0]);
    EXPECT_TRUE(read.ok()) << read.message();
    EXPECT_EQ(out.size(), 70000u);
}

// Plays two parties inside one process. A flock lock belongs to the open file description, not to
// the process, so a lock taken on holder conflicts with one on the descriptor that Open gets by
// opening the path again.
class LockTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.file("p.bvp");
        Write(path, "old");
        holder = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
    }
    void TearDown() override {
        // A test that closes holder itself sets it to -1. Closing the old number again could hit
        // an unrelated descriptor that has since reused it.
        if (holder >= 0) ::close(holder);
    }
    ResultOr<RegularFile> Open(FileLock lock, int waitMs) {
        OpenOptions options;
        options.lock = lock;
        options.lockWaitMs = waitMs;
        return OpenRegularFile(path, options);
    }
    static std::string Text(const RegularFile& f) {
        std::string out;
        // Reading starts at the descriptor's current offset, so it is set to the beginning first.
        EXPECT_EQ(lseek(f.fd(), 0, SEEK_SET), 0);
        const Result read = ReadAllBounded(f.fd(), 100, out, "file");
        EXPECT_TRUE(read.ok()) << read.message();
        return out;
    }
    Dir dir;
    std::string path;
    int holder = -1;
};

TEST_F(LockTest, ReadersShareWritersWaitABoundedTime) {
    ASSERT_EQ(flock(holder, LOCK_SH), 0);
    EXPECT_TRUE(Open(FileLock::Shared, 0).ok()) << "two readers at once";

    auto start = Clock::now();
    ResultOr<RegularFile> writer = Open(FileLock::Exclusive, 300);
    EXPECT_FALSE(writer.ok());
    // The bounds are loose on purpose: 280 rather than 300 leaves room for timer granularity, and
    // 2000 for a busy machine.
    EXPECT_GE(MsSince(start), 280);
    EXPECT_LT(MsSince(start), 2000);
    EXPECT_EQ(FaultOf(writer.result()), FileFault::Locked);
    EXPECT_EQ(writer.message(), "cannot lock " + path + ": locked by another process");

    // A holder that lets go within the wait is waited for.
    std::thread release([this] {
        // The release comes about 150 ms after the thread starts, well inside the 3000 ms wait.
        // The lower bound of 100 below shows that the open really waited, with some slack because
        // the clock is started after the thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        flock(holder, LOCK_UN);
    });
    start = Clock::now();
    writer = Open(FileLock::Exclusive, 3000);
    release.join();
    EXPECT_TRUE(writer.ok()) << writer.message();
    EXPECT_GE(MsSince(start), 100);
}

TEST_F(LockTest, AFileRenamedOverThePathWhileWaitingIsOpenedInstead) {
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    // What a save does: new file beside, renamed over, then the old lock goes.
    std::thread saver([this] {
        // Gives the main thread time to open the old file and start waiting on its lock before the
        // path changes.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        Write(dir.file("new"), "new");
        // The rename must come before the close that drops the lock. In the other order the waiter
        // could get its lock while the old file was still at the path, and the case under test
        // would not arise.
        fs::rename(dir.file("new"), path);
        ::close(holder);
        // Tells TearDown that the descriptor is gone; the join below makes this write visible
        // before it is read.
        holder = -1;
    });
    ResultOr<RegularFile> f = Open(FileLock::Shared, 3000);
    saver.join();
    ASSERT_TRUE(f.ok()) << f.message();
    EXPECT_EQ(Text(*f), "new");
    struct stat atPath {}, held {};
    ASSERT_EQ(stat(path.c_str(), &atPath), 0);
    ASSERT_EQ(fstat(f->fd(), &held), 0);
    // Equal inode numbers show that the descriptor refers to the file now at the path. A lock on
    // the replaced inode would not keep out anyone who opens the path afterwards.
    EXPECT_EQ(atPath.st_ino, held.st_ino);
}

TEST(ErrnoFileError, NamesTheReasonOfEachFault) {
    struct Case {
        int err;
        FileFault fault;
        const char* text;
    };
    // Most texts put the fault's own reason first and the system's words in parentheses. EACCES
    // and EIO show the system's words alone, and EWOULDBLOCK only the reason.
    const Case cases[] = {
        {ENOENT, FileFault::Missing, "cannot open p.bvp: missing (No such file or directory)"},
        {EACCES, FileFault::PermissionDenied, "cannot open p.bvp: Permission denied"},
        {ENOSPC, FileFault::DiskFull, "cannot open p.bvp: disk full (No space left on device)"},
        {EWOULDBLOCK, FileFault::Locked, "cannot open p.bvp: locked by another process"},
        {EISDIR, FileFault::NotRegular, "cannot open p.bvp: not a regular file (Is a directory)"},
        {EIO, FileFault::Other, "cannot open p.bvp: Input/output error"},
    };
    for (const Case& c : cases) {
        const Result e = ErrnoFileError("cannot open", "p.bvp", c.err);
        EXPECT_FALSE(e.ok()) << c.text;
        EXPECT_EQ(FaultOf(e), c.fault) << c.text;
        EXPECT_EQ(e.code(), FaultCode(c.fault)) << c.text;
        EXPECT_EQ(e.message(), c.text);
        EXPECT_EQ(e.systemError(), c.err) << c.text;
    }
}

// The program's state directories: every directory made is the user's alone,
// one already there keeps its mode, and a file in the way is a failure that
// names the path and carries errno.
TEST(MakePrivateDirectories, MakesEachMissingDirectoryPrivateAndRefusesAFileInTheWay) {
    Dir dir;
    fs::create_directory(dir.file("shared"));
    // Set explicitly, because the mode create_directory gives depends on the umask of whoever runs
    // the test.
    ASSERT_EQ(::chmod(dir.file("shared").c_str(), 0755), 0);
    // With a umask of 077 even a directory requested as 0777 would come out as 0700. Clearing it
    // shows that the private mode comes from the call itself. It is restored before the assertion,
    // which may leave the test early.
    const ::mode_t mask = ::umask(0);
    const Result made = MakePrivateDirectories(dir.file("shared/a/b"));
    ::umask(mask);
    ASSERT_TRUE(made.ok()) << made.message();
    const auto mode = [](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        // Drops the file type bits and keeps the permissions with the set-id and sticky bits, so
        // an unexpected special bit fails the comparison too.
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(dir.file("shared")), 0755u);
    EXPECT_EQ(mode(dir.file("shared/a")), 0700u);
    EXPECT_EQ(mode(dir.file("shared/a/b")), 0700u);
    EXPECT_TRUE(MakePrivateDirectories(dir.file("shared/a/b")).ok()) << "already there";

    Write(dir.file("shared/plain"), "x");
    // The file stands once as the last component and once in the middle of the path. A bare mkdir
    // would report EEXIST for the first, yet ENOTDIR is expected for both.
    for (const std::string& path : {dir.file("shared/plain"), dir.file("shared/plain/below")}) {
        const Result refused = MakePrivateDirectories(path);
        EXPECT_FALSE(refused.ok()) << path;
        EXPECT_EQ(refused.systemError(), ENOTDIR) << path;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the rest of the message is left open.
        EXPECT_EQ(refused.message().rfind("cannot make " + path + ": ", 0), 0u) << refused.message();
    }
}

// The fault travels as the Result's code: each comes back as itself, under
// an entry of the File family, and a failure is never "no fault".
TEST(FileFailure, CarriesItsFaultAsTheCode) {
    for (const FileFault fault : {FileFault::Missing, FileFault::PermissionDenied, FileFault::NotRegular,
                                  FileFault::TooLarge, FileFault::Locked, FileFault::DiskFull, FileFault::Other}) {
        const Result failure = FileFailure(fault, 0, "x");
        EXPECT_FALSE(failure.ok());
        EXPECT_EQ(FaultOf(failure), fault) << ReasonText(fault);
        EXPECT_EQ(FamilyOf(failure.code()), MessageFamily::File) << ReasonText(fault);
        EXPECT_EQ(failure.systemError(), 0);
    }
    // The errno value does not choose the fault: ENOENT is passed along with None, and the outcome
    // is still Other, not Missing.
    EXPECT_EQ(FaultOf(FileFailure(FileFault::None, ENOENT, "x")), FileFault::Other);
    EXPECT_EQ(FaultOf(Result::Ok()), FileFault::None);
    EXPECT_EQ(FaultOf(Result::Fail(MessageId::FileWriteError)), FileFault::Other);  // not the file layer's own
}

}  // namespace
}  // namespace brevon::platform
