// Secrets on brevonctl's output: a run through every kind of command with a
// known file password and known table keys, good and failing, watching
// stdout and stderr. The file password never appears, in any form; the keys
// appear only where printing the project is the command's purpose (project
// show). Nothing else is left behind in the working directory: no log, no
// seed file, no temporary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "platform/text_codec.h"
#include "reliability/cli_support.h"

namespace brevon {
namespace {

namespace fs = std::filesystem;

const std::string kPassword = "Sekretne Hasło-7Q!";
const std::string kWrongPassword = "Inne Hasło-8R?";
const std::string kKey0 = "C3A1E9F05B7D2468ACE13579BDF02468";
const std::string kKey1 = "5F3C9A7E1B2D4C6E8F0A1B3C5D7E9F10";

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// "C3A1..." as "C3 A1 ..." (the grid's way of showing a block).
std::string Spaced(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) out += (i ? " " : "") + hex.substr(i, 2);
    return out;
}

std::string HexOf(const std::string& bytes) {
    return HexEncode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// Every form in which a secret could leak: as typed, in Windows-1250, as hex.
std::vector<std::string> PasswordForms(const std::string& utf8, const std::string& cp1250) {
    return {utf8, cp1250, HexOf(cp1250), Lower(HexOf(cp1250)), HexOf(utf8), Lower(HexOf(utf8))};
}

std::vector<std::string> KeyForms(const std::string& hex) {
    // Half a key is already too much to show.
    return {hex, Lower(hex), Spaced(hex), Lower(Spaced(hex)), hex.substr(0, 16), hex.substr(16)};
}

const char* kProjectJson = R"({"properties":{"OwnerID":16909060,"NVMemorySize":2,"RamSize":1,"ProtectMemorySize":2,
  "PasswordTableSize":2,"BitsPerPassword":15,"CounterTableSize":2,"BitsPerCounter":10},
  "passwords":[{"key":"C3A1E9F05B7D2468ACE13579BDF02468","config1":254,"config2":255},
               {"key":"5F3C9A7E1B2D4C6E8F0A1B3C5D7E9F10","config1":255,"config2":255}],
  "memory":[{"data":"000102030405060708090A0B0C0D0E0F","locked":false},
            {"data":"101112131415161718191A1B1C1D1E1F","locked":false}],
  "counters":[{"value":4660,"config1":31,"config2":128},{"value":17,"config1":31,"config2":128}]})";

class CliSecretsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!cli.ready()) GTEST_SKIP() << "BREVON_BIN_DIR with a built brevonctl is needed (ctest sets it)";
        test::WriteText(cli.file("pw"), kPassword + "\n");
        test::WriteText(cli.file("wrong"), kWrongPassword + "\n");
        test::WriteText(cli.file("project.json"), kProjectJson);
    }

    // Runs one command and checks its output for the secrets. `keysAllowedOnStdout`
    // for the commands whose purpose is to print the project.
    test::CliResult run(const std::vector<std::string>& args, int exitCode, bool keysAllowedOnStdout = false,
                        const std::string& stdinText = "") {
        std::string line;
        for (const auto& a : args) line += a + " ";
        SCOPED_TRACE("brevonctl " + line);
        const test::CliResult r = env.empty() ? cli.run(args, "C.UTF-8", stdinText) : cli.runRedirected(args, "", "", env);
        EXPECT_EQ(r.exitCode, exitCode) << r.err;
        const auto cp1250 = [](const std::string& utf8) {
            // ł is the only letter of these passwords outside ASCII: 0xB3 in Windows-1250.
            std::string out = utf8;
            for (size_t at = out.find("ł"); at != std::string::npos; at = out.find("ł")) out.replace(at, 2, "\xB3");
            return out;
        };
        for (const std::string& pw : {kPassword, kWrongPassword}) {
            for (const std::string& form : PasswordForms(pw, cp1250(pw))) {
                EXPECT_EQ(r.out.find(form), std::string::npos) << "file password on stdout as \"" << form << "\"";
                EXPECT_EQ(r.err.find(form), std::string::npos) << "file password on stderr as \"" << form << "\"";
            }
        }
        for (const std::string& key : {kKey0, kKey1}) {
            for (const std::string& form : KeyForms(key)) {
                EXPECT_EQ(r.err.find(form), std::string::npos) << "key on stderr as \"" << form << "\"";
                if (!keysAllowedOnStdout) {
                    EXPECT_EQ(r.out.find(form), std::string::npos) << "key on stdout as \"" << form << "\"";
                }
            }
        }
        return r;
    }

    test::CliWorkDir cli;
    std::vector<std::string> env;  // NAME=value words for the runs; stdin stays empty with any
};

TEST_F(CliSecretsTest, NeitherThePasswordNorTheKeysReachTheOutputUnasked) {
    // Project files.
    run({"project", "import", "project.json", "--out", "p.bvp", "--password-file", "pw"}, 0);
    const auto shown = run({"project", "show", "p.bvp", "--password-file", "pw"}, 0, true);
    EXPECT_NE(shown.out.find(kKey0), std::string::npos) << "show prints the project, keys included";
    run({"project", "show", "p.bvp", "--password-file", "wrong"}, 7);
    run({"project", "show", "p.bvp"}, 7, false, kWrongPassword + "\n");
    run({"project", "new", "--id", "01.02.03.04", "--defaults", "--out", "n.bvp", "--password-file", "pw"}, 0);

    // Malformed JSON around a key: the parser's complaint must not quote it.
    std::string json = kProjectJson;
    const auto cut = [&](const std::string& name, std::string text) { test::WriteText(cli.file(name), text); };
    cut("truncated.json", json.substr(0, json.find(kKey1) + 20));
    std::string bad = json;
    bad.replace(bad.find(kKey1) + 31, 1, "G");
    cut("nonhex.json", bad);
    bad = json;
    bad.replace(bad.find(kKey1) + 32, 1, "");  // the closing quote gone: "..."config1" runs on
    cut("unterminated.json", bad);
    bad = json;
    bad.insert(bad.find(kKey1) + 32, "X");
    cut("long.json", bad);
    for (const char* name : {"truncated.json", "nonhex.json", "unterminated.json", "long.json"})
        run({"project", "import", name, "--out", "bad.bvp", "--password-file", "pw"}, 1);

    // The token: format the bench's fresh token, program it, then every kind of command.
    // A token of the project's sizes in place of the bench's default one: programming compares them.
    run({"sim", "add", "--id", "01.02.03.04", "--memory", "2", "--protect", "2", "--passwords", "2", "--counters", "2"}, 0);
    run({"sim", "remove", "01020304"}, 0);
    run({"token", "format", "--id", "01.02.03.04"}, 0);
    run({"token", "program", "p.bvp", "--password-file", "pw"}, 0);
    run({"token", "write-memory", "p.bvp", "--password-file", "pw"}, 0);
    run({"token", "read-memory", "p.bvp", "--password-file", "pw"}, 0);
    run({"token", "write-counters", "p.bvp", "--password-file", "pw"}, 0);
    run({"token", "read-counters", "p.bvp", "--password-file", "pw"}, 0);
    run({"token", "increment", "p.bvp", "--counter", "0", "--password-file", "pw"}, 0);
    run({"token", "read-encrypted", "p.bvp", "--counter", "1", "--with-password", "0", "--password-file", "pw"}, 0);
    run({"token", "encrypt", "p.bvp", "--with-password", "0", "--data", "00112233445566778899AABBCCDDEEFF",
         "--password-file", "pw"},
        0);
    run({"token", "decrypt", "p.bvp", "--with-password", "1", "--data", "00112233445566778899AABBCCDDEEFF",
         "--password-file", "pw"},
        0);
    // Failing token commands: a wrong file password, a broken reply, a second programming run.
    run({"token", "read-memory", "p.bvp", "--password-file", "wrong"}, 7);
    run({"sim", "fault", "01.02.03.04", "--bad-check", "--at", "2"}, 0);
    run({"token", "read-counters", "p.bvp", "--password-file", "pw"}, 1);
    run({"token", "program", "p.bvp", "--password-file", "pw"}, 1);

    // Nothing but what the commands were asked to make.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(cli.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"io", "long.json", "n.bvp", "nonhex.json", "p.bvp", "project.json",
                                               "pw", "truncated.json", "unterminated.json", "wrong"}));
}

// The opt-in debug log says which call went to the library with which opcode,
// row and statuses, and nothing of the keys, the data blocks or the password.
TEST_F(CliSecretsTest, TheDebugLogNamesTheCallsAndNoSecret) {
    run({"project", "import", "project.json", "--out", "p.bvp", "--password-file", "pw"}, 0);
    // A token of the project's sizes in place of the bench's default one: programming compares them.
    run({"sim", "add", "--id", "01.02.03.04", "--memory", "2", "--protect", "2", "--passwords", "2", "--counters", "2"}, 0);
    run({"sim", "remove", "01020304"}, 0);
    run({"token", "format", "--id", "01.02.03.04"}, 0);
    const auto quiet = run({"token", "program", "p.bvp", "--password-file", "pw"}, 0);
    EXPECT_EQ(quiet.err.find("brevon-debug"), std::string::npos) << "the log is off unless asked for";

    const auto verbose = run({"--verbose", "token", "write-memory", "p.bvp", "--password-file", "pw"}, 0);
    for (const char* line : {"brevon-debug: BRVN_FindToken position=1 status=0x0600\n",
                             "brevon-debug: BRVN_FindToken position=0 status=0x0000\n",
                             "brevon-debug: BRVN_StartSession status=0x0000\n",
                             "brevon-debug: BRVN_Talk MemWrite index=1 status=0x0000 reply=0x00\n",
                             "brevon-debug: BRVN_Talk SessionClose index=0 status=0x0000\n",
                             "brevon-debug: BRVN_EndSession status=0x0000\n"})
        EXPECT_NE(verbose.err.find(line), std::string::npos) << "missing: " << line << verbose.err;
    EXPECT_NE(verbose.err.find("brevon-debug: BRVN_Talk SessionOpen index="), std::string::npos) << verbose.err;

    // From the environment, and a request the token refuses: its status byte shows.
    env = {"BREVON_DEBUG=1"};
    const auto refused = run({"token", "encrypt", "p.bvp", "--with-password", "5", "--data",
                              "00112233445566778899AABBCCDDEEFF", "--password-file", "pw"},
                             1);
    // (Password 5 lies outside this token's table of two.)
    EXPECT_NE(refused.err.find("brevon-debug: BRVN_Talk Encrypt index=5 status=0x0000 reply=0x22\n"),
              std::string::npos)
        << refused.err;
    // Neither the request's data block nor the sectors written travel into the log.
    for (const auto& r : {verbose, refused})
        for (const std::string block : {"00112233445566778899AABBCCDDEEFF", "101112131415161718191A1B1C1D1E1F"})
            for (const std::string& form : KeyForms(block)) EXPECT_EQ(r.err.find(form), std::string::npos) << form;
}

}  // namespace
}  // namespace brevon
