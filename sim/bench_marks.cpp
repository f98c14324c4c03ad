// The bench's own small files: the latency every exchange plays, and the
// activity marks a feeder watches.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/files.h"
#include "sim/bench.h"
#include "sim/bench_write.h"

namespace brevon::sim {

namespace {
constexpr const char* kLatencyFile = ".bench-latency";
constexpr const char* kEmptySearchFile = ".bench-empty-search";
// The bench's own small files are read like token files, with a cap of their own.
constexpr uint64_t kMaxBenchFileSize = 256;
}  // namespace

std::string Bench::latencyPath() const { return dir_ + "/" + kLatencyFile; }
std::string Bench::emptySearchPath() const { return dir_ + "/" + kEmptySearchFile; }

uint32_t Bench::latencyMicros() const {
    platform::OpenOptions options;
    options.maxSize = kMaxBenchFileSize;
    options.followLinks = false;
    const auto file = platform::OpenRegularFile(latencyPath(), options);
    if (!file) return 0;
    std::string text;
    if (!platform::ReadAllBounded(file->fd(), kMaxBenchFileSize, text, latencyPath())) return 0;
    return std::min(ParseLatencyText(text).value_or(0), kMaxLatencyMicros);
}

Result Bench::setLatencyMicros(uint32_t micros) const {
    if (micros > kMaxLatencyMicros) return Result::FailMessage(MessageId::SimLatencyTooLarge, kMaxLatencyMicros / 1000);
    if (micros == 0) {
        if (::unlink(latencyPath().c_str()) != 0 && errno != ENOENT)
            return Result::FailErrno(MessageId::SimCannotRemove,
                                     FormatMessage(MessageId::SimCannotRemove, latencyPath().c_str()), errno);
        return {};
    }
    const std::string temp = TemporaryFor(dir_, kLatencyFile);
    if (Result written = WriteTemporary(temp, LatencyText(micros)); !written) return written;
    return ReplaceWith(temp, latencyPath());
}

void Bench::touchActivity(int lockFd) {
    if (lockFd >= 0) ::futimens(lockFd, nullptr);
}

void Bench::markEmptySearch() const {
    // The usual case: the mark is a regular file, and only its time changes.
    const int fd = ::open(emptySearchPath().c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st {};
        const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        if (regular) ::futimens(fd, nullptr);
        ::close(fd);
        if (regular) return;
    }
    // Missing, or something else under its name (a link, a FIFO): a new one replaces it.
    const std::string temp = TemporaryFor(dir_, kEmptySearchFile);
    if (WriteTemporary(temp, "")) (void)ReplaceWith(temp, emptySearchPath());
}

int64_t Bench::modifiedNanos(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace brevon::sim
