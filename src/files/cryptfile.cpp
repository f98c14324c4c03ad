#include "files/cryptfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/platform.h"
#include "token/aes.h"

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

CRYPTFILE::CRYPTFILE(RandomSource& random) : random_(random) {}

CRYPTFILE::~CRYPTFILE() { reset(); }

void CRYPTFILE::releaseBuffer() {
    platform::SecureWipe(buffer_.data(), buffer_.size());
    std::vector<uint8_t>().swap(buffer_);
    content_ = nullptr;
    contentSize_ = 0;
    index_.clear();
}

void CRYPTFILE::closeFiles() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // A temporary still present here belongs to a save that never completed.
    if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
    tempPath_.clear();
    if (targetLockFd_ >= 0) ::close(targetLockFd_);
    targetLockFd_ = -1;
}

void CRYPTFILE::reset() {
    closeFiles();
    targetPath_.clear();
    writeFailed_ = false;
    platform::SecureWipe(key_.data(), key_.size());
    platform::SecureWipe(hash_.data(), hash_.size());
    platform::SecureWipe(block_.data(), block_.size());
    platform::SecureWipe(chain_.data(), chain_.size());
    count_ = 0;
    out_.clear();
    releaseBuffer();
    mode_ = Idle;
}

bool CRYPTFILE::fail(const std::string& what, int err) {
    lastError_ = what + ": " + std::strerror(err);
    return false;
}

void CRYPTFILE::abandonWrite() {
    closeFiles();
    platform::SecureWipe(block_.data(), block_.size());
    out_.clear();
    writeFailed_ = true;  // later writes and Close report failure, never success
}

bool CRYPTFILE::writeOut(const uint8_t* data, size_t size) {
    while (size > 0) {
        const long put = writeHook_ ? writeHook_(fd_, data, size) : static_cast<long>(::write(fd_, data, size));
        if (put < 0) {
            if (errno == EINTR) continue;
            return fail("cannot write " + tempPath_, errno);
        }
        if (put == 0) return fail("cannot write " + tempPath_, EIO);
        data += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

bool CRYPTFILE::flushOut() {
    const bool ok = writeOut(out_.data(), out_.size());
    out_.clear();
    return ok;
}

int CRYPTFILE::Create(const std::string& fileName, std::string_view password) {
    reset();
    mode_ = Writing;
    lastError_.clear();
    targetPath_ = fileName;

    // An existing target must be writable and not held by another process;
    // it stays locked until the new file replaces it.
    mode_t fileMode = 0;
    const int existing = ::open(fileName.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (existing >= 0) {
        struct stat st {};
        if (fstat(existing, &st) != 0) {
            const int err = errno;
            ::close(existing);
            fail("cannot examine " + fileName, err);
            abandonWrite();
            return 1;
        }
        if (!S_ISREG(st.st_mode)) {
            ::close(existing);
            lastError_ = fileName + " is not a regular file";
            abandonWrite();
            return 1;
        }
        if (flock(existing, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(existing);
            fail("cannot lock " + fileName, err);
            abandonWrite();
            return 1;
        }
        targetLockFd_ = existing;
        fileMode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        fail("cannot open " + fileName + " for writing", errno);
        abandonWrite();
        return 1;
    }

    // The temporary lives beside the target so that the final rename stays on one file system.
    const std::string prefix = DirectoryOf(fileName) + "/." + BaseNameOf(fileName) + ".";
    for (int attempt = 0; attempt < 32 && fd_ < 0; ++attempt) {
        uint8_t noise[16] = {};
        if (!platform::OsRandom(noise, 6)) random_.GenerateRandomBlock(noise);
        std::string candidate = prefix;
        static constexpr char kDigits[] = "0123456789abcdef";
        for (size_t i = 0; i < 6; ++i) {
            const uint8_t b = noise[i];
            candidate += kDigits[b >> 4];
            candidate += kDigits[b & 15];
        }
        candidate += ".tmp";
        fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            tempPath_ = candidate;
        } else if (errno != EEXIST) {
            fail("cannot create a temporary file in " + DirectoryOf(fileName), errno);
            abandonWrite();
            return 1;
        }
    }
    if (fd_ < 0) {
        fail("cannot create a temporary file in " + DirectoryOf(fileName), EEXIST);
        abandonWrite();
        return 1;
    }
    // The replacement keeps the permissions of the file it replaces.
    if (fileMode != 0) (void)fchmod(fd_, fileMode);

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
    if (!writeOut(header, sizeof header)) {
        abandonWrite();
        return 1;
    }
    return 0;
}

int CRYPTFILE::Write(const uint8_t* bytes, size_t count) {
    if (mode_ != Writing || writeFailed_) {
        if (lastError_.empty()) lastError_ = "no file is being written";
        return 1;
    }
    // The stored length is 32 bits; keep room for the padding and the length block.
    if (count > 0xFFFFFFFFu - 32u - count_) {
        fail("cannot write " + targetPath_, EFBIG);
        abandonWrite();
        return 1;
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
            return 1;
        }
    }
    return 0;
}

int CRYPTFILE::WriteRecord(uint32_t tag, const uint8_t* data, uint32_t length) {
    uint8_t head[8];
    PutU32BE(head, tag);
    PutU32BE(head + 4, length);
    if (Write(head, sizeof head) != 0) return 1;
    return Write(data, length);
}

int CRYPTFILE::Close() {
    if (mode_ == Idle) return 0;
    if (mode_ == Reading) {
        reset();
        return 0;
    }
    if (writeFailed_) {
        reset();
        return 1;
    }
    const uint32_t length = count_;
    const uint8_t zeros[16] = {};
    uint8_t lengthBlock[16] = {};
    PutU32BE(lengthBlock, length);
    if ((length % 16 != 0 && Write(zeros, 16 - length % 16) != 0) || Write(lengthBlock, sizeof lengthBlock) != 0) {
        reset();
        return 1;
    }

    bool ok = flushOut() && writeOut(hash_.data(), hash_.size());
    // Everything must be on disk before the new file takes the old one's place.
    if (ok && ::fsync(fd_) != 0) ok = fail("cannot flush " + tempPath_, errno);
    if (ok) {
        const int closed = ::close(fd_);
        fd_ = -1;
        if (closed != 0) ok = fail("cannot close " + tempPath_, errno);
    }
    if (ok && ::rename(tempPath_.c_str(), targetPath_.c_str()) != 0) {
        ok = fail("cannot replace " + targetPath_, errno);
    }
    if (!ok) {
        abandonWrite();
        reset();
        return 1;
    }
    tempPath_.clear();  // it is the target now
    // Make the rename itself durable; the file is complete either way.
    const int dir = ::open(DirectoryOf(targetPath_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    reset();
    return 0;
}

int CRYPTFILE::Open(const std::string& fileName, std::string_view password) {
    reset();
    mode_ = Reading;
    lastError_.clear();

    fd_ = platform::OpenExclusive(fileName, platform::OpenMode::ReadExisting);
    if (fd_ < 0) {
        fail("cannot open " + fileName, errno);
        return 1;
    }
    struct stat st {};
    if (fstat(fd_, &st) != 0) {
        fail("cannot get the size of " + fileName, errno);
        ::close(fd_);
        fd_ = -1;
        return 1;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // The stored length is 32 bits, which bounds the largest file of this format.
    if (st.st_size < 0 || size < kMinFileSize || (size - kMinFileSize) % 16 != 0 ||
        size - kMinFileSize > 0xFFFFFFFFull + 15) {
        return 2;
    }

    try {
        buffer_.assign(static_cast<size_t>(size), 0);
    } catch (const std::bad_alloc&) {
        fail("cannot load " + fileName, ENOMEM);
        reset();
        mode_ = Reading;
        return 1;
    }
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd_, buffer_.data() + got, static_cast<size_t>(size) - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            fail("cannot read " + fileName, n < 0 ? errno : EIO);
            reset();
            mode_ = Reading;
            return 1;
        }
        got += static_cast<size_t>(n);
    }

    uint8_t* data = buffer_.data();
    DeriveFileKey(data, password, key_.data());
    // A wrong password shows in the verifier check before anything is decrypted.
    uint8_t check[16];
    std::memcpy(check, data + 16, 16);
    AesEncryptBlock(key_.data(), check);
    const bool passwordOk = EqualConstantTime(check, data + 32, 8);
    platform::SecureWipe(check, sizeof check);
    if (!passwordOk) {
        reset();
        mode_ = Reading;
        return 3;
    }

    // Backwards, so every block is XORed with its predecessor's still intact ciphertext.
    const size_t encrypted = static_cast<size_t>(size) - kMinFileSize + 16;  // content and length block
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
    if (!hashOk || length > size - kMinFileSize) {
        reset();
        mode_ = Reading;
        return 2;
    }
    content_ = first;
    contentSize_ = length;
    buildIndex();
    return 0;
}

void CRYPTFILE::buildIndex() {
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

int CRYPTFILE::ReadRecord(uint32_t tag, uint8_t* buffer, uint32_t length) const {
    if (content_ == nullptr) return 1;
    const auto it = std::lower_bound(index_.begin(), index_.end(), tag,
                                     [](const auto& entry, uint32_t t) { return entry.first < t; });
    if (it == index_.end() || it->first != tag) return 1;
    // Only the first record with the tag counts, even when a later one has the asked-for length.
    const uint8_t* record = content_ + it->second;
    if (GetU32BE(record + 4) != length) return 1;
    std::memcpy(buffer, record + 8, length);
    return 0;
}

}  // namespace brevon
