// `brevonctl sim ...` runs brevonctl-sim from where the packages install it
// relative to brevonctl, hands it the words after "sim" unchanged and passes
// its exit code on; without it, brevonctl says what is missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "reliability/cli_support.h"

namespace brevon {
namespace {

namespace fs = std::filesystem;

// A copy of the built brevonctl in a private tree, with or without a
// stand-in brevonctl-sim at the place it looks.
class SimToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* bin = std::getenv("BREVON_BIN_DIR");
        if (bin == nullptr || !fs::exists(fs::path(bin) / "brevonctl"))
            GTEST_SKIP() << "BREVON_BIN_DIR with a built brevonctl is needed (ctest sets it)";
        fs::create_directories(tree.file("usr/bin"));
        fs::copy_file(fs::path(bin) / "brevonctl", tree.file("usr/bin/brevonctl"));
    }
    // brevonctl's exit code; its output in out/err.
    int run(const std::string& words) {
        const std::string command = test::ShellQuote(tree.file("usr/bin/brevonctl").string()) + " " + words + " >" +
                                    test::ShellQuote(tree.file("out").string()) + " 2>" +
                                    test::ShellQuote(tree.file("err").string()) + " </dev/null";
        const int status = std::system(command.c_str());
        out = test::ReadText(tree.file("out"));
        err = test::ReadText(tree.file("err"));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    fs::path helperPath() const { return (tree.file("usr/bin") / BREVON_SIM_TOOL_PATH).lexically_normal(); }

    test::CliWorkDir tree;
    std::string out;
    std::string err;
};

TEST_F(SimToolTest, WithoutTheBenchToolSimFailsAndNamesWhatIsMissing) {
    ASSERT_FALSE(fs::exists(helperPath()));
    EXPECT_EQ(run("sim list"), 1);
    EXPECT_NE(err.find("the bench commands are not installed (" + helperPath().string() + ", package brevon-sim)"),
              std::string::npos)
        << err;
    EXPECT_EQ(out, "");
    // Every other group still works without it.
    EXPECT_EQ(run("--version"), 0) << err;
}

TEST_F(SimToolTest, TheBenchToolGetsTheWordsAfterSimAndItsExitCodeIsBrevonctls) {
    fs::create_directories(helperPath().parent_path());
    test::WriteText(helperPath(), "#!/bin/sh\nfor w in \"$@\"; do printf '[%s]\\n' \"$w\"; done\nexit 7\n");
    fs::permissions(helperPath(), fs::perms::owner_all);
    struct Case {
        std::string words;
        std::string handedOver;
    };
    const Case cases[] = {
        {"sim add --id 01.02.03.09 'two words' ''", "[add]\n[--id]\n[01.02.03.09]\n[two words]\n[]\n"},
        {"sim", ""},
        {"help sim", "[--help]\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.words), 7) << c.words << "\n" << err;
        EXPECT_EQ(out, c.handedOver) << c.words;
    }
}

}  // namespace
}  // namespace brevon
