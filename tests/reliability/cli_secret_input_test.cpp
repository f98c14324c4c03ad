// Where brevonctl takes secrets from: a file password that could not be read
// is an error, never an empty password; an empty one is used only when asked
// for; only regular files (or standard input as '-') are read, non-blocking
// and capped, so FIFOs, devices and endless input neither hang nor flood; a
// byte-order mark is dropped. The format password can come from a file or
// standard input, and the two settings from the environment are refused
// clearly when malformed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "reliability/cli_support.h"

namespace brevon {
namespace {

namespace fs = std::filesystem;

// Runs brevonctl as a child process and judges it by exit code, standard error and the files it
// leaves in the work directory. Each test plants its input files there, passes them through the
// fixture's project command or a token command, and then checks the outcome. Exit code 1 goes with
// input that cannot be read or is refused, 2 with arguments or a format password that make no
// sense, and 7 with a well-formed password that does not fit. Several checks also require that the
// secret itself is not echoed in the error text.
class CliSecretInputTest : public ::testing::Test {
protected:
    // A skip here also keeps the test body from running, so the tests may assume a working binary.
    // "pw" serves as the right password in some tests and as a wrong or malformed one in others.
    void SetUp() override {
        if (!cli.ready()) GTEST_SKIP() << "BREVON_BIN_DIR with a built brevonctl is needed (ctest sets it)";
        test::WriteText(cli.file("pw"), "hasło\n");
    }
    // With no name the option is left out entirely, which makes the command take the password from
    // standard input; "-" asks for the same explicitly. The output is p.bvp every time, so a test
    // can tell whether a save happened by looking for that one file.
    std::vector<std::string> newProject(const std::string& passwordFile = "") const {
        std::vector<std::string> args = {"project", "new", "--id", "01.02.03.04", "--defaults", "--out", "p.bvp"};
        if (!passwordFile.empty()) {
            args.push_back("--password-file");
            args.push_back(passwordFile);
        }
        return args;
    }
    test::CliWorkDir cli;
};

// Every case must fail before anything is saved. No case creates p.bvp, so its absence stays a
// meaningful check from one iteration to the next.
TEST_F(CliSecretInputTest, UnreadableOrEmptyPasswordIsAnError) {
    fs::create_directory(cli.file("dir"));
    ASSERT_EQ(mkfifo(cli.file("fifo").c_str(), 0600), 0);
    test::WriteText(cli.file("empty"), "");
    // The first line is empty only once the carriage return is dropped along with the newline; if
    // it were kept, the password would be one character long and accepted.
    test::WriteText(cli.file("blank"), "\r\n");
    // The line end comes after 5000 bytes, past the 4096-byte limit that the standard input cases
    // name.
    test::WriteText(cli.file("huge"), std::string(5000, 'x') + "\n");
    struct Case {
        const char* what;
        std::string passwordFile;  // empty: none given
        std::string stdinFrom;     // empty: an empty file
        std::string message;
    };
    // Messages are matched as substrings, so an entry may stop before the varying tail, such as
    // the kind of file that was found.
    const std::vector<Case> cases = {
        {"a directory", "dir", "", "Cannot read the password file: cannot open dir: not a regular file"},
        {"/dev/null", "/dev/null", "", "Cannot read the password file: cannot open /dev/null: not a regular file"},
        {"a FIFO", "fifo", "", "Cannot read the password file: cannot open fifo: not a regular file"},
        {"a missing file", "missing", "", "Cannot read the password file: cannot open missing: missing"},
        {"a file over the cap", "huge", "", "Cannot read the password file: huge: too large"},
        {"an empty file", "empty", "", "The file password is empty"},
        {"an empty first line", "blank", "", "The file password is empty"},
        {"empty standard input", "", "", "The file password is empty"},
        {"standard input as '-', empty", "-", "", "The file password is empty"},
        {"endless standard input", "", "/dev/zero", "no line end within 4096 bytes"},
        {"endless standard input as '-'", "-", "/dev/zero", "no line end within 4096 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = cli.runRedirected(newProject(c.passwordFile), c.stdinFrom, "", {}, 10);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(cli.file("p.bvp"))) << "a file keyed with nothing but its salt";
    }
    // Mode bits do not stop root from reading, so under root this command would succeed and the
    // check would fail for no reason.
    if (geteuid() != 0) {  // root reads any file
        test::WriteText(cli.file("secret"), "hasło\n");
        fs::permissions(cli.file("secret"), fs::perms::none);
        const auto r = cli.run(newProject("secret"));
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    }
}

TEST_F(CliSecretInputTest, EmptyPasswordOnlyWhenAskedFor) {
    // The same kind of empty first line is refused without the flag; here the added
    // --empty-password makes it acceptable.
    test::WriteText(cli.file("empty"), "\n");
    auto args = newProject("empty");
    args.push_back("--empty-password");
    const auto made = cli.run(args);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // Opening it needs the same explicit word, from a file or standard input.
    const auto refused = cli.run({"project", "show", "p.bvp"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("--empty-password"), std::string::npos) << refused.err;
    const auto shown = cli.run({"project", "show", "p.bvp", "--empty-password"});
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    // The flag permits an empty password but does not force one: the text in "pw" is still used,
    // and so fails against a file saved with an empty password.
    const auto wrong = cli.run({"project", "show", "p.bvp", "--empty-password", "--password-file", "pw"});
    EXPECT_EQ(wrong.exitCode, 7);
    EXPECT_NE(wrong.err.find("Błędne hasło."), std::string::npos) << wrong.err;
    for (const char* group : {"project", "token"}) {
        const auto help = cli.run({group, "--help"});
        // The flag may appear in either stream. Two misses add up to 2 * npos, wrapping the same
        // way on both sides; one hit, say at 120 with a miss in the other stream, wraps to 119 and
        // differs.
        EXPECT_NE(help.out.find("--empty-password") + help.err.find("--empty-password"), 2 * std::string::npos)
            << group;
    }
}

TEST_F(CliSecretInputTest, ByteOrderMarkIsDroppedAndDashIsStandardInput) {
    // Only the five letters between the mark and the carriage return may count as the password.
    // Opening the project with "pw", which has neither mark nor second line, proves it.
    test::WriteText(cli.file("bom"), "\xEF\xBB\xBFhasło\r\nsecond line\n");
    const auto made = cli.run(newProject("bom"));
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const auto shown = cli.run({"project", "show", "p.bvp", "--password-file", "pw"});
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    const auto fromStdin = cli.run({"project", "show", "p.bvp", "--password-file", "-"}, "C.UTF-8", "hasło\n");
    EXPECT_EQ(fromStdin.exitCode, 0) << fromStdin.err;
    const auto bomOnStdin = cli.run({"project", "show", "p.bvp"}, "C.UTF-8", "\xEF\xBB\xBFhasło\n");
    EXPECT_EQ(bomOnStdin.exitCode, 0) << bomOnStdin.err;
    // JSON and password cannot both come from standard input.
    const auto both = cli.run({"project", "import", "-", "--out", "q.bvp", "--password-file", "-"});
    EXPECT_EQ(both.exitCode, 2) << both.err;
}

TEST_F(CliSecretInputTest, FormatPasswordFromAFileOrStandardInput) {
    // The token is formatted twice below with the same password, so the test relies on a format
    // leaving that password in force.
    ASSERT_EQ(cli.run({"sim", "add", "--id", "01.02.03.05", "--format-password", "0A.0B.0C.0D.0E"}).exitCode, 0);
    test::WriteText(cli.file("fp"), "0A.0B.0C.0D.0E\n");
    test::WriteText(cli.file("bad-fp"), "0A.0B.0C.0D\n");
    ASSERT_EQ(mkfifo(cli.file("fifo").c_str(), 0600), 0);

    const auto fromFile = cli.run({"token", "format", "--id", "01.02.03.05", "--format-password-file", "fp"});
    EXPECT_EQ(fromFile.exitCode, 0) << fromFile.err;
    // The same five bytes as in "fp", written in lower case and without separators.
    const auto fromStdin =
        cli.run({"token", "format", "--id", "01.02.03.05", "--format-password-file", "-"}, "C.UTF-8", "0a0b0c0d0e\n");
    EXPECT_EQ(fromStdin.exitCode, 0) << fromStdin.err;
    // "pw" can be read but holds no hex bytes, so this is exit code 2, unlike the FIFO below,
    // which cannot be read and gives 1.
    const auto wrong = cli.run({"token", "format", "--id", "01.02.03.05", "--format-password-file", "pw"});
    EXPECT_EQ(wrong.exitCode, 2) << wrong.err;
    EXPECT_EQ(wrong.err.find("hasło"), std::string::npos) << "the file's text is a secret: " << wrong.err;
    const auto shortOne = cli.run({"token", "format", "--id", "01.02.03.05", "--format-password-file", "bad-fp"});
    EXPECT_EQ(shortOne.exitCode, 2) << shortOne.err;
    EXPECT_EQ(shortOne.err.find("0A.0B"), std::string::npos) << shortOne.err;
    // Nothing ever writes to this FIFO, so a plain blocking open would wait for good.
    const auto fifo =
        cli.runRedirected({"token", "format", "--id", "01.02.03.05", "--format-password-file", "fifo"}, "", "", {}, 10);
    EXPECT_EQ(fifo.exitCode, 1) << fifo.err;
    EXPECT_NE(fifo.err.find("not a regular file"), std::string::npos) << fifo.err;
    // Both sources give the same password, yet the pair is refused: the options exclude each other
    // whatever their values.
    const auto both = cli.run({"token", "format", "--id", "01.02.03.05", "--format-password", "0A.0B.0C.0D.0E",
                               "--format-password-file", "fp"});
    EXPECT_EQ(both.exitCode, 2) << both.err;
    const auto help = cli.run({"token", "format", "--help"});
    EXPECT_NE(help.out.find("--format-password-file"), std::string::npos) << help.out;
}

TEST_F(CliSecretInputTest, EnvironmentSettingsAreUsedOrRefusedClearly) {
    ASSERT_EQ(cli.run({"sim", "add", "--id", "01.02.03.05", "--format-password", "0A.0B.0C.0D.0E"}).exitCode, 0);
    const std::vector<std::string> format = {"token", "format", "--id", "01.02.03.05"};
    // The default format password does not open this token; the setting does.
    EXPECT_EQ(cli.runRedirected(format, "", "").exitCode, 7);
    const auto set = cli.runRedirected(format, "", "", {"BREVON_FORMAT_PASSWORD=0a:0b:0c:0d:0e"});
    EXPECT_EQ(set.exitCode, 0) << set.err;
    const auto cleared = cli.runRedirected(format, "", "", {"BREVON_FORMAT_PASSWORD="});
    EXPECT_EQ(cleared.exitCode, 7) << "an empty setting counts as unset: " << cleared.err;

    struct Case {
        std::string assignment;
        std::string name;
    };
    // In order: four bytes instead of five, six bytes, a digit that is not hex, 31 hex digits,
    // which cannot make whole bytes, and plain text.
    const Case malformed[] = {
        {"BREVON_FORMAT_PASSWORD=0A.0B.0C.0D", "BREVON_FORMAT_PASSWORD"},
        {"BREVON_FORMAT_PASSWORD=0A.0B.0C.0D.0E.0F", "BREVON_FORMAT_PASSWORD"},
        {"BREVON_FORMAT_PASSWORD=0A.0B.0C.0D.0G", "BREVON_FORMAT_PASSWORD"},
        {"BREVON_FORMATTED_PASSWORD=F0D96E6D255ED2E0AD83347EDDC28C3", "BREVON_FORMATTED_PASSWORD"},
        {"BREVON_FORMATTED_PASSWORD=password", "BREVON_FORMATTED_PASSWORD"},
    };
    for (const Case& c : malformed) {
        SCOPED_TRACE(c.assignment);
        // x.bvp does not exist, so an error naming the setting shows that the environment is
        // checked before a missing project is reported, even by a command that formats nothing.
        for (const auto& args :
             {format, std::vector<std::string>{"project", "show", "x.bvp", "--password-file", "pw"}}) {
            const auto r = cli.runRedirected(args, "", "", {c.assignment});
            EXPECT_EQ(r.exitCode, 1) << r.err;
            EXPECT_NE(r.err.find(c.name), std::string::npos) << r.err;
            // The search is case-sensitive. For the value "password" the upper-case setting name
            // does not match, but a message with that word in lower case would fail the check.
            const std::string value = c.assignment.substr(c.assignment.find('=') + 1);
            EXPECT_EQ(r.err.find(value), std::string::npos) << "the value is a password: " << r.err;
        }
    }
    const auto help = cli.run({"token", "format", "--help"});
    for (const char* name : {"BREVON_FORMAT_PASSWORD", "BREVON_FORMATTED_PASSWORD"})
        EXPECT_NE(help.out.find(name), std::string::npos) << name;
}

}  // namespace
}  // namespace brevon
