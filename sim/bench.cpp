#include "sim/bench.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>  // renameat2
#include <cstdlib>
#include <cstring>

#include "platform/files.h"
#include "platform/text_codec.h"
#include "sim/bench_write.h"

namespace brevon::sim {

namespace {

constexpr const char* kPrefix = "token-";
constexpr const char* kSuffix = ".txt";
constexpr const char* kMarker = ".bench-initialised";
constexpr const char* kIoLock = ".bench.lock";
constexpr uint64_t kMaxTokenFileSize = 1u << 22;  // no real token file comes near this

}  // namespace

Bench::Bench(std::string directory) : dir_(std::move(directory)) {}

std::string Bench::DefaultDirectory() {
    if (const char* d = std::getenv("BREVON_SIM_DIR"); d != nullptr && *d != '\0') return d;
    if (const char* x = std::getenv("XDG_STATE_HOME"); x != nullptr && x[0] == '/')
        return std::string(x) + "/brevon-sim";
    std::string home;
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
        home = h;
    } else if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        home = pw->pw_dir;
    } else {
        home = "/tmp";
    }
    return home + "/.local/state/brevon-sim";
}

Result Bench::ensureReady() {
    if (const Result made = platform::MakePrivateDirectories(dir_); !made)
        return Result::FailErrno(MessageId::SimBenchDirectory,
                                 FormatMessage(MessageId::SimBenchDirectory, dir_.c_str()), made.systemError());
    IoLock lock(*this);
    if (!lock.held()) return lock.failure();
    // Whatever stands under the marker's name (even a link to nowhere) is the marker.
    const std::string marker = dir_ + "/" + kMarker;
    struct stat present {};
    if (::lstat(marker.c_str(), &present) == 0) return {};
    if (tokenNames().empty()) {
        if (Result saved = save(MakeFreshToken(kDefaultTokenId)); !saved) return saved;
    }
    const int fd =
        ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0)
        return Result::FailErrno(MessageId::SimCannotWrite, FormatMessage(MessageId::SimCannotWrite, marker.c_str()),
                                 errno);
    static const char kText[] = "The default token was created once; this file keeps it from coming back.\n";
    const bool ok = ::write(fd, kText, sizeof kText - 1) == static_cast<ssize_t>(sizeof kText - 1);
    ::close(fd);
    if (!ok) return Result::FailMessage(MessageId::SimCannotWrite, marker.c_str());
    return {};
}

std::vector<std::string> Bench::tokenNames() const {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir_.c_str());
    if (d == nullptr) return names;
    const std::string prefix = kPrefix;
    const std::string suffix = kSuffix;
    while (const dirent* e = ::readdir(d)) {
        const std::string f = e->d_name;
        if (f.size() <= prefix.size() + suffix.size() || f.rfind(prefix, 0) != 0 ||
            f.compare(f.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        names.push_back(f.substr(prefix.size(), f.size() - prefix.size() - suffix.size()));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string Bench::tokenPath(const std::string& name) const { return dir_ + "/" + kPrefix + name + kSuffix; }
std::string Bench::lockPath(const std::string& name) const { return dir_ + "/" + kPrefix + name + ".lock"; }

Result Bench::readText(const std::string& name, std::string& text) const {
    text.clear();
    // Never blocks: a FIFO or device named like a token file is a damaged token,
    // not a reason to hang while holding the bench.
    platform::OpenOptions options;
    options.maxSize = kMaxTokenFileSize;
    const auto file = platform::OpenRegularFile(tokenPath(name), options);
    const auto damaged = [](const Result& failure) {
        return Result::Fail(MessageId::SimTokenDamaged, failure.message(), std::string(), failure.source(),
                            failure.number());
    };
    if (!file) {
        if (platform::FaultOf(file.result()) == platform::FileFault::Missing)
            return Result::FailMessage(MessageId::SimNoToken, name.c_str());
        return damaged(file.result());
    }
    if (const Result read = platform::ReadAllBounded(file->fd(), kMaxTokenFileSize, text, tokenPath(name)); !read) {
        text.clear();
        return damaged(read);
    }
    return {};
}

ResultOr<SimToken> Bench::load(const std::string& name) const {
    std::string text;
    if (Result read = readText(name, text); !read) return read;
    auto token = ParseToken(text, name);
    if (!token) return token.result().prefixed(tokenPath(name) + ": ");
    return token;
}

Result Bench::save(const SimToken& token) const { return writeText(token.name, SerializeToken(token)); }

Result Bench::writeText(const std::string& name, const std::string& text) const {
    const std::string target = tokenPath(name);
    const std::string temp = TemporaryFor(dir_, kPrefix + name);
    if (Result written = WriteTemporary(temp, text); !written) return written;
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        // Swapping names and dropping the old file replaces the token just as
        // atomically, but spares the data flush that ext4 starts for a rename
        // over an existing file (milliseconds per exchange on a busy disk).
        ::unlink(temp.c_str());
        return {};
    }
    return ReplaceWith(temp, target);
}

Result Bench::remove(const std::string& name) const {
    if (::unlink(tokenPath(name).c_str()) != 0)
        return Result::FailErrno(MessageId::SimCannotRemoveToken,
                                 FormatMessage(MessageId::SimCannotRemoveToken, name.c_str()), errno);
    ::unlink(lockPath(name).c_str());
    return {};
}

std::string Bench::freeNameFor(uint32_t id) const {
    std::string base = IdText(id);
    base.erase(std::remove(base.begin(), base.end(), '.'), base.end());
    const auto names = tokenNames();
    auto taken = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    if (!taken(base)) return base;
    for (int i = 2;; ++i) {
        const std::string n = base + "-" + std::to_string(i);
        if (!taken(n)) return n;
    }
}

Bench::IoLock::IoLock(const Bench& bench, int waitMs) {
    const std::string path = bench.directory() + "/" + kIoLock;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        failure_ = Result::Fail(MessageId::SimBenchLock,
                                FormatMessage(MessageId::SimBenchLock,
                                              platform::ErrnoFileError("cannot open", path, err).message().c_str()),
                                std::string(), ErrorSource::System, err);
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        failure_ = Result::FailMessage(MessageId::SimBenchLock, (path + " is not a regular file").c_str());
        return;
    }
    // A process stuck while holding the bench must not stop every other one.
    if (const Result locked = platform::LockWithin(fd, LOCK_EX, waitMs, path); !locked) {
        ::close(fd);
        if (locked.systemError() == EWOULDBLOCK)
            failure_ = Result::FailMessage(MessageId::SimBenchBusy, bench.directory().c_str(), waitMs / 1000);
        else
            failure_ = Result::Fail(MessageId::SimBenchLock, locked.message(), std::string(), ErrorSource::System,
                                    locked.systemError());
        return;
    }
    fd_ = fd;
}

Bench::IoLock::~IoLock() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the flock
}

ResultOr<int> Bench::tryLockToken(const std::string& name) const {
    const int fd =
        ::open(lockPath(name).c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0)
        return Result::FailErrno(MessageId::SimTokenLock, FormatMessage(MessageId::SimTokenLock, name.c_str()), errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return Result::FailMessage(MessageId::SimTokenBusy, name.c_str());
        return Result::FailErrno(MessageId::SimTokenLock, FormatMessage(MessageId::SimTokenLock, name.c_str()), err);
    }
    return fd;
}

void Bench::unlockToken(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace brevon::sim
