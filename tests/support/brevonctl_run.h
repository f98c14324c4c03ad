#pragma once
// Runs the built brevonctl as a user would: a separate process, found next to
// the test executable, its output, errors and exit code kept apart.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace brevon::test {

struct CliRun {
    int exit = -1;
    std::string out;
    std::string err;
};

inline std::filesystem::path BinDir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

inline std::string ReadFileText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// `args` are shell words; standard input is empty and standard error goes
// through `errFile`. `env` (assignments) is put before the command.
inline CliRun RunBrevonctl(const std::string& args, const std::filesystem::path& errFile,
                           const std::string& env = "") {
    const std::string command = env + " '" + (BinDir() / "brevonctl").string() + "' " + args + " 2>'" +
                                errFile.string() + "' </dev/null";
    CliRun r;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return r;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) r.out += buffer;
    const int status = pclose(pipe);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = ReadFileText(errFile);
    return r;
}

}  // namespace brevon::test
