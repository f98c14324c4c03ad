#include "platform/line_input.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/platform.h"

namespace brevon::platform {

namespace {
void Discard(SecureString& text) {
    SecureWipe(text.data(), text.size());
    text.clear();
}
}  // namespace

Result ReadLineFromDescriptor(int fd, size_t maxBytes, SecureString& line) {
    Discard(line);
    line.reserve(maxBytes);
    char c = 0;
    while (true) {
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int err = errno;
            Discard(line);
            return FileFailure(FaultOfErrno(err), err, std::strerror(err));
        }
        if (got == 0 || c == '\n') break;
        if (line.size() == maxBytes) {
            Discard(line);
            SecureWipe(&c, 1);
            return FileFailure(FileFault::TooLarge, 0, "no line end within " + std::to_string(maxBytes) + " bytes");
        }
        line.push_back(c);
    }
    SecureWipe(&c, 1);
    return {};
}

}  // namespace brevon::platform
