#pragma once
// Runs the built brevonctl as a separate process in a private directory,
// with its own token bench and a chosen locale, capturing exit code, stdout
// and stderr.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace brevon::test {

struct CliResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

inline std::string ShellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

inline std::string ReadText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteText(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

class CliWorkDir {
public:
    CliWorkDir() {
        const char* bin = std::getenv("BREVON_BIN_DIR");
        binary_ = bin != nullptr ? std::filesystem::path(bin) / "brevonctl" : std::filesystem::path();
        std::string pattern = (std::filesystem::temp_directory_path() / "brevonctl-reliability-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        dir_ = pattern;
        std::filesystem::create_directories(dir_ / "io");
    }
    ~CliWorkDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    CliWorkDir(const CliWorkDir&) = delete;
    CliWorkDir& operator=(const CliWorkDir&) = delete;

    bool ready() const { return !binary_.empty() && std::filesystem::exists(binary_); }
    const std::filesystem::path& path() const { return dir_; }
    std::filesystem::path file(const std::string& name) const { return dir_ / name; }

    // Runs brevonctl in the directory under the locale `lang` (LANG and
    // LC_ALL both, so nothing of the caller's locale leaks in). The captured
    // streams live in io/, apart from the files the commands make.
    CliResult run(const std::vector<std::string>& args, const std::string& lang = "C.UTF-8",
                  const std::string& stdinText = "") const {
        WriteText(dir_ / "io" / "stdin", stdinText);
        std::string command = "cd " + ShellQuote(dir_.string()) + " && env LANG=" + ShellQuote(lang) +
                              " LC_ALL=" + ShellQuote(lang) + " BREVON_SIM_DIR=" + ShellQuote((dir_ / "io" / "bench").string()) +
                              " " + ShellQuote(binary_.string());
        for (const auto& a : args) command += " " + ShellQuote(a);
        command += " <io/stdin >io/stdout 2>io/stderr";
        const int status = std::system(command.c_str());
        CliResult r;
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = ReadText(dir_ / "io" / "stdout");
        r.err = ReadText(dir_ / "io" / "stderr");
        return r;
    }

    // Like run(), but standard input comes from `stdinFrom` and standard
    // output goes to `stdoutTo` (paths, e.g. /dev/zero or /dev/full; empty:
    // the captured files), with `env` (NAME=value words) added. A run that
    // would hang (a FIFO read, say) is ended after `seconds`, exit code 124.
    CliResult runRedirected(const std::vector<std::string>& args, const std::string& stdinFrom,
                            const std::string& stdoutTo, const std::vector<std::string>& env = {},
                            int seconds = 20) const {
        std::string command = "cd " + ShellQuote(dir_.string()) + " && timeout -k 2 " + std::to_string(seconds) +
                              " env LANG=C.UTF-8 LC_ALL=C.UTF-8 BREVON_SIM_DIR=" +
                              ShellQuote((dir_ / "io" / "bench").string());
        for (const auto& e : env) command += " " + ShellQuote(e);
        command += " " + ShellQuote(binary_.string());
        for (const auto& a : args) command += " " + ShellQuote(a);
        command += " <" + ShellQuote(stdinFrom.empty() ? "io/stdin" : stdinFrom);
        command += " >" + ShellQuote(stdoutTo.empty() ? "io/stdout" : stdoutTo) + " 2>io/stderr";
        if (stdinFrom.empty()) WriteText(dir_ / "io" / "stdin", "");
        WriteText(dir_ / "io" / "stdout", "");
        const int status = std::system(command.c_str());
        CliResult r;
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = ReadText(dir_ / "io" / "stdout");
        r.err = ReadText(dir_ / "io" / "stderr");
        return r;
    }

private:
    std::filesystem::path binary_;
    std::filesystem::path dir_;
};

}  // namespace brevon::test
