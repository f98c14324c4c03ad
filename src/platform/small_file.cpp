/*
 * Reads secrets into a plain std::string, which does not wipe itself, so both readers make room
 * before reading and wipe by hand on failure. The file reader opens the path, checks the open
 * descriptor, then reads; the line reader leaves the caller's descriptor open.
 */
#include "platform/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace brevon::platform {

namespace {
void Discard(std::string& text) {
    // clear() only resets the length, so the bytes are zeroed while size() still covers them.
    SecureWipe(text.data(), text.size());
    text.clear();
}
}  // namespace

bool ReadSmallRegularFile(const std::string& path, size_t maxBytes, std::string& contents, std::string& reason) {
    Discard(contents);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    struct stat st {};
    // Asks the descriptor, not the path, so the file checked is the one read even if the path is
    // renamed meanwhile.
    if (fstat(fd, &st) != 0) {
        reason = std::strerror(errno);
        ::close(fd);
        return false;
    }
    // Opening a directory read-only succeeds, so its error text has to be supplied here.
    if (S_ISDIR(st.st_mode)) {
        reason = std::strerror(EISDIR);
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = "not a regular file";
        ::close(fd);
        return false;
    }
    const std::string tooLarge = "larger than " + std::to_string(maxBytes) + " bytes";
    if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
        reason = tooLarge;
        ::close(fd);
        return false;
    }
    // One allocation for the largest allowed file plus one byte to notice a
    // file that grew meanwhile; no reallocation leaves a copy behind.
    contents.resize(maxBytes + 1);
    size_t done = 0;
    while (done < contents.size()) {
        const ssize_t got = ::read(fd, contents.data() + done, contents.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            reason = std::strerror(errno);
            ::close(fd);
            Discard(contents);
            return false;
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    ::close(fd);
    // With maxBytes 100 the buffer holds 101 bytes: a 100-byte file stops at end of file with done
    // 100, while one that grew reaches 101 and is refused.
    if (done > maxBytes) {
        reason = tooLarge;
        Discard(contents);
        return false;
    }
    SecureWipe(contents.data() + done, contents.size() - done);
    contents.resize(done);
    return true;
}

bool ReadLineFromDescriptor(int fd, size_t maxBytes, std::string& line, std::string& reason) {
    Discard(line);
    // The cap test in the loop keeps the line within this reservation, so push_back never
    // reallocates and leaves an old copy behind.
    line.reserve(maxBytes);
    char c = 0;
    while (true) {
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            reason = std::strerror(errno);
            Discard(line);
            return false;
        }
        if (got == 0 || c == '\n') break;
        if (line.size() == maxBytes) {
            reason = "no line end within " + std::to_string(maxBytes) + " bytes";
            Discard(line);
            SecureWipe(&c, 1);
            return false;
        }
        line.push_back(c);
    }
    SecureWipe(&c, 1);
    return true;
}

}  // namespace brevon::platform
