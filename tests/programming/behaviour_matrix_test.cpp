// Every verdict over every token behaviour the simulator can play: a token
// programmed with the project is equal whatever the token decides where the
// program may not rely on it; each change made behind the program's back is
// named where the behaviour lets it be seen and listed as not provable where
// it hides it; a genuine format is confirmed on every behaviour and a faked
// one never. Plus the verdicts that once rested on habits of our own
// simulator, each on the behaviour that showed it.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "programming/format.h"
#include "programming/programming.h"
#include "programming/verify.h"
#include "sim/token_behaviour.h"
#include "sim/token_text.h"
#include "support/fake_token.h"
#include "support/matrix_project.h"
#include "support/recording_ui.h"
#include "support/sim_client.h"
#include "support/sized_project.h"

namespace brevon {
namespace {

using sim::NamedBehaviour;
using sim::TokenBehaviour;
using test::CountingRandom;
using test::FakeTokenLibrary;
using test::FakeTokenState;
using test::MakeBlock;
using test::QuietObserver;
using test::RecordingUi;

constexpr uint32_t kId = test::kMatrixId;
constexpr uint32_t kMem = test::kMatrixMem, kCnt = test::kMatrixCnt, kPass = test::kMatrixPass;
const sim::Properties kProps{kId, kMem, 1, kMem, kPass, 15, kCnt, 10};

class NoNotice final : public FormatNotice {
public:
    void show(const std::string&) override {}
    void hide() override {}
};

Project MakeProject() { return test::MatrixProject(); }

std::string BehaviourName(const NamedBehaviour& b) {
    std::string name = b.name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class BehaviourTest : public ::testing::Test {
protected:
    FakeTokenState& addFresh(const TokenBehaviour& b, const sim::Properties& props = kProps) {
        FakeTokenState& t = fake.addToken(kId, true, props, b);
        t.formatPassword = Settings().defaultFormatPassword;
        return t;
    }
    ProgrammingResult program(const Project& p) {
        ProgrammingContext ctx{lib, random, ui, observer, {}};
        ProgrammingResult r = ProgramToken(ctx, p, kId);
        // The programming dialog's message, shown once the run has returned.
        if (!r.ok()) ShowOutcome(ui, r.outcome, "BrevonEdit", MessageOwner::ProgramInfoWindow);
        return r;
    }
    VerifyReport verify(const Project& p) {
        VerifyContext ctx{lib, random, ui};
        return VerifyToken(ctx, p, kId);
    }
    FormatOutcome format() {
        FormatRequest r;
        r.targetId = kId;
        r.mask = kMaskExact;
        r.password = Settings().defaultFormatPassword;
        r.caption = "BrevonEdit";
        r.random = &random;
        r.reappearMs = 0;
        NoNotice notice;
        const FormatResult result = FormatToken(lib, ui, notice, r);
        ShowOutcome(ui, result.outcome, r.caption, MessageOwner::FormatWindow);
        return result.kind;
    }

    FakeTokenLibrary fake;
    TokenLibraryTable lib = fake.table();
    Project project = MakeProject();
    RecordingUi ui;
    CountingRandom random;
    QuietObserver observer;
};

class EveryBehaviour : public BehaviourTest, public ::testing::WithParamInterface<NamedBehaviour> {};

TEST_P(EveryBehaviour, ProgrammedTokenPassesProgrammingsCheckAndVerifiesEqual) {
    addFresh(GetParam().behaviour);
    const ProgrammingResult programmed = program(project);
    ASSERT_TRUE(programmed.ok()) << ui.lastText();
    EXPECT_TRUE(programmed.verify.equal()) << DescribeDifferences(programmed.verify);
    EXPECT_EQ(fake.token().state, sim::TokenState::Programmed);

    const std::string before = sim::SerializeToken(fake.token());
    const VerifyReport r = verify(project);
    ASSERT_TRUE(r.completed) << r.outcome.message();
    EXPECT_TRUE(r.confirmed()) << VerifyResultText(r);
    EXPECT_EQ(VerifyResultText(r).rfind("Brevon zgodny z projektem.", 0), 0u) << VerifyResultText(r);
    EXPECT_EQ(sim::SerializeToken(fake.token()), before);  // verify never changes the token
}

TEST_P(EveryBehaviour, FreshTokenWithAPresetSlotBeyondTheTableFailsProgrammingsCheck) {
    sim::Properties props = kProps;
    props[4] = kPass + 1;
    FakeTokenState& t = addFresh(GetParam().behaviour, props);
    t.passwords[kPass].config1 = 0x7E;  // zero key, the programming rights
    t.passwords[kPass].config2 = 0x3F;
    const ProgrammingResult programmed = program(project);
    EXPECT_EQ(programmed.kind, ProgrammingOutcome::Mismatch);
    const std::string text = ui.lastText();
    EXPECT_TRUE(Contains(text, "tablica haseł: 7 zamiast 6")) << text;
    EXPECT_TRUE(Contains(text, "hasło 6 (prawo odczytu pamięci: Brevon pozwala, projekt nie)")) << text;
}

TEST_P(EveryBehaviour, GenuineFormatIsConfirmedAndAFakedOneNever) {
    addFresh(GetParam().behaviour);
    ASSERT_TRUE(program(project).ok()) << ui.lastText();
    // The library's "not connected" without the wipe: the token stays programmed.
    fake.formatLands = false;
    EXPECT_EQ(format(), FormatOutcome::NotConfirmed) << ui.lastText();
    EXPECT_EQ(ui.lastText(),
              "Brevon po formatowaniu nie otwiera sesji z hasłem sformatowanego Brevonu!\nFormatowanie Brevonu nie "
              "zostało potwierdzone!");
    fake.formatLands = true;
    EXPECT_EQ(format(), FormatOutcome::Formatted) << ui.lastText();
    EXPECT_EQ(ui.lastText().rfind("Formatowanie Brevonu zakończone bez błędu", 0), 0u);
    // Locks and the other slots' keys are out of sight on every token.
    EXPECT_TRUE(Contains(ui.lastText(), "Nie widać bez zapisu: blokady zapisu sektorów; hasła 1-5 (klucze i prawa)"))
        << ui.lastText();
    EXPECT_EQ(fake.token().state, sim::TokenState::Fresh);
    // And the formatted token takes the project again.
    EXPECT_TRUE(program(project).ok()) << ui.lastText();
}

INSTANTIATE_TEST_SUITE_P(Behaviours, EveryBehaviour, ::testing::ValuesIn(sim::NamedBehaviours()),
                         [](const auto& tp) { return BehaviourName(tp.param); });

// A change made to the programmed token behind the program's back.
struct Tamper {
    const char* name;
    std::function<void(FakeTokenState&)> edit;
    std::string found;  // in the verify text where the behaviour lets it be seen
    // Where the behaviour hides it: what verify lists as not provable instead.
    std::function<bool(const TokenBehaviour&)> hidden;
    std::string unprovable;
};

// Seen on every behaviour.
Tamper Shown(const char* name, std::function<void(FakeTokenState&)> edit, std::string found) {
    return {name, std::move(edit), std::move(found), [](const TokenBehaviour&) { return false; }, ""};
}

void Grow(FakeTokenState& t, size_t property) { t.properties[property] += 1; }

// A slot with the programming rights and a zero key, as a wiped slot holds.
PasswordEntry BackDoor() {
    PasswordEntry p;
    p.config1 = 0x7E;
    p.config2 = 0x3F;
    return p;
}

const Tamper kTampers[] = {
    Shown("SectorByte", [](FakeTokenState& t) { t.memory[2].data[5] ^= 0xFF; }, "sektor 2 (bajt 5: 0xCA zamiast 0x35)"),
    Shown("CounterValue", [](FakeTokenState& t) { t.counters[1].value = 0x2346; }, "licznik 1 (0x2346 zamiast 0x2345)"),
    Shown("PasswordKey", [](FakeTokenState& t) { t.passwords[2].key[15] ^= 0x01; }, "hasło 2 (inny klucz)"),
    // A ninth slot, as it were: a table larger than the project's with a preset back door in it.
    Shown("SlotBeyondTheTable",
          [](FakeTokenState& t) {
              Grow(t, 4);
              t.passwords.push_back(BackDoor());
          },
          "tablica haseł: 7 zamiast 6"),
    Shown("LargerMemory",
          [](FakeTokenState& t) {
              Grow(t, 1);
              t.memory.emplace_back();
          },
          "pamięć nieulotna: 5 zamiast 4"),
    Shown("LargerCounterTable",
          [](FakeTokenState& t) {
              Grow(t, 6);
              t.counters.emplace_back();
          },
          "tablica liczników: 4 zamiast 3"),
    Shown("OtherProtectedArea", [](FakeTokenState& t) { t.properties[3] = 2; }, "pamięć chroniona: 2 zamiast 4"),
    Shown("OtherRamSize", [](FakeTokenState& t) { Grow(t, 2); }, "pamięć ulotna: 2 zamiast 1"),
    Shown("OtherBitsPerPassword", [](FakeTokenState& t) { Grow(t, 5); }, "bity konfiguracji hasła: 16 zamiast 15"),
    Shown("OtherBitsPerCounter", [](FakeTokenState& t) { Grow(t, 7); }, "bity konfiguracji licznika: 11 zamiast 10"),
    // A counter reconfigured to count what verify does.
    Shown("CounterCountsMemoryReads",
          [](FakeTokenState& t) {
              t.counters[2].config1 = 0x5F;
              t.counters[2].config2 = 0x80;
          },
          "licznik 2 (liczy odczyty pamięci (0x3456, potem 0x3455))"),
    Shown("CounterCountsCipherUses",
          [](FakeTokenState& t) {
              t.counters[2].config1 = 0x1F;
              t.counters[2].config2 = 0x81;
          },
          "licznik 2 (liczy użycia szyfrowania (0x3456, potem 0x3455))"),
    Shown("UnusedSlotEnabled",
          [](FakeTokenState& t) {
              t.passwords[5].config1 = 0x7E;
              t.passwords[5].config2 = 0x3F;
          },
          "hasło 5 (prawo odczytu pamięci: Brevon pozwala, projekt nie)"),
    Shown("SlotLosesMemoryRead", [](FakeTokenState& t) { t.passwords[4].config1 = BRVNPC0_PASS_WRITE; },
          "hasło 4 (prawo odczytu pamięci: Brevon nie pozwala, projekt tak)"),
    // An unused slot's key: only a token that opens sessions with unused slots lets it show.
    {"UnusedSlotKey", [](FakeTokenState& t) { t.passwords[5].key[0] = 0x01; }, "inny niż w projekcie)",
     [](const TokenBehaviour& b) { return b.unusedSlot == TokenBehaviour::UnusedSlot::Refused; }, "hasło 1, 4-5 (klucz)"},
    // No read shows a lock.
    {"LockCleared", [](FakeTokenState& t) { t.memory[1].locked = false; }, "",
     [](const TokenBehaviour&) { return true; }, "sektor 0-3 (blokada zapisu)"},
};

class TamperEveryBehaviour : public BehaviourTest,
                             public ::testing::WithParamInterface<std::tuple<NamedBehaviour, Tamper>> {};

TEST_P(TamperEveryBehaviour, ChangeIsNamedWhereTheTokenLetsItShowAndListedWhereNot) {
    const auto& [named, tamper] = GetParam();
    addFresh(named.behaviour);
    ASSERT_TRUE(program(project).ok()) << ui.lastText();
    tamper.edit(fake.token());
    const uint16_t counterBefore = fake.token().counters[2].value;

    const VerifyReport r = verify(project);
    ASSERT_TRUE(r.completed) << r.outcome.message();
    const std::string text = VerifyResultText(r);
    if (tamper.hidden(named.behaviour)) {
        EXPECT_TRUE(r.equal()) << text;
        EXPECT_TRUE(Contains(text, "Nie można sprawdzić:")) << text;
        EXPECT_TRUE(Contains(text, tamper.unprovable)) << text;
    } else {
        EXPECT_FALSE(r.equal()) << text;
        EXPECT_EQ(text.rfind("Brevon różni się od projektu: ", 0), 0u) << text;
        EXPECT_TRUE(Contains(text, tamper.found)) << text;
    }
    // A counter that counts verify's requests is spent by one request at most.
    EXPECT_LE(static_cast<uint16_t>(counterBefore - fake.token().counters[2].value), 1) << text;
}

INSTANTIATE_TEST_SUITE_P(Behaviours, TamperEveryBehaviour,
                         ::testing::Combine(::testing::ValuesIn(sim::NamedBehaviours()), ::testing::ValuesIn(kTampers)),
                         [](const auto& tp) {
                             return BehaviourName(std::get<0>(tp.param)) + "_" + std::get<1>(tp.param).name;
                         });

// The verdicts that went wrong on tokens behaving otherwise than our
// simulator did, each on the behaviour that showed it.
class Reproductions : public BehaviourTest {
protected:
    static TokenBehaviour With(const char* name) { return *sim::ParseBehaviour(name); }
};

TEST_F(Reproductions, AnUnusedSlotThatOpensASessionIsNoBackDoor) {
    addFresh(With("unused-slot:opens"));
    const ProgrammingResult programmed = program(project);
    EXPECT_TRUE(programmed.ok()) << ui.lastText();
    const VerifyReport r = verify(project);
    EXPECT_TRUE(r.confirmed()) << VerifyResultText(r);
    EXPECT_FALSE(Contains(VerifyResultText(r), "otwiera sesję")) << VerifyResultText(r);
}

TEST_F(Reproductions, AFreshTokenGrantingNoRightsIsConfirmedFormatted) {
    addFresh(With("fresh-rights:none"));
    ASSERT_TRUE(program(project).ok()) << ui.lastText();
    EXPECT_EQ(format(), FormatOutcome::Formatted) << ui.lastText();
    EXPECT_EQ(ui.lastText(),
              "Formatowanie Brevonu zakończone bez błędu\nNie odczytano (Brevon odmówił): pamięć; klucz hasła 0\nNie "
              "widać bez zapisu: blokady zapisu sektorów; hasła 1-5 (klucze i prawa)");
}

TEST_F(Reproductions, VerifyComparesTheSearchsPropertiesAndProbesASlotBeyondTheTable) {
    addFresh({});
    ASSERT_TRUE(program(project).ok()) << ui.lastText();
    FakeTokenState& t = fake.token();
    t.properties[4] = kPass + 1;
    t.passwords.push_back(BackDoor());
    const VerifyReport r = verify(project);
    ASSERT_TRUE(r.completed) << r.outcome.message();
    const std::string text = VerifyResultText(r);
    EXPECT_FALSE(r.equal());
    EXPECT_TRUE(Contains(text, "tablica haseł: 7 zamiast 6")) << text;
    EXPECT_TRUE(Contains(text, "hasło 6 (prawo odczytu pamięci: Brevon pozwala, projekt nie)")) << text;
}

TEST_F(Reproductions, ACounterCountingVerifysReadsIsReportedAndBarelySpent) {
    addFresh({});
    ASSERT_TRUE(program(project).ok()) << ui.lastText();
    fake.token().counters[2].config1 = 0x5F;
    fake.token().counters[2].config2 = 0x80;
    const VerifyReport r = verify(project);
    ASSERT_TRUE(r.completed) << r.outcome.message();
    EXPECT_FALSE(r.equal());
    EXPECT_TRUE(Contains(VerifyResultText(r), "licznik 2 (liczy odczyty pamięci")) << VerifyResultText(r);
    EXPECT_EQ(fake.token().counters[2].value, 0x3455);  // one read, not seventeen
}

TEST_F(Reproductions, FormatConfirmationNamesAPulledTokenAndTakesARefusalForNotReadBack) {
    addFresh({});
    ASSERT_TRUE(program(project).ok()) << ui.lastText();
    // Pulled at the confirmation's first request: the session opens (talk 2), the read finds nothing.
    const int opens = fake.sessions;
    fake.faults.push_back({opens + 1, test::Phase::Request, 0, {test::FaultEffect::LibraryStatus, kStatusNotConnected}});
    EXPECT_EQ(format(), FormatOutcome::NotConfirmed);
    EXPECT_EQ(ui.lastText(),
              "Nie udało się sprawdzić Brevonu po formatowaniu: Wystąpił nierozpoznany błąd! (Brevon nie "
              "podłączony)\nFormatowanie Brevonu nie zostało potwierdzone!");

    // A request of the confirmation refused: not read back, and the token, never programmed, is formatted.
    fake.faults.clear();
    fake.faults.push_back({fake.sessions + 1, test::Phase::Request, 0, {test::FaultEffect::StatusByte, kReplyNotAllowed}});
    EXPECT_EQ(format(), FormatOutcome::Formatted) << ui.lastText();
    EXPECT_TRUE(Contains(ui.lastText(), "Nie odczytano (Brevon odmówił): pamięć")) << ui.lastText();
}

}  // namespace
}  // namespace brevon
