#include "platform/platform.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace brevon::platform {

uint32_t TickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    // Keeps the low 32 bits, so the count restarts at 0 after 4294967296 ms, about 49.7 days.
    return static_cast<uint32_t>(ms);
}

bool OsRandom(void* buffer, size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        // getrandom may give fewer bytes than asked, so the loop continues behind those received.
        // After a false return the buffer may be partly filled.
        const ssize_t got = getrandom(out, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

void SecureWipe(void* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return;
    explicit_bzero(buffer, size);
}

}  // namespace brevon::platform
