#pragma once
#ifndef BREVON_LAYER_USES_FILES
#error "this target's layer may not use files/ (cmake/BrevonLayers.cmake)"
#endif
// A password-protected file of tagged records: 56-byte header (salt, verifier,
// verifier check, IV), AES-128-CBC content and length block, plaintext hash.
// Writing goes through a SafeWriter (safe_writer.h): the target is replaced
// only after a successful Close, so a failed save never harms the old file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "files/safe_writer.h"
#include "platform/files.h"
#include "token/random.h"

namespace brevon {

void PutU32BE(uint8_t buffer[4], uint32_t value);
uint32_t GetU32BE(const uint8_t buffer[4]);

// The file key: the salt encrypted in turn under each 16-byte block of the
// password (the last block zero-filled). An empty password leaves the salt.
void DeriveFileKey(const uint8_t salt[16], std::string_view password, uint8_t key[16]);

class RecordFile {
public:
    explicit RecordFile(RandomSource& random);
    ~RecordFile();
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    // Each is ok or fails with the code the project file reports: Create
    // FileOpenError; Write and WriteRecord FileWriteError; Close
    // FileCloseError; Open FileOpenError, FileFormatError or WrongPassword;
    // ReadRecord FileReadError. A failure carries the system's reason as its
    // detail() and errno as its number where there is one.
    // password: bytes as stored (Windows-1250), no terminator.
    Result Create(const std::string& fileName, std::string_view password);
    Result WriteRecord(uint32_t tag, const uint8_t* data, uint32_t length);
    Result Write(const uint8_t* bytes, size_t count);
    Result Open(const std::string& fileName, std::string_view password);
    Result ReadRecord(uint32_t tag, uint8_t* buffer, uint32_t length) const;
    Result Close();  // a file being read always closes

    uint32_t contentSize() const { return contentSize_; }
    const uint8_t* content() const { return content_; }
    void setWriteHook(WriteHook hook) { writer_.setWriteHook(std::move(hook)); }
    // Open refuses larger files before reading them (FileFormatError: no file of the caller's kind is that big).
    void setSizeLimit(uint64_t bytes) { sizeLimit_ = bytes; }
    // A file the caller already holds open (for reading and writing) and
    // locked exclusively: Open reads it and Create replaces or rewrites it
    // without locking it again. The caller keeps the descriptor.
    void useLockedFile(int fd) {
        heldFd_ = fd;
        writer_.useLockedFile(fd);
    }

private:
    friend struct RecordFileProbe;  // the tests' view inside (tests/support/record_file_probe.h)
    enum Mode : uint8_t { Idle = 0, Writing = 1, Reading = 2 };

    void reset();                 // back to idle: files closed, temporary removed, secrets wiped
    void begin(Mode mode);        // reset, then a new save or load with no failure recorded
    void closeFiles();            // file closed, an unfinished save's temporary removed
    void releaseBuffer();
    void buildIndex();
    void abandonWrite();          // a failed save: drop the temporary, keep the target
    // A failure under `code` whose reason (message, errno) is `cause`, kept
    // as the save's or load's first cause: a failed save's later calls report it.
    Result failed(MessageId code, const Result& cause);
    Result failed(MessageId code) const;            // code, with the cause kept so far
    Result writeHeader(std::string_view password);  // salt, verifier, check, IV; the key derived; fails with the cause
    Result closeWriting();                          // padding, length block and hash out, the target replaced
    // The file opened (or the held one examined): its size, or why it cannot be read.
    ResultOr<uint64_t> openForReading(const std::string& fileName);
    Result readWhole(const std::string& fileName);    // the whole file into buffer_
    Result decrypt(std::string_view password);        // the password checked, the content decrypted and its hash checked

    RandomSource& random_;
    SafeWriter writer_;
    Result cause_;  // the reason of this save's or load's failure (none: ok)
    int lockWaitMs_ = platform::kDefaultLockWaitMs;
    uint64_t sizeLimit_ = UINT64_MAX;
    int heldFd_ = -1;

    int fd_ = -1;  // reading: the file
    bool writeFailed_ = false;

    std::array<uint8_t, 16> key_{};
    std::array<uint8_t, 16> hash_{};
    std::array<uint8_t, 16> block_{};
    std::array<uint8_t, 16> chain_{};
    uint32_t count_ = 0;

    std::vector<uint8_t> buffer_;  // reading: the whole file, decrypted in place
    // Reading: (tag, offset) of the first record with each tag that the walk
    // from the start reaches, sorted by tag, so a look-up does not rescan.
    std::vector<std::pair<uint32_t, uint32_t>> index_;
    const uint8_t* content_ = nullptr;
    uint32_t contentSize_ = 0;
    Mode mode_ = Idle;
};

}  // namespace brevon
