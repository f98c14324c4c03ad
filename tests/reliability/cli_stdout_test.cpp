// brevonctl's results on standard output: when writing them fails (a full
// disk, here /dev/full) the command fails with a message, whatever printed
// the result, instead of ending 0 with the result lost.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "reliability/cli_support.h"

namespace brevon {
namespace {

const char* kProjectJson = R"({"properties":{"OwnerID":16909060,"NVMemorySize":2,"RamSize":1,"ProtectMemorySize":2,
  "PasswordTableSize":2,"BitsPerPassword":15,"CounterTableSize":2,"BitsPerCounter":10},
  "passwords":[{"key":"C3A1E9F05B7D2468ACE13579BDF02468","config1":126,"config2":63},
               {"key":"5F3C9A7E1B2D4C6E8F0A1B3C5D7E9F10","config1":255,"config2":255}],
  "memory":[{"data":"000102030405060708090A0B0C0D0E0F","locked":false},
            {"data":"101112131415161718191A1B1C1D1E1F","locked":false}],
  "counters":[{"value":4660,"config1":31,"config2":128},{"value":17,"config1":31,"config2":128}]})";

TEST(CliStdout, FailedWriteOfAResultIsAFailure) {
    test::CliWorkDir cli;
    if (!cli.ready()) GTEST_SKIP() << "BREVON_BIN_DIR with a built brevonctl is needed (ctest sets it)";
    test::WriteText(cli.file("pw"), "plik-hasło\n");
    test::WriteText(cli.file("p.json"), kProjectJson);
    ASSERT_EQ(cli.run({"project", "import", "p.json", "--out", "p.bvp", "--password-file", "pw"}).exitCode, 0);
    // A token of the project's sizes in place of the bench's default one: programming compares them.
    ASSERT_EQ(cli.run({"sim", "add", "--id", "01.02.03.04", "--memory", "2", "--protect", "2", "--passwords", "2",
                       "--counters", "2"}).exitCode, 0);
    ASSERT_EQ(cli.run({"sim", "remove", "01020304"}).exitCode, 0);
    ASSERT_EQ(cli.run({"token", "format", "--id", "01.02.03.04"}).exitCode, 0);
    ASSERT_EQ(cli.run({"token", "program", "p.bvp", "--password-file", "pw"}).exitCode, 0);

    const std::string data = "00112233445566778899AABBCCDDEEFF";
    const std::vector<std::vector<std::string>> commands = {
        {"token", "increment", "p.bvp", "--counter", "0", "--password-file", "pw"},
        {"token", "encrypt", "p.bvp", "--with-password", "0", "--data", data, "--password-file", "pw"},
        {"token", "decrypt", "p.bvp", "--with-password", "0", "--data", data, "--password-file", "pw"},
        {"token", "read-encrypted", "p.bvp", "--counter", "1", "--with-password", "0", "--password-file", "pw"},
        {"token", "format", "--id", "01.02.03.04"},
        {"project", "show", "p.bvp", "--password-file", "pw"},
        {"sim", "list"},
        {"sim", "show", "01020304"},
        {"token", "--help"},
        {"--help"},
    };
    for (const auto& args : commands) {
        std::string line;
        for (const auto& a : args) line += a + " ";
        SCOPED_TRACE(line);
        // The same command to a real file succeeds and prints something.
        const auto good = cli.runRedirected(args, "", "");
        EXPECT_EQ(good.exitCode, 0) << good.err;
        EXPECT_FALSE(good.out.empty());
        const auto full = cli.runRedirected(args, "", "/dev/full");
        EXPECT_EQ(full.exitCode, 1) << full.err;
        const std::string message = "Cannot write to standard output: No space left on device.\n";
        const size_t at = full.err.find(message);
        EXPECT_NE(at, std::string::npos) << full.err;
        EXPECT_EQ(full.err.find(message, at + 1), std::string::npos) << "said once: " << full.err;
        // What the command did stands: a script must not run it again to find out.
        const bool help = args.back() == "--help";
        EXPECT_EQ(full.err.find(" has done its work; only what it printed was lost.") != std::string::npos, !help)
            << full.err;
        if (!help) {
            EXPECT_NE(full.err.find("brevonctl " + args[0] + " " + args[1] + " has done its work"), std::string::npos)
                << full.err;
        }
    }
    // A bench command that changes the bench, the same.
    const auto added = cli.runRedirected({"sim", "add", "--id", "0A.0B.0C.0D"}, "", "/dev/full");
    EXPECT_EQ(added.exitCode, 1);
    EXPECT_NE(added.err.find("brevonctl sim add has done its work"), std::string::npos) << added.err;
    EXPECT_EQ(cli.run({"sim", "show", "0A.0B.0C.0D"}).exitCode, 0) << "the token was not added";
}

// Runs brevonctl with standard output a pipe whose reader has already gone
// (as `| head -c 1` leaves it once head has its byte), the signal's default
// disposition as a shell gives it. The exit code, or 128 + signal.
test::CliResult RunIntoClosedPipe(const test::CliWorkDir& cli, const std::vector<std::string>& args) {
    test::CliResult r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    ::close(fds[0]);
    const std::string errPath = cli.file("io/stderr").string();
    std::string command = "cd " + test::ShellQuote(cli.path().string()) + " && BREVON_SIM_DIR=" +
              test::ShellQuote(cli.file("io/bench").string()) + " exec " +
              test::ShellQuote(std::string(std::getenv("BREVON_BIN_DIR")) + "/brevonctl");
    for (const auto& a : args) command += " " + test::ShellQuote(a);
    command += " </dev/null 2>" + test::ShellQuote(errPath);
    const pid_t child = fork();
    if (child == 0) {
        std::signal(SIGPIPE, SIG_DFL);
        dup2(fds[1], STDOUT_FILENO);
        ::close(fds[1]);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(fds[1]);
    int status = 0;
    waitpid(child, &status, 0);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.err = test::ReadText(errPath);
    return r;
}

// A reader that went away is a failed write like a full disk: exit 1 with the
// reason, not death by SIGPIPE (141) without a word.
TEST(CliStdout, ClosedPipeIsAFailureWithAMessage) {
    test::CliWorkDir cli;
    if (!cli.ready()) GTEST_SKIP() << "BREVON_BIN_DIR with a built brevonctl is needed (ctest sets it)";
    test::WriteText(cli.file("pw"), "plik-hasło\n");
    test::WriteText(cli.file("p.json"), kProjectJson);
    ASSERT_EQ(cli.run({"project", "import", "p.json", "--out", "p.bvp", "--password-file", "pw"}).exitCode, 0);
    const std::vector<std::vector<std::string>> commands = {
        {"project", "show", "p.bvp", "--password-file", "pw"},
        {"sim", "list"},  // the bench program behind brevonctl
        {"--version"},
        {"--help"},
    };
    for (const auto& args : commands) {
        std::string line;
        for (const auto& a : args) line += a + " ";
        SCOPED_TRACE(line);
        const auto r = RunIntoClosedPipe(cli, args);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        const std::string message = "Cannot write to standard output: Broken pipe.\n";
        const size_t at = r.err.find(message);
        EXPECT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(message, at + 1), std::string::npos) << "said once: " << r.err;
    }
}

}  // namespace
}  // namespace brevon
