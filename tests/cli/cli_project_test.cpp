// brevonctl project new | show | import, run as a separate process in a
// private temporary directory: round trips, messages and exit codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// What one brevonctl run left behind. exitCode stays -1 unless the shell that ran the command
// ended normally, so no expected code can match by accident.
struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Wraps a string in single quotes for the shell. A quote inside closes the string, adds an escaped
// quote and opens it again: a'b becomes 'a'\''b'.
std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A file that cannot be opened reads as an empty string, without an error of its own.
std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces whatever the file held. The stream is closed on return, so a process started next sees
// the full text.
void WriteAll(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// Gives each test its own temporary directory, with the password files, the simulator bench and
// the captured output in it, so tests share no state. Run starts the program there, which lets the
// tests use bare file names and expect those same names in messages.
class CliProjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* bin = std::getenv("BREVON_BIN_DIR");
        ASSERT_NE(bin, nullptr) << "BREVON_BIN_DIR is set by ctest";
        brevonctl = fs::path(bin) / "brevonctl";
        ASSERT_TRUE(fs::exists(brevonctl)) << brevonctl;
        std::string pattern = (fs::temp_directory_path() / "brevonctl-project-XXXXXX").string();
        // mkdtemp writes the real name over the X characters in place, so pattern must be a
        // mutable string and holds the directory's path only after this call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        WriteAll(dir / "pw", "zażółć gęślą\n");
        // Differs from pw only in the last letter, a for ą, so a comparison that dropped the
        // accent would let it through.
        WriteAll(dir / "other-pw", "zażółć gęśla\n");
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs brevonctl in the temporary directory; `env` is prefixed to the command.
    RunResult Run(const std::vector<std::string>& args, const std::string& stdinText = "", const std::string& env = "") {
        // Written anew for each run, so a call without stdinText gives the program an immediate
        // end of file, not the terminal or the text of an earlier run.
        WriteAll(dir / "stdin", stdinText);
        // env stands unquoted between the bench variable and the program, so it can be another
        // assignment (LD_LIBRARY_PATH=...) or a wrapper command (timeout 20). Callers must quote
        // values inside it themselves.
        std::string command = "cd " + Quote(dir.string()) + " && BREVON_SIM_DIR=" + Quote((dir / "bench").string()) +
                              " " + env + " " + Quote(brevonctl.string());
        for (const auto& a : args) command += " " + Quote(a);
        // The names are relative to the directory entered by cd. The shell opens them before it
        // starts the command, so a wrapper that drops privileges does not need rights to these
        // files.
        command += " <stdin >stdout 2>stderr";
        const int status = std::system(command.c_str());
        RunResult r;
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = ReadAll(dir / "stdout");
        r.err = ReadAll(dir / "stderr");
        return r;
    }

    // Works only for projects saved with the password in pw. After a failed run the empty output
    // makes Json::parse throw, so the test stops there.
    Json Show(const std::string& file) {
        const RunResult r = Run({"project", "show", file, "--password-file", "pw"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return Json::parse(r.out);
    }

    fs::path brevonctl;
    fs::path dir;
};

// A small project whose table sizes match its rows: 2 passwords, 3 memory rows, 1 counter. OwnerID
// 16909060 is 0x01020304, or 01.02.03.04. The hex mixes upper and lower case on purpose of the
// round trip, which must accept both and print one.
const char* kCustomJson = R"({"properties":{"OwnerID":16909060,"NVMemorySize":3,"RamSize":1,"ProtectMemorySize":2,
  "PasswordTableSize":2,"BitsPerPassword":15,"CounterTableSize":1,"BitsPerCounter":10},
  "passwords":[{"key":"00112233445566778899aabbccddeeff","config1":5,"config2":255},
               {"key":"FFEEDDCCBBAA99887766554433221100","config1":0,"config2":1}],
  "memory":[{"data":"0123456789abcdef0123456789ABCDEF","locked":true},
            {"data":"00000000000000000000000000000000","locked":false},
            {"data":"DEADBEEFDEADBEEFDEADBEEFDEADBEEF","locked":false}],
  "counters":[{"value":4660,"config1":3,"config2":128}]})";

TEST_F(CliProjectTest, NewWithDefaultsThenShow) {
    const RunResult r = Run({"project", "new", "--id", "01.02.03.04", "--defaults", "--out", "a.bvp", "--password-file", "pw"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    const Json j = Show("a.bvp");
    // Compares the whole object, so a missing field, an extra one or a changed default fails the
    // test.
    EXPECT_EQ(j["properties"], Json::parse(R"({"OwnerID":16909060,"NVMemorySize":16,"RamSize":1,"ProtectMemorySize":16,
        "PasswordTableSize":8,"BitsPerPassword":15,"CounterTableSize":8,"BitsPerCounter":10})"));
    ASSERT_EQ(j["passwords"].size(), 8u);
    ASSERT_EQ(j["memory"].size(), 16u);
    ASSERT_EQ(j["counters"].size(), 8u);
    // Looks at the last password and memory rows, which shows that the tables are filled to their
    // end.
    EXPECT_EQ(j["passwords"][7], Json::parse(R"({"key":"00000000000000000000000000000000","config1":0,"config2":0})"));
    EXPECT_EQ(j["memory"][15], Json::parse(R"({"data":"00000000000000000000000000000000","locked":false})"));
    EXPECT_EQ(j["counters"][0], Json::parse(R"({"value":0,"config1":0,"config2":0})"));
    // The CLI leaves no seed file behind.
    EXPECT_FALSE(fs::exists(dir / "BrevonConfigFile.bin"));
}

TEST_F(CliProjectTest, ImportShowImportRoundTripsExactly) {
    WriteAll(dir / "in.json", kCustomJson);
    RunResult r = Run({"project", "import", "in.json", "--out", "b.bvp", "--password-file", "pw"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = Run({"project", "show", "b.bvp", "--password-file", "pw"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string shown = r.out;
    // Starts from the input and changes only the two values that hold lower-case digits, so
    // everything else must come back as it went in.
    Json expected = Json::parse(kCustomJson);
    expected["passwords"][0]["key"] = "00112233445566778899AABBCCDDEEFF";  // output is upper case
    expected["memory"][0]["data"] = "0123456789ABCDEF0123456789ABCDEF";
    // Compared as parsed JSON, because the layout and field order of kCustomJson need not match
    // what show prints. From here on the text itself is compared.
    EXPECT_EQ(Json::parse(shown), expected);

    // show's output is import's input, byte for byte again.
    WriteAll(dir / "shown.json", shown);
    r = Run({"project", "import", "shown.json", "--out", "c.bvp", "--password-file", "pw"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = Run({"project", "show", "c.bvp", "--password-file", "pw"});
    EXPECT_EQ(r.out, shown);

    // JSON from standard input.
    r = Run({"project", "import", "-", "--out", "d.bvp", "--password-file", "pw"}, shown);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Run({"project", "show", "d.bvp", "--password-file", "pw"}).out, shown);
}

TEST_F(CliProjectTest, PasswordFromStandardInputAndWrongPassword) {
    // Without --password-file and without a terminal the first line of stdin is the password.
    RunResult r = Run({"project", "new", "--id", "0a.1b.2c.3d", "--defaults", "--out", "p.bvp"}, "zażółć gęślą\nrest\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Show("p.bvp")["properties"]["OwnerID"], 0x0A1B2C3D);

    r = Run({"project", "show", "p.bvp", "--password-file", "other-pw"});
    EXPECT_EQ(r.exitCode, 7);
    EXPECT_EQ(r.err, "Błędne hasło.\n");
    EXPECT_EQ(r.out, "");
    // An empty password is tried only when asked for.
    r = Run({"project", "show", "p.bvp"}, "\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "The file password is empty; an empty password is used only with --empty-password.\n");
    r = Run({"project", "show", "p.bvp", "--empty-password"}, "\n");
    EXPECT_EQ(r.exitCode, 7);
    EXPECT_EQ(r.err, "Błędne hasło.\n");
}

// Each failure prints the system's message and then the reason, so missing,
// locked, forbidden, full and special files no longer look the same.
TEST_F(CliProjectTest, FileFailuresGiveTheSystemMessageAndTheReason) {
    ASSERT_EQ(Run({"project", "new", "--id", "01.02.03.04", "--defaults", "--out", "p.bvp", "--password-file", "pw"}).exitCode, 0);
    ASSERT_EQ(mkfifo((dir / "fifo.bvp").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.bvp");
    WriteAll(dir / "garbage.bvp", std::string(100, 'x'));  // not 88 + a multiple of 16
    WriteAll(dir / "noise.bvp", std::string(200, 'x'));    // the right size, but nothing authenticates
    {
        std::ofstream big(dir / "big.bvp");
        big.close();
        fs::resize_file(dir / "big.bvp", uintmax_t{2} << 30);  // sparse: read whole it took 25 s and 2 GB
    }
    fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir / "pw", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    WriteAll(dir / "private.bvp", ReadAll(dir / "p.bvp"));
    fs::permissions(dir / "private.bvp", fs::perms::owner_read | fs::perms::owner_write);
    // Without root's privileges where the test has them, so the file's rights count.
    const std::string nobody = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups" : "";
    if (geteuid() != 0) fs::permissions(dir / "private.bvp", fs::perms::none);

    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string env;
        std::string err;
    };
    const Case cases[] = {
        {"missing", {"project", "show", "missing.bvp"}, "",
         "Błąd otwarcia pliku. cannot open missing.bvp: missing (No such file or directory)\n"},
        {"FIFO (it used to hang)", {"project", "show", "fifo.bvp"}, "timeout 20",
         "Błąd otwarcia pliku. cannot open fifo.bvp: not a regular file (a FIFO)\n"},
        {"directory", {"project", "show", "folder.bvp"}, "",
         "Błąd otwarcia pliku. cannot open folder.bvp: not a regular file (a directory)\n"},
        {"permission denied", {"project", "show", "private.bvp"}, nobody,
         "Błąd otwarcia pliku. cannot open private.bvp: Permission denied\n"},
        {"too large, refused before reading", {"project", "show", "big.bvp"}, "timeout 5",
         "Błędny formast pliku. big.bvp: too large (2147483648 bytes, at most 16264)\n"},
        {"not the format", {"project", "show", "garbage.bvp"}, "", "Błędny formast pliku.\n"},
        {"nothing authenticates", {"project", "show", "noise.bvp"}, "", "Błędne hasło.\n"},
        {"save into a missing directory",
         {"project", "new", "--id", "01.02.03.04", "--defaults", "--out", "no/such/dir/x.bvp"}, "",
         "Błąd otwarcia pliku. cannot create a temporary file in no/such/dir: No such file or directory (missing)\n"},
        {"save over a FIFO", {"project", "new", "--id", "01.02.03.04", "--defaults", "--out", "fifo.bvp"}, "timeout 20",
         "Błąd otwarcia pliku. cannot open fifo.bvp: not a regular file (a FIFO)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--password-file", "pw"});
        const RunResult r = Run(args, "", c.env);
        // A file whose verifier does not match reads as a wrong password, which has its own code.
        EXPECT_EQ(r.exitCode, c.err == "Błędne hasło.\n" ? 7 : 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }

    // Locked by another process: waited for a few seconds, then named.
    const int fd = ::open((dir / "p.bvp").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    const auto start = std::chrono::steady_clock::now();
    RunResult r = Run({"project", "show", "p.bvp", "--password-file", "pw"}, "", "timeout 30");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Błąd otwarcia pliku. cannot lock p.bvp: locked by another process\n");
    EXPECT_GE(waited, std::chrono::seconds(4));
    EXPECT_LT(waited, std::chrono::seconds(15));
    // A reader's shared lock does not keep another reader out.
    ASSERT_EQ(flock(fd, LOCK_SH), 0);
    r = Run({"project", "show", "p.bvp", "--password-file", "pw"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ::close(fd);

    r = Run({"project", "show", "a.bvp", "--password-file", "no-such-password-file"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("no-such-password-file"), std::string::npos) << r.err;
}

// A save onto a disk that is full says so (on a small memory file system
// mounted for the test where the machine allows it).
TEST_F(CliProjectTest, FullDiskIsNamed) {
    const fs::path mountPoint = dir / "small";
    fs::create_directory(mountPoint);
    // Mounting needs privileges that many machines do not give a test, so a refusal skips the test
    // instead of failing it. The 16k hold just four chunks of 4096 bytes.
    if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=16k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    {
        std::ofstream fill(mountPoint / "filler", std::ios::binary);
        const std::string chunk(4096, 'x');
        // Writes until the stream reports a failure, which is how a full disk shows here. The
        // block's end closes the file before the program runs.
        while (fill.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
        }
    }
    const RunResult r = Run({"project", "new", "--id", "01.02.03.04", "--defaults", "--out", "small/p.bvp",
                             "--password-file", "pw"});
    // Comes before the checks and with no fatal assertion between it and the mount, so the file
    // system is always detached and TearDown can delete the directory.
    umount2(mountPoint.c_str(), MNT_DETACH);
    EXPECT_EQ(r.exitCode, 1);
    // rfind with position 0 tests only for a prefix. The part of the temporary name between this
    // prefix and ".tmp" is left unchecked.
    EXPECT_EQ(r.err.rfind("Błąd otwarcia pliku. cannot write small/.p.bvp.brevonedit-save-", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(".tmp: No space left on device (disk full)\n"), std::string::npos) << r.err;
}

TEST_F(CliProjectTest, BadJsonIsRefusedNamingTheField) {
    struct Case {
        const char* what;
        std::string json;
        const char* field;
    };
    // Parses a fresh copy for each case, so every document has exactly one fault and the field
    // named in the error can only be that one.
    auto edit = [](auto change) {
        Json j = Json::parse(kCustomJson);
        change(j);
        return j.dump();
    };
    // The numbers lie one past the range: 256 for a byte, 0x10000 for 16 bits. Erasing memory row
    // 2 leaves two rows while NVMemorySize still says 3.
    const Case cases[] = {
        {"malformed", "{\"properties\":", "invalid JSON"},
        {"short hex", edit([](Json& j) { j["passwords"][1]["key"] = "FFEE"; }), "passwords[1].key"},
        {"config 256", edit([](Json& j) { j["passwords"][0]["config1"] = 256; }), "passwords[0].config1"},
        {"counter 0x10000", edit([](Json& j) { j["counters"][0]["value"] = 0x10000; }), "counters[0].value"},
        {"size 256", edit([](Json& j) { j["properties"]["CounterTableSize"] = 256; }), "properties.CounterTableSize"},
        {"wrong count", edit([](Json& j) { j["memory"].erase(2); }), "memory"},
    };
    for (const auto& c : cases) {
        WriteAll(dir / "bad.json", c.json);
        const RunResult r = Run({"project", "import", "bad.json", "--out", "bad.bvp", "--password-file", "pw"});
        EXPECT_EQ(r.exitCode, 1) << c.what;
        EXPECT_NE(r.err.find(c.field), std::string::npos) << c.what << ": " << r.err;
        // All cases share this output name, so a file left by one refused import would also fail
        // the cases after it.
        EXPECT_FALSE(fs::exists(dir / "bad.bvp")) << c.what;
    }
    const RunResult r = Run({"project", "import", "absent.json", "--out", "bad.bvp", "--password-file", "pw"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("absent.json"), std::string::npos) << r.err;
}

// The id is well formed, so this is a refused value with exit code 1, not a usage error with 2.
TEST_F(CliProjectTest, ZeroIdIsRefused) {
    const RunResult r = Run({"project", "new", "--id", "00.00.00.00", "--defaults", "--out", "z.bvp", "--password-file", "pw"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "ID odbiorcy Brevonu nie może być równe zero!\nProjekt nie zostanie utworzony!\n");
    EXPECT_FALSE(fs::exists(dir / "z.bvp"));
}

TEST_F(CliProjectTest, UsageErrorsExitWithTwoAndAUsageLine) {
    // None of the named files exist and stdin is empty, yet each case must end with 2 and a usage
    // line. The arguments therefore have to be judged before any file or password is read.
    const std::vector<std::vector<std::string>> cases = {
        {"project"},
        {"project", "bogus"},
        {"project", "new", "--id", "01.02.03.04", "--out", "x.bvp"},                           // no source
        {"project", "new", "--id", "01.02.03.04", "--defaults", "--from-token", "--out", "x.bvp"},  // both
        {"project", "new", "--defaults", "--out", "x.bvp"},                                     // no id
        {"project", "new", "--id", "01.02.03", "--defaults", "--out", "x.bvp"},                 // short id
        {"project", "new", "--id", "01.02.03.0G", "--defaults", "--out", "x.bvp"},
        {"project", "new", "--id", "01.02.03.04", "--defaults"},                                // no --out
        {"project", "new", "--id", "01.02.03.04", "--defaults", "--out", "x.bvp", "--colour"},  // unknown option
        {"project", "show"},
        {"project", "show", "a.bvp", "b.bvp"},
        {"project", "import", "in.json"},
        {"project", "import", "-", "--out", "x.bvp"},  // stdin would carry both JSON and password
    };
    for (const auto& args : cases) {
        const RunResult r = Run(args);
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_EQ(r.exitCode, 2) << joined << r.err;
        EXPECT_NE(r.err.find("usage: brevonctl project"), std::string::npos) << joined << r.err;
        EXPECT_FALSE(fs::exists(dir / "x.bvp"));
    }
    // Help that was asked for is a result: it goes to stdout with exit code 0, while the usage
    // lines above go to stderr.
    const RunResult help = Run({"project", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("usage: brevonctl project new"), std::string::npos);
}

TEST_F(CliProjectTest, NewFromTheSimulatedToken) {
    // A fresh bench holds one token, 01.02.03.04.
    RunResult r = Run({"project", "new", "--id", "01.02.03.04", "--from-token", "--out", "t.bvp", "--password-file", "pw"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Json j = Show("t.bvp");
    EXPECT_EQ(j["properties"]["OwnerID"], 0x01020304);
    // Measured against the size the token itself reported, so the test does not depend on how
    // large the simulated token is.
    EXPECT_EQ(j["memory"].size(), j["properties"]["NVMemorySize"].get<size_t>());

    // The bench holds no token with this id, so the program must report it as not connected and
    // write no project, rather than use the one that is there.
    r = Run({"project", "new", "--id", "05.06.07.08", "--from-token", "--out", "u.bvp", "--password-file", "pw"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Błąd dostępu do Brevonu:Brevon nie podłączony\nProjekt nie zostanie utworzony!\n");
    EXPECT_FALSE(fs::exists(dir / "u.bvp"));
}

TEST_F(CliProjectTest, FromTokenChecksTheLibraryFirst) {
    struct Case {
        const char* variant;
        const char* message;
    };
    const Case cases[] = {
        {"version1", "Niepoprawna wersja biblioteki \"libbrevon.so\"!\n"},
        {"no_find_token", "Błąd otwarcia biblioteki \"libbrevon.so\"!\n"},
    };
    for (const auto& c : cases) {
        const std::string libs = std::string(BREVON_TEST_LIBS) + "/" + c.variant;
        ASSERT_TRUE(fs::exists(fs::path(libs) / "libbrevon.so")) << libs;
        const RunResult r = Run({"project", "new", "--id", "01.02.03.04", "--from-token", "--out", "l.bvp",
                                 "--password-file", "pw"},
                                "", "LD_LIBRARY_PATH=" + Quote(libs));
        EXPECT_EQ(r.exitCode, 3) << c.variant;
        EXPECT_EQ(r.err.substr(0, std::string_view(c.message).size()), c.message) << c.variant;
        EXPECT_TRUE(r.err.ends_with("brevon-sim-env brevonctl ...\n")) << r.err;
        EXPECT_FALSE(fs::exists(dir / "l.bvp"));
    }
    // The defaults need no library at all.
    const RunResult r = Run({"project", "new", "--id", "01.02.03.04", "--defaults", "--out", "l.bvp", "--password-file", "pw"},
                            "", "LD_LIBRARY_PATH=" + Quote(std::string(BREVON_TEST_LIBS) + "/version1"));
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
