// brevonctl's argument parser: one word never serves twice. An option's value
// is the next word only when that word is not an option itself (unless written
// --opt=value), a missing value is a usage error (exit 2), a positional and an
// option's value are told apart whatever their order, and numbers are decimal
// or 0x hex, never octal.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "reliability/cli_support.h"

namespace brevon {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a fresh fixture object for each test, so each one has its own CliWorkDir
// member and files made in one body are not carried over through it.
class CliArgumentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and the test body is then not run, so the bodies can use
        // cli without checking ready() again.
        if (!cli.ready()) GTEST_SKIP() << "BREVON_BIN_DIR with a built brevonctl is needed (ctest sets it)";
        test::WriteText(cli.file("pw"), "plik-hasło\n");
    }
    test::CliWorkDir cli;
};

TEST_F(CliArgumentsTest, AnOptionNeverTakesAnotherOptionAsItsValue) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The option under test is followed by another option, stands last, or ends in a bare "=". In
    // the first row, taking the next word blindly would make "--defaults" the output name and also
    // lose that flag.
    const Case cases[] = {
        {{"project", "new", "--id", "01.02.03.04", "--out", "--defaults", "--password-file", "pw"},
         "option --out needs a value"},
        {{"project", "new", "--id", "01.02.03.04", "--defaults", "--password-file", "pw", "--out"},
         "option --out needs a value"},
        {{"project", "new", "--id", "01.02.03.04", "--defaults", "--password-file", "pw", "--out="},
         "option --out needs a value"},
        {{"project", "new", "--id", "--defaults", "--out", "x.bvp", "--password-file", "pw"},
         "option --id needs a value"},
        {{"project", "show", "--password-file", "--empty-password", "x.bvp"}, "option --password-file needs a value"},
        {{"token", "increment", "x.bvp", "--counter", "--password-file", "pw"}, "option --counter needs a value"},
        {{"token", "format", "--id", "01.02.03.04", "--format-password", "--match", "exact"},
         "option --format-password needs a value"},
        {{"sim", "add", "--id", "01.02.03.09", "--memory", "--fresh"}, "option --memory needs a value"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const auto r = cli.run(c.args);
        // Exit code 2 marks a usage error; the message and usage text checked below show which
        // option was refused.
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("usage: brevonctl"), std::string::npos) << r.err;
    }
    // Nothing was made under an option's name.
    for (const auto& e : fs::directory_iterator(cli.path()))
        EXPECT_NE(e.path().filename().string().rfind("--", 0), 0u) << e.path();
    // Written --opt=value, a value may start with "--".
    const auto odd =
        cli.run({"project", "new", "--id", "01.02.03.04", "--defaults", "--out=--odd.bvp", "--password-file", "pw"});
    EXPECT_EQ(odd.exitCode, 0) << odd.err;
    EXPECT_TRUE(fs::exists(cli.file("--odd.bvp")));
}

TEST_F(CliArgumentsTest, PositionalAndOptionValuesAreToldApartInAnyOrder) {
    // An ASSERT, because the rest of the test reads p.bvp and would only add follow-on failures
    // without it.
    ASSERT_EQ(
        cli.run({"project", "new", "--id", "01.02.03.04", "--defaults", "--out", "p.bvp", "--password-file", "pw"})
            .exitCode,
        0);
    // In the second order two plain words follow the option: "pw" is its value and "p.bvp" must
    // remain the positional.
    const std::vector<std::vector<std::string>> orders = {
        {"project", "show", "p.bvp", "--password-file", "pw"},
        {"project", "show", "--password-file", "pw", "p.bvp"},
        {"project", "show", "--password-file=pw", "p.bvp"},
    };
    for (const auto& args : orders) {
        const auto r = cli.run(args);
        // args[2] is the first word after "project show" and differs in all three orders, so it
        // identifies the failing one.
        EXPECT_EQ(r.exitCode, 0) << args[2] << ": " << r.err;
        EXPECT_NE(r.out.find("\"OwnerID\": 16909060"), std::string::npos) << r.out;
    }
    // "pw" is used up as the option's value, so it must not count as the missing project file too.
    const auto missing = cli.run({"project", "show", "--password-file", "pw"});
    EXPECT_EQ(missing.exitCode, 2) << missing.err;

    // import: the JSON file before or after the options.
    test::WriteText(cli.file("p.json"), cli.run({"project", "show", "p.bvp", "--password-file", "pw"}).out);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"project", "import", "p.json", "--out", "q.bvp", "--password-file", "pw"},
             {"project", "import", "--out", "q.bvp", "--password-file", "pw", "p.json"}}) {
        // Without this the second round could pass on the file left by the first. Removing a file
        // that does not exist is not an error.
        fs::remove(cli.file("q.bvp"));
        const auto r = cli.run(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(fs::exists(cli.file("q.bvp")));
    }

    // A flag right before the token's name still leaves the name a positional.
    const auto fault = cli.run({"sim", "fault", "--sticky", "01020304", "--unplug"});
    EXPECT_EQ(fault.exitCode, 0) << fault.err;
    EXPECT_NE(fault.out.find("01020304"), std::string::npos) << fault.out;
}

TEST_F(CliArgumentsTest, SimNumbersAreDecimalOrHexNeverOctal) {
    struct Case {
        const char* memory;
        const char* shown;  // nullptr: refused as a usage error
    };
    // Read as octal, "010" would give 8 and "08" would not be a valid number. The refused rows
    // cover trailing text, a sign, a prefix without digits, and a value that fits 64 bits but not
    // 32.
    const Case cases[] = {
        {"010", "nv-memory-size=10\n"},
        {"08", "nv-memory-size=8\n"},
        {"0x10", "nv-memory-size=16\n"},
        {"12", "nv-memory-size=12\n"},
        {"1x", nullptr},
        {"-1", nullptr},
        {"0x", nullptr},
        {"99999999999", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.memory);
        const auto added = cli.run({"sim", "add", "--id", "01.02.03.09", "--memory", c.memory, "--protect", "1"});
        if (c.shown == nullptr) {
            EXPECT_EQ(added.exitCode, 2) << added.err;
            // A refused add leaves no token name to show or remove.
            continue;
        }
        ASSERT_EQ(added.exitCode, 0) << added.err;
        // The name is the first line of output; with no newline, find gives npos and substr keeps
        // the whole text.
        const std::string name = added.out.substr(0, added.out.find('\n'));
        const auto shown = cli.run({"sim", "show", name});
        // The newline in the expected text stops a size of 100 from matching 10. EXPECT lets the
        // removal below run even after a mismatch.
        EXPECT_NE(shown.out.find(c.shown), std::string::npos) << shown.out;
        // Each round adds the same id, so the token is removed before the next one.
        EXPECT_EQ(cli.run({"sim", "remove", name}).exitCode, 0);
    }
}

}  // namespace
}  // namespace brevon
