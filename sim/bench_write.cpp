#include "sim/bench_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace brevon::sim {

Result WriteTemporary(const std::string& temp, const std::string& text) {
    (void)::unlink(temp.c_str());
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0)
        return Result::FailErrno(MessageId::SimCannotWrite, FormatMessage(MessageId::SimCannotWrite, temp.c_str()),
                                 errno);
    size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        const int err = errno != 0 ? errno : EIO;
        ::unlink(temp.c_str());
        return Result::FailErrno(MessageId::SimCannotWrite, FormatMessage(MessageId::SimCannotWrite, temp.c_str()),
                                 err);
    }
    return {};
}

Result ReplaceWith(const std::string& temp, const std::string& target) {
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return Result::FailErrno(MessageId::SimCannotWrite, FormatMessage(MessageId::SimCannotWrite, target.c_str()),
                                 err);
    }
    return {};
}

std::string TemporaryFor(const std::string& directory, const std::string& fileName) {
    return directory + "/" + (fileName.rfind('.', 0) == 0 ? "" : ".") + fileName + ".tmp." + std::to_string(::getpid());
}

}  // namespace brevon::sim
