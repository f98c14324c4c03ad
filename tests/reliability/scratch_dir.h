#pragma once
// A private temporary directory on a memory file system where there is one.
// The corrupted-file matrix rewrites a file some hundred thousand times; on a
// disk file system each truncate-and-rewrite queues real writes, which makes
// the test wait on the disk instead of the code under test.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace brevon::test {

class ScratchDir {
public:
    ScratchDir() {
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                      : std::filesystem::temp_directory_path();
        std::string pattern = (base / "brevon-reliability-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

}  // namespace brevon::test
