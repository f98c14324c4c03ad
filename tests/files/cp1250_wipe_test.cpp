// The file password's conversion to Windows-1250 leaves nothing of it in
// freed memory: not the decoded characters, not the bytes made so far when
// a character is refused, not the refused character it names.
#include <malloc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "files/cp1250.h"

namespace {

// Fixed storage: the watch itself must not allocate.
char gPattern[3][32];
size_t gPatternSize[3] = {};
size_t gPatternStride[3] = {};  // 0: contiguous; else the distance between its 4-byte characters
std::atomic<bool> gWatching{false};
std::atomic<int> gFound[3];

bool HoldsStrided(const unsigned char* block, size_t size, const char* pattern, size_t count, size_t stride) {
    for (size_t at = 0; at + stride * (count - 1) + 4 <= size; ++at) {
        bool all = true;
        for (size_t i = 0; i < count && all; ++i) all = std::memcmp(block + at + i * stride, pattern + 4 * i, 4) == 0;
        if (all) return true;
    }
    return false;
}

void Inspect(void* block) {
    if (block == nullptr || !gWatching) return;
    const size_t size = malloc_usable_size(block);
    for (int k = 0; k < 3; ++k) {
        const bool found = gPatternStride[k] == 0
                               ? memmem(block, size, gPattern[k], gPatternSize[k]) != nullptr
                               : HoldsStrided(static_cast<unsigned char*>(block), size, gPattern[k],
                                              gPatternSize[k] / 4, gPatternStride[k]);
        if (found) ++gFound[k];
    }
}

}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
    Inspect(block);
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    Inspect(block);
    std::free(block);
}

namespace brevon {
namespace {

struct Case {
    const char* what;
    std::string utf8;  // the password: "Żółw-Hasło-" then the case's ending
    bool accepted;
};

TEST(Cp1250Wipe, NoFreedBlockHoldsThePasswordInAnyForm) {
    // The forms: the first four characters decoded (a 4-byte character every
    // 24 bytes, as the decoder's records lie), the Windows-1250 bytes, the UTF-8.
    const char32_t decoded[4] = {U'Ż', U'ó', U'ł', U'w'};
    std::memcpy(gPattern[0], decoded, sizeof decoded);
    gPatternSize[0] = sizeof decoded;
    gPatternStride[0] = 24;
    std::memcpy(gPattern[1], "\xAF\xF3\xB3w-Has", 8);
    gPatternSize[1] = 8;
    std::memcpy(gPattern[2], "Żółw-Hasło", 8);
    gPatternSize[2] = 8;

    const Case cases[] = {
        {"accepted", "Żółw-Hasło-zażółć gęślą jaźń 0123456789", true},
        {"refused near the end (a character outside the code page)", "Żółw-Hasło-zażółć gęślą jaźń 012345678п", false},
        {"refused near the end (not UTF-8)", "Żółw-Hasło-zażółć gęślą jaźń 012345678\xC5", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto& f : gFound) f = 0;
        gWatching = true;
        {
            platform::SecureString bad;
            const auto out = Utf8ToCp1250(c.utf8, &bad);
            EXPECT_EQ(out.has_value(), c.accepted);
        }
        gWatching = false;
        EXPECT_EQ(gFound[0].load(), 0) << "the decoded characters";
        EXPECT_EQ(gFound[1].load(), 0) << "the Windows-1250 bytes";
        EXPECT_EQ(gFound[2].load(), 0) << "the password as typed";
    }
}

}  // namespace
}  // namespace brevon
