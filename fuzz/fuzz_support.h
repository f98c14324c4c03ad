#pragma once
// Shared pieces of the fuzz harnesses: a reader that takes values from the
// input and answers zeros once it runs dry, a repeatable random source, a
// scratch file on a memory file system where there is one, and a check that
// aborts (so libFuzzer keeps the input) when an invariant breaks.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "token/random.h"

#define FUZZ_CHECK(cond)                                                                       \
    do {                                                                                       \
        if (!(cond)) {                                                                         \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

namespace brevon::fuzz {

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    size_t remaining() const { return size_ - pos_; }

    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) | static_cast<uint32_t>(u16()) << 16; }
    bool flag() { return (byte() & 1) != 0; }
    // Zero-filled where the input has run out.
    void bytes(uint8_t* out, size_t n) {
        for (size_t i = 0; i < n; ++i) out[i] = byte();
    }
    std::vector<uint8_t> rest() {
        std::vector<uint8_t> out(data_ + pos_, data_ + size_);
        pos_ = size_;
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Distinct, repeatable blocks, so every run of an input is the same run.
class CountingRandom final : public RandomSource {
public:
    void GenerateRandomBlock(uint8_t out[16]) override {
        for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(next * 16 + static_cast<uint32_t>(i) * 7 + 0x3C);
        ++next;
    }
    uint32_t next = 1;
};

// A private directory for the process's scratch files, on /dev/shm when it
// exists (the file code syncs every save; a memory file system keeps that cheap).
inline const std::string& ScratchDir() {
    static const std::string dir = [] {
        std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm"
                                                                      : std::filesystem::temp_directory_path().string();
        std::string pattern = base + "/brevon-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        // Removed at exit so long runs leave nothing behind.
        static const std::string copy = pattern;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(copy, ec);
        });
        return pattern;
    }();
    return dir;
}

inline std::string ScratchFile(const std::string& name) { return ScratchDir() + "/" + name; }

inline void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(out.good());
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace brevon::fuzz
