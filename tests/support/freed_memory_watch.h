#pragma once
// A watch over freed heap memory, for the tests that a secret leaves no copy
// behind: the global operator new and delete are replaced (by
// BREVON_FREED_MEMORY_WATCH_OPERATORS(), written once at file scope in the
// test's one source file) so that every block comes from malloc, and every
// block handed back is searched, while the watch is on, for each pattern in
// a small table before it goes back to free. A pattern is a run of bytes or
// pieces of one lying a fixed distance apart (a character in each of a row of
// records). Everything the watch keeps is fixed storage: it must not allocate
// while it looks.
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace brevon::test {

class FreedMemoryWatch {
public:
    static constexpr size_t kMaxPatterns = 16;
    static constexpr size_t kMaxPatternSize = 64;

    // Forgets every pattern (and what was found of them).
    static void clear() {
        stop();
        for (auto& f : found_) f = 0;
        patternCount_ = 0;
    }

    // Looks for `size` bytes in a row; the pattern's number, for found().
    static size_t watchFor(const void* bytes, size_t size) { return add(bytes, size, size, 0); }

    // Looks for `size` bytes cut into `unit`-byte pieces, each `stride` bytes
    // after the one before it in the block.
    static size_t watchForSpread(const void* bytes, size_t size, size_t unit, size_t stride) {
        if (unit == 0 || size % unit != 0 || stride < unit) std::abort();
        return add(bytes, size, unit, stride);
    }

    // Counting starts from nothing each time the watch goes on.
    static void start() {
        for (auto& f : found_) f = 0;
        watching_ = true;
    }
    static void stop() { watching_ = false; }

    // Freed blocks that held the pattern, since start().
    static int found(size_t pattern) {
        if (pattern >= patternCount_) std::abort();
        return found_[pattern].load();
    }
    // The same, summed over every pattern.
    static int found() {
        int total = 0;
        for (size_t k = 0; k < patternCount_; ++k) total += found_[k].load();
        return total;
    }

    // What the replaced operators do.
    static void* allocate(size_t size) noexcept { return std::malloc(size == 0 ? 1 : size); }
    static void* allocateOrThrow(size_t size) {
        if (void* block = allocate(size)) return block;
        throw std::bad_alloc();
    }
    static void release(void* block) noexcept {
        inspect(block);
        std::free(block);
    }

private:
    struct Pattern {
        unsigned char bytes[kMaxPatternSize];
        size_t size;
        size_t unit;    // the size of a piece; the whole size when it lies in a row
        size_t stride;  // 0: in a row
    };

    static size_t add(const void* bytes, size_t size, size_t unit, size_t stride) {
        // A test asking for more than the table holds is a mistake in the test.
        if (watching_ || size == 0 || size > kMaxPatternSize || patternCount_ == kMaxPatterns) std::abort();
        Pattern& p = patterns_[patternCount_];
        std::memcpy(p.bytes, bytes, size);
        p.size = size;
        p.unit = unit;
        p.stride = stride;
        found_[patternCount_] = 0;
        return patternCount_++;
    }

    static bool holdsSpread(const unsigned char* block, size_t size, const Pattern& p) {
        const size_t pieces = p.size / p.unit;
        for (size_t at = 0; at + p.stride * (pieces - 1) + p.unit <= size; ++at) {
            bool all = true;
            for (size_t i = 0; i < pieces && all; ++i)
                all = std::memcmp(block + at + i * p.stride, p.bytes + i * p.unit, p.unit) == 0;
            if (all) return true;
        }
        return false;
    }

    static void inspect(void* block) {
        if (block == nullptr || !watching_) return;
        const size_t size = malloc_usable_size(block);
        for (size_t k = 0; k < patternCount_; ++k) {
            const Pattern& p = patterns_[k];
            const bool holds = p.stride == 0 ? memmem(block, size, p.bytes, p.size) != nullptr
                                             : holdsSpread(static_cast<const unsigned char*>(block), size, p);
            if (holds) ++found_[k];
        }
    }

    static inline Pattern patterns_[kMaxPatterns] = {};
    static inline size_t patternCount_ = 0;
    static inline std::atomic<bool> watching_{false};
    static inline std::atomic<int> found_[kMaxPatterns] = {};
};

}  // namespace brevon::test

// The replaced operators, every form whose blocks the deletes below may be
// handed: under the address sanitizer a form left alone is the sanitizer's,
// and a block it made that the replaced delete frees is an alloc-dealloc
// mismatch (std::stable_sort's buffer comes from the non-throwing form). The
// array forms are replaced too, so that the sanitized build watches them as
// the normal one does (whose array forms call these).
#define BREVON_FREED_MEMORY_WATCH_OPERATORS()                                                                       \
    _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"") void* operator new(std::size_t size) {            \
        return ::brevon::test::FreedMemoryWatch::allocateOrThrow(size);                                             \
    }                                                                                                               \
    void* operator new[](std::size_t size) { return ::brevon::test::FreedMemoryWatch::allocateOrThrow(size); }      \
    void* operator new(std::size_t size, const std::nothrow_t&) noexcept {                                          \
        return ::brevon::test::FreedMemoryWatch::allocate(size);                                                    \
    }                                                                                                               \
    void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {                                        \
        return ::brevon::test::FreedMemoryWatch::allocate(size);                                                    \
    }                                                                                                               \
    void operator delete(void* block) noexcept { ::brevon::test::FreedMemoryWatch::release(block); }                \
    void operator delete[](void* block) noexcept { ::brevon::test::FreedMemoryWatch::release(block); }              \
    void operator delete(void* block, std::size_t) noexcept { ::brevon::test::FreedMemoryWatch::release(block); }   \
    void operator delete[](void* block, std::size_t) noexcept { ::brevon::test::FreedMemoryWatch::release(block); } \
    void operator delete(void* block, const std::nothrow_t&) noexcept {                                             \
        ::brevon::test::FreedMemoryWatch::release(block);                                                           \
    }                                                                                                               \
    void operator delete[](void* block, const std::nothrow_t&) noexcept {                                           \
        ::brevon::test::FreedMemoryWatch::release(block);                                                           \
    }                                                                                                               \
    static_assert(true, "a semicolon follows the macro")
