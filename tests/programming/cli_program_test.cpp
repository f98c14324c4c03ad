// brevonctl token format | program, run as an operator would: the built
// brevonctl against the simulator on a private bench, project files made here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "files/project_file.h"
#include "programming/programming.h"
#include "sim/bench.h"
#include "support/brevonctl_run.h"
#include "support/sim_client.h"

namespace brevon {
namespace {

namespace fs = std::filesystem;
using test::MakeBlock;

constexpr uint32_t kId = 0x0A0B0C0D;
constexpr const char* kPassword = "hasło projektu";

using RunResult = test::CliRun;

class CountingRandom final : public RandomSource {
public:
    void GenerateRandomBlock(uint8_t out[16]) override {
        for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(++n_ * 41);
    }

private:
    uint8_t n_ = 0;
};

class CliProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        work = fs::path(dir.path()) / "work";
        fs::create_directories(work);
        passwordFile = work / "password.txt";
        std::ofstream(passwordFile) << kPassword << "\n";
        ASSERT_EQ(Run("sim remove 01020304").exit, 0);  // the bench's demo token
    }

    RunResult Run(const std::string& args) { return test::RunBrevonctl(args, work / "stderr.txt"); }

    // Default sizes (the simulator's default token), a few rows filled.
    fs::path SaveProject(uint32_t id = kId) {
        Project p;
        p.setProperties(DefaultProperties(id));
        p.RebuildTables();
        p.SetMemRow(0, MakeBlock(0x10).data(), 1);
        p.SetMemRow(15, MakeBlock(0xF0).data(), 0);
        p.SetCntRow(3, 0xBEEF, 0x03, 0x80);
        p.SetPassRow(0, MakeBlock(0xA0).data(), 0x7E, 0x3F);
        p.SetPassRow(5, MakeBlock(0xC0).data(), 0x00, 0x08);  // proven by the token's encryption
        p.SetPassRow(7, MakeBlock(0xB0).data(), 0x09, 0x01);
        const fs::path file = work / "project.bvp";
        CountingRandom random;
        const Result r = SaveProjectFile(p, file.string(), kPassword, random);
        EXPECT_TRUE(r.ok()) << r.message();
        return file;
    }
    std::string Verify(const fs::path& file, bool json = false) {
        return "token verify '" + file.string() + "' --password-file '" + passwordFile.string() + "'" +
               (json ? " --json" : "");
    }
    std::string TokenText(const std::string& name = "0A0B0C0D") {
        std::string text;
        EXPECT_TRUE(sim::Bench(dir.path()).readText(name, text));
        return text;
    }
    // Edits the token file the way a person with a text editor would.
    void EditTokenFile(const std::string& from, const std::string& to) {
        std::string text = TokenText();
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        ASSERT_EQ(sim::Bench(dir.path()).writeText("0A0B0C0D", text).text(), "");
    }
    std::string Program(const fs::path& file) {
        return "token program '" + file.string() + "' --password-file '" + passwordFile.string() + "'";
    }
    sim::SimToken Token(const std::string& name = "0A0B0C0D") {
        auto t = sim::Bench(dir.path()).load(name);
        if (!t) throw std::runtime_error("no token " + name);
        return *t;
    }
    static std::string StepLines(int steps) {
        std::string s;
        for (int i = 0; i < steps; ++i) s += std::string(kProgrammingStepCaptions[static_cast<size_t>(i)]) + " OK!\n";
        return s;
    }

    test::SimBenchDir dir;
    fs::path work;
    fs::path passwordFile;
};

TEST_F(CliProgramTest, FormatThenProgramWritesTheProject) {
    ASSERT_EQ(Run("sim add --id 0A.0B.0C.0D --programmed").exit, 0);
    RunResult r = Run("token format --id 0A.0B.0C.0D");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "Formatowanie Brevonu zakończone bez błędu\nNie widać bez zapisu: blokady zapisu sektorów; hasła 1-7 (klucze i prawa)\n");
    EXPECT_EQ(Token().state, sim::TokenState::Fresh);

    r = Run(Program(SaveProject()));
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, StepLines(8) + "Programowanie Tokenu zakończone poprawnie!\n");
    EXPECT_EQ(r.err, "");
    const sim::SimToken t = Token();
    EXPECT_EQ(t.state, sim::TokenState::Programmed);
    EXPECT_EQ(t.memory[0].data, MakeBlock(0x10));
    EXPECT_TRUE(t.memory[0].locked);
    EXPECT_EQ(t.memory[15].data, MakeBlock(0xF0));
    EXPECT_EQ(t.counters[3].value, 0xBEEF);
    EXPECT_EQ(t.passwords[7].key, MakeBlock(0xB0));
    EXPECT_EQ(t.passwords[7].config1, 0x09);

    // A second run finds the token programmed and writes nothing.
    const std::string before = sim::SerializeToken(Token());
    r = Run(Program(SaveProject()));
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, StepLines(1));
    EXPECT_NE(r.err.find("Przygotowanie do programowania: Brevon jest już zaprogramowany!\nProgramowanie Brevonu nie "
                         "zostanie zakończone!\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("stopped in step 2 of 8"), std::string::npos) << r.err;
    EXPECT_EQ(sim::SerializeToken(Token()), before);
}

TEST_F(CliProgramTest, FormatOptions) {
    ASSERT_EQ(Run("sim add --id 0A.0B.0C.0D --programmed").exit, 0);
    RunResult r = Run("token format --id 0A.0B.0C.0D --format-password 01.02.03.04.05");
    EXPECT_EQ(r.exit, 7);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Podano niepoprawne hasło formatowania Brevonu!\nBrevon nie został sformatowany!\n");
    EXPECT_EQ(Token().state, sim::TokenState::Programmed);

    r = Run("token format --id 0A.0B.0C.42 --match exact");
    EXPECT_EQ(r.exit, 4);
    EXPECT_EQ(r.err,
              "Brevon o podanym ID odbiorcy nie został odnaleziony!\nFormatowanie Brevonu nie zostanie "
              "przeprowadzone!\n");

    // A custom mask that leaves the differing bits out finds it; the new lowest byte comes with the ID.
    r = Run("token format --id 0A.0B.0C.4D --match 0F --format-password 12.34.56.78.9a");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Token().id(), 0x0A0B0C4Du);
    r = Run("token format --id 0A.0B.0C.01 --match ignore-low");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Token().id(), 0x0A0B0C01u);

    for (const char* bad : {"token format", "token format --id 0A.0B.0C", "token format --id 0A.0B.0C.0D --match all",
                            "token format --id 0A.0B.0C.0D --format-password 12.34"}) {
        EXPECT_EQ(Run(bad).exit, 2) << bad;
    }
}

TEST_F(CliProgramTest, FailureInTheMiddleSaysHowFarItGot) {
    ASSERT_EQ(Run("sim add --id 0A.0B.0C.0D --fresh").exit, 0);
    // Talks: step 2 = 1-3, step 3 open = 4, sectors from 5: refuse sector 15 (talk 20).
    ASSERT_EQ(Run("sim fault 0A0B0C0D --at 20 --status-byte 0x13").exit, 0);
    const RunResult r = Run(Program(SaveProject()));
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, StepLines(2));
    EXPECT_EQ(r.err,
              "Programowanie pamięci Brevonu: Brevon jest uszkodzony!\nProgramowanie Brevonu nie zostanie "
              "zakończone!\n"
              "Programming stopped in step 3 of 8 (Programowanie pamięci Brevonu:) at request 16 of 16; steps 1-2 "
              "completed, 15 request(s) of step 3 done. What was written stays on the token; format it before "
              "programming it again.\n");
    const sim::SimToken t = Token();
    EXPECT_EQ(t.memory[0].data, MakeBlock(0x10));  // kept, nothing rolled back
    EXPECT_EQ(t.memory[15].data, sim::MemoryEntry{}.data);
}

// brevonctl's JSON results are indented by two, one document per command.
// The result on one line, whatever its indentation, for comparing pieces of it.
std::string Compact(const std::string& out) { return nlohmann::ordered_json::parse(out).dump(); }

TEST_F(CliProgramTest, VerifyPassesOnTheProgrammedTokenAndNamesEachChangeMadeBehindItsBack) {
    ASSERT_EQ(Run("sim add --id 0A.0B.0C.0D --fresh").exit, 0);
    const fs::path file = SaveProject();
    ASSERT_EQ(Run(Program(file)).exit, 0);
    const std::string programmed = TokenText();

    RunResult r = Run(Verify(file, true));
    EXPECT_EQ(r.exit, 0) << r.err;
    // What only a write could show is listed row by row, never passed silently.
    EXPECT_EQ(Compact(r.out).rfind("{\"equal\":true,\"differences\":[],\"unprovable\":[{\"table\":\"memory\",\"index\":0,"
                          "\"what\":\"blokada zapisu\"},",
                          0),
              0u)
        << r.out;
    EXPECT_NE(Compact(r.out).find("{\"table\":\"counters\",\"index\":3,\"what\":\"konfiguracja poza prawem odczytu\"}"),
              std::string::npos);
    EXPECT_NE(Compact(r.out).find(",{\"table\":\"passwords\",\"index\":7,\"what\":\"klucz\"}]}"), std::string::npos);
    EXPECT_EQ(r.err, "");
    r = Run(Verify(file));
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out,
              "Brevon zgodny z projektem.\nNie można sprawdzić: sektor 0-15 (blokada zapisu); hasło 0-7 (prawa "
              "zapisu i konfiguracji, bit TOKEN, szyfrowany odczyt liczników); licznik 0-2, 4-7 (wartość: licznik "
              "bez prawa odczytu); licznik 0-7 (konfiguracja poza prawem odczytu); hasło 1-4, 6-7 (klucz)\n");
    EXPECT_EQ(TokenText(), programmed);  // reading and encrypting only

    EditTokenFile("memory.15=F0", "memory.15=00");
    EditTokenFile("counter.3=BEEF", "counter.3=BEF0");
    EditTokenFile("password.5=C0", "password.5=C1");
    const std::string edited = TokenText();
    r = Run(Verify(file, true));
    EXPECT_EQ(r.exit, 6);
    EXPECT_EQ(Compact(r.out).rfind("{\"equal\":false,\"differences\":["
                          "{\"table\":\"counters\",\"index\":3,\"what\":\"0xBEF0 zamiast 0xBEEF\"},"
                          "{\"table\":\"memory\",\"index\":15,\"what\":\"bajt 0: 0x00 zamiast 0xF0\"},"
                          "{\"table\":\"passwords\",\"index\":5,\"what\":\"inny klucz\"},"
                          "{\"table\":\"passwords\",\"index\":5,\"what\":\"sesja z tym hasłem nie działa: klucz "
                          "hasła 5 lub 7 inny niż w projekcie\"}],"
                          "\"unprovable\":[{",
                          0),
              0u)
        << r.out;
    r = Run(Verify(file));
    EXPECT_EQ(r.exit, 6);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Brevon różni się od projektu: licznik 3 (0xBEF0 zamiast 0xBEEF); sektor 15 (bajt 0: 0x00 zamiast "
              "0xF0); hasło 5 (inny klucz); hasło 5 (sesja z tym hasłem nie działa: klucz hasła 5 lub 7 inny niż "
              "w projekcie)\n");
    EXPECT_EQ(TokenText(), edited);

    // A property the search reports differs: named as such, not as a row.
    EditTokenFile("ram-size=1", "ram-size=2");
    r = Run(Verify(file, true));
    EXPECT_EQ(r.exit, 6);
    EXPECT_EQ(Compact(r.out).rfind("{\"equal\":false,\"differences\":["
                                   "{\"table\":\"properties\",\"index\":2,\"what\":\"pamięć ulotna: 2 zamiast 1\"},",
                                   0),
              0u)
        << r.out;

    // A token that is not there cannot be equal.
    ASSERT_EQ(Run("sim unplug 0A0B0C0D").exit, 0);
    r = Run(Verify(file, true));
    EXPECT_EQ(r.exit, 4);
    EXPECT_EQ(Compact(r.out), "{\"equal\":false,\"differences\":[],\"unprovable\":[]}");
    EXPECT_EQ(r.err, "Brevon o podanym ID odbiorcy nie został odnaleziony!\n");
    EXPECT_EQ(Run("token verify").exit, 2);
}

// A project made from a token has empty passwords: nothing in it can open a
// session. With no token at all this used to print "equal" and exit 0.
TEST_F(CliProgramTest, VerifyWithNothingToCheckOrNoTokenFails) {
    ASSERT_EQ(Run("sim add --id 0A.0B.0C.0D --fresh").exit, 0);
    const fs::path file = work / "from-token.bvp";
    RunResult r = Run("project new --id 0A.0B.0C.0D --from-token --out '" + file.string() + "' --password-file '" +
                      passwordFile.string() + "'");
    ASSERT_EQ(r.exit, 0) << r.err;
    r = Run(Program(file));
    ASSERT_EQ(r.exit, 0) << r.err;
    r = Run(Verify(file, true));
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(Compact(r.out).rfind("{\"equal\":false,\"differences\":[],\"unprovable\":[", 0), 0u) << r.out;
    EXPECT_EQ(r.err.rfind("Brevon nie został sprawdzony: żadnego sektora, licznika ani klucza hasła nie udało się "
                          "porównać z projektem!\nNie można sprawdzić: ",
                          0),
              0u)
        << r.err;
    r = Run(Verify(file));
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, "");

    ASSERT_EQ(Run("sim unplug 0A0B0C0D").exit, 0);
    r = Run(Verify(file, true));
    EXPECT_EQ(r.exit, 4);
    EXPECT_EQ(Compact(r.out), "{\"equal\":false,\"differences\":[],\"unprovable\":[]}");
    EXPECT_EQ(r.err, "Brevon o podanym ID odbiorcy nie został odnaleziony!\n");

    ASSERT_EQ(Run("sim plug 0A0B0C0D").exit, 0);
    ASSERT_EQ(Run("sim add --id 0A.0B.0C.0E --fresh").exit, 0);  // differs only in the ignored lowest byte
    r = Run(Verify(file));
    EXPECT_EQ(r.exit, 5);
    EXPECT_EQ(r.err, "Podłączono więcej niż jeden Brevon o podanym ID odbiorcy!\n");
}

// A programming run that stopped after the memory step leaves a fresh token
// holding data. A format whose request never reached it (the library still
// says "not connected") must not be reported done.
TEST_F(CliProgramTest, FormatOfAFreshTokenStillHoldingDataFails) {
    ASSERT_EQ(Run("sim add --id 0A.0B.0C.0D --fresh").exit, 0);
    // Talks: step 2 = 1-3, step 3 = 4-21 (open, 16 sectors, close), step 4 open = 22: refuse it.
    ASSERT_EQ(Run("sim fault 0A0B0C0D --at 22 --status-byte 0x13").exit, 0);
    RunResult r = Run(Program(SaveProject()));
    ASSERT_EQ(r.exit, 1);
    ASSERT_EQ(r.out, StepLines(3));
    ASSERT_EQ(Token().state, sim::TokenState::Fresh);
    ASSERT_EQ(Token().memory[0].data, MakeBlock(0x10));

    ASSERT_EQ(Run("sim fault 0A0B0C0D --on talk --at 1 --status 0x600").exit, 0);
    r = Run("token format --id 0A.0B.0C.0D");
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Brevon po formatowaniu nadal zawiera dane lub prawa sprzed formatowania!\nFormatowanie Brevonu nie "
              "zostało potwierdzone!\n");
    EXPECT_EQ(Token().memory[0].data, MakeBlock(0x10));  // confirming never writes

    // The real format wipes it, and then the same check confirms it.
    r = Run("token format --id 0A.0B.0C.0D");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "Formatowanie Brevonu zakończone bez błędu\nNie widać bez zapisu: blokady zapisu sektorów; hasła 1-7 (klucze i prawa)\n");
    EXPECT_EQ(Token().memory[0].data, sim::MemoryEntry{}.data);
}

TEST_F(CliProgramTest, FormatOfATokenPulledDuringTheRequestIsReportedFailed) {
    ASSERT_EQ(Run("sim add --id 0A.0B.0C.0D --programmed").exit, 0);
    ASSERT_EQ(Run("sim fault 0A0B0C0D --on talk --at 1 --unplug").exit, 0);
    RunResult r = Run("token format --id 0A.0B.0C.0D");
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Brevon nie został odnaleziony po formatowaniu!\nFormatowanie Brevonu nie zostało potwierdzone!\n");
    ASSERT_EQ(Run("sim plug 0A0B0C0D").exit, 0);
    EXPECT_EQ(Token().state, sim::TokenState::Programmed);

    // A library status that never reached the token: it is back at once, but not fresh.
    ASSERT_EQ(Run("sim fault 0A0B0C0D --on talk --at 1 --status 0x600").exit, 0);
    r = Run("token format --id 0A.0B.0C.0D");
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err,
              "Brevon po formatowaniu nie otwiera sesji z hasłem sformatowanego Brevonu!\nFormatowanie Brevonu nie "
              "zostało potwierdzone!\n");
    EXPECT_EQ(Token().state, sim::TokenState::Programmed);

    // Formatted, found again, and pulled at the confirmation's first read
    // (talk 1 the format, 2 the open, 3 the read): not connected, as reads say it.
    ASSERT_EQ(Run("sim fault 0A0B0C0D --on talk --at 3 --unplug").exit, 0);
    r = Run("token format --id 0A.0B.0C.0D");
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err,
              "Nie udało się sprawdzić Brevonu po formatowaniu: Wystąpił nierozpoznany błąd! (Brevon nie "
              "podłączony)\nFormatowanie Brevonu nie zostało potwierdzone!\n");
    EXPECT_EQ(Token().state, sim::TokenState::Fresh);
}

TEST_F(CliProgramTest, TokenThatReadsBackDifferentlyFailsTheRunAfterItsEightSteps) {
    ASSERT_EQ(Run("sim add --id 0A.0B.0C.0D --fresh").exit, 0);
    // The eight steps take talks 1-69 (step 2: 3, memory: 18, counters: 3 x 10,
    // passwords: 18); the read-back opens at 70 and reads counters 0-2 (each
    // refused as the project says, then closed and opened again: 71-79);
    // talk 80 is the read of counter 3, the one readable.
    ASSERT_EQ(Run("sim fault 0A0B0C0D --at 80 --status-byte 0x32").exit, 0);
    const RunResult r = Run(Program(SaveProject()));
    EXPECT_EQ(r.exit, 6);
    EXPECT_EQ(r.out, StepLines(8));  // never the finish line
    EXPECT_EQ(r.err,
              "Brevon różni się od projektu: licznik 3 (odczyt odrzucony: Operacja nie dozwolona!)\n"
              "All 8 steps completed, but the token read back afterwards is not as the project says; format it "
              "before programming it again.\n");
}

TEST_F(CliProgramTest, TwoMatchingTokensProgramNothing) {
    ASSERT_EQ(Run("sim add --id 0A.0B.0C.0D --fresh").exit, 0);
    ASSERT_EQ(Run("sim add --id 0A.0B.0C.0E --fresh").exit, 0);
    const RunResult r = Run(Program(SaveProject()));
    EXPECT_EQ(r.exit, 5);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Podłączono więcej niż jeden Brevon o podanym ID odbiorcy!\nProgramowanie Brevonu nie zostanie "
              "przeprowadzone!\nNothing was sent to a token.\n");
    EXPECT_EQ(Token().state, sim::TokenState::Fresh);
    EXPECT_EQ(Token().memory[0].data, sim::MemoryEntry{}.data);
}

TEST_F(CliProgramTest, NoMatchingTokenProgramsNothingAndSaysSoByItsExitCode) {
    ASSERT_EQ(Run("sim add --id 0A.0B.0D.0D --fresh").exit, 0);  // another ID: not ours
    const RunResult r = Run(Program(SaveProject()));
    EXPECT_EQ(r.exit, 4);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Brevon o podanym ID odbiorcy nie został odnaleziony!\nProgramowanie Brevonu nie zostanie "
              "przeprowadzone!\nNothing was sent to a token.\n");
}

TEST_F(CliProgramTest, WrongProjectPasswordStopsBeforeAnyToken) {
    ASSERT_EQ(Run("sim add --id 0A.0B.0C.0D --fresh").exit, 0);
    const fs::path file = SaveProject();
    std::ofstream(passwordFile) << "inne hasło\n";
    const RunResult r = Run(Program(file));
    EXPECT_EQ(r.exit, 7);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(Token().state, sim::TokenState::Fresh);
}

}  // namespace
}  // namespace brevon
