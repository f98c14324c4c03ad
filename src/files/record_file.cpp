#include "files/record_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "platform/platform.h"
#include "platform/text_codec.h"
#include "cipher/aes.h"

namespace brevon {

namespace {

constexpr size_t kHeaderSize = 56;       // salt, verifier, verifier check, IV
constexpr size_t kMinFileSize = 88;      // header, length block, hash
constexpr size_t kFlushThreshold = 4096;  // ciphertext is written in pieces of about this size

// Secret-derived values are compared without an early exit.
bool EqualConstantTime(const uint8_t* a, const uint8_t* b, size_t n) {
    uint8_t diff = 0;
    for (size_t i = 0; i < n; ++i) diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

// H is encrypted in place under each plaintext block as the key.
void HashBlock(const uint8_t plain[16], uint8_t hash[16]) { AesEncryptBlock(plain, hash); }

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

// Follows a chain of symbolic links to the file it ends at (which need not
// exist yet), so that the file is saved and the links stay links. EACCES for
// a link MayFollowLink refuses.
bool ResolveLinks(const std::string& path, std::string& resolved, int& err) {
    std::string current = path;
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            resolved = current;
            return true;
        }
        if (!MayFollowLink(current, st)) {
            err = EACCES;
            return false;
        }
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size()) {
            err = n < 0 ? errno : ENAMETOOLONG;
            return false;
        }
        target.resize(static_cast<size_t>(n));
        current = !target.empty() && target[0] == '/' ? target : DirectoryOf(current) + "/" + target;
    }
    err = ELOOP;
    return false;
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

void PutU32BE(uint8_t buffer[4], uint32_t value) {
    buffer[0] = static_cast<uint8_t>(value >> 24);
    buffer[1] = static_cast<uint8_t>(value >> 16);
    buffer[2] = static_cast<uint8_t>(value >> 8);
    buffer[3] = static_cast<uint8_t>(value);
}

uint32_t GetU32BE(const uint8_t buffer[4]) {
    return (static_cast<uint32_t>(buffer[0]) << 24) | (static_cast<uint32_t>(buffer[1]) << 16) |
           (static_cast<uint32_t>(buffer[2]) << 8) | static_cast<uint32_t>(buffer[3]);
}

void DeriveFileKey(const uint8_t salt[16], std::string_view password, uint8_t key[16]) {
    std::memcpy(key, salt, 16);
    for (size_t offset = 0; offset < password.size(); offset += 16) {
        uint8_t block[16] = {};
        std::memcpy(block, password.data() + offset, std::min<size_t>(16, password.size() - offset));
        AesEncryptBlock(block, key);
        platform::SecureWipe(block, sizeof block);
    }
}

RecordFile::RecordFile(RandomSource& random) : random_(random) {}

RecordFile::~RecordFile() { reset(); }

void RecordFile::releaseBuffer() {
    platform::SecureWipe(buffer_.data(), buffer_.size());
    std::vector<uint8_t>().swap(buffer_);
    content_ = nullptr;
    contentSize_ = 0;
    index_.clear();
}

void RecordFile::closeFiles() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // A temporary still present here belongs to a save that never completed.
    if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
    tempPath_.clear();
    if (targetLockFd_ >= 0 && targetLockFd_ != heldFd_) ::close(targetLockFd_);
    targetLockFd_ = -1;
}

void RecordFile::reset() {
    closeFiles();
    targetPath_.clear();
    writeFailed_ = false;
    inPlace_ = false;
    platform::SecureWipe(key_.data(), key_.size());
    platform::SecureWipe(hash_.data(), hash_.size());
    platform::SecureWipe(block_.data(), block_.size());
    platform::SecureWipe(chain_.data(), chain_.size());
    count_ = 0;
    out_.clear();
    releaseBuffer();
    mode_ = Idle;
}

bool RecordFile::fail(const std::string& what, int err) {
    lastFault_ = platform::FaultOfErrno(err);
    const char* reason = platform::ReasonText(lastFault_);
    lastError_ = what + ": " + std::strerror(err);
    if (lastFault_ == platform::FileFault::DiskFull || lastFault_ == platform::FileFault::Missing)
        lastError_ += std::string(" (") + reason + ")";
    return false;
}

bool RecordFile::fail(const platform::FileError& error) {
    lastFault_ = error.fault;
    lastError_ = error.text;
    return false;
}

void RecordFile::abandonWrite() {
    closeFiles();
    platform::SecureWipe(block_.data(), block_.size());
    out_.clear();
    writeFailed_ = true;  // later writes and Close report failure, never success
}

bool RecordFile::writeOut(const uint8_t* data, size_t size) {
    const int fd = writeFd();
    const std::string& name = inPlace_ ? targetPath_ : tempPath_;
    while (size > 0) {
        const long put = writeHook_ ? writeHook_(fd, data, size) : static_cast<long>(::write(fd, data, size));
        if (put < 0) {
            if (errno == EINTR) continue;
            return fail("cannot write " + name, errno);
        }
        if (put == 0) return fail("cannot write " + name, EIO);
        data += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

bool RecordFile::flushOut() {
    if (inPlace_) return true;  // a file rewritten in place is written whole by Close
    const bool ok = writeOut(out_.data(), out_.size());
    out_.clear();
    return ok;
}

bool RecordFile::openTarget(const std::string& target) {
    if (heldFd_ >= 0) {
        // The caller's lock counts only while its file still is the one at the path.
        struct stat held {};
        struct stat named {};
        if (::fstat(heldFd_, &held) != 0) return fail("cannot examine " + target, errno);
        if (::stat(target.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
            lastFault_ = platform::FileFault::Other;
            lastError_ = "cannot save " + target + ": replaced by another program meanwhile";
            return false;
        }
        targetLockFd_ = heldFd_;
        return true;
    }
    platform::OpenOptions options;
    options.access = platform::FileAccess::Write;
    options.lock = platform::FileLock::Exclusive;
    options.lockWaitMs = lockWaitMs_;
    platform::RegularFile file = platform::OpenRegularFile(target, options);
    if (!file.ok()) {
        if (file.error().fault == platform::FileFault::Missing && file.error().err == ENOENT) return true;  // a new file
        return fail(file.error());
    }
    targetLockFd_ = file.release();
    return true;
}

bool RecordFile::makeTemporary(const std::string& target) {
    // The temporary lives beside the target so that the final rename stays on one file system.
    const std::string prefix = DirectoryOf(target) + "/" + TempPrefix(target);
    // Private until it is complete; the target's mode is given to it then.
    const mode_t mode = targetLockFd_ >= 0 ? 0600 : 0666;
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
            return true;
        }
        if (errno != EEXIST) return fail("cannot create a temporary file in " + DirectoryOf(target), errno);
    }
    return fail("cannot create a temporary file in " + DirectoryOf(target), EEXIST);
}

void RecordFile::dropTemporary() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
    tempPath_.clear();
}

bool RecordFile::carryOverIdentity(const struct stat& st) {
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

void RecordFile::begin(Mode mode) {
    reset();
    mode_ = mode;
    lastError_.clear();
    lastFault_ = platform::FileFault::None;
}

Result RecordFile::Create(const std::string& fileName, std::string_view password) {
    begin(Writing);
    if (!prepareTarget(fileName) || !writeHeader(password)) {
        abandonWrite();
        return Result::Fail(MessageId::FileOpenError);
    }
    return {};
}

bool RecordFile::prepareTarget(const std::string& fileName) {
    std::string target;
    int linkError = 0;
    if (!ResolveLinks(fileName, target, linkError)) {
        if (linkError == EACCES)
            return fail(platform::FileError{platform::FileFault::PermissionDenied, EACCES,
                                            "cannot follow the link " + fileName +
                                                ": it belongs to another user in a shared directory"});
        return fail("cannot follow the link " + fileName, linkError);
    }
    targetPath_ = target;

    // An existing target must be writable and not held by another process;
    // it stays locked until the new file replaces it.
    if (!openTarget(target)) return false;
    struct stat st {};
    if (targetLockFd_ >= 0 && ::fstat(targetLockFd_, &st) != 0) return fail("cannot examine " + target, errno);

    // A replacement would split a file with more than one name from its other names.
    inPlace_ = targetLockFd_ >= 0 && st.st_nlink > 1;
    if (inPlace_) return true;
    RemoveStaleTemporaries(target);
    if (!makeTemporary(target)) {
        // A writable file in a directory we cannot write: rewrite it where it is.
        if (targetLockFd_ < 0) return false;
        inPlace_ = true;
        lastError_.clear();
        lastFault_ = platform::FileFault::None;
    } else if (targetLockFd_ >= 0 && !carryOverIdentity(st)) {
        // A replacement that would change the file's owner, group or
        // rights would lock someone out: rewrite it in place instead.
        dropTemporary();
        inPlace_ = true;
    }
    return true;
}

bool RecordFile::writeHeader(std::string_view password) {
    uint8_t header[kHeaderSize];
    random_.GenerateRandomBlock(header);  // salt
    DeriveFileKey(header, password, key_.data());
    random_.GenerateRandomBlock(header + 16);  // verifier
    uint8_t check[16];
    std::memcpy(check, header + 16, 16);
    AesEncryptBlock(key_.data(), check);
    std::memcpy(header + 32, check, 8);
    platform::SecureWipe(check, sizeof check);
    random_.GenerateRandomBlock(chain_.data());  // initialisation vector
    std::memcpy(header + 40, chain_.data(), 16);
    if (inPlace_) {
        out_.insert(out_.end(), header, header + sizeof header);  // written whole by Close
        return true;
    }
    return writeOut(header, sizeof header);
}

Result RecordFile::Write(const uint8_t* bytes, size_t count) {
    if (mode_ != Writing || writeFailed_) {
        if (lastError_.empty()) lastError_ = "no file is being written";
        return Result::Fail(MessageId::FileWriteError);
    }
    // The stored length is 32 bits; keep room for the padding and the length block.
    if (count > 0xFFFFFFFFu - 32u - count_) {
        fail("cannot write " + targetPath_, EFBIG);
        abandonWrite();
        return Result::Fail(MessageId::FileWriteError);
    }
    for (size_t i = 0; i < count; ++i) {
        block_[count_ % 16] = bytes[i];
        ++count_;
        if (count_ % 16 != 0) continue;
        HashBlock(block_.data(), hash_.data());
        for (size_t k = 0; k < 16; ++k) block_[k] ^= chain_[k];
        AesEncryptBlock(key_.data(), block_.data());
        chain_ = block_;
        out_.insert(out_.end(), block_.begin(), block_.end());
        platform::SecureWipe(block_.data(), block_.size());
        if (out_.size() >= kFlushThreshold && !flushOut()) {
            abandonWrite();
            return Result::Fail(MessageId::FileWriteError);
        }
    }
    return {};
}

Result RecordFile::WriteRecord(uint32_t tag, const uint8_t* data, uint32_t length) {
    uint8_t head[8];
    PutU32BE(head, tag);
    PutU32BE(head + 4, length);
    if (Result written = Write(head, sizeof head); !written) return written;
    return Write(data, length);
}

Result RecordFile::Close() {
    const bool ok = closeWriting();
    reset();
    return ok ? Result() : Result::Fail(MessageId::FileCloseError);
}

bool RecordFile::closeWriting() {
    if (mode_ != Writing) return true;
    if (writeFailed_) return false;
    const uint32_t length = count_;
    const uint8_t zeros[16] = {};
    uint8_t lengthBlock[16] = {};
    PutU32BE(lengthBlock, length);
    if ((length % 16 != 0 && !Write(zeros, 16 - length % 16)) || !Write(lengthBlock, sizeof lengthBlock)) return false;

    if (inPlace_) {
        out_.insert(out_.end(), hash_.begin(), hash_.end());
        return finishInPlace();
    }
    bool ok = flushOut() && writeOut(hash_.data(), hash_.size());
    // Everything must be on disk before the new file takes the old one's place.
    if (ok && ::fsync(fd_) != 0) ok = fail("cannot flush " + tempPath_, errno);
    // The temporary stays open (and locked) until it has been renamed, so that
    // no other save takes it for a leftover meanwhile.
    if (ok && ::rename(tempPath_.c_str(), targetPath_.c_str()) != 0) {
        ok = fail("cannot replace " + targetPath_, errno);
    }
    if (!ok) {
        abandonWrite();
        return false;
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
    return true;
}

bool RecordFile::finishInPlace() {
    const int fd = targetLockFd_;
    const size_t total = out_.size();
    // Room first: a full disk is found before the old contents are touched.
    if (::fallocate(fd, 0, 0, static_cast<off_t>(total)) != 0 && errno != EOPNOTSUPP && errno != ENOSYS)
        return fail("cannot write " + targetPath_, errno);
    if (::lseek(fd, 0, SEEK_SET) != 0) return fail("cannot write " + targetPath_, errno);
    const bool written = writeOut(out_.data(), total);
    out_.clear();
    if (!written) return false;
    if (::ftruncate(fd, static_cast<off_t>(total)) != 0) return fail("cannot write " + targetPath_, errno);
    if (::fsync(fd) != 0) return fail("cannot flush " + targetPath_, errno);
    return true;
}

Result RecordFile::Open(const std::string& fileName, std::string_view password) {
    begin(Reading);
    Result result = readWhole(fileName);
    if (result) result = decrypt(password);
    if (!result) {
        reset();
        mode_ = Reading;
        return result;
    }
    buildIndex();
    return {};
}

uint64_t RecordFile::openForReading(const std::string& fileName, Result& failure) {
    // Readers share the file; a writer holding it is waited for a bounded time.
    if (heldFd_ < 0) {
        platform::OpenOptions options;
        options.maxSize = sizeLimit_;
        options.lock = platform::FileLock::Shared;
        options.lockWaitMs = lockWaitMs_;
        platform::RegularFile file = platform::OpenRegularFile(fileName, options);
        if (!file.ok()) {
            fail(file.error());
            failure = Result::Fail(file.error().fault == platform::FileFault::TooLarge ? MessageId::FileFormatError
                                                                                       : MessageId::FileOpenError);
            return 0;
        }
        fd_ = file.release();
        return file.size();
    }
    struct stat st {};
    if (::fstat(heldFd_, &st) != 0) {
        fail("cannot examine " + fileName, errno);
        failure = Result::Fail(MessageId::FileOpenError);
        return 0;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size < 0 ? 0 : st.st_size);
    if (size > sizeLimit_) {
        // No file of the caller's kind is that big.
        fail(platform::FileError{platform::FileFault::TooLarge, EFBIG,
                                 fileName + ": too large (" + std::to_string(size) + " bytes, at most " +
                                     std::to_string(sizeLimit_) + ")"});
        failure = Result::Fail(MessageId::FileFormatError);
    }
    return size;
}

Result RecordFile::readWhole(const std::string& fileName) {
    Result failure;
    const uint64_t size = openForReading(fileName, failure);
    if (!failure) return failure;
    // The stored length is 32 bits, which bounds the largest file of this format.
    if (size < kMinFileSize || (size - kMinFileSize) % 16 != 0 || size - kMinFileSize > 0xFFFFFFFFull + 15)
        return Result::Fail(MessageId::FileFormatError);
    try {
        buffer_.assign(static_cast<size_t>(size), 0);
    } catch (const std::bad_alloc&) {
        fail("cannot load " + fileName, ENOMEM);
        return Result::Fail(MessageId::FileOpenError);
    }
    const int readFd = heldFd_ >= 0 ? heldFd_ : fd_;
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(readFd, buffer_.data() + got, static_cast<size_t>(size) - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            fail("cannot read " + fileName, n < 0 ? errno : EIO);
            return Result::Fail(MessageId::FileOpenError);
        }
        got += static_cast<size_t>(n);
    }
    return {};
}

Result RecordFile::decrypt(std::string_view password) {
    const size_t size = buffer_.size();
    uint8_t* data = buffer_.data();
    DeriveFileKey(data, password, key_.data());
    // A wrong password shows in the verifier check before anything is decrypted.
    uint8_t check[16];
    std::memcpy(check, data + 16, 16);
    AesEncryptBlock(key_.data(), check);
    const bool passwordOk = EqualConstantTime(check, data + 32, 8);
    platform::SecureWipe(check, sizeof check);
    if (!passwordOk) return Result::Fail(MessageId::WrongPassword);

    // Backwards, so every block is XORed with its predecessor's still intact ciphertext.
    const size_t encrypted = size - kMinFileSize + 16;  // content and length block
    uint8_t* first = data + kHeaderSize;
    for (size_t offset = encrypted; offset > 0; offset -= 16) {
        uint8_t* block = first + offset - 16;
        AesDecryptBlock(key_.data(), block);
        const uint8_t* previous = block - 16;  // the IV for the first block
        for (size_t k = 0; k < 16; ++k) block[k] ^= previous[k];
    }
    platform::SecureWipe(key_.data(), key_.size());

    uint8_t hash[16] = {};
    for (size_t offset = 0; offset < encrypted; offset += 16) HashBlock(first + offset, hash);
    const bool hashOk = EqualConstantTime(hash, first + encrypted, 16);
    platform::SecureWipe(hash, sizeof hash);
    const uint32_t length = GetU32BE(first + encrypted - 16);
    if (!hashOk || length > size - kMinFileSize) return Result::Fail(MessageId::FileFormatError);
    content_ = first;
    contentSize_ = length;
    return {};
}

void RecordFile::buildIndex() {
    // The walk every look-up would make: it stops at the end of the content or
    // at the first record that runs past it, so records beyond that point stay
    // out of reach exactly as for a search from the start.
    index_.clear();
    uint32_t offset = 0;
    while (contentSize_ - offset >= 8) {
        const uint8_t* record = content_ + offset;
        const uint32_t recordLength = GetU32BE(record + 4);
        if (recordLength > contentSize_ - offset - 8) break;
        index_.emplace_back(GetU32BE(record), offset);
        offset += 8 + recordLength;
    }
    // Stable, so among records with the same tag the first in the file stays first.
    std::stable_sort(index_.begin(), index_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    index_.erase(std::unique(index_.begin(), index_.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                 index_.end());
}

Result RecordFile::ReadRecord(uint32_t tag, uint8_t* buffer, uint32_t length) const {
    if (content_ == nullptr) return Result::Fail(MessageId::FileReadError);
    const auto it = std::lower_bound(index_.begin(), index_.end(), tag,
                                     [](const auto& entry, uint32_t t) { return entry.first < t; });
    if (it == index_.end() || it->first != tag) return Result::Fail(MessageId::FileReadError);
    // Only the first record with the tag counts, even when a later one has the asked-for length.
    const uint8_t* record = content_ + it->second;
    if (GetU32BE(record + 4) != length) return Result::Fail(MessageId::FileReadError);
    std::memcpy(buffer, record + 8, length);
    return {};
}

}  // namespace brevon
