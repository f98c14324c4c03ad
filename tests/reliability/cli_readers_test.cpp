// brevonctl's readers as the operating system really hands them files: a
// FIFO or a device as JSON, endless standard input, and many readers of one
// project at once. Nothing hangs, nothing grows without bound, and readers do
// not fail for each other. Every command runs under `timeout`, so a reader
// that blocks shows up as a failure, not as a hung test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "reliability/cli_support.h"

namespace brevon {
namespace {

class CliReadersTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!cli.ready()) GTEST_SKIP() << "BREVON_BIN_DIR with a built brevonctl is needed (ctest sets it)";
        test::WriteText(cli.file("pw"), "hasło\n");
        const auto r = cli.run({"project", "new", "--id", "01.02.03.04", "--defaults", "--out", "p.bvp",
                                "--password-file", "pw"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    // brevonctl with `args` (shell words, already quoted where needed) and the
    // given standard input, bounded by `timeout`.
    test::CliResult Shell(const std::string& args, const std::string& stdinFrom = "/dev/null") const {
        const std::string command = "cd " + test::ShellQuote(cli.path().string()) + " && timeout 20 " +
                                    test::ShellQuote(binary()) + " " + args + " <" + stdinFrom +
                                    " >io/stdout 2>io/stderr";
        const int status = std::system(command.c_str());
        test::CliResult r;
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = test::ReadText(cli.file("io/stdout"));
        r.err = test::ReadText(cli.file("io/stderr"));
        return r;
    }
    static std::string binary() { return std::string(std::getenv("BREVON_BIN_DIR")) + "/brevonctl"; }

    test::CliWorkDir cli;
};

TEST_F(CliReadersTest, JsonFromSpecialFilesAndEndlessInputIsRefused) {
    ASSERT_EQ(mkfifo(cli.file("fifo.json").c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::string args;
        std::string stdinFrom;
        std::string err;
    };
    const Case cases[] = {
        {"FIFO (it used to hang)", "project import fifo.json --out j.bvp --password-file pw", "/dev/null",
         "Cannot read the JSON: cannot open fifo.json: not a regular file (a FIFO).\n"},
        {"device (it used to grow until std::bad_alloc)", "project import /dev/zero --out j.bvp --password-file pw",
         "/dev/null", "Cannot read the JSON: cannot open /dev/zero: not a regular file (a character device).\n"},
        {"endless standard input", "project import - --out j.bvp --password-file pw", "/dev/zero",
         "Cannot read the JSON: standard input: too large (more than 4194304 bytes, at most 4194304).\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = Shell(c.args, c.stdinFrom);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(std::filesystem::exists(cli.file("j.bvp")));
    }
    // A real JSON file and a pipe still work.
    auto r = Shell("project show p.bvp --password-file pw");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    test::WriteText(cli.file("p.json"), r.out);
    r = Shell("project import p.json --out j.bvp --password-file pw");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    r = Shell("project import - --out k.bvp --password-file pw", "p.json");
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

// 82 of 400 parallel shows used to fail on each other's exclusive lock.
TEST_F(CliReadersTest, ParallelReadersOfOneProjectAllSucceed) {
    const std::string command = "cd " + test::ShellQuote(cli.path().string()) + " && for i in $(seq 1 100); do " +
                                "(timeout 20 " + test::ShellQuote(binary()) +
                                " project show p.bvp --password-file pw >/dev/null 2>>io/errors || echo x >>io/failed) & " +
                                "done; wait";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(test::ReadText(cli.file("io/failed")), "");
    EXPECT_EQ(test::ReadText(cli.file("io/errors")), "");
}

}  // namespace
}  // namespace brevon
