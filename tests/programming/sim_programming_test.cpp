// Formatting and programming against the simulator (libbrevon.so, bound the
// way the program binds it), with its fault injection, on a private bench.
#include <gtest/gtest.h>

#include "programming/format.h"
#include "programming/programming.h"
#include "project/project_passwords.h"
#include "sim/bench.h"
#include "support/brevonctl_run.h"
#include "support/recording_ui.h"
#include "support/sim_bench_fixture.h"
#include "support/sim_client.h"
#include "support/sized_project.h"
#include "token/commands.h"
#include "token/session.h"

namespace brevon {
namespace {

using sim::Fault;
using sim::FaultCall;
using sim::FaultKind;
using sim::SimToken;
using test::MakeBlock;
using test::RecordingUi;

// The tests repeat this ID as text: "0A0B0C01" names the token on the bench and "0A.0B.0C.01" is
// what the command line is given. Change all of them together.
constexpr uint32_t kId = 0x0A0B0C01;
// Fixed numbers elsewhere depend on these sizes. The refused talk 7 in the mid-step test assumes
// three sectors, and the expected text for a format after step 6 lists two counters.
constexpr uint32_t kMem = 3, kCnt = 2, kPass = 2;

class FixedRandom final : public RandomSource {
public:
    // Repeatable bytes keep each run the same. The first block starts 31, 62, 93 and ends with 16
    // * 31 = 496, cut to 240. The counter wraps at 256, so the blocks repeat after 16 calls.
    void GenerateRandomBlock(uint8_t out[16]) override {
        for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(++n_ * 31);
    }

private:
    uint8_t n_ = 0;
};

class QuietObserver final : public ProgrammingObserver {
public:
    std::vector<int> steps;
    bool finishedSeen = false;
    void stepSucceeded(int step) override { steps.push_back(step); }
    void requestDone() override {}
    void finished() override { finishedSeen = true; }
};

class NoNotice final : public FormatNotice {
public:
    void show(const std::string&) override {}
    void hide() override {}
};

// A project whose passwords let the main window read memory and counters back afterwards.
Project MakeProject(uint32_t id = kId) {
    Project p = test::SizedProject(id, kMem, kCnt, kPass);
    for (uint8_t i = 0; i < kMem; ++i) p.SetMemRow(i, MakeBlock(static_cast<uint8_t>(0x10 * (i + 1))).data(), i == 1);
    for (uint8_t i = 0; i < kCnt; ++i)
        p.SetCntRow(i, static_cast<uint16_t>(0x1234 + 0x1111 * i), BRVNCC0_WRITE | BRVNCC0_READ, BRVNCC1_CONFIG_ENABLED);
    p.SetPassRow(0, MakeBlock(0xA0).data(), 0x7E, 0x3F);
    p.SetPassRow(1, MakeBlock(0xB0).data(), BRVNPC0_TOKEN | BRVNPC0_MEM_READ, BRVNPC1_CNT_READ);
    return p;
}

// The sizes come from the same constants as MakeProject, so the project's tables fit the token.
// The values are positional and must follow the field order of sim::Properties.
sim::Properties TokenProperties(uint32_t id) { return {id, kMem, 1, kMem, kPass, 15, kCnt, 10}; }

class SimProgrammingTest : public test::SimBenchFixture {
protected:
    // Only builds the token. A test must still put it on the bench, after adding any faults it
    // wants.
    SimToken fresh(uint32_t id = kId) { return sim::MakeFreshToken(id, TokenProperties(id)); }

    ProgrammingResult program(const Project& project) {
        ProgrammingContext ctx{DefaultTokenLibrary(), random, ui, observer, {}};
        return shown(ProgramToken(ctx, project, project.properties().OwnerID));
    }
    // The programming dialog shows a failed run's message once the run has returned.
    ProgrammingResult shown(ProgrammingResult r) {
        if (!r.ok()) ShowOutcome(ui, r.outcome, "BrevonEdit", MessageOwner::ProgramInfoWindow);
        return r;
    }
    FormatOutcome format(uint32_t target, uint8_t mask, const std::array<uint8_t, 5>& password) {
        FormatRequest r;
        r.targetId = target;
        r.mask = mask;
        r.password = password;
        r.caption = "BrevonEdit";
        NoNotice notice;
        const FormatResult result = FormatToken(DefaultTokenLibrary(), ui, notice, r);
        ShowOutcome(ui, result.outcome, r.caption, MessageOwner::FormatWindow);
        return result.kind;
    }

    // What the token holds equals the project, row by row.
    void expectHolds(const SimToken& t, const Project& p) {
        // Reads the simulator's own record rather than asking through a session, so it also sees
        // locks and configuration bytes that a read over the library does not return.
        for (uint8_t i = 0; i < kMem; ++i) {
            uint8_t data[16];
            uint8_t locked = 0;
            p.GetMemRow(i, data, locked);
            // The braces turn the index into an int, because a uint8_t would be printed as a
            // character.
            EXPECT_TRUE(std::equal(data, data + 16, t.memory[i].data.begin())) << "sector " << int{i};
            EXPECT_EQ(t.memory[i].locked, locked != 0) << "sector " << int{i};
        }
        for (uint8_t i = 0; i < kCnt; ++i) {
            uint32_t value = 0;
            uint8_t c1 = 0, c2 = 0;
            p.GetCntRow(i, value, c1, c2);
            EXPECT_EQ(t.counters[i].value, value);
            EXPECT_EQ(t.counters[i].config1, c1);
            EXPECT_EQ(t.counters[i].config2, c2);
        }
        for (uint8_t i = 0; i < kPass; ++i) {
            uint8_t key[16];
            uint8_t c1 = 0, c2 = 0;
            p.GetPassRow(i, key, c1, c2);
            EXPECT_TRUE(std::equal(key, key + 16, t.passwords[i].key.begin())) << "password " << int{i};
            EXPECT_EQ(t.passwords[i].config1, c1);
            EXPECT_EQ(t.passwords[i].config2, c2);
        }
    }

    RecordingUi ui;
    FixedRandom random;
    QuietObserver observer;
};

TEST_F(SimProgrammingTest, FormatThenProgramThenReadBackWithTheProjectPasswords) {
    put(sim::MakeProgrammedToken(kId, TokenProperties(kId)));
    ASSERT_EQ(format(kId, kMaskExact, Settings().defaultFormatPassword), FormatOutcome::Formatted);
    EXPECT_EQ(ui.lastText(), "Formatowanie Brevonu zakończone bez błędu\nNie widać bez zapisu: blokady zapisu sektorów; hasło 1 (klucz i prawa)");
    EXPECT_EQ(get("0A0B0C01").state, sim::TokenState::Fresh);

    const Project project = MakeProject();
    ui.messages.clear();
    ASSERT_TRUE(program(project).ok()) << ui.lastText();
    EXPECT_TRUE(ui.messages.empty());
    EXPECT_TRUE(observer.finishedSeen);
    const SimToken t = get("0A0B0C01");
    EXPECT_EQ(t.state, sim::TokenState::Programmed);
    expectHolds(t, project);

    // The main window's session opens with the project's own passwords and reads the same values.
    const ProjectPasswords passwords(project);
    SessionContext sc{DefaultTokenLibrary(), random, passwords, {}};
    TokenSession session;
    const Outcome opened = OpenTokenSession(sc, session, BRVNPC0_MEM_READ, 0);
    ASSERT_TRUE(opened.ok()) << opened.message();
    for (uint8_t i = 0; i < kMem; ++i) {
        BuildCommand(session, Opcode::MemRead, i);
        const Outcome read = TokenExchange(sc, session);
        ASSERT_TRUE(read.ok()) << read.message();
        EXPECT_TRUE(std::equal(session.replyData, session.replyData + 16, MakeBlock(static_cast<uint8_t>(0x10 * (i + 1))).begin()));
    }
    for (uint8_t i = 0; i < kCnt; ++i) {
        BuildCommand(session, Opcode::CntRead, i);
        const Outcome read = TokenExchange(sc, session);
        ASSERT_TRUE(read.ok()) << read.message();
        EXPECT_EQ(session.replyData[0] | (session.replyData[1] << 8), 0x1234 + 0x1111 * i);
    }
    CloseTokenSession(sc, session);
}

TEST_F(SimProgrammingTest, SecondRunOnAProgrammedTokenIsRefusedAndWritesNothing) {
    put(fresh());
    const Project project = MakeProject();
    ASSERT_TRUE(program(project).ok());
    // The serialized token covers its whole record, so one comparison at the end is enough to show
    // that nothing was written.
    const std::string before = sim::SerializeToken(get("0A0B0C01"));

    // The second project differs in sector 0. Running the same project again would write identical
    // data, and a write that slipped through would go unnoticed.
    Project other = MakeProject();
    other.SetMemRow(0, MakeBlock(0xEE).data(), 0);
    const ProgrammingResult second = program(other);
    EXPECT_EQ(second.failedStep, 2);
    EXPECT_EQ(second.failure, ProgramFailure::Programmed);
    // The successful first run shows no message, so the single one here belongs to the refused
    // run.
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].text,
              "Przygotowanie do programowania: Brevon jest już zaprogramowany!\nProgramowanie Brevonu nie zostanie "
              "zakończone!\nJeśli poprzednie programowanie zostało przerwane, sformatuj Brevon przed ponownym programowaniem.");
    EXPECT_EQ(sim::SerializeToken(get("0A0B0C01")), before);
}

TEST_F(SimProgrammingTest, WrongFormatPasswordLeavesTheTokenProgrammed) {
    put(sim::MakeProgrammedToken(kId, TokenProperties(kId)));
    // Works only while the default format password is something other than 1, 2, 3, 4, 5.
    EXPECT_EQ(format(kId, kMaskExact, {1, 2, 3, 4, 5}), FormatOutcome::WrongPassword);
    EXPECT_EQ(ui.lastText(), "Podano niepoprawne hasło formatowania Brevonu!\nBrevon nie został sformatowany!");
    EXPECT_EQ(get("0A0B0C01").state, sim::TokenState::Programmed);
}

TEST_F(SimProgrammingTest, FormatWithLowestByteIgnoredGivesTheNewLowestByte) {
    put(sim::MakeProgrammedToken(kId, TokenProperties(kId)));
    // Exact matching cannot find it under its future ID...
    EXPECT_EQ(format(0x0A0B0C7F, kMaskExact, Settings().defaultFormatPassword), FormatOutcome::NotFound);
    // ...ignoring the lowest byte finds it and gives it the new byte.
    ASSERT_EQ(format(0x0A0B0C7F, kMaskIgnoreLow, Settings().defaultFormatPassword), FormatOutcome::Formatted);
    // The bench still finds the token under the name it was put with, although its ID now ends in
    // 7F.
    EXPECT_EQ(get("0A0B0C01").id(), 0x0A0B0C7Fu);
    // And programming finds it by the project's ID, lowest byte ignored.
    ui.messages.clear();
    EXPECT_TRUE(program(MakeProject(kId)).ok()) << ui.lastText();
}

TEST_F(SimProgrammingTest, TwoMatchingTokensFormatAndProgramNothing) {
    put(fresh(kId));
    SimToken twin = fresh(0x0A0B0C99);
    put(twin);
    EXPECT_EQ(program(MakeProject()).kind, ProgrammingOutcome::SecondToken);
    EXPECT_EQ(format(kId, kMaskIgnoreLow, Settings().defaultFormatPassword), FormatOutcome::SecondToken);
    EXPECT_EQ(ui.messages.size(), 2u);
    EXPECT_EQ(sim::SerializeToken(get("0A0B0C01")), sim::SerializeToken(fresh(kId)));
    EXPECT_EQ(sim::SerializeToken(get("0A0B0C99")), sim::SerializeToken(twin));
}

TEST_F(SimProgrammingTest, MidStepFailureKeepsTheRowsWrittenBeforeIt) {
    SimToken t = fresh();
    // Talks: step 2 = 1..3, step 3 open = 4, sectors = 5, 6, 7: refuse the third sector.
    t.faults.push_back(Fault{FaultCall::Talk, FaultKind::StatusByte, 0x7F, 7});
    put(t);
    const ProgrammingResult r = program(MakeProject());
    EXPECT_EQ(r.failedStep, 3);
    EXPECT_EQ(r.stop, ProgrammingStop::Request);
    // Counts the rows of the failed step only: sectors 0 and 1. The password row written by step 2
    // is not included.
    EXPECT_EQ(r.rowsWritten, 2u);
    ASSERT_EQ(ui.messages.size(), 1u);
    // The refused status byte 0x7F has no failure of its own, so the general text is expected,
    // after the caption of step 3.
    EXPECT_EQ(ui.messages[0].text, ProgramFailureText(ProgramFailure::Unrecognised, "Programowanie pamięci Brevonu:"));
    const SimToken after = get("0A0B0C01");
    EXPECT_EQ(after.memory[0].data, MakeBlock(0x10));
    EXPECT_EQ(after.memory[1].data, MakeBlock(0x20));
    EXPECT_TRUE(after.memory[1].locked);
    // The refused sector still equals a default entry, so the request left no partial data behind.
    EXPECT_EQ(after.memory[2].data, sim::MemoryEntry{}.data);
    EXPECT_EQ(after.passwords[0].config1, 0x7E);  // step 2 stayed done
}

// Another process formats the token right after a given step, between two of
// programming's sessions; each step then still goes through on the fresh token.
class FormattingObserver final : public ProgrammingObserver {
public:
    FormattingObserver(int afterStep, std::string errFile) : afterStep_(afterStep), errFile_(std::move(errFile)) {}
    test::CliRun format;
    bool finishedSeen = false;
    void stepSucceeded(int step) override {
        if (step == afterStep_) format = test::RunBrevonctl("token format --id 0A.0B.0C.01", errFile_);
    }
    void requestDone() override {}
    void finished() override { finishedSeen = true; }

private:
    int afterStep_;
    std::string errFile_;
};

struct ConcurrentFormatCase {
    int afterStep;
    const char* firstDifference;  // the start of the message after the prefix
};

// The fixture already derives from the gtest base class, so only the parameter interface is added.
class ConcurrentFormatTest : public SimProgrammingTest, public ::testing::WithParamInterface<ConcurrentFormatCase> {};

TEST_P(ConcurrentFormatTest, FormatBetweenStepsFailsTheRunWithWhatDiffers) {
    const ConcurrentFormatCase& c = GetParam();
    put(fresh());
    const Project project = MakeProject();
    FormattingObserver formatter(c.afterStep, dir.path() + "/format-stderr.txt");
    ProgrammingContext ctx{DefaultTokenLibrary(), random, ui, formatter, {}};
    const ProgrammingResult r = shown(ProgramToken(ctx, project, kId));
    ASSERT_EQ(formatter.format.exit, 0) << formatter.format.err;  // the format did land

    EXPECT_EQ(r.kind, ProgrammingOutcome::Mismatch);
    EXPECT_EQ(r.stop, ProgrammingStop::Verify);
    EXPECT_EQ(r.lastStep, 8);
    EXPECT_FALSE(formatter.finishedSeen);
    EXPECT_EQ(r.outcome.step(), "verify");
    EXPECT_EQ(r.outcome.code(), MessageId::VerifyDifferent);
    ASSERT_EQ(ui.messages.size(), 1u);
    const std::string prefix = std::string("Brevon różni się od projektu: ") + c.firstDifference;
    EXPECT_EQ(ui.messages[0].text.rfind(prefix, 0), 0u) << ui.messages[0].text;
    EXPECT_EQ(ui.messages[0].owner, MessageOwner::ProgramInfoWindow);
    EXPECT_EQ(ui.messages[0].icon, MessageIcon::Warning);
    EXPECT_NE(ui.messages[0].text, kProgrammingFinished);
}

// Steps 4 to 6 write the counters. A format after step 3 is followed by them, so the counters
// match and sector 0 differs first. A format after step 6 erases both tables, and the message
// lists counters before sectors.
INSTANTIATE_TEST_SUITE_P(
    AfterStep, ConcurrentFormatTest,
    ::testing::Values(ConcurrentFormatCase{3, "sektor 0 (bajt 0: 0x00 zamiast 0x10"},
                      // The counter steps are gone too: their configuration no longer lets them be read.
                      ConcurrentFormatCase{6, "licznik 0 (odczyt odrzucony: Operacja nie dozwolona!); licznik 1 "
                                              "(odczyt odrzucony: Operacja nie dozwolona!); sektor 0"}),
    [](const auto& tp) { return "Step" + std::to_string(tp.param.afterStep); });

TEST_F(SimProgrammingTest, FormatBetweenTheFirstStepsIsOverwrittenAndTheRunSucceeds) {
    // After step 2 every later step writes what the format erased: the token
    // ends as the project says, and verification agrees.
    put(fresh());
    FormattingObserver formatter(2, dir.path() + "/format-stderr.txt");
    ProgrammingContext ctx{DefaultTokenLibrary(), random, ui, formatter, {}};
    const Project project = MakeProject();
    const ProgrammingResult r = ProgramToken(ctx, project, kId);
    ASSERT_EQ(formatter.format.exit, 0) << formatter.format.err;
    EXPECT_TRUE(r.ok()) << r.outcome.message();
    EXPECT_TRUE(r.verify.equal());
    expectHolds(get("0A0B0C01"), project);
}

// ---- steps x faults through the simulator -------------------------------------------

enum class Point { Start, Open, Request, Close, End };

struct SimFaultCase {
    int step;
    Point point;
    FaultKind kind;
    // Its meaning follows the kind: a library status for Status, the reply's status byte for
    // StatusByte. The other kinds leave it at 0.
    uint32_t value;
    ProgramFailure failure;
};

// gtest accepts only letters, digits and underscores in these names and needs them unique. Both
// arrays are indexed by enum value, so a change to Point or FaultKind must be repeated here. Step
// 2, Open, Status, 0x500 gives "Step2_Open_Status_500".
std::string Name(const SimFaultCase& c) {
    static const char* points[] = {"Start", "Open", "Request", "Close", "End"};
    static const char* kinds[] = {"Status", "Unplug", "BadCheck", "ReplyCounter", "StatusByte", "Proposal"};
    char buf[96];
    std::snprintf(buf, sizeof buf, "Step%d_%s_%s_%X", c.step, points[static_cast<int>(c.point)],
                  kinds[static_cast<int>(c.kind)], c.value);
    return buf;
}
// gtest finds this by argument type and prints the name in failure reports instead of the raw
// bytes of the struct.
void PrintTo(const SimFaultCase& c, std::ostream* os) { *os << Name(c); }

// One password row in step 2, three sectors in step 3, two counters in each of steps 4 to 6, two
// passwords in steps 7 and 8.
uint32_t RowsOf(int step) { return step == 2 ? 1 : step == 3 ? kMem : step <= 6 ? kCnt : kPass; }

// 1-based number of the talk at the open, the last request or the close of a step.
uint32_t TalkNumber(int step, Point point) {
    uint32_t n = 0;
    // Adds up the talks of the finished steps. Step 7 opens a session but leaves it open for step
    // 8, so it has one extra talk instead of two. For step 5 the sum is 3 + 5 + 4 = 12, which
    // makes its open talk 13.
    for (int s = 2; s < step; ++s) n += (s == 7 ? 1 : s == 8 ? 0 : 2) + RowsOf(s);  // open, rows, close
    switch (point) {
    case Point::Open: return n + 1;
    // Step 8 has no open of its own. Steps 2 to 7 take 23 talks, so its last request is 23 + 0 + 2
    // = 25 and its close is 26.
    case Point::Request: return n + (step == 8 ? 0 : 1) + RowsOf(step);
    default: return n + (step == 8 ? 0 : 1) + RowsOf(step) + 1;
    }
}

// Library sessions are started by steps 2-7 (step 8 continues the seventh).
uint32_t SessionNumber(int step) { return static_cast<uint32_t>(step <= 7 ? step - 1 : 6); }

std::vector<SimFaultCase> SimFaultCases() {
    std::vector<SimFaultCase> cases;
    // Steps 2 to 6 give 11 cases each, step 7 gives 9 and step 8 gives 7, 71 in all.
    for (int step = 2; step <= 8; ++step) {
        // Step 8 goes on in the session of step 7, so it has no start or open that could fail.
        if (step != 8) {
            cases.push_back({step, Point::Open, FaultKind::Status, 0x500, ProgramFailure::Hardware});
            cases.push_back({step, Point::Open, FaultKind::Proposal, 0, ProgramFailure::Programmed});
            cases.push_back({step, Point::Open, FaultKind::BadCheck, 0, ProgramFailure::Unrecognised});
            cases.push_back({step, Point::Start, FaultKind::Status, 0x700, ProgramFailure::Access});
        }
        cases.push_back({step, Point::Request, FaultKind::Status, 0x700, ProgramFailure::Access});
        cases.push_back({step, Point::Request, FaultKind::StatusByte, 0x31, ProgramFailure::Programmed});
        cases.push_back({step, Point::Request, FaultKind::ReplyCounter, 0, ProgramFailure::Programmed});
        cases.push_back({step, Point::Request, FaultKind::BadCheck, 0, ProgramFailure::Unrecognised});
        cases.push_back({step, Point::Request, FaultKind::Unplug, 0, ProgramFailure::Unrecognised});
        // Step 7 does not close or end its session, so a fault there would hit step 8 and be
        // reported under that step.
        if (step != 7) {
            cases.push_back({step, Point::Close, FaultKind::Status, 0x800, ProgramFailure::Unrecognised});
            cases.push_back({step, Point::End, FaultKind::Status, 0x123, ProgramFailure::Unrecognised});
        }
    }
    return cases;
}

class SimProgrammingFaultTest : public SimProgrammingTest, public ::testing::WithParamInterface<SimFaultCase> {};

TEST_P(SimProgrammingFaultTest, OneStepPrefixedMessageAndEverythingReleased) {
    const SimFaultCase& c = GetParam();
    SimToken t = fresh();
    Fault f;
    f.kind = c.kind;
    f.value = c.value;
    switch (c.point) {
    // Start and End faults are counted in sessions, all the others in talks, so the number must
    // match the call it is paired with.
    case Point::Start: f.call = FaultCall::Start; f.at = SessionNumber(c.step); break;
    case Point::End: f.call = FaultCall::End; f.at = SessionNumber(c.step); break;
    default: f.call = FaultCall::Talk; f.at = TalkNumber(c.step, c.point); break;
    }
    t.faults.push_back(f);
    put(t);

    const ProgrammingResult r = program(MakeProject());
    EXPECT_EQ(r.failedStep, c.step);
    // The last completed step is the one before the failure; for a fault in step 2 that is 1.
    EXPECT_EQ(r.lastStep, c.step - 1);
    EXPECT_EQ(r.failure, c.failure);
    // Request faults hit the last row of the step, so the rows before it count as written: 2 for
    // step 3, and 0 for step 2 with its single row.
    if (c.point == Point::Request) {
        EXPECT_EQ(r.rowsWritten, RowsOf(c.step) - 1);
    }
    ASSERT_EQ(ui.messages.size(), 1u);
    // The token pulled out mid-exchange: the library's words follow the sentence.
    const std::string note = c.kind == FaultKind::Unplug ? " (Brevon nie podłączony)" : "";
    // The captions are indexed from 0 and the steps from 1, so step 2 uses entry 1.
    EXPECT_EQ(ui.messages[0].text, ProgramFailureText(c.failure, kProgrammingStepCaptions[c.step - 1], note));
    EXPECT_FALSE(observer.finishedSeen);
}

// The name of each case becomes the test's suffix, such as Step8_Close_Status_800, and can be used
// to filter for it.
INSTANTIATE_TEST_SUITE_P(StepsByFaults, SimProgrammingFaultTest, ::testing::ValuesIn(SimFaultCases()),
                         [](const auto& tp) { return Name(tp.param); });

}  // namespace
}  // namespace brevon
