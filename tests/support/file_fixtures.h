#pragma once
// Helpers for tests that write real files: a private temporary directory, a
// predictable random source, byte-level file access, a write(2) stand-in that
// fails after N bytes, and a way to run a step without root's privileges.
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "files/record_file.h"
#include "token/random.h"

namespace brevon::test {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "brevon-files-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(path_)) names.push_back(e.path().filename().string());
        return names;
    }

private:
    std::filesystem::path path_;
};

// Distinct, repeatable blocks: block n is n in its first four bytes, then 0xC5.
class CountingRandom final : public RandomSource {
public:
    void GenerateRandomBlock(uint8_t out[16]) override {
        std::memset(out, 0xC5, 16);
        out[0] = static_cast<uint8_t>(next >> 24);
        out[1] = static_cast<uint8_t>(next >> 16);
        out[2] = static_cast<uint8_t>(next >> 8);
        out[3] = static_cast<uint8_t>(next);
        ++next;
    }
    uint32_t next = 1;
};

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Lets `budget` bytes through to the file, then fails with ENOSPC, possibly
// after a partial write, as a full disk does.
struct FailingWriter {
    explicit FailingWriter(size_t budget) : state(std::make_shared<size_t>(budget)) {}
    std::shared_ptr<size_t> state;
    WriteHook hook() const {
        auto left = state;
        return [left](int fd, const uint8_t* data, size_t size) -> long {
            if (*left == 0) {
                errno = ENOSPC;
                return -1;
            }
            const size_t n = size < *left ? size : *left;
            const ssize_t put = ::write(fd, data, n);
            if (put > 0) *left -= static_cast<size_t>(put);
            return static_cast<long>(put);
        };
    }
};

// Runs `step` in a child process as an unprivileged user when we are root
// (root ignores directory permissions), else in-process. Returns step's result,
// or -1 if the child could not drop its privileges.
inline int RunUnprivileged(const std::function<int()>& step) {
    if (geteuid() != 0) return step();
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(255);
        _exit(step() & 0x7F);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    const int code = WEXITSTATUS(status);
    return code == 255 ? -1 : code;
}

}  // namespace brevon::test
