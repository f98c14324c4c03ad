/*
 * Wraps Linux calls for time, random bytes, wiping and locked files. The functions share no state;
 * a descriptor from OpenExclusive is meant to go back through CloseFile.
 */
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/file.h>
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

int OpenExclusive(const std::string& path, OpenMode mode) {
    const int flags = mode == OpenMode::ReadExisting ? O_RDONLY : (O_WRONLY | O_CREAT);
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    // Truncate only once the lock is ours, so a file held elsewhere is left intact.
    if (mode == OpenMode::CreateTruncate && ftruncate(fd, 0) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void CloseFile(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace brevon::platform
