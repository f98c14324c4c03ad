/*
 * Gathers one line in a SecureString reserved to the cap before the first read, so no append moves
 * the text. A failed read or an overlong line empties it again.
 */
#include "platform/line_input.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace brevon::platform {

namespace {
void Discard(SecureString& text) {
    SecureWipe(text.data(), text.size());
    text.clear();
}
}  // namespace

bool ReadLineFromDescriptor(int fd, size_t maxBytes, SecureString& line, std::string& reason) {
    Discard(line);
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
        // Newline is tested before the cap: with maxBytes 4, "abcd\n" passes and "abcde" fails.
        // End of input straight away gives true and an empty line.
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
