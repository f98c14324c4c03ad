#pragma once
#ifndef BREVON_LAYER_USES_PLATFORM
#error "this target's layer may not use platform/ (cmake/BrevonLayers.cmake)"
#endif
// Opening and reading the files the user names, as the operating system
// really has them: a FIFO or a device never blocks the program, only a
// regular file of a sane size is read, and every refusal carries a reason a
// person can act on (missing, permission denied, locked by another process,
// disk full, not a regular file, too large).
#include <cstddef>
#include <cstdint>
#include <string>

namespace brevon::platform {

// How long a lock held by another process is waited for before giving up.
inline constexpr int kDefaultLockWaitMs = 5000;

enum class FileFault { None, Missing, PermissionDenied, NotRegular, TooLarge, Locked, DiskFull, Other };

struct FileError {
    FileFault fault = FileFault::None;
    int err = 0;       // errno where there is one
    std::string text;  // e.g. "cannot open p.bvp: missing (No such file or directory)"
    explicit operator bool() const { return fault != FileFault::None; }
};

// The fault an errno stands for, and its short reason ("missing", "disk full", ...).
FileFault FaultOfErrno(int err);
const char* ReasonText(FileFault fault);
// "<action> <path>: <reason> (<strerror>)", the reason left out where it only repeats strerror.
FileError ErrnoFileError(const std::string& action, const std::string& path, int err);

// mkdir -p where every directory made is 0700 (the program's state: journals,
// the bench); directories already there are left as they are. False, with
// errno set, when one cannot be made or the path is not a directory.
bool MakePrivateDirectories(const std::string& path);

enum class FileLock { None, Shared, Exclusive };
enum class FileAccess { Read, Write, ReadWrite };

struct OpenOptions {
    uint64_t maxSize = UINT64_MAX;  // larger files are refused before anything is read
    FileAccess access = FileAccess::Read;
    FileLock lock = FileLock::None;
    int lockWaitMs = kDefaultLockWaitMs;
    bool followLinks = true;  // false: a symbolic link as the last component is refused
};

// An open regular file; closes (and so unlocks) itself.
class RegularFile {
public:
    RegularFile() = default;
    ~RegularFile() { close(); }
    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    uint64_t size() const { return size_; }  // at the time it was opened (and locked)
    const FileError& error() const { return error_; }
    void close();
    // Hands the descriptor over; the object forgets it.
    int release();

private:
    friend RegularFile OpenRegularFile(const std::string& path, const OpenOptions& options);
    int fd_ = -1;
    uint64_t size_ = 0;
    FileError error_;
};

// Opens without blocking on a FIFO or device (the descriptor is switched back
// to blocking once it is known to be a regular file), refuses anything else
// and anything above options.maxSize. With a lock, waits at most
// options.lockWaitMs for it and then checks that the locked file is still
// the one at `path` (a save may have renamed a new file over it meanwhile);
// if not, starts again with the new file.
RegularFile OpenRegularFile(const std::string& path, const OpenOptions& options);

// flock() of `operation` (LOCK_SH or LOCK_EX), retried until it succeeds or
// waitMs has passed. false with errno EWOULDBLOCK when the wait ran out.
bool LockWithin(int fd, int operation, int waitMs);

// Reads from the descriptor's current position to its end, at most maxSize
// bytes; more is refused (TooLarge) without keeping it. Buffers that grow are
// wiped before they are released, so secrets read this way leave no copies.
bool ReadAllBounded(int fd, uint64_t maxSize, std::string& out, FileError* error, const std::string& what);

// The first step of every whole-file read: OpenRegularFile with a shared lock
// and the size limit; when it fails, its reason goes to *error (if given).
RegularFile OpenForWholeRead(const std::string& path, uint64_t maxSize, FileError* error);

// OpenForWholeRead plus ReadAllBounded.
bool ReadRegularFile(const std::string& path, uint64_t maxSize, std::string& out, FileError* error);

}  // namespace brevon::platform
