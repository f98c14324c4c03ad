#pragma once
#ifndef BREVON_LAYER_USES_PLATFORM
#error "this target's layer may not use platform/ (cmake/BrevonLayers.cmake)"
#endif
// Memory for secrets (passwords, keys, text that holds keys): bytes, text and
// the 16-byte block. Every buffer is wiped before it is released, also when a
// growing vector or string moves to a larger one, so no copy is left in the
// freed heap. Secrets are held in these types from where they enter the
// program to where they leave it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/platform.h"

namespace brevon::platform {

// std::allocator that wipes what it releases.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        SecureWipe(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

template <class T>
using SecureVector = std::vector<T, WipingAllocator<T>>;
using SecureBytes = SecureVector<uint8_t>;

using SecureStringBase = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Text that is a secret. Its characters always live in the wiped heap buffer:
// the string's own small in-object buffer (which no allocator sees and a move
// copies) is never used for content, and is wiped anyway when the string goes.
// Operations of the base that return a new string (substr, operator+) return
// the base type, whose short results may sit in that small buffer: build new
// secret text with append() on a SecureString instead.
class SecureString : public SecureStringBase {
public:
    static constexpr size_t kMinCapacity = 32;

    SecureString() { reserve(kMinCapacity); }
    SecureString(std::string_view text) {  // NOLINT(google-explicit-constructor): a view converts freely
        reserve(text.size() < kMinCapacity ? kMinCapacity : text.size());
        append(text.data(), text.size());
    }
    SecureString(const char* text, size_t size) : SecureString(std::string_view(text, size)) {}
    SecureString(const SecureString& other) : SecureString(std::string_view(other)) {}
    SecureString(SecureString&& other) noexcept : SecureStringBase(std::move(other)) {}
    SecureString& operator=(const SecureString& other) {
        if (this != &other) {
            clear();
            append(other.data(), other.size());
        }
        return *this;
    }
    SecureString& operator=(SecureString&& other) noexcept {
        SecureStringBase::operator=(std::move(other));
        return *this;
    }
    SecureString& operator=(std::string_view text) {
        clear();
        append(text.data(), text.size());
        return *this;
    }
    ~SecureString() { SecureWipe(data(), capacity()); }

    std::string_view view() const { return {data(), size()}; }
};

// Sixteen bytes of a key or a sector: wiped where they lie when they go (a
// vector moving its elements destroys the old ones), overwritten in place
// when a new value is assigned.
struct SecureBlock : std::array<uint8_t, 16> {
    SecureBlock() : std::array<uint8_t, 16>{} {}
    // A plain block taken in (the copy it came from is the caller's to wipe).
    SecureBlock(const std::array<uint8_t, 16>& bytes) : std::array<uint8_t, 16>(bytes) {}  // NOLINT: implicit on purpose
    SecureBlock(const SecureBlock&) = default;
    SecureBlock& operator=(const SecureBlock&) = default;
    ~SecureBlock() { SecureWipe(data(), size()); }
    void assign(const uint8_t bytes[16]) {
        for (size_t i = 0; i < size(); ++i) (*this)[i] = bytes[i];
    }
};

// Upper-case hex of secret bytes, made in one buffer.
SecureString SecureHex(const uint8_t* bytes, size_t size);

// Everything from the descriptor's position to its end, at most maxSize
// bytes, read straight into `out` (one buffer, sized once). More is refused
// without keeping any of it; `what` names the input in the failure (a
// Result of files.h's kind: the fault's entry, errno).
Result ReadSecretFromDescriptor(int fd, size_t maxSize, SecureString& out, const std::string& what);
// The regular file `path` (shared lock, no FIFO or device) read that way.
Result ReadSecretFile(const std::string& path, size_t maxSize, SecureString& out);

// Writes all of `size` bytes to the descriptor straight from the caller's
// buffer (no stream buffer keeps a copy). Fails with "cannot write <what>:
// ..." and errno as the number.
Result WriteAll(int fd, const void* data, size_t size, const std::string& what);

// Overwrites a stretch of the stack below the caller: the stack frames of
// finished calls (parsers, formatters, ciphers) may hold parts of a secret
// that no destructor reaches.
void WipeStack();

}  // namespace brevon::platform
