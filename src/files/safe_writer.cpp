#include "files/safe_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/text_codec.h"
#include "platform/platform.h"

namespace brevon {

namespace {

constexpr size_t kFlushThreshold = 4096;  // a temporary is written in pieces of about this size

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Temporaries are named ".<target name>.brevonedit-save-<12 hex digits>.tmp",
// so what a killed save left behind is recognised and removed by the next
// save of the same file. The target's name is cut short where the whole
// would pass the longest name a directory holds, so every file name that
// can exist can be saved by temporary and rename.
constexpr const char* kTempMarker = ".brevonedit-save-";
constexpr const char* kTempSuffix = ".tmp";
constexpr size_t kTempRandomDigits = 12;
constexpr size_t kMaxNameBytes = NAME_MAX;
constexpr const char* kAclName = "system.posix_acl_access";

std::string TempPrefix(const std::string& target) {
    const size_t room = kMaxNameBytes - 1 - std::strlen(kTempMarker) - kTempRandomDigits - std::strlen(kTempSuffix);
    return "." + BaseNameOf(target).substr(0, room) + kTempMarker;
}

// A step's failure of the writer's own finding (no errno); the system's are
// SystemFailure. begin, write and finish put their catalogue entry in front
// (SafeWriter::outcome).
Result Reason(std::string text) { return platform::FileFailure(platform::FileFault::Other, 0, std::move(text)); }

Result AnotherUsersLink(const std::string& link) {
    return platform::FileFailure(
        platform::FileFault::PermissionDenied, EACCES,
        "cannot follow the link " + link + ": it belongs to another user in a shared directory");
}

// The kernel's rule for links in shared directories, which a save that
// resolves links itself would otherwise escape: in a sticky directory anyone
// may write (/tmp, a shared drop folder), a link is followed only if it
// belongs to the user or to the directory's owner. Anyone else's link there
// could point the save at any file the user may write.
bool MayFollowLink(const std::string& link, const struct stat& linkStat) {
    if (linkStat.st_uid == ::geteuid()) return true;
    struct stat dir {};
    if (::stat(DirectoryOf(link).c_str(), &dir) != 0) return false;
    const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
    return !shared || linkStat.st_uid == dir.st_uid;
}

// The same rule for every link on the way, not only the file's own: another
// user's "share/dirlink -> ~victim/docs" would otherwise take "share/dirlink/
// notes.bvp" into the victim's folder. Walks the path as the kernel would,
// each link's target put in its place, until a component does not exist.
// Fails (EACCES) naming the link MayFollowLink refuses; a loop is left to
// the open, which says what it is.
Result EveryLinkMayBeFollowed(const std::string& path) {
    std::vector<std::string> pending;  // what is left of the path, its next component last
    const auto push = [&pending](const std::string& text) {
        size_t end = text.size();
        while (end > 0) {
            const size_t slash = text.find_last_of('/', end - 1);
            const size_t start = slash == std::string::npos ? 0 : slash + 1;
            if (end > start) pending.push_back(text.substr(start, end - start));
            if (slash == std::string::npos) break;
            end = slash;
        }
    };
    std::string at = !path.empty() && path[0] == '/' ? "" : ".";
    push(path);
    int links = 0;
    while (!pending.empty()) {
        const std::string component = pending.back();
        pending.pop_back();
        if (component == ".") continue;
        const std::string next = at + "/" + component;
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) return {};  // nothing further to follow
        if (!S_ISLNK(st.st_mode)) {
            at = next;
            continue;
        }
        if (!MayFollowLink(next, st)) return AnotherUsersLink(next.starts_with("./") ? next.substr(2) : next);
        if (++links > 40) return {};
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size()) return {};  // the open will say what it is
        target.resize(static_cast<size_t>(n));
        if (!target.empty() && target[0] == '/') at = "";
        push(target);
    }
    return {};
}

// Follows a chain of symbolic links to the file it ends at (which need not
// exist yet), so that the file is saved and the links stay links; a link
// MayFollowLink refuses is refused by the path's own name (EACCES).
ResultOr<std::string> ResolveLinks(const std::string& path) {
    std::string current = path;
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        if (!MayFollowLink(current, st)) return AnotherUsersLink(path);
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size())
            return SystemFailure("cannot follow the link " + path, n < 0 ? errno : ENAMETOOLONG);
        target.resize(static_cast<size_t>(n));
        current = !target.empty() && target[0] == '/' ? target : DirectoryOf(current) + "/" + target;
    }
    return SystemFailure("cannot follow the link " + path, ELOOP);
}

// Removes the temporaries of `target` whose save is over: a live save holds
// its temporary locked until it has renamed it.
void RemoveStaleTemporaries(const std::string& target) {
    const std::string directory = DirectoryOf(target);
    const std::string prefix = TempPrefix(target);
    DIR* d = ::opendir(directory.c_str());
    if (d == nullptr) return;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        const size_t suffix = std::strlen(kTempSuffix);
        if (name.size() != prefix.size() + kTempRandomDigits + suffix || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix, suffix, kTempSuffix) != 0)
            continue;
        const std::string path = directory + "/" + name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held {};
        struct stat named {};
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            (void)::unlink(path.c_str());
        }
        ::close(fd);
    }
    ::closedir(d);
}

}  // namespace

std::string FileReason(const std::string& what, int err) {
    const platform::FileFault fault = platform::FaultOfErrno(err);
    std::string reason = what + ": " + std::strerror(err);
    if (fault == platform::FileFault::DiskFull || fault == platform::FileFault::Missing)
        reason += std::string(" (") + platform::ReasonText(fault) + ")";
    return reason;
}

Result SystemFailure(const std::string& what, int err) {
    return platform::FileFailure(platform::FaultOfErrno(err), err, FileReason(what, err));
}

Result SafeWriter::outcome(const Result& step, MessageId code) {
    if (step) return Result::Ok();
    return Result::Fail(code, std::string(MessageText(code)), step.message(), step.source(), step.number());
}

Result SafeWriter::start(const std::string& fileName) {
    close();
    inPlace_ = false;
    if (Result followed = EveryLinkMayBeFollowed(fileName); !followed) return followed;
    ResultOr<std::string> resolved = ResolveLinks(fileName);
    if (!resolved) return resolved.result();
    const std::string target = std::move(resolved).value();
    targetPath_ = target;

    // An existing target must be writable and not held by another process;
    // it stays locked until the new file replaces it.
    if (Result opened = openTarget(target); !opened) return opened;
    struct stat st {};
    if (targetLockFd_ >= 0 && ::fstat(targetLockFd_, &st) != 0) return SystemFailure("cannot examine " + target, errno);

    // A replacement would split a file with more than one name from its other names.
    inPlace_ = targetLockFd_ >= 0 && st.st_nlink > 1;
    if (inPlace_) return {};
    RemoveStaleTemporaries(target);
    if (Result made = makeTemporary(target); !made) {
        // A writable file in a directory we cannot write: rewrite it where it is.
        if (targetLockFd_ < 0) return made;
        inPlace_ = true;
    } else if (targetLockFd_ >= 0 && !carryOverIdentity(st)) {
        // A replacement that would change the file's owner, group or
        // rights would lock someone out: rewrite it in place instead.
        dropTemporary();
        inPlace_ = true;
    }
    return {};
}

Result SafeWriter::append(const uint8_t* data, size_t size) {
    out_.insert(out_.end(), data, data + size);
    if (inPlace_ || out_.size() < kFlushThreshold) return {};
    return flushOut();
}

Result SafeWriter::complete() {
    if (inPlace_) return finishInPlace();
    Result done = flushOut();
    // Everything must be on disk before the new file takes the old one's place.
    if (done && ::fsync(fd_) != 0) done = SystemFailure("cannot flush " + tempPath_, errno);
    // The temporary stays open (and locked) until it has been renamed, so that
    // no other save takes it for a leftover meanwhile.
    if (done && ::rename(tempPath_.c_str(), targetPath_.c_str()) != 0)
        done = SystemFailure("cannot replace " + targetPath_, errno);
    if (!done) {
        abandon();
        return done;
    }
    tempPath_.clear();  // it is the target now
    ::close(fd_);       // after fsync a close has nothing left to report
    fd_ = -1;
    // Make the rename itself durable; the file is complete either way.
    const int dir = ::open(DirectoryOf(targetPath_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

void SafeWriter::abandon() {
    const std::string target = targetPath_;
    close();
    targetPath_ = target;
}

void SafeWriter::close() {
    // A temporary still present here belongs to a save that never completed.
    dropTemporary();
    if (targetLockFd_ >= 0 && targetLockFd_ != heldFd_) ::close(targetLockFd_);
    targetLockFd_ = -1;
    out_.clear();
}

Result SafeWriter::writeOut(const uint8_t* data, size_t size) {
    const int fd = writeFd();
    const std::string& name = inPlace_ ? targetPath_ : tempPath_;
    while (size > 0) {
        const long put = writeHook_ ? writeHook_(fd, data, size) : static_cast<long>(::write(fd, data, size));
        if (put < 0) {
            if (errno == EINTR) continue;
            return SystemFailure("cannot write " + name, errno);
        }
        if (put == 0) return SystemFailure("cannot write " + name, EIO);
        data += put;
        size -= static_cast<size_t>(put);
    }
    return {};
}

Result SafeWriter::flushOut() {
    if (inPlace_) return {};  // a file rewritten in place is written whole by Close
    Result written = writeOut(out_.data(), out_.size());
    out_.clear();
    return written;
}

Result SafeWriter::openTarget(const std::string& target) {
    if (heldFd_ >= 0) {
        // The caller's lock counts only while its file still is the one at the path.
        struct stat held {};
        struct stat named {};
        if (::fstat(heldFd_, &held) != 0) return SystemFailure("cannot examine " + target, errno);
        if (::stat(target.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino)
            return Reason("cannot save " + target + ": replaced by another program meanwhile");
        targetLockFd_ = heldFd_;
        return {};
    }
    platform::OpenOptions options;
    options.access = platform::FileAccess::Write;
    options.lock = platform::FileLock::Exclusive;
    options.lockWaitMs = lockWaitMs_;
    auto file = platform::OpenRegularFile(target, options);
    if (!file) {
        if (platform::FaultOf(file.result()) == platform::FileFault::Missing && file.result().systemError() == ENOENT)
            return {};  // a new file
        return file.result();
    }
    targetLockFd_ = file->release();
    return {};
}

Result SafeWriter::makeTemporary(const std::string& target) {
    // The temporary lives beside the target so that the final rename stays on one file system.
    const std::string prefix = DirectoryOf(target) + "/" + TempPrefix(target);
    // Private until it is complete; the target's mode is given to it then.
    const mode_t mode = targetLockFd_ >= 0 ? 0600 : newFileMode_;
    for (int attempt = 0; attempt < 32; ++attempt) {
        uint8_t noise[16] = {};
        if (!platform::OsRandom(noise, kTempRandomDigits / 2)) random_.GenerateRandomBlock(noise);
        std::string candidate = prefix;
        for (size_t i = 0; i < kTempRandomDigits / 2; ++i) AppendHex(candidate, noise[i], HexCase::Lower);
        candidate += kTempSuffix;
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            // Held until the rename is done: the mark of a save still running.
            (void)::flock(fd, LOCK_EX | LOCK_NB);
            fd_ = fd;
            tempPath_ = candidate;
            return {};
        }
        if (errno != EEXIST) return SystemFailure("cannot create a temporary file in " + DirectoryOf(target), errno);
    }
    return SystemFailure("cannot create a temporary file in " + DirectoryOf(target), EEXIST);
}

void SafeWriter::dropTemporary() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
    tempPath_.clear();
}

bool SafeWriter::carryOverIdentity(const struct stat& st) {
    // Owner and group first: a change of owner clears the set-ID bits that fchmod then restores.
    struct stat mine {};
    if (::fstat(fd_, &mine) != 0) return false;
    if ((mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) && ::fchown(fd_, st.st_uid, st.st_gid) != 0) return false;
    if (::fchmod(fd_, st.st_mode & 07777) != 0) return false;
    const ssize_t aclSize = ::fgetxattr(targetLockFd_, kAclName, nullptr, 0);
    if (aclSize > 0) {
        std::vector<uint8_t> acl(static_cast<size_t>(aclSize));
        const ssize_t got = ::fgetxattr(targetLockFd_, kAclName, acl.data(), acl.size());
        if (got < 0 || ::fsetxattr(fd_, kAclName, acl.data(), static_cast<size_t>(got), 0) != 0) return false;
    } else if (aclSize < 0 && errno != ENODATA && errno != ENOTSUP) {
        return false;
    }
    return true;
}

Result SafeWriter::finishInPlace() {
    const int fd = targetLockFd_;
    const size_t total = out_.size();
    // Room first: a full disk is found before the old contents are touched.
    if (::fallocate(fd, 0, 0, static_cast<off_t>(total)) != 0 && errno != EOPNOTSUPP && errno != ENOSYS)
        return SystemFailure("cannot write " + targetPath_, errno);
    if (::lseek(fd, 0, SEEK_SET) != 0) return SystemFailure("cannot write " + targetPath_, errno);
    Result written = writeOut(out_.data(), total);
    out_.clear();
    if (!written) return written;
    if (::ftruncate(fd, static_cast<off_t>(total)) != 0) return SystemFailure("cannot write " + targetPath_, errno);
    if (::fsync(fd) != 0) return SystemFailure("cannot flush " + targetPath_, errno);
    return {};
}

}  // namespace brevon
