#pragma once
// A brevonctl started in the background (a feeder, a line run), its output
// going to files; stopped with a signal or waited for with a time limit, and
// killed on destruction so no test leaves a process behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/brevonctl_run.h"

namespace brevon::test {

class Background {
public:
    // args: brevonctl's arguments; stdout and stderr go to the two files; stdin is `in`
    // (a FIFO there: the child waits in its open until the test opens the writing end).
    // `env`: NAME=VALUE settings added to the child's environment (a bench of its own, a store).
    Background(const std::vector<std::string>& args, std::filesystem::path out, std::filesystem::path err,
               const std::filesystem::path& in = "/dev/null", const std::vector<std::string>& env = {})
        : out_(std::move(out)), err_(std::move(err)) {
        const std::string program = (BinDir() / "brevonctl").string();
        pid_ = fork();
        if (pid_ == 0) {
            for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
            const int input = open(in.c_str(), O_RDONLY);
            const int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(input, 0);
            dup2(o, 1);
            dup2(e, 2);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
    }
    ~Background() {
        if (running()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !status_; }
    void signal(int sig) const {
        if (running()) kill(pid_, sig);
    }
    // Exit code (128 + signal for a killed process), or nullopt when it is still running after the limit.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int status = 0;
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status_;
    }
    std::string out() const { return ReadFileText(out_); }
    std::string err() const { return ReadFileText(err_); }

private:
    std::filesystem::path out_;
    std::filesystem::path err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Polls `done` until it holds or the limit passes.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace brevon::test
