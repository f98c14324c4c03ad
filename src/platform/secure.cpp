#include "platform/secure.h"

#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/text_codec.h"

namespace brevon::platform {

SecureString SecureHex(const uint8_t* bytes, size_t size) {
    SecureString s;
    s.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) AppendHex(s, bytes[i]);
    return s;
}

Result ReadSecretFromDescriptor(int fd, size_t maxSize, SecureString& out, const std::string& what) {
    out.clear();
    // Room for all that is allowed and one byte more, to see the input is longer:
    // the buffer never grows, so no partial copy is left behind.
    out.resize(maxSize + 1);
    size_t used = 0;
    const auto fail = [&](Result failure) {
        SecureWipe(out.data(), out.size());
        out.clear();
        return failure;
    };
    for (;;) {
        const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(ErrnoFileError("cannot read", what, errno));
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
        if (used > maxSize) return fail(TooLargeFailure(what, 0, maxSize, false));
    }
    out.resize(used);  // shrinking keeps the same storage
    return {};
}

Result ReadSecretFile(const std::string& path, size_t maxSize, SecureString& out) {
    out.clear();
    const ResultOr<RegularFile> file = OpenForWholeRead(path, maxSize);
    if (!file) return file.result();
    return ReadSecretFromDescriptor(file->fd(), maxSize, out, path);
}

Result WriteAll(int fd, const void* data, size_t size, const std::string& what) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ErrnoFileError("cannot write", what, errno);
        }
        if (n == 0) return ErrnoFileError("cannot write", what, EIO);  // no progress: never loop on it
        p += n;
        size -= static_cast<size_t>(n);
    }
    return {};
}

// Deep enough for the frames of the parsers and formatters a secret passes
// (the JSON writer keeps a 512-byte buffer, the ciphers their round keys).
__attribute__((noinline)) void WipeStack() {
    unsigned char stack[64 * 1024];
    SecureWipe(stack, sizeof stack);
    // Keeps the array (and the wipe) from being optimised into nothing.
    asm volatile("" : : "r"(stack) : "memory");
}

}  // namespace brevon::platform
