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

// The monotonic clock keeps deadlines right when the system time is changed. 2 s and 500,000,000
// ns give 2500.
int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SleepMs(int64_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    // An interrupted nanosleep writes the remaining time back into `ts`, so the next turn sleeps
    // only the rest.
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

Result NotRegular(const std::string& path, mode_t mode) {
    return FileFailure(FileFault::NotRegular, 0, "cannot open " + path + ": not a regular file (" + KindOf(mode) + ")");
}

}  // namespace

Result TooLargeFailure(const std::string& what, uint64_t size, uint64_t maxSize, bool sizeKnown) {
    std::string text = what + ": too large (";
    text += sizeKnown ? std::to_string(size) + " bytes" : "more than " + std::to_string(maxSize) + " bytes";
    text += ", at most " + std::to_string(maxSize) + ")";
    return FileFailure(FileFault::TooLarge, EFBIG, std::move(text));
}

Result MakePrivateDirectories(const std::string& path) {
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        const std::string partial = path.substr(0, pos);
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return ErrnoFileError("cannot make", partial, errno);
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return ErrnoFileError("cannot make", path, errno);
    if (!S_ISDIR(st.st_mode)) return ErrnoFileError("cannot make", path, ENOTDIR);
    return {};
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
        // These come from opening the wrong kind of file: a directory for writing, a FIFO without
        // a reader or a socket, or a symbolic link under O_NOFOLLOW.
        case EISDIR:
        case ENXIO:
        case ELOOP: return FileFault::NotRegular;
        // flock with LOCK_NB reports a lock held elsewhere this way.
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
        // The empty text makes ErrnoFileError fall back on the system's own words.
        case FileFault::Other: return "";
    }
    return "";
}

MessageId FaultCode(FileFault fault) {
    switch (fault) {
        case FileFault::None: return MessageId::None;
        case FileFault::Missing: return MessageId::FileMissing;
        case FileFault::PermissionDenied: return MessageId::FileDenied;
        case FileFault::NotRegular: return MessageId::FileNotRegular;
        case FileFault::TooLarge: return MessageId::FileTooLarge;
        case FileFault::Locked: return MessageId::FileLocked;
        case FileFault::DiskFull: return MessageId::FileDiskFull;
        case FileFault::Other: return MessageId::FileSystemFault;
    }
    return MessageId::FileSystemFault;
}

FileFault FaultOf(const Result& failure) {
    switch (failure.code()) {
        case MessageId::None: return FileFault::None;
        case MessageId::FileMissing: return FileFault::Missing;
        case MessageId::FileDenied: return FileFault::PermissionDenied;
        case MessageId::FileNotRegular: return FileFault::NotRegular;
        case MessageId::FileTooLarge: return FileFault::TooLarge;
        case MessageId::FileLocked: return FileFault::Locked;
        case MessageId::FileDiskFull: return FileFault::DiskFull;
        default: return FileFault::Other;
    }
}

Result FileFailure(FileFault fault, int err, std::string text) {
    if (fault == FileFault::None) fault = FileFault::Other;  // a failure is never "no fault"
    return Result::Fail(FaultCode(fault), std::move(text), {}, err != 0 ? ErrorSource::System : ErrorSource::None, err);
}

Result ErrnoFileError(const std::string& action, const std::string& path, int err) {
    const FileFault fault = FaultOfErrno(err);
    std::string text = action + " " + path + ": ";
    const char* reason = ReasonText(fault);
    if (fault == FileFault::Locked) {
        text += reason;  // strerror's "Resource temporarily unavailable" says nothing here
    } else if (*reason != '\0' && strcasecmp(reason, std::strerror(err)) != 0) {
        text += std::string(reason) + " (" + std::strerror(err) + ")";
    } else {
        text += std::strerror(err);
    }
    return FileFailure(fault, err, std::move(text));
}

RegularFile::RegularFile(RegularFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        size_ = other.size_;
        other.fd_ = -1;
    }
    return *this;
}

// Resetting to -1 makes a second call harmless.
void RegularFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// The caller must now close the descriptor; a flock on it stays held until then.
int RegularFile::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

Result LockWithin(int fd, int operation, int waitMs, const std::string& path) {
    const int64_t deadline = NowMs() + std::max(waitMs, 0);
    for (;;) {
        if (::flock(fd, operation | LOCK_NB) == 0) return {};
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return ErrnoFileError("cannot lock", path, errno);
        const int64_t left = deadline - NowMs();
        if (left <= 0) return ErrnoFileError("cannot lock", path, EWOULDBLOCK);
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
// its reads blocking again: its descriptor, or why it cannot be.
ResultOr<int> OpenRegularAt(const std::string& path, const OpenOptions& options, struct stat& st) {
    // A special file is refused before it is even opened (opening some devices acts on them).
    struct stat before {};
    if (StatPath(path, options, before) && !S_ISREG(before.st_mode)) return NotRegular(path, before.st_mode);
    const int fd = ::open(path.c_str(), OpenFlags(options));
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP && !options.followLinks)
            return FileFailure(FileFault::NotRegular, err,
                               "cannot open " + path + ": not a regular file (a symbolic link)");
        return ErrnoFileError("cannot open", path, err);
    }
    if (::fstat(fd, &st) != 0) {
        const Result failure = ErrnoFileError("cannot examine", path, errno);
        ::close(fd);
        return failure;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return NotRegular(path, st.st_mode);
    }
    // Known to be a regular file now: reads may block as usual.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl != -1) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

enum class LockStep { Held, Replaced };

// The lock taken before the deadline, and the path still naming the locked
// file: a save that renamed a new file over the path while we waited has left
// us holding the old one, which no longer is the file (Replaced). st is the
// locked file's status again.
ResultOr<LockStep> LockTheSameFile(int fd, const std::string& path, const OpenOptions& options, int64_t deadline,
                                   struct stat& st) {
    const int op = options.lock == FileLock::Shared ? LOCK_SH : LOCK_EX;
    const int64_t left = std::max<int64_t>(deadline - NowMs(), 0);
    if (Result locked = LockWithin(fd, op, static_cast<int>(left), path); !locked) return locked;
    struct stat now {};
    const bool same = StatPath(path, options, now) && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
    return same && ::fstat(fd, &st) == 0 ? LockStep::Held : LockStep::Replaced;
}

}  // namespace

ResultOr<RegularFile> OpenRegularFile(const std::string& path, const OpenOptions& options) {
    const int64_t deadline = NowMs() + std::max(options.lockWaitMs, 0);
    // Each round that finds a new file at the path after waiting for the lock starts again.
    for (int round = 0;; ++round) {
        struct stat st {};
        const ResultOr<int> opened = OpenRegularAt(path, options, st);
        if (!opened) return opened.result();
        const int fd = *opened;
        if (options.lock != FileLock::None) {
            const ResultOr<LockStep> step = LockTheSameFile(fd, path, options, deadline, st);
            if (!step || *step != LockStep::Held) {
                ::close(fd);
                if (!step) return step.result();
                if (round < 100 && NowMs() <= deadline) continue;
                return FileFailure(FileFault::Locked, EWOULDBLOCK,
                                   "cannot lock " + path + ": replaced again and again while waiting");
            }
        }
        const uint64_t size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
        if (size > options.maxSize) {
            ::close(fd);
            return TooLargeFailure(path, size, options.maxSize, true);
        }
        RegularFile file;
        file.fd_ = fd;
        file.size_ = size;
        return file;
    }
}

Result ReadAllBounded(int fd, uint64_t maxSize, std::string& out, const std::string& what) {
    SecureWipe(out.data(), out.size());
    out.clear();
    // A regular file tells its size; start with room for all of it (and the probe byte).
    struct stat st {};
    size_t capacity = 4096;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        capacity = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), maxSize) + 1);
    std::string buffer(capacity, '\0');
    size_t used = 0;
    auto fail = [&](Result failure) {
        SecureWipe(buffer.data(), buffer.size());
        return failure;
    };
    for (;;) {
        if (used == buffer.size()) {
            if (used > maxSize) return fail(TooLargeFailure(what, 0, maxSize, false));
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
        if (used > maxSize) return fail(TooLargeFailure(what, 0, maxSize, false));
    }
    buffer.resize(used);  // shrinking keeps the same storage
    out.swap(buffer);
    return {};
}

ResultOr<RegularFile> OpenForWholeRead(const std::string& path, uint64_t maxSize) {
    OpenOptions options;
    options.maxSize = maxSize;
    options.lock = FileLock::Shared;
    return OpenRegularFile(path, options);
}

Result ReadRegularFile(const std::string& path, uint64_t maxSize, std::string& out) {
    const ResultOr<RegularFile> file = OpenForWholeRead(path, maxSize);
    if (!file) return file.result();
    return ReadAllBounded(file->fd(), maxSize, out, path);
}

}  // namespace brevon::platform
