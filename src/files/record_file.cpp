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

constexpr size_t kHeaderSize = 56;   // salt, verifier, verifier check, IV
constexpr size_t kMinFileSize = 88;  // header, length block, hash

// The reason a SafeWriter call gave (its detail()) as the cause this file keeps.
Result WriterCause(const Result& writerFailure) {
    return Result::Fail(writerFailure.code(), writerFailure.detail(), {}, writerFailure.source(),
                        writerFailure.number());
}

// Secret-derived values are compared without an early exit.
bool EqualConstantTime(const uint8_t* a, const uint8_t* b, size_t n) {
    uint8_t diff = 0;
    for (size_t i = 0; i < n; ++i) diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

// H is encrypted in place under each plaintext block as the key.
void HashBlock(const uint8_t plain[16], uint8_t hash[16]) { AesEncryptBlock(plain, hash); }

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

RecordFile::RecordFile(RandomSource& random) : random_(random), writer_(random) {
    // A copy is open to offline guessing of its password: a new file is its owner's alone.
    writer_.setNewFileMode(0600);
}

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
    writer_.close();
}

void RecordFile::reset() {
    closeFiles();
    writeFailed_ = false;
    platform::SecureWipe(key_.data(), key_.size());
    platform::SecureWipe(hash_.data(), hash_.size());
    platform::SecureWipe(block_.data(), block_.size());
    platform::SecureWipe(chain_.data(), chain_.size());
    count_ = 0;
    releaseBuffer();
    mode_ = Idle;
}

Result RecordFile::failed(MessageId code, const Result& cause) {
    cause_ = cause;
    return failed(code);
}

Result RecordFile::failed(MessageId code) const {
    return Result::Fail(code, std::string(MessageText(code)), cause_.message(), cause_.source(), cause_.number());
}

void RecordFile::abandonWrite() {
    writer_.abandon();
    platform::SecureWipe(block_.data(), block_.size());
    writeFailed_ = true;  // later writes and Close report failure, never success
}

void RecordFile::begin(Mode mode) {
    reset();
    mode_ = mode;
    cause_ = Result::Ok();
}

Result RecordFile::Create(const std::string& fileName, std::string_view password) {
    begin(Writing);
    const Result begun = writer_.begin(fileName);
    const Result started = begun ? writeHeader(password) : WriterCause(begun);
    if (!started) {
        abandonWrite();
        return failed(MessageId::FileOpenError, started);
    }
    return {};
}

Result RecordFile::writeHeader(std::string_view password) {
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
    // Out at once: a file that cannot take its header fails to open.
    Result written = writer_.write(header, sizeof header);
    if (written) written = writer_.flush();
    return written ? Result() : WriterCause(written);
}

Result RecordFile::Write(const uint8_t* bytes, size_t count) {
    if (mode_ != Writing || writeFailed_) {
        // A save that failed keeps reporting its first cause.
        if (cause_.message().empty())
            cause_ = platform::FileFailure(platform::FileFault::Other, 0, "no file is being written");
        return failed(MessageId::FileWriteError);
    }
    // The stored length is 32 bits; keep room for the padding and the length block.
    if (count > 0xFFFFFFFFu - 32u - count_) {
        const Result cause = SystemFailure("cannot write " + writer_.targetPath(), EFBIG);
        abandonWrite();
        return failed(MessageId::FileWriteError, cause);
    }
    for (size_t i = 0; i < count; ++i) {
        block_[count_ % 16] = bytes[i];
        ++count_;
        if (count_ % 16 != 0) continue;
        HashBlock(block_.data(), hash_.data());
        for (size_t k = 0; k < 16; ++k) block_[k] ^= chain_[k];
        AesEncryptBlock(key_.data(), block_.data());
        chain_ = block_;
        const Result out = writer_.write(block_.data(), block_.size());
        platform::SecureWipe(block_.data(), block_.size());
        if (!out) {
            abandonWrite();
            return failed(MessageId::FileWriteError, WriterCause(out));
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
    const Result closed = closeWriting();
    reset();
    return closed;
}

Result RecordFile::closeWriting() {
    if (mode_ != Writing) return {};
    if (writeFailed_) return failed(MessageId::FileCloseError);
    const uint32_t length = count_;
    const uint8_t zeros[16] = {};
    uint8_t lengthBlock[16] = {};
    PutU32BE(lengthBlock, length);
    // Write keeps the cause of its failure.
    if ((length % 16 != 0 && !Write(zeros, 16 - length % 16)) || !Write(lengthBlock, sizeof lengthBlock))
        return failed(MessageId::FileCloseError);
    Result finished = writer_.write(hash_.data(), hash_.size());
    if (finished) finished = writer_.finish();
    if (!finished) {
        abandonWrite();
        return failed(MessageId::FileCloseError, WriterCause(finished));
    }
    return {};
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

ResultOr<uint64_t> RecordFile::openForReading(const std::string& fileName) {
    // Readers share the file; a writer holding it is waited for a bounded time.
    if (heldFd_ < 0) {
        platform::OpenOptions options;
        options.maxSize = sizeLimit_;
        options.lock = platform::FileLock::Shared;
        options.lockWaitMs = lockWaitMs_;
        auto file = platform::OpenRegularFile(fileName, options);
        if (!file)
            return failed(platform::FaultOf(file.result()) == platform::FileFault::TooLarge ? MessageId::FileFormatError
                                                                                            : MessageId::FileOpenError,
                          file.result());
        fd_ = file->release();
        return file->size();
    }
    struct stat st {};
    if (::fstat(heldFd_, &st) != 0)
        return failed(MessageId::FileOpenError, SystemFailure("cannot examine " + fileName, errno));
    const uint64_t size = static_cast<uint64_t>(st.st_size < 0 ? 0 : st.st_size);
    if (size > sizeLimit_) {
        // No file of the caller's kind is that big.
        return failed(MessageId::FileFormatError, platform::TooLargeFailure(fileName, size, sizeLimit_, true));
    }
    return size;
}

Result RecordFile::readWhole(const std::string& fileName) {
    const ResultOr<uint64_t> opened = openForReading(fileName);
    if (!opened) return opened.result();
    const uint64_t size = *opened;
    // The stored length is 32 bits, which bounds the largest file of this format.
    if (size < kMinFileSize || (size - kMinFileSize) % 16 != 0 || size - kMinFileSize > 0xFFFFFFFFull + 15)
        return failed(MessageId::FileFormatError);
    try {
        buffer_.assign(static_cast<size_t>(size), 0);
    } catch (const std::bad_alloc&) {
        return failed(MessageId::FileOpenError, SystemFailure("cannot load " + fileName, ENOMEM));
    }
    const int readFd = heldFd_ >= 0 ? heldFd_ : fd_;
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(readFd, buffer_.data() + got, static_cast<size_t>(size) - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            return failed(MessageId::FileOpenError, SystemFailure("cannot read " + fileName, n < 0 ? errno : EIO));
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
    if (!passwordOk) return failed(MessageId::WrongPassword);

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
    if (!hashOk || length > size - kMinFileSize) return failed(MessageId::FileFormatError);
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
    if (content_ == nullptr) return failed(MessageId::FileReadError);
    const auto it = std::lower_bound(index_.begin(), index_.end(), tag,
                                     [](const auto& entry, uint32_t t) { return entry.first < t; });
    if (it == index_.end() || it->first != tag) return failed(MessageId::FileReadError);
    // Only the first record with the tag counts, even when a later one has the asked-for length.
    const uint8_t* record = content_ + it->second;
    if (GetU32BE(record + 4) != length) return failed(MessageId::FileReadError);
    std::memcpy(buffer, record + 8, length);
    return {};
}

}  // namespace brevon
