#pragma once
#ifndef BREVON_LAYER_USES_FILES
#error "this target's layer may not use files/ (cmake/BrevonLayers.cmake)"
#endif
// Writing a file so that a failure never harms what was there: the bytes go
// to a temporary beside the target, which replaces the target only when
// everything is on disk. Where a replacement would change what the file is
// (another owner or group, ACLs that cannot be carried over, more than one
// hard link) or no temporary can be made beside it, the file is rewritten in
// place instead, after its room has been taken. A symbolic link is followed
// and its target saved; the link stays. As the kernel does, a link in a
// sticky world-writable directory is followed only if it belongs to the user
// or to the directory's owner: every link on the path, the directories' as
// well as the file's own. Knows nothing of what the bytes are.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/files.h"
#include "token/random.h"

namespace brevon {

// Replaces write(2) for fault tests: returns bytes written or -1 (errno set).
using WriteHook = std::function<long(int fd, const uint8_t* data, size_t size)>;

// "what: the system's text", with a word on what a full disk or a missing
// folder means.
std::string FileReason(const std::string& what, int err);
// The same as a failure of the file layer (platform/files.h): the fault of
// err as the code, that text as the message, err as the number.
Result SystemFailure(const std::string& what, int err);

class SafeWriter {
public:
    // `random` names the temporary when the system's randomness is not at hand.
    explicit SafeWriter(RandomSource& random) : random_(random) {}
    ~SafeWriter() { close(); }
    SafeWriter(const SafeWriter&) = delete;
    SafeWriter& operator=(const SafeWriter&) = delete;

    void setWriteHook(WriteHook hook) { writeHook_ = std::move(hook); }
    void setLockWait(int milliseconds) { lockWaitMs_ = milliseconds; }
    // The mode a file made anew gets (less the umask); a file that exists keeps its own.
    void setNewFileMode(mode_t mode) { newFileMode_ = mode; }
    // A file the caller holds open and locked exclusively: it is replaced or
    // rewritten without being locked again. The caller keeps the descriptor.
    void useLockedFile(int fd) { heldFd_ = fd; }

    // Each failure is FileOpenError (begin) or FileWriteError (the others)
    // with the system's reason as detail() and errno as number().
    // Links followed, an existing target locked (it stays locked until it is
    // replaced), a temporary made or the rewrite in place chosen.
    Result begin(const std::string& fileName) { return outcome(start(fileName), MessageId::FileOpenError); }
    // Bytes in order; a temporary is written in pieces as they come, a file
    // rewritten in place only by finish().
    Result write(const uint8_t* data, size_t size) { return outcome(append(data, size), MessageId::FileWriteError); }
    // What was written so far goes out now (nothing for a rewrite in place).
    Result flush() { return outcome(flushOut(), MessageId::FileWriteError); }
    // Everything out and on disk, then the temporary renamed over the target
    // (or the target rewritten).
    Result finish() { return outcome(complete(), MessageId::FileWriteError); }
    // A failed save: the temporary goes, the target stays as it was.
    void abandon();
    // Files closed, an unfinished save's temporary removed, ready for the next begin().
    void close();

    bool inPlace() const { return inPlace_; }
    const std::string& targetPath() const { return targetPath_; }
private:
    // The steps behind begin, write and finish. A step fails as the
    // platform's file functions do (its reason, "cannot write F: ...", as the
    // message, errno as the number); outcome puts the call's entry in front.
    Result start(const std::string& fileName);
    Result append(const uint8_t* data, size_t size);
    Result complete();
    static Result outcome(const Result& step, MessageId code);
    Result writeOut(const uint8_t* data, size_t size);  // unbuffered, through the hook
    Result flushOut();
    Result openTarget(const std::string& target);     // the existing target, locked (none: a new file)
    Result makeTemporary(const std::string& target);  // fails: no temporary beside the target
    bool carryOverIdentity(const struct stat& st);    // owner, group, mode, ACL onto the temporary; false: cannot
    void dropTemporary();
    Result finishInPlace();
    int writeFd() const { return inPlace_ ? targetLockFd_ : fd_; }

    RandomSource& random_;
    WriteHook writeHook_;
    int lockWaitMs_ = platform::kDefaultLockWaitMs;
    int heldFd_ = -1;
    mode_t newFileMode_ = 0666;
    bool inPlace_ = false;

    int fd_ = -1;            // the temporary file
    int targetLockFd_ = -1;  // the existing target, held locked until it is replaced (or rewritten)
    std::string targetPath_;
    std::string tempPath_;
    std::vector<uint8_t> out_;  // bytes not yet written; flushed in larger pieces
};

}  // namespace brevon
