#pragma once
#ifndef BREVON_LAYER_USES_PLATFORM
#error "this target's layer may not use platform/ (cmake/BrevonLayers.cmake)"
#endif
// Opening and reading the files the user names, as the operating system
// really has them: a FIFO or a device never blocks the program, only a
// regular file of a sane size is read, and every refusal carries a reason a
// person can act on (missing, permission denied, locked by another process,
// disk full, not a regular file, too large). Failures are Results whose code
// is the fault's entry (FaultCode), whose message is the platform's line
// ("cannot open p.bvp: missing (No such file or directory)") and whose number
// is errno where there is one.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/result.h"

namespace brevon::platform {

// How long a lock held by another process is waited for before giving up.
inline constexpr int kDefaultLockWaitMs = 5000;

enum class FileFault { None, Missing, PermissionDenied, NotRegular, TooLarge, Locked, DiskFull, Other };

// The fault an errno stands for, and its short reason ("missing", "disk full", ...).
FileFault FaultOfErrno(int err);
const char* ReasonText(FileFault fault);
// The catalogue entry a fault is reported under (its reason in the
// operator's words) and back: FaultOf is None for a success and Other for a
// failure whose code is none of these.
MessageId FaultCode(FileFault fault);
FileFault FaultOf(const Result& failure);
// A failure of the file layer: the fault's entry as the code, `text` as the
// message, err (errno, or 0 where the system gave none) as the number.
Result FileFailure(FileFault fault, int err, std::string text);
// "<action> <path>: <reason> (<strerror>)", the reason left out where it only repeats strerror.
Result ErrnoFileError(const std::string& action, const std::string& path, int err);
// "<what>: too large (<size> bytes, at most <maxSize>)", or "more than
// <maxSize> bytes" where the size is not known (input that did not end).
Result TooLargeFailure(const std::string& what, uint64_t size, uint64_t maxSize, bool sizeKnown);

// mkdir -p where every directory made is 0700 (the program's state: journals,
// the bench); directories already there are left as they are. Fails ("cannot
// make <dir>: ...", errno as the number) when one cannot be made or the path
// is not a directory.
Result MakePrivateDirectories(const std::string& path);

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
    void close();
    // Hands the descriptor over; the object forgets it.
    int release();

private:
    friend ResultOr<RegularFile> OpenRegularFile(const std::string& path, const OpenOptions& options);
    int fd_ = -1;
    uint64_t size_ = 0;
};

// Opens without blocking on a FIFO or device (the descriptor is switched back
// to blocking once it is known to be a regular file), refuses anything else
// and anything above options.maxSize. With a lock, waits at most
// options.lockWaitMs for it and then checks that the locked file is still
// the one at `path` (a save may have renamed a new file over it meanwhile);
// if not, starts again with the new file.
ResultOr<RegularFile> OpenRegularFile(const std::string& path, const OpenOptions& options);

// flock() of `operation` (LOCK_SH or LOCK_EX), retried until it succeeds or
// waitMs has passed. Fails with "cannot lock <path>: ..." (Locked, errno
// EWOULDBLOCK, when the wait ran out).
Result LockWithin(int fd, int operation, int waitMs, const std::string& path);

// Reads from the descriptor's current position to its end into `out`, at
// most maxSize bytes; more is refused (TooLarge) without keeping it; `what`
// names the input in the message. Buffers that grow are wiped before they
// are released, so secrets read this way leave no copies.
Result ReadAllBounded(int fd, uint64_t maxSize, std::string& out, const std::string& what);

// The first step of every whole-file read: OpenRegularFile with a shared lock
// and the size limit.
ResultOr<RegularFile> OpenForWholeRead(const std::string& path, uint64_t maxSize);

// OpenForWholeRead plus ReadAllBounded.
Result ReadRegularFile(const std::string& path, uint64_t maxSize, std::string& out);

}  // namespace brevon::platform
