#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/platform.h"

namespace brevon::platform {

namespace {

int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SleepMs(int64_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a file";
}

FileError NotRegular(const std::string& path, mode_t mode) {
    return {FileFault::NotRegular, 0, "cannot open " + path + ": not a regular file (" + KindOf(mode) + ")"};
}

FileError TooLarge(const std::string& what, uint64_t size, uint64_t maxSize, bool sizeKnown) {
    std::string text = what + ": too large (";
    text += sizeKnown ? std::to_string(size) + " bytes" : "more than " + std::to_string(maxSize) + " bytes";
    text += ", at most " + std::to_string(maxSize) + ")";
    return {FileFault::TooLarge, EFBIG, text};
}

}  // namespace

bool MakePrivateDirectories(const std::string& path) {
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        const std::string partial = path.substr(0, pos);
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

FileFault FaultOfErrno(int err) {
    switch (err) {
        case 0: return FileFault::None;
        case ENOENT:
        case ENOTDIR: return FileFault::Missing;
        case EACCES:
        case EPERM:
        case EROFS: return FileFault::PermissionDenied;
        case ENOSPC:
        case EDQUOT: return FileFault::DiskFull;
        case EISDIR:
        case ENXIO:
        case ELOOP: return FileFault::NotRegular;
        case EWOULDBLOCK: return FileFault::Locked;
        case EFBIG: return FileFault::TooLarge;
        default: return FileFault::Other;
    }
}

const char* ReasonText(FileFault fault) {
    switch (fault) {
        case FileFault::None: return "";
        case FileFault::Missing: return "missing";
        case FileFault::PermissionDenied: return "permission denied";
        case FileFault::NotRegular: return "not a regular file";
        case FileFault::TooLarge: return "too large";
        case FileFault::Locked: return "locked by another process";
        case FileFault::DiskFull: return "disk full";
        case FileFault::Other: return "";
    }
    return "";
}

FileError ErrnoFileError(const std::string& action, const std::string& path, int err) {
    FileError e;
    e.fault = FaultOfErrno(err);
    if (e.fault == FileFault::None) e.fault = FileFault::Other;
    e.err = err;
    e.text = action + " " + path + ": ";
    const char* reason = ReasonText(e.fault);
    if (e.fault == FileFault::Locked) {
        e.text += reason;  // strerror's "Resource temporarily unavailable" says nothing here
    } else if (*reason != '\0' && strcasecmp(reason, std::strerror(err)) != 0) {
        e.text += std::string(reason) + " (" + std::strerror(err) + ")";
    } else {
        e.text += std::strerror(err);
    }
    return e;
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(other.fd_), size_(other.size_), error_(std::move(other.error_)) {
    other.fd_ = -1;
}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        size_ = other.size_;
        error_ = std::move(other.error_);
        other.fd_ = -1;
    }
    return *this;
}

void RegularFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int RegularFile::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

bool LockWithin(int fd, int operation, int waitMs) {
    const int64_t deadline = NowMs() + std::max(waitMs, 0);
    for (;;) {
        if (::flock(fd, operation | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return false;
        const int64_t left = deadline - NowMs();
        if (left <= 0) {
            errno = EWOULDBLOCK;
            return false;
        }
        SleepMs(std::min<int64_t>(left, 20));
    }
}

namespace {

int OpenFlags(const OpenOptions& options) {
    const int access = options.access == FileAccess::ReadWrite ? O_RDWR
                       : options.access == FileAccess::Write   ? O_WRONLY
                                                               : O_RDONLY;
    return access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (options.followLinks ? 0 : O_NOFOLLOW);
}

bool StatPath(const std::string& path, const OpenOptions& options, struct stat& st) {
    return (options.followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
}

// The file at the path opened and known to be a regular file (st its status),
// its reads blocking again; -1 with `error` set when it cannot be.
int OpenRegularAt(const std::string& path, const OpenOptions& options, struct stat& st, FileError& error) {
    // A special file is refused before it is even opened (opening some devices acts on them).
    struct stat before {};
    if (StatPath(path, options, before) && !S_ISREG(before.st_mode)) {
        error = NotRegular(path, before.st_mode);
        return -1;
    }
    const int fd = ::open(path.c_str(), OpenFlags(options));
    if (fd < 0) {
        const int err = errno;
        error = ErrnoFileError("cannot open", path, err);
        if (err == ELOOP && !options.followLinks)
            error.text = "cannot open " + path + ": not a regular file (a symbolic link)";
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        error = ErrnoFileError("cannot examine", path, errno);
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        error = NotRegular(path, st.st_mode);
        ::close(fd);
        return -1;
    }
    // Known to be a regular file now: reads may block as usual.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl != -1) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

enum class LockStep { Held, Replaced, Failed };

// The lock taken before the deadline, and the path still naming the locked
// file: a save that renamed a new file over the path while we waited has left
// us holding the old one, which no longer is the file (Replaced). st is the
// locked file's status again.
LockStep LockTheSameFile(int fd, const std::string& path, const OpenOptions& options, int64_t deadline,
                         struct stat& st, FileError& error) {
    const int op = options.lock == FileLock::Shared ? LOCK_SH : LOCK_EX;
    const int64_t left = std::max<int64_t>(deadline - NowMs(), 0);
    if (!LockWithin(fd, op, static_cast<int>(left))) {
        error = ErrnoFileError("cannot lock", path, errno);
        return LockStep::Failed;
    }
    struct stat now {};
    const bool same = StatPath(path, options, now) && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
    return same && ::fstat(fd, &st) == 0 ? LockStep::Held : LockStep::Replaced;
}

}  // namespace

RegularFile OpenRegularFile(const std::string& path, const OpenOptions& options) {
    RegularFile file;
    const int64_t deadline = NowMs() + std::max(options.lockWaitMs, 0);
    // Each round that finds a new file at the path after waiting for the lock starts again.
    for (int round = 0;; ++round) {
        struct stat st {};
        const int fd = OpenRegularAt(path, options, st, file.error_);
        if (fd < 0) return file;
        if (options.lock != FileLock::None) {
            const LockStep step = LockTheSameFile(fd, path, options, deadline, st, file.error_);
            if (step != LockStep::Held) {
                ::close(fd);
                if (step == LockStep::Failed) return file;
                if (round < 100 && NowMs() <= deadline) continue;
                file.error_ = {FileFault::Locked, EWOULDBLOCK,
                               "cannot lock " + path + ": replaced again and again while waiting"};
                return file;
            }
        }
        const uint64_t size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
        if (size > options.maxSize) {
            file.error_ = TooLarge(path, size, options.maxSize, true);
            ::close(fd);
            return file;
        }
        file.fd_ = fd;
        file.size_ = size;
        return file;
    }
}

bool ReadAllBounded(int fd, uint64_t maxSize, std::string& out, FileError* error, const std::string& what) {
    SecureWipe(out.data(), out.size());
    out.clear();
    // A regular file tells its size; start with room for all of it (and the probe byte).
    struct stat st {};
    size_t capacity = 4096;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        capacity = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), maxSize) + 1);
    std::string buffer(capacity, '\0');
    size_t used = 0;
    auto fail = [&](FileError e) {
        SecureWipe(buffer.data(), buffer.size());
        if (error != nullptr) *error = std::move(e);
        return false;
    };
    for (;;) {
        if (used == buffer.size()) {
            if (used > maxSize) return fail(TooLarge(what, 0, maxSize, false));
            // Grow by hand so the old buffer is wiped, not left in the heap.
            const size_t grown = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(buffer.size()) * 2, maxSize + 1));
            std::string bigger(std::max(grown, used + 1), '\0');
            std::memcpy(bigger.data(), buffer.data(), used);
            SecureWipe(buffer.data(), buffer.size());
            buffer.swap(bigger);
        }
        const ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(ErrnoFileError("cannot read", what, errno));
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
        if (used > maxSize) return fail(TooLarge(what, 0, maxSize, false));
    }
    buffer.resize(used);  // shrinking keeps the same storage
    out.swap(buffer);
    return true;
}

RegularFile OpenForWholeRead(const std::string& path, uint64_t maxSize, FileError* error) {
    OpenOptions options;
    options.maxSize = maxSize;
    options.lock = FileLock::Shared;
    RegularFile file = OpenRegularFile(path, options);
    if (!file.ok() && error != nullptr) *error = file.error();
    return file;
}

bool ReadRegularFile(const std::string& path, uint64_t maxSize, std::string& out, FileError* error) {
    const RegularFile file = OpenForWholeRead(path, maxSize, error);
    return file.ok() && ReadAllBounded(file.fd(), maxSize, out, error, path);
}

}  // namespace brevon::platform
