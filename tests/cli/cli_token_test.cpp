// brevonctl token, run as a user would: the built brevonctl against the
// simulator on a private bench, with project files made here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cipher/aes.h"
#include "files/project_file.h"
#include "frame/settings.h"
#include "project/project.h"
#include "support/brevonctl_run.h"
#include "support/sim_client.h"

namespace brevon {
namespace {

namespace fs = std::filesystem;

// Holds letters outside ASCII on purpose of coverage: the fixture passes these bytes straight to
// the project file functions and also writes them to the password file that brevonctl reads, so
// both routes must arrive at the same password. The file has a newline after them, which must not
// count as part of it.
constexpr const char* kPassword = "zażółć gęślą";

using RunResult = test::CliRun;
using test::BinDir;
std::string ReadAll(const fs::path& p) { return test::ReadFileText(p); }

// A repeatable byte source for saving and loading in the test process. The counter runs on across
// blocks and the product is cut to eight bits: the first byte is 37, the second 74, and the
// seventh is 259 - 256 = 3. Because 37 is odd, no byte repeats within 256 steps.
class Random final : public RandomSource {
public:
    void GenerateRandomBlock(uint8_t out[16]) override {
        for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(++n_ * 37);
    }

private:
    uint8_t n_ = 0;
};

// Two upper-case digits per byte, high nibble first, so 0xAF gives "AF". The case matters, since
// the result is compared as text with what brevonctl prints.
std::string Hex(const uint8_t* b, size_t n) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += {d[b[i] >> 4], d[b[i] & 0xF]};
    return s;
}

class CliToken : public ::testing::Test {
protected:
    static constexpr uint32_t kId = 0x0A0B0C0D;

    // The directory has to exist before the password file can be made in it. The stream is a
    // temporary, so the password is flushed and closed by the end of its statement, before a child
    // needs it. If the token cannot be added, the fatal assertion keeps the test body from
    // running.
    void SetUp() override {
        work = fs::path(bench.path()) / "work";
        fs::create_directories(work);
        passwordFile = work / "password.txt";
        std::ofstream(passwordFile) << kPassword << "\n";
        // The dotted ID is kId byte by byte. It must stay equal to kId and to the ID in
        // TokenCounter's file name, or the projects and the checks would refer to a different
        // token.
        ASSERT_EQ(Run("sim add --id 0A.0B.0C.0D --programmed").exit, 0);
    }

    // Runs brevonctl with the given arguments (shell words) on the private bench.
    RunResult Run(const std::string& args, const std::string& env = "") {
        // Callers give env either as a variable assignment or as a command prefix such as "timeout
        // 30", so it belongs in front of the program in the shell line.
        return test::RunBrevonctl(args, work / "stderr.txt", env);
    }

    // The paths are put in single quotes for the shell and must not contain one themselves. rest
    // is left unquoted, so it can add several words.
    std::string TokenCmd(const std::string& command, const fs::path& file, const std::string& rest = "") {
        return "token " + command + " '" + file.string() + "' --password-file '" + passwordFile.string() + "' " + rest;
    }

    // A project matching the simulator's programmed token: every password the
    // formatted-token password with the programmed rights.
    Project Matching() {
        Project p;
        p.setProperties(DefaultProperties(kId));
        p.RebuildTables();
        for (uint8_t i = 0; i < 8; ++i) p.SetPassRow(i, Settings().formattedTokenPassword.data(), 0x7E, 0x3F);
        return p;
    }

    fs::path Save(const Project& p, const std::string& name) {
        const fs::path file = work / name;
        Random random;
        const Result r = SaveProjectFile(p, file.string(), kPassword, random);
        EXPECT_TRUE(r.ok()) << r.message();
        return file;
    }

    Project Load(const fs::path& file) {
        Project p;
        Random random;
        const Result r = LoadProjectFile(p, file.string(), kPassword, random);
        EXPECT_TRUE(r.ok()) << r.message();
        return p;
    }

    // Returns only the sixteen data bytes and drops the lock byte, so comparing two sectors this
    // way does not compare their lock state.
    static std::array<uint8_t, 16> Sector(const Project& p, uint8_t i) {
        std::array<uint8_t, 16> d{};
        uint8_t locked = 0;
        p.GetMemRow(i, d.data(), locked);
        return d;
    }
    // Returns the value alone; the other two bytes of the row are dropped and are not covered by
    // comparisons made through this.
    static uint32_t Counter(const Project& p, uint8_t i) {
        uint32_t v = 0;
        uint8_t c1 = 0, c2 = 0;
        p.GetCntRow(i, v, c1, c2);
        return v;
    }

    test::SimBenchDir bench;  // BREVON_SIM_DIR for every child
    fs::path work;
    fs::path passwordFile;
};

// The token's counter `row` as its bench file has it.
uint32_t TokenCounter(const std::string& benchDir, int row) {
    // The file is read afresh at each call, so calls before and after a command show what it did
    // to the token. The name is fixed to the fixture's token.
    std::istringstream in(ReadAll(fs::path(benchDir) / "token-0A0B0C0D.txt"));
    const std::string key = "counter." + std::to_string(row) + "=";
    // The "=" at the end of the key keeps row 1 from matching a row 10. Just the four characters
    // after it are read, as hexadecimal: "counter.2=00FF" gives 255. A missing row fails the test
    // and yields 0.
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return static_cast<uint32_t>(std::stoul(line.substr(key.size(), 4), nullptr, 16));
    ADD_FAILURE() << "no " << key;
    return 0;
}

// Two increments on one project run one after the other: both succeed, the
// token moves by two and the file ends with the last value. (They used to
// interleave: the token moved by two while one of them reported failure.)
TEST_F(CliToken, ParallelIncrementsOfOneProjectAreSerialised) {
    const fs::path p = Save(Matching(), "p.bvp");
    // Built as a shell command instead of going through Run, which returns only when its child is
    // done, while here two must be running at once.
    const std::string one = "'" + (BinDir() / "brevonctl").string() + "' " + TokenCmd("increment", p, "--counter 2");
    // Whether two runs collide depends on timing, so one round proves little. The token keeps its
    // value between rounds, hence the new reading of before each time; six rounds add twelve in
    // total.
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const uint32_t before = TokenCounter(bench.path(), 2);
        // Both halves run in the background with output files of their own. A plain wait returns 0
        // whatever its children did, so each exit code goes to x1 or x2 and is checked there. The
        // timeout turns a deadlock between the two into a failed exit code instead of a hanging
        // test.
        const std::string command = "cd '" + work.string() + "' && (timeout 30 " + one + " >o1 2>e1; echo $? >x1) & (cd '" +
                                    work.string() + "' && timeout 30 " + one + " >o2 2>e2; echo $? >x2) & wait";
        ASSERT_EQ(std::system(command.c_str()), 0);
        EXPECT_EQ(ReadAll(work / "x1"), "0\n") << ReadAll(work / "e1");
        EXPECT_EQ(ReadAll(work / "x2"), "0\n") << ReadAll(work / "e2");
        EXPECT_EQ(ReadAll(work / "e1") + ReadAll(work / "e2"), "");
        char first[8], second[8];
        std::snprintf(first, sizeof first, "%04X\n", before + 1);
        std::snprintf(second, sizeof second, "%04X\n", before + 2);
        const std::string outs = ReadAll(work / "o1") + "|" + ReadAll(work / "o2");
        // Either run may get the lock first. With before at 0x0010 the outputs must be 0011 and
        // 0012 in some order; 0011 twice would mean that both started from the same value.
        EXPECT_TRUE(outs == std::string(first) + "|" + second || outs == std::string(second) + "|" + first) << outs;
        EXPECT_EQ(TokenCounter(bench.path(), 2), before + 2);
        EXPECT_EQ(Counter(Load(p), 2), before + 2);
    }
}

// A write-back that fails after the token has answered (here the file-size
// limit, which no check beforehand can see) still gives the operator the
// token's values, and says that the file was not updated.
TEST_F(CliToken, FailedWriteBackPrintsWhatTheTokenReturned) {
    Project big = Matching();
    {
        TokenProperties edited = big.properties();
        edited.NVMemorySize = 255;  // a project file larger than the limit; the token's own file stays below it
        edited.ProtectMemorySize = 0;
        big.setProperties(edited);
    }
    big.RebuildTables();
    for (uint8_t i = 0; i < 8; ++i) big.SetPassRow(i, Settings().formattedTokenPassword.data(), 0x7E, 0x3F);
    const fs::path p = Save(big, "big.bvp");
    const std::string before = ReadAll(p);
    ASSERT_GT(before.size(), 4096u);
    const std::string limited = "bash -c 'trap \"\" XFSZ; ulimit -f 4; exec \"$0\" \"$@\"' ";

    const uint32_t counter = TokenCounter(bench.path(), 3);
    RunResult r = Run(TokenCmd("increment", p, "--counter 3"), limited);
    EXPECT_EQ(r.exit, 1);
    char expected[8];
    std::snprintf(expected, sizeof expected, "%04X\n", counter + 1);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(TokenCounter(bench.path(), 3), counter + 1);
    EXPECT_NE(r.err.find("Błąd zapisu do pliku. cannot write "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nThe token has changed, but " + p.string() +
                         " was not updated; its new value is on standard output.\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ReadAll(p), before);

    r = Run(TokenCmd("read-counters", p), limited);
    EXPECT_EQ(r.exit, 1);
    std::string lines;
    for (int i = 0; i < 8; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "counter %d %04X\n", i, TokenCounter(bench.path(), i));
        lines += line;
    }
    EXPECT_EQ(r.out, lines);
    EXPECT_NE(r.err.find("The values read from the token are on standard output; " + p.string() + " was not updated."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ReadAll(p), before);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(work))
        if (e.path().filename().string().find("brevonedit-save") != std::string::npos) left.push_back(e.path());
    EXPECT_EQ(left, std::vector<std::string>{}) << "no temporary left behind";
}

// A project that another process holds is refused before the token is touched.
TEST_F(CliToken, ALockedProjectIsRefusedBeforeTheTokenIsTouched) {
    const fs::path p = Save(Matching(), "p.bvp");
    // The lock belongs to this open file, and brevonctl opens the project on its own, so the two
    // conflict. O_CLOEXEC keeps the child from inheriting this descriptor, and with it the lock.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_SH), 0);  // a reader is enough to keep a writer out
    const uint32_t counter = TokenCounter(bench.path(), 2);
    // The command must refuse at once; should it wait for the lock instead, the timeout ends it
    // with another exit code.
    const RunResult r = Run(TokenCmd("increment", p, "--counter 2"), "timeout 30");
    ::close(fd);
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Błąd otwarcia pliku. cannot lock " + p.string() + ": locked by another process\n");
    EXPECT_EQ(TokenCounter(bench.path(), 2), counter);
}

// The values go from project a to the token and from there into project b, which starts from the
// defaults. Equal tables at the end therefore show that the data made the trip through the token.
TEST_F(CliToken, WrittenTablesReadBackEqual) {
    Project source = Matching();
    for (uint8_t i = 0; i < 16; ++i) source.SetMemRow(i, test::MakeBlock(static_cast<uint8_t>(i * 16)).data(), 0);
    // Both bytes change with the row, from 0x1000 in row 0 to 0x1707 in row 7, so mixed-up rows or
    // swapped bytes would show.
    for (uint8_t i = 0; i < 8; ++i) source.SetCntRow(i, static_cast<uint16_t>(0x1000 + i * 0x0101), 0x1F, 0x80);
    const fs::path a = Save(source, "a.bvp");

    for (const char* command : {"write-memory", "write-counters", "write-counter-config"}) {
        const RunResult r = Run(TokenCmd(command, a));
        EXPECT_EQ(r.exit, 0) << command << ": " << r.err;
        EXPECT_EQ(r.err, "") << command;
        EXPECT_EQ(r.out, "") << command;
    }
    const std::string aBytes = ReadAll(a);

    const fs::path b = Save(Matching(), "b.bvp");
    // The reads print what they read, one line per row, as the file now holds it.
    std::string sectors;
    for (uint8_t i = 0; i < 16; ++i)
        sectors += "sector " + std::to_string(i) + " " + Hex(Sector(source, i).data(), 16) + " unlocked\n";
    std::string counters;
    for (uint8_t i = 0; i < 8; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "counter %u %04X\n", unsigned{i}, Counter(source, i));
        counters += line;
    }
    const struct {
        const char* command;
        const std::string& printed;
    } reads[] = {{"read-memory", sectors}, {"read-counters", counters}};
    for (const auto& read : reads) {
        const RunResult r = Run(TokenCmd(read.command, b));
        EXPECT_EQ(r.exit, 0) << read.command << ": " << r.err;
        EXPECT_EQ(r.err, "") << read.command;
        EXPECT_EQ(r.out, read.printed) << read.command;
    }
    const Project back = Load(b);
    for (uint8_t i = 0; i < 16; ++i) EXPECT_EQ(Sector(back, i), Sector(source, i)) << int(i);
    for (uint8_t i = 0; i < 8; ++i) EXPECT_EQ(Counter(back, i), Counter(source, i)) << int(i);
    EXPECT_EQ(ReadAll(a), aBytes) << "writes leave the project file alone";
}

TEST_F(CliToken, SingleRowsStepsAndCipher) {
    Project source = Matching();
    source.SetMemRow(2, test::MakeBlock(0xC0).data(), 0);
    // 0x00FF makes the steps below cross a byte boundary: the increment carries to 0x0100 and the
    // decrement borrows back to 0x00FF.
    source.SetCntRow(1, 0x00FF, 0x1F, 0x80);
    const fs::path a = Save(source, "a.bvp");
    ASSERT_EQ(Run(TokenCmd("write-memory", a, "--sector 2")).exit, 0);
    ASSERT_EQ(Run(TokenCmd("write-counters", a, "--counter 1")).exit, 0);

    const fs::path b = Save(Matching(), "b.bvp");
    EXPECT_EQ(Run(TokenCmd("read-memory", b, "--sector 2")).exit, 0);
    EXPECT_EQ(Sector(Load(b), 2), test::MakeBlock(0xC0));
    // A read of one sector must leave its neighbours in the file as they were, here all zero.
    EXPECT_EQ(Sector(Load(b), 3), (std::array<uint8_t, 16>{}));

    RunResult r = Run(TokenCmd("increment", b, "--counter 1"));
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "0100\n");
    EXPECT_EQ(Counter(Load(b), 1), 0x0100u) << "the new value is saved into the file";
    r = Run(TokenCmd("decrement", b, "--counter 0x1"));
    EXPECT_EQ(r.out, "00FF\n");
    EXPECT_EQ(Counter(Load(b), 1), 0x00FFu);

    r = Run(TokenCmd("read-encrypted", b, "--counter 1 --with-password 3"));
    EXPECT_EQ(r.exit, 0) << r.err;
    // Only the form is checked: 32 hexadecimal digits and one more character, the first that is
    // not a digit, at index 32.
    ASSERT_EQ(r.out.size(), 33u);
    EXPECT_EQ(r.out.find_first_not_of("0123456789ABCDEF"), 32u);

    const std::string data = "00112233445566778899AABBCCDDEEFF";
    std::array<uint8_t, 16> expected{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                     0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    // Encrypts in place with the password that Matching puts in each row, so it is also the key
    // behind --with-password 2. The token's answer is thus compared with a separate AES
    // computation, and decrypt must then bring the input back.
    AesEncryptBlock(Settings().formattedTokenPassword.data(), expected.data());
    r = Run(TokenCmd("encrypt", b, "--with-password 2 --data " + data));
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, Hex(expected.data(), 16) + "\n");
    r = Run(TokenCmd("decrypt", b, "--with-password 2 --data " + Hex(expected.data(), 16)));
    EXPECT_EQ(r.out, data + "\n");
}

// What a new user does on the default bench: a project from the fresh token
// 01.02.03.04, passwords filled in, the token programmed, then memory and
// counters written and read back into a second project from the same token.
TEST_F(CliToken, NewUserFlowOnTheDefaultToken) {
    const fs::path a = work / "new.bvp";
    RunResult r = Run("project new --id 01.02.03.04 --from-token --out '" + a.string() + "' --password-file '" +
                      passwordFile.string() + "'");
    ASSERT_EQ(r.exit, 0) << r.err;
    Project source = Load(a);
    ASSERT_EQ(source.properties().OwnerID, 0x01020304u);
    ASSERT_EQ(source.properties().NVMemorySize, 16u);
    auto withPasswords = [](Project& p) {
        for (uint8_t i = 0; i < 8; ++i)
            p.SetPassRow(i, test::MakeBlock(static_cast<uint8_t>(0x11 * (i + 1))).data(), 0x7E, 0x3F);
    };
    withPasswords(source);
    for (uint8_t i = 0; i < 16; ++i) source.SetMemRow(i, test::MakeBlock(static_cast<uint8_t>(0xA0 + i), 0).data(), 0);
    for (uint8_t i = 0; i < 8; ++i) source.SetCntRow(i, static_cast<uint16_t>(0x0100 * i + 5), 0x1F, 0x80);
    Save(source, "new.bvp");

    r = Run("token program '" + a.string() + "' --password-file '" + passwordFile.string() + "'");
    ASSERT_EQ(r.exit, 0) << r.out << r.err;
    for (const char* command : {"write-memory", "write-counters", "write-counter-config"}) {
        r = Run(TokenCmd(command, a));
        EXPECT_EQ(r.exit, 0) << command << ": " << r.err;
    }

    const fs::path b = work / "back.bvp";
    ASSERT_EQ(Run("project new --id 01.02.03.04 --from-token --out '" + b.string() + "' --password-file '" +
                  passwordFile.string() + "'")
                  .exit,
              0);
    Project empty = Load(b);
    withPasswords(empty);
    Save(empty, "back.bvp");
    for (const char* command : {"read-memory", "read-counters"}) {
        r = Run(TokenCmd(command, b));
        EXPECT_EQ(r.exit, 0) << command << ": " << r.err;
    }
    const Project back = Load(b);
    for (uint8_t i = 0; i < 16; ++i) EXPECT_EQ(Sector(back, i), Sector(source, i)) << int(i);
    for (uint8_t i = 0; i < 8; ++i) EXPECT_EQ(Counter(back, i), Counter(source, i)) << int(i);
}

TEST_F(CliToken, TokenFaultGivesTheMessageAndLeavesTheFile) {
    const fs::path b = Save(Matching(), "b.bvp");
    const std::string before = ReadAll(b);
    struct Case {
        const char* fault;
        const char* message;
    };
    const Case cases[] = {
        {"--talk-status 0x500 --at 3", "Wytąpił poważny problem ze sprzetem!\n"},
        {"--status-byte 0x13 --at 2", "Brevon jest uszkodzony!\n"},
        {"--bad-check --at 4", "Wystąpił nierozpoznany błąd!\n"},
        {"--on talk --status 0x800 --at 1", "Brevon jest używany przez inny program!\n"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(Run(std::string("sim fault 0A0B0C0D ") + c.fault).exit, 0) << c.fault;
        const RunResult r = Run(TokenCmd("read-memory", b));
        EXPECT_EQ(r.exit, 1) << c.fault;
        EXPECT_EQ(r.err, c.message) << c.fault;
        EXPECT_EQ(ReadAll(b), before) << "a failed read must not rewrite the file: " << c.fault;
        Run("sim fault 0A0B0C0D --clear");
    }
    // With no token of the project's ID at all.
    ASSERT_EQ(Run("sim unplug 0A0B0C0D").exit, 0);
    const RunResult r = Run(TokenCmd("write-counters", b));
    EXPECT_EQ(r.exit, 4);
    EXPECT_EQ(r.err, "Brevon o podanym ID odbiorcy nie został odnaleziony!\n");
}

TEST_F(CliToken, UnusableLibraryIsRefusedFirst) {
    const fs::path b = Save(Matching(), "b.bvp");
    const std::string libs = (BinDir().parent_path() / "test-libs").string();
    struct Case {
        const char* variant;
        const char* message;
    };
    const fs::path bogus = work / "bogus";
    fs::create_directories(bogus);
    std::ofstream(bogus / "libbrevon.so") << "not a library";
    constexpr const char* kHint =
        "Without tokens, try it with the token simulator (package brevon-sim): brevon-sim-env brevonctl ...\n";
    const std::string linker =
        "The dynamic linker looked for libbrevon.so where it looks for libraries (LD_LIBRARY_PATH, "
        "/etc/ld.so.conf, the system's directories): ";
    const Case cases[] = {
        {"version1", "Niepoprawna wersja biblioteki \"libbrevon.so\"!\n"},
        {"version3", "Niepoprawna wersja biblioteki \"libbrevon.so\"!\n"},
        {"no_end_session", "Błąd otwarcia biblioteki \"libbrevon.so\"!\n"},
    };
    for (const auto& c : cases) {
        // No password file either: the check comes before anything is read.
        const RunResult r = Run("token read-memory '" + b.string() + "' --password-file /nonexistent",
                                "LD_LIBRARY_PATH='" + libs + "/" + c.variant + "'");
        EXPECT_EQ(r.exit, 3) << c.variant;
        // The linker's reason where it had one, then the simulator's hint.
        const bool unbound = std::string(c.variant) == "no_end_session";
        EXPECT_EQ(r.err.find(linker) != std::string::npos, unbound) << r.err;
        const std::string reason = unbound ? "libbrevon.so: undefined symbol: BRVN_EndSession" : "";
        EXPECT_EQ(r.err.substr(0, std::strlen(c.message)), c.message) << c.variant;
        EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
        EXPECT_TRUE(r.err.ends_with(kHint)) << r.err;
    }
    // A file the linker cannot load: its path and why, in the linker's words.
    const RunResult notElf = Run("token format --id 01.02.03.04", "LD_LIBRARY_PATH='" + bogus.string() + "'");
    EXPECT_EQ(notElf.exit, 3);
    EXPECT_EQ(notElf.err.substr(0, notElf.err.find('\n')), "Błąd otwarcia biblioteki \"libbrevon.so\"!");
    EXPECT_NE(notElf.err.find(linker + (bogus / "libbrevon.so").string() + ": "), std::string::npos) << notElf.err;
    EXPECT_TRUE(notElf.err.ends_with(kHint)) << notElf.err;
    // --verbose adds the dynamic linker's reason: the entry point it missed,
    // or the file it could not load.
    const struct {
        std::string dir;
        std::string reason;
    } verbose[] = {
        {libs + "/no_end_session", "undefined symbol: BRVN_EndSession"},
        {bogus.string(), (bogus / "libbrevon.so").string() + ": "},
    };
    for (const auto& v : verbose) {
        const RunResult r = Run("--verbose token read-memory '" + b.string() + "' --password-file /nonexistent",
                                "LD_LIBRARY_PATH='" + v.dir + "'");
        EXPECT_EQ(r.exit, 3) << v.dir;
        EXPECT_NE(r.err.find("brevon-debug: bind libbrevon.so failed: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(v.reason), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Błąd otwarcia biblioteki \"libbrevon.so\"!\n"), std::string::npos) << r.err;
    }
}

TEST_F(CliToken, UsageErrorsExitTwo) {
    const fs::path b = Save(Matching(), "b.bvp");
    // Wrong arguments exit with 2, while operations that fail exit with 1, so scripts can tell
    // them apart. The numeric cases sit just outside the range: 16 for sectors 0 to 15, 8 for
    // counters 0 to 7. The last entry is wrapped in std::string because the elements of the list
    // must share one type.
    for (const std::string& rest : {
             TokenCmd("increment", b),                                      // --counter required
             TokenCmd("read-memory", b, "--sector 16"),                     // beyond the 16 sectors
             TokenCmd("read-counters", b, "--counter 8"),                   // beyond the 8 counters
             TokenCmd("read-counters", b, "--counter -1"),
             TokenCmd("encrypt", b, "--with-password 1 --data 0011"),       // 32 digits needed
             TokenCmd("encrypt", b, "--data 00112233445566778899AABBCCDDEEFF"),
             TokenCmd("read-encrypted", b, "--counter 1 --with-password 256"),
             TokenCmd("write-memory", b, "--counter 1"),                    // memory takes --sector
             std::string("token frobnicate"),
         }) {
        const RunResult r = Run(rest);
        EXPECT_EQ(r.exit, 2) << rest << "\n" << r.err;
        EXPECT_NE(r.err.find("brevonctl: "), std::string::npos) << rest;
    }
}

// A usage error shows the usage of the command it is about, once; the whole
// program's usage only when not even the group is known.
TEST_F(CliToken, UsageErrorsShowTheCommandsOwnUsage) {
    const fs::path b = Save(Matching(), "b.bvp");
    const struct {
        std::string args;
        std::string problem;
        std::string usage;
    } cases[] = {
        {TokenCmd("read-memory", b, "extra"), "unexpected argument 'extra'",
         "usage: brevonctl token read-memory FILE [--sector N] [--json]"},
        {TokenCmd("increment", b), "missing --counter N", "usage: brevonctl token increment FILE --counter N"},
        {TokenCmd("encrypt", b, "--with-password 1"), "missing --data HEX32",
         "usage: brevonctl token encrypt FILE --with-password N --data HEX32"},
        {"token format", "missing --id", "usage: brevonctl token format --id HH.HH.HH.HH"},
        {"token format --id 01.02.03.04 extra", "unexpected argument 'extra'", "usage: brevonctl token format --id"},
        {"token program", "missing project FILE", "usage: brevonctl token program FILE"},
        {TokenCmd("verify", b, "extra"), "unexpected argument 'extra'", "usage: brevonctl token verify FILE"},
        {"token frobnicate", "unknown token command 'frobnicate'", "usage: brevonctl token read-memory"},
        {"project new --defaults --out x.bvp", "missing --id", "usage: brevonctl project new --id"},
        {"line report", "missing records DB", "usage: brevonctl line report [DB]"},
        {"frobnicate", "unknown command group 'frobnicate'", "usage: brevonctl project new|show|import"},
    };
    for (const auto& c : cases) {
        const RunResult r = Run(c.args);
        EXPECT_EQ(r.exit, 2) << c.args;
        EXPECT_NE(r.err.find(c.problem), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.usage), std::string::npos) << c.args << "\n" << r.err;
        size_t usages = 0;
        for (size_t at = r.err.find("usage: "); at != std::string::npos; at = r.err.find("usage: ", at + 1)) ++usages;
        EXPECT_EQ(usages, 1u) << c.args << "\n" << r.err;
        if (c.args != "frobnicate") {
            EXPECT_EQ(r.err.find("brevonctl help [GROUP"), std::string::npos) << "the program's usage: " << c.args;
        }
    }
    // --help of a command is its own usage too.
    const RunResult help = Run("token read-counters --help");
    EXPECT_EQ(help.exit, 0);
    EXPECT_EQ(help.out.rfind("usage: brevonctl token read-counters FILE [--counter N] [--json]", 0), 0u) << help.out;
    EXPECT_EQ(help.out.find("read-memory"), std::string::npos) << help.out;
}

TEST_F(CliToken, WrongProjectPasswordHasItsOwnExitCode) {
    const fs::path b = Save(Matching(), "b.bvp");
    std::ofstream(passwordFile) << "inne hasło\n";
    const RunResult r = Run(TokenCmd("read-memory", b));
    EXPECT_EQ(r.exit, 7);
    EXPECT_FALSE(r.err.empty());
}

}  // namespace
}  // namespace brevon
