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

bool ReadSecretFromDescriptor(int fd, size_t maxSize, SecureString& out, FileError* error, const std::string& what) {
    out.clear();
    // Room for all that is allowed and one byte more, to see the input is longer:
    // the buffer never grows, so no partial copy is left behind.
    out.resize(maxSize + 1);
    size_t used = 0;
    for (;;) {
        const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            SecureWipe(out.data(), out.size());
            out.clear();
            if (error != nullptr) *error = ErrnoFileError("cannot read", what, err);
            return false;
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
        if (used > maxSize) {
            SecureWipe(out.data(), out.size());
            out.clear();
            if (error != nullptr)
                *error = {FileFault::TooLarge, EFBIG,
                          what + ": too large (more than " + std::to_string(maxSize) + " bytes, at most " +
                              std::to_string(maxSize) + ")"};
            return false;
        }
    }
    out.resize(used);  // shrinking keeps the same storage
    return true;
}

bool ReadSecretFile(const std::string& path, size_t maxSize, SecureString& out, FileError* error) {
    out.clear();
    const RegularFile file = OpenForWholeRead(path, maxSize, error);
    return file.ok() && ReadSecretFromDescriptor(file.fd(), maxSize, out, error, path);
}

bool WriteAll(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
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
