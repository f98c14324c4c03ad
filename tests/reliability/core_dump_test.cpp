// brevonctl and brevonedit hold file passwords and keys in memory: both turn
// core dumps off as their first step (core size limit 0, not dumpable), seen
// here from outside on the running processes, started with dumps allowed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/core_dumps.h"

namespace brevon {
namespace {

namespace fs = std::filesystem;
constexpr uid_t kNobody = 65534;

// True once `condition` holds, checked for at most five seconds.
bool Eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

std::string CoreLimitLine(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Max core file size", 0) == 0) return line;
    return {};
}

bool CoreLimitIsZero(pid_t pid) {
    std::istringstream words(CoreLimitLine(pid).substr(std::string("Max core file size").size()));
    std::string soft, hard;
    words >> soft >> hard;
    return soft == "0" && hard == "0";
}

// The kernel hands the /proc entries of a process that is not dumpable to
// root; those of a dumpable one belong to its user. The program runs as a
// user other than root so that the two can be told apart.
bool ProcOwnedByRoot(pid_t pid) {
    struct stat st {};
    return stat(("/proc/" + std::to_string(pid) + "/environ").c_str(), &st) == 0 && st.st_uid == 0;
}

// The program started in `dir` with core dumps allowed, its standard input a
// pipe that nothing writes to, so a password read waits there.
class Running {
public:
    Running(const fs::path& binary, const std::vector<std::string>& args, const fs::path& dir,
            const std::vector<std::string>& env) {
        int fds[2];
        if (pipe(fds) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[0], STDIN_FILENO);
            ::close(fds[0]);
            ::close(fds[1]);
            if (chdir(dir.c_str()) != 0) _exit(126);
            rlimit limit{};
            getrlimit(RLIMIT_CORE, &limit);
            limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_CORE, &limit);
            for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
            if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(126);
            std::vector<char*> argv{const_cast<char*>(binary.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(binary.c_str(), argv.data());
            _exit(127);
        }
        ::close(fds[0]);
        stdinWriter_ = fds[1];
    }
    ~Running() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        ::close(stdinWriter_);
    }
    pid_t pid() const { return pid_; }
    // After exec: the process image is the program, not the test's fork.
    bool execed(const fs::path& binary) const {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec) == binary;
    }

private:
    pid_t pid_ = -1;
    int stdinWriter_ = -1;
};

class CoreDumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        rlimit limit{};
        getrlimit(RLIMIT_CORE, &limit);
        if (limit.rlim_max == 0) GTEST_SKIP() << "core dumps are off for this whole session";
        const char* bin = std::getenv("BREVON_BIN_DIR");
        if (bin == nullptr) GTEST_SKIP() << "BREVON_BIN_DIR is needed (ctest sets it)";
        binDir = bin;
        std::string pattern = (fs::temp_directory_path() / "brevon-core-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        fs::permissions(dir, fs::perms::all);  // the program may run as another user
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
    void expectNoDumps(const fs::path& binary, const std::vector<std::string>& args,
                       const std::vector<std::string>& env) {
        if (!fs::exists(binary)) GTEST_SKIP() << binary << " is not built";
        Running program(binary, args, dir, env);
        ASSERT_TRUE(Eventually([&] { return program.execed(binary); })) << "did not start";
        EXPECT_TRUE(Eventually([&] { return CoreLimitIsZero(program.pid()); })) << CoreLimitLine(program.pid());
        EXPECT_TRUE(Eventually([&] { return ProcOwnedByRoot(program.pid()); })) << "still dumpable";
    }
    fs::path binDir;
    fs::path dir;
};

TEST_F(CoreDumpTest, BrevonctlWaitingForAPassword) {
    expectNoDumps(binDir / "brevonctl", {"project", "new", "--id", "01.02.03.04", "--defaults", "--out", "p.bvp"},
                  {"BREVON_SIM_DIR=" + (dir / "bench").string()});
}

TEST_F(CoreDumpTest, BrevonEditRunning) {
    expectNoDumps(binDir / "brevonedit", {},
                  {"QT_QPA_PLATFORM=offscreen", "BREVON_SIM_DIR=" + (dir / "bench").string(), "HOME=" + dir.string(),
                   "XDG_RUNTIME_DIR=" + dir.string()});
}

// The function itself, in a child so the test process keeps its settings.
TEST(DisableCoreDumps, SetsTheLimitAndTheFlag) {
    const pid_t child = fork();
    if (child == 0) {
        const bool ok = platform::DisableCoreDumps();
        rlimit limit{};
        getrlimit(RLIMIT_CORE, &limit);
        _exit(ok && limit.rlim_cur == 0 && limit.rlim_max == 0 && prctl(PR_GET_DUMPABLE) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace brevon
