// The password prompt turns echo off on the terminal; whatever ends or stops
// brevonctl while it waits (Ctrl-C, kill, Ctrl-\, Ctrl-Z) must leave the
// terminal echoing, and going on after a stop turns echo off again. Run on a
// pseudo-terminal with a small job-control shell of our own in between, so
// that a stop really stops (the kernel ignores Ctrl-Z in a process group
// without a parent in its session).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "reliability/cli_support.h"

namespace brevon {
namespace {

using Clock = std::chrono::steady_clock;

bool WaitFor(const std::function<bool()>& condition, int milliseconds = 10000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

char ProcessState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const size_t paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

// brevonctl at a password prompt on a pseudo-terminal: a session of its own
// whose leader (the "shell") puts brevonctl in a foreground process group
// and reports how it ended.
class PromptOnTerminal {
public:
    PromptOnTerminal(const std::string& directory, const std::string& binary, const std::vector<std::string>& args) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        const std::string slaveName = ptsname(master_);
        slave_ = ::open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_ < 0) return;
        int report[2];
        if (pipe(report) != 0) return;
        shell_ = fork();
        if (shell_ == 0) {
            ::close(report[0]);
            setsid();
            const int tty = ::open(slaveName.c_str(), O_RDWR);  // the session's controlling terminal
            if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(120);
            int go[2];
            if (pipe(go) != 0) _exit(121);
            const pid_t program = fork();
            if (program == 0) {
                ::close(go[1]);
                setpgid(0, 0);
                char ready = 0;
                if (::read(go[0], &ready, 1) != 1) _exit(122);  // foreground first, then the prompt
                for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGTSTP, SIGCONT, SIGPIPE}) signal(sig, SIG_DFL);
                dup2(tty, 0);
                dup2(tty, 1);
                dup2(tty, 2);
                if (chdir(directory.c_str()) != 0) _exit(123);
                std::vector<char*> argv{const_cast<char*>(binary.c_str())};
                for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
                argv.push_back(nullptr);
                execv(binary.c_str(), argv.data());
                _exit(127);
            }
            setpgid(program, program);
            signal(SIGTTOU, SIG_IGN);
            tcsetpgrp(tty, program);
            (void)!::write(go[1], "x", 1);
            (void)!::write(report[1], &program, sizeof program);
            int status = 0;
            while (waitpid(program, &status, 0) < 0) {
            }
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        ::close(report[1]);
        if (::read(report[0], &program_, sizeof program_) != sizeof program_) program_ = -1;
        ::close(report[0]);
    }
    ~PromptOnTerminal() {
        if (program_ > 0 && !ended_) ::kill(program_, SIGKILL);
        if (shell_ > 0 && !ended_) waitpid(shell_, nullptr, 0);
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }

    bool started() const { return program_ > 0; }
    pid_t program() const { return program_; }
    bool echoOn() const {
        termios t{};
        return tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) != 0;
    }
    void type(const std::string& text) const { (void)!::write(master_, text.data(), text.size()); }
    // Keeps the terminal's output from filling up.
    void drain() const {
        char buffer[4096];
        pollfd p{master_, POLLIN, 0};
        while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0 && ::read(master_, buffer, sizeof buffer) > 0) {
        }
    }
    // The program's exit code, 128 + signal if a signal ended it; -1 if it did not end in time.
    int exitCode(int milliseconds = 10000) {
        int status = 0;
        const bool done = WaitFor(
            [&] {
                drain();
                return waitpid(shell_, &status, WNOHANG) == shell_;
            },
            milliseconds);
        if (!done) return -1;
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    pid_t shell_ = -1;
    pid_t program_ = -1;
    bool ended_ = false;
};

class CliTerminalTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!cli.ready()) GTEST_SKIP() << "BREVON_BIN_DIR with a built brevonctl is needed (ctest sets it)";
        test::WriteText(cli.file("pw"), "haslo-1\n");
        ASSERT_EQ(cli.run({"project", "new", "--id", "01.02.03.04", "--defaults", "--out", "p.bvp", "--password-file",
                           "pw"})
                      .exitCode,
                  0);
        binary = std::string(std::getenv("BREVON_BIN_DIR")) + "/brevonctl";
    }
    test::CliWorkDir cli;
    std::string binary;
};

TEST_F(CliTerminalTest, SignalThatEndsThePromptLeavesEchoOn) {
    struct Case {
        const char* what;
        int sig;
    };
    const Case cases[] = {{"Ctrl-C", SIGINT}, {"kill", SIGTERM}, {"Ctrl-\\", SIGQUIT}, {"hang-up", SIGHUP}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PromptOnTerminal session(cli.path().string(), binary, {"project", "show", "p.bvp"});
        ASSERT_TRUE(session.started());
        ASSERT_TRUE(WaitFor([&] {
            session.drain();
            return !session.echoOn();
        })) << "the prompt never turned echo off";
        ::kill(session.program(), c.sig);
        EXPECT_EQ(session.exitCode(), 128 + c.sig) << "ended by the signal itself, as without a handler";
        EXPECT_TRUE(session.echoOn()) << "echo left off";
    }
}

TEST_F(CliTerminalTest, StopGivesEchoBackAndGoingOnTakesItAway) {
    PromptOnTerminal session(cli.path().string(), binary, {"project", "show", "p.bvp"});
    ASSERT_TRUE(session.started());
    ASSERT_TRUE(WaitFor([&] {
        session.drain();
        return !session.echoOn();
    })) << "the prompt never turned echo off";

    ::kill(session.program(), SIGTSTP);  // Ctrl-Z
    ASSERT_TRUE(WaitFor([&] { return ProcessState(session.program()) == 'T'; })) << "not stopped";
    EXPECT_TRUE(session.echoOn()) << "stopped with echo off: the shell's terminal does not echo";

    ::kill(session.program(), SIGCONT);  // fg
    EXPECT_TRUE(WaitFor([&] { return !session.echoOn(); })) << "going on, the password would be echoed";

    // The prompt still works, and a normal end leaves echo on as well.
    session.type("haslo-1\n");
    EXPECT_EQ(session.exitCode(), 0);
    EXPECT_TRUE(session.echoOn());
}

}  // namespace
}  // namespace brevon
