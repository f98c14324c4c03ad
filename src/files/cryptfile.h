#pragma once
// A password-protected file of tagged records: 56-byte header (salt, verifier,
// verifier check, IV), AES-128-CBC content and length block, plaintext hash.
// Writing goes to a temporary file beside the target that replaces the target
// only after a successful Close, so a failed save never harms the old file.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "token/random.h"

namespace brevon {

void PutU32BE(uint8_t buffer[4], uint32_t value);
uint32_t GetU32BE(const uint8_t buffer[4]);

// Replaces write(2) for fault tests: returns bytes written or -1 (errno set).
using WriteHook = std::function<long(int fd, const uint8_t* data, size_t size)>;

class CRYPTFILE {
public:
    explicit CRYPTFILE(RandomSource& random);
    ~CRYPTFILE();
    CRYPTFILE(const CRYPTFILE&) = delete;
    CRYPTFILE& operator=(const CRYPTFILE&) = delete;

    // password: bytes as stored (Windows-1250), no terminator.
    int Create(const std::string& fileName, std::string_view password);  // 0 or 1
    int WriteRecord(uint32_t tag, const uint8_t* data, uint32_t length);  // 0 or 1
    int Write(const uint8_t* bytes, size_t count);                        // 0 or 1
    int Open(const std::string& fileName, std::string_view password);    // 0, 1, 2 (format) or 3 (password)
    int ReadRecord(uint32_t tag, uint8_t* buffer, uint32_t length) const;  // 0 or 1
    int Close();                                                           // 0 or 1

    uint32_t contentSize() const { return contentSize_; }
    const uint8_t* content() const { return content_; }
    void setWriteHook(WriteHook hook) { writeHook_ = std::move(hook); }
    // errno-based reason of the last failure of Create/Write/Close ("" if none).
    const std::string& lastError() const { return lastError_; }

private:
    // ... members are the implementer's; keep secrets wiped.
    struct Impl;
    RandomSource& random_;
    WriteHook writeHook_;
    std::string lastError_;
    const uint8_t* content_ = nullptr;
    uint32_t contentSize_ = 0;
    Impl* impl_ = nullptr;
};

}  // namespace brevon
