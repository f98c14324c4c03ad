// The eight-step programming run and its session against a scripted token library.
#include "programming/programming.h"

#include <gtest/gtest.h>

#include <functional>

#include "frame/frame.h"
#include "support/fake_token.h"
#include "support/sized_project.h"
#include "token/commands.h"
#include "token/exchange.h"

namespace brevon {
namespace {

using test::FakeTokenLibrary;
using test::FaultEffect;
using test::Phase;
using test::TalkFault;

constexpr uint32_t kOwner = 0x01020304;
constexpr const char* kCaption = "BrevonEdit";
// The clock handed to the contexts always returns this value, so each session opened here gets the
// same starting sequence number, 0x0001EF00, and the tests can state it outright.
constexpr uint32_t kTick = 0x0001E2A7;

class CountingRandom final : public RandomSource {
public:
    void GenerateRandomBlock(uint8_t out[16]) override {
        for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(next_ + i);
        next_ += 16;
    }

private:
    uint8_t next_ = 1;
};

// UI and observer events go into the fake's call log, so one sequence shows
// the order of everything; the program window's message for a failed run
// (ShowOutcome, as the dialog calls it once the run has returned) too.
class LogUi final : public UserInterface {
public:
    explicit LogUi(std::vector<std::string>& log) : log_(log) {}
    std::vector<Message> messages;
    void showMessage(const Message& m) override {
        messages.push_back(m);
        log_.push_back("message");
    }
    bool askYesNo(const Message&) override { return true; }
    void beep() override {}
    // Pumps are counted and not logged, so the expected call sequences in this file stay free of
    // them.
    void processEvents() override { ++pumps; }
    int pumps = 0;

private:
    std::vector<std::string>& log_;
};

class LogObserver final : public ProgrammingObserver {
public:
    explicit LogObserver(std::vector<std::string>& log) : log_(log) {}
    std::vector<int> steps;
    int requests = 0;
    std::function<void(int)> onRequest;  // called with the running request count
    void stepSucceeded(int step) override {
        steps.push_back(step);
        log_.push_back("S" + std::to_string(step));
    }
    void requestDone() override {
        ++requests;
        if (onRequest) onRequest(requests);
    }
    void finished() override { log_.push_back("finished"); }

private:
    std::vector<std::string>& log_;
};

// The seed gives the high digit and the index the low one: seed 0xA yields A0 to AF. Larger seeds
// are cut to a byte, so 0x77 yields 70 to 7F, the same block as seed 7.
std::array<uint8_t, 16> Block(uint8_t seed) {
    std::array<uint8_t, 16> b{};
    for (int i = 0; i < 16; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(seed * 16 + i);
    return b;
}

// Three memory sectors (the middle one locked), two counters, two passwords.
Project MakeProject(uint32_t memory = 3, uint32_t counters = 2, uint32_t passwords = 2) {
    Project p = test::SizedProject(kOwner, memory, counters, passwords);
    for (uint32_t i = 0; i < memory; ++i) p.SetMemRow(static_cast<uint8_t>(i), Block(static_cast<uint8_t>(i)).data(), i == 1);
    for (uint32_t i = 0; i < counters; ++i)
        p.SetCntRow(static_cast<uint8_t>(i), static_cast<uint16_t>(0x1234 + i), static_cast<uint8_t>(0x11 + i),
                    static_cast<uint8_t>(0x81 + i));
    for (uint32_t i = 0; i < passwords; ++i)
        p.SetPassRow(static_cast<uint8_t>(i), Block(static_cast<uint8_t>(0xA + i)).data(),
                     static_cast<uint8_t>(0x2E + i), static_cast<uint8_t>(0x07 + i));
    return p;
}

class ProgrammingTest : public ::testing::Test {
protected:
    FakeTokenLibrary fake;
    LogUi ui{fake.calls};
    LogObserver observer{fake.calls};
    CountingRandom random;
    TokenLibraryTable table = fake.table();
    // The scripted token speaks only the programming session; reading back is
    // tested against the simulator.
    ProgrammingContext ctx{table, random, ui, observer, [] { return kTick; }, false};

    ProgrammingResult run(const Project& project, uint32_t target = kOwner) {
        ProgrammingResult result = ProgramToken(ctx, project, target);
        if (!result.ok()) ShowOutcome(ui, result.outcome, kCaption, MessageOwner::ProgramInfoWindow);
        return result;
    }
    std::vector<uint8_t> opcodes() const {
        std::vector<uint8_t> out;
        for (const auto& r : fake.requests) out.push_back(r.opcode);
        return out;
    }
    // Every handle the library gave out came back.
    void expectReleased() const {
        EXPECT_EQ(fake.liveHandles(), 0);
        EXPECT_EQ(fake.frees, fake.findSuccesses);
    }
};

TEST_F(ProgrammingTest, WritesTheWholeProjectInStepOrder) {
    fake.addToken(kOwner);
    const Project project = MakeProject();
    const ProgrammingResult result = run(project);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.lastStep, 8);
    EXPECT_TRUE(ui.messages.empty());

    const std::vector<uint8_t> expected{0x43, 0x12, 0x13, 0x12, 0x37, 0x37, 0x34, 0x34, 0x36, 0x36, 0x41, 0x41, 0x42, 0x42};
    EXPECT_EQ(opcodes(), expected);
    for (size_t i = 0; i < fake.requests.size(); ++i) {
        EXPECT_EQ(fake.requests[i].control2, 0) << i;
        EXPECT_EQ(fake.requests[i].control3, 0) << i;
    }

    const auto& t = fake.token();
    const auto prepare = fake.requestsOf(Opcode::ProgramPrepare);
    ASSERT_EQ(prepare.size(), 1u);
    EXPECT_EQ(prepare[0].data[0], 0x7E);
    EXPECT_EQ(prepare[0].data[1], 0x3F);
    for (uint8_t i = 0; i < 3; ++i) {
        EXPECT_EQ(t.memory.at(i).data, Block(i));
        EXPECT_EQ(t.memory.at(i).locked, i == 1);
    }
    const auto counterPrepare = fake.requestsOf(Opcode::CntPrepare);
    ASSERT_EQ(counterPrepare.size(), 2u);
    for (uint8_t i = 0; i < 2; ++i) {
        EXPECT_EQ(counterPrepare[i].index, i);
        EXPECT_EQ(counterPrepare[i].data[0], 0x01);
        EXPECT_EQ(counterPrepare[i].data[1], 0x80);
        EXPECT_EQ(t.counters.at(i).value, 0x1234 + i);
        EXPECT_EQ(t.counters.at(i).config1, 0x11 + i);
        EXPECT_EQ(t.counters.at(i).config2, 0x81 + i);
        EXPECT_EQ(t.passwords.at(i).key, Block(static_cast<uint8_t>(0xA + i)));
        EXPECT_EQ(t.passwords.at(i).config1, 0x2E + i);
        EXPECT_EQ(t.passwords.at(i).config2, 0x07 + i);
    }
    // Writing passwords in the fresh state made the token a programmed one.
    EXPECT_FALSE(t.fresh());
    // Counter values travel low byte first.
    EXPECT_EQ(fake.requests[6].data[0], 0x34);
    EXPECT_EQ(fake.requests[6].data[1], 0x12);

    // Steps 2-6 one session each; 7 and 8 share the sixth.
    EXPECT_EQ(fake.sessions, 6);
    EXPECT_EQ(fake.countCalls("start"), 6);
    EXPECT_EQ(fake.countCalls("talk:02"), 6);
    EXPECT_EQ(fake.countCalls("end"), 6);
    EXPECT_EQ(fake.requests[11].session, 6);
    EXPECT_EQ(fake.requests[12].session, 6);

    // The handle is released before the finish is shown, after the last "OK!".
    EXPECT_EQ(observer.steps, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    ASSERT_GE(fake.calls.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(fake.calls.end() - 3, fake.calls.end()),
              (std::vector<std::string>{"S8", "free", "finished"}));
    EXPECT_EQ(observer.requests, 14);
    EXPECT_EQ(ui.pumps, 14 + 8);  // after each request and each step
    expectReleased();
}

TEST_F(ProgrammingTest, PasswordConfigurationContinuesThePasswordSession) {
    fake.addToken(kOwner);
    ASSERT_TRUE(run(MakeProject()).ok());
    // Between the last password and the first configuration: no close, no open.
    const auto last41 = std::find(fake.calls.rbegin(), fake.calls.rend(), "talk:41");
    // The last password is searched from the back and the first configuration from the front, so
    // the two mark the narrowest gap between the steps.
    const auto first42 = std::find(fake.calls.begin(), fake.calls.end(), "talk:42");
    ASSERT_NE(last41, fake.calls.rend());
    ASSERT_NE(first42, fake.calls.end());
    // base() of a reverse iterator points one past the element found, so the range starts right
    // after the last password request.
    const std::vector<std::string> between(last41.base(), first42);
    EXPECT_EQ(between, (std::vector<std::string>{"S7"}));
}

// Request 0 is the single one of step 2's session; requests 1 and 2 are the first two of step 3's.
// The number rises within a session and goes back to the start with the next one.
TEST_F(ProgrammingTest, FirstRequestOfASessionCarriesTheStartingSequenceNumberPlusOne) {
    fake.addToken(kOwner);
    ASSERT_TRUE(run(MakeProject()).ok());
    EXPECT_EQ(fake.requests[0].sequence, 0x0001EF01u);
    EXPECT_EQ(fake.requests[1].sequence, 0x0001EF01u);  // each session starts afresh
    EXPECT_EQ(fake.requests[2].sequence, 0x0001EF02u);
}

// The three counter steps have no rows, yet each still opens and closes its own session and
// reports success. The sessions therefore stay at six while the six counter requests disappear.
TEST_F(ProgrammingTest, ProjectWithoutCountersStillRunsTheCounterSteps) {
    fake.addToken(kOwner);
    const ProgrammingResult result = run(MakeProject(3, 0, 2));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(opcodes(), (std::vector<uint8_t>{0x43, 0x12, 0x13, 0x12, 0x41, 0x41, 0x42, 0x42}));
    EXPECT_EQ(fake.sessions, 6);
    EXPECT_EQ(fake.countCalls("talk:02"), 6);
    EXPECT_EQ(observer.steps, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    expectReleased();
}

TEST_F(ProgrammingTest, TokenWithAnotherLowestIdByteIsFoundAndProgrammed) {
    fake.addToken(0x010203AA);
    EXPECT_TRUE(run(MakeProject(), kOwner).ok());
    for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(fake.token().memory.at(i).data, Block(i));
}

TEST_F(ProgrammingTest, TokenThatIsNotFreshIsReportedAndNothingIsWritten) {
    fake.addToken(kOwner, /*fresh=*/false);
    const ProgrammingResult result = run(MakeProject());
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.failedStep, 2);
    EXPECT_EQ(result.lastStep, 1);
    EXPECT_EQ(result.stop, ProgrammingStop::Open);
    EXPECT_EQ(result.failure, ProgramFailure::Programmed);
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].text,
              "Przygotowanie do programowania: Brevon jest już zaprogramowany!\nProgramowanie Brevonu nie zostanie "
              "zakończone!\nJeśli poprzednie programowanie zostało przerwane, sformatuj Brevon przed ponownym programowaniem.");
    EXPECT_EQ(ui.messages[0].owner, MessageOwner::ProgramInfoWindow);
    EXPECT_EQ(ui.messages[0].caption, kCaption);
    EXPECT_EQ(ui.messages[0].icon, MessageIcon::Warning);
    EXPECT_TRUE(fake.requests.empty());
    EXPECT_EQ(result.outcome.code(), MessageId::TokenProgrammed);
    EXPECT_EQ(result.outcome.step(), "open");
    // The failed open of step 2 is closed silently, then the token is released; the message comes after.
    EXPECT_EQ(std::vector<std::string>(fake.calls.end() - 4, fake.calls.end()),
              (std::vector<std::string>{"talk:02", "end", "free", "message"}));
    expectReleased();
}

TEST_F(ProgrammingTest, TwoMatchingTokensProgramNothing) {
    fake.addToken(kOwner);
    fake.addToken(0x010203FF);  // differs only in the ignored lowest byte
    const ProgrammingResult result = run(MakeProject());
    EXPECT_EQ(result.kind, ProgrammingOutcome::SecondToken);
    EXPECT_EQ(result.lastStep, 0);
    EXPECT_EQ(result.failedStep, 1);
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].text,
              "Podłączono więcej niż jeden Brevon o podanym ID odbiorcy!\nProgramowanie Brevonu nie zostanie "
              "przeprowadzone!");
    EXPECT_EQ(result.outcome.step(), "search");
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"find1", "free", "message"}));
    EXPECT_TRUE(fake.requests.empty());
    expectReleased();
}

TEST_F(ProgrammingTest, NoMatchingTokenIsReported) {
    fake.addToken(0x01020404);
    const ProgrammingResult result = run(MakeProject());
    EXPECT_EQ(result.kind, ProgrammingOutcome::NotFound);
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].text,
              "Brevon o podanym ID odbiorcy nie został odnaleziony!\nProgramowanie Brevonu nie zostanie "
              "przeprowadzone!");
    EXPECT_EQ(result.outcome.code(), MessageId::ProgramNotFound);
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"find1", "find0", "message"}));
    expectReleased();
}

TEST_F(ProgrammingTest, EveryRowIsReadWhenItsRequestIsBuilt) {
    fake.addToken(kOwner);
    Project project = MakeProject();
    // After the first memory request, change the last sector and a counter still to come.
    observer.onRequest = [&](int n) {
        if (n != 2) return;
        project.SetMemRow(2, Block(0x77).data(), 1);
        project.SetCntRow(1, 0xBEEF, 0x01, 0x02);
    };
    ASSERT_TRUE(run(project).ok());
    EXPECT_EQ(fake.token().memory.at(2).data, Block(0x77));
    EXPECT_TRUE(fake.token().memory.at(2).locked);
    EXPECT_EQ(fake.token().counters.at(1).value, 0xBEEF);
    EXPECT_EQ(fake.token().counters.at(1).config1, 0x01);
    EXPECT_EQ(fake.token().counters.at(1).config2, 0x02);
}

TEST_F(ProgrammingTest, FailureInTheMiddleOfAStepKeepsEarlierRows) {
    fake.addToken(kOwner);
    // Memory session (the second), third sector refused.
    fake.faults.push_back(TalkFault{2, Phase::Request, 2, {FaultEffect::StatusByte, 0x44}});
    const ProgrammingResult result = run(MakeProject());
    EXPECT_EQ(result.failedStep, 3);
    EXPECT_EQ(result.lastStep, 2);
    EXPECT_EQ(result.stop, ProgrammingStop::Request);
    EXPECT_EQ(result.rowsWritten, 2u);
    EXPECT_EQ(result.rowsInStep, 3u);
    const auto& t = fake.token();
    EXPECT_EQ(t.passwords.at(0).config1, 0x7E);  // as prepared
    EXPECT_EQ(t.passwords.at(0).config2, 0x3F);
    // Nothing rolled back, nothing more written.
    EXPECT_EQ(t.memory.at(0).data, Block(0));
    EXPECT_EQ(t.memory.at(1).data, Block(1));
    EXPECT_EQ(t.memory.at(2).data, test::Block{});
    for (const auto& c : t.counters) EXPECT_EQ(c.value | c.config1 | c.config2, 0);
    EXPECT_EQ(t.passwords.at(1).key, test::Block{});
    EXPECT_TRUE(t.fresh());
    EXPECT_EQ(observer.steps, (std::vector<int>{1, 2}));
}

// ---- steps x fault kinds -------------------------------------------------------------

enum class Point { StartSession, Open, Request, Close, EndSession };

// One failure to inject: the step it hits, the point within that step, what goes wrong, and the
// failure the run must report.
struct FaultCase {
    int step;
    Point point;
    FaultEffect effect;  // for StartSession/EndSession only value (the library status) counts
    ProgramFailure failure;
};

// Builds a unique, readable test name such as Step3_Request_Byte_31. Both arrays are indexed by
// enumerator value, so their order must follow Point and FaultEffect::Kind; a new enumerator
// without a new entry would read past the end.
std::string Name(const FaultCase& c) {
    static const char* points[] = {"Start", "Open", "Request", "Close", "End"};
    static const char* kinds[] = {"Lib", "Byte", "ZeroCounter", "Counter", "Check", "Proposal"};
    char buf[96];
    std::snprintf(buf, sizeof buf, "Step%d_%s_%s_%X", c.step, points[static_cast<int>(c.point)],
                  kinds[static_cast<int>(c.effect.kind)], c.effect.value);
    return buf;
}

// GoogleTest finds this overload by argument lookup and prints the name in place of the raw bytes
// of the structure.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << Name(c); }

// Sizes of the project below; step 8's requests follow step 7's in the same session.
constexpr uint32_t kMem = 3, kCnt = 2, kPass = 2;

// Steps 4 to 6 walk the counters, and steps 7 and 8 fall to the default and walk the passwords.
// Step 1 has no rows and must not be passed.
uint32_t RowsOf(int step) {
    switch (step) {
    case 2: return 1;
    case 3: return kMem;
    case 4:
    case 5:
    case 6: return kCnt;
    default: return kPass;
    }
}
// Step 1 opens no session, so step 2 has session 1 and step 7 has session 6, which step 8 shares.
int SessionOf(int step) { return step <= 7 ? step - 1 : 6; }

// Crosses the steps with the effects possible at each point. Six steps open a session (11 effects
// and 2 start failures), seven send requests (11 effects) and six close one (3 effects and 1 end
// failure), giving 78 + 77 + 24 = 179 cases.
std::vector<FaultCase> AllFaultCases() {
    using K = FaultEffect::Kind;
    // The same number can mean different things by phase. Library status 0x800 is Busy while
    // opening but unrecognised later, and status byte 0x31 is unrecognised here but means
    // Programmed as an answer to a request.
    const std::vector<std::pair<FaultEffect, ProgramFailure>> openEffects{
        {{K::LibraryStatus, 0x500}, ProgramFailure::Hardware},  {{K::LibraryStatus, 0x700}, ProgramFailure::Access},
        {{K::LibraryStatus, 0x800}, ProgramFailure::Busy},      {{K::LibraryStatus, 0x123}, ProgramFailure::Unrecognised},
        {{K::Counter, 5}, ProgramFailure::Unrecognised},        {{K::BrokenCheck, 0}, ProgramFailure::Unrecognised},
        {{K::Proposal, 0}, ProgramFailure::Programmed},         {{K::Proposal, 2}, ProgramFailure::Programmed},
        {{K::StatusByte, 0x13}, ProgramFailure::Damaged},       {{K::StatusByte, 0x11}, ProgramFailure::Unrecognised},
        {{K::StatusByte, 0x31}, ProgramFailure::Unrecognised},
    };
    const std::vector<std::pair<FaultEffect, ProgramFailure>> requestEffects{
        {{K::LibraryStatus, 0x500}, ProgramFailure::Hardware},  {{K::LibraryStatus, 0x700}, ProgramFailure::Access},
        {{K::LibraryStatus, 0x800}, ProgramFailure::Unrecognised},
        {{K::LibraryStatus, 0x600}, ProgramFailure::Unrecognised},
        {{K::ZeroCounter, 0}, ProgramFailure::Programmed},      {{K::BrokenCheck, 0}, ProgramFailure::Unrecognised},
        {{K::StatusByte, 0x13}, ProgramFailure::Damaged},       {{K::StatusByte, 0x31}, ProgramFailure::Programmed},
        {{K::StatusByte, 0x32}, ProgramFailure::Programmed},    {{K::StatusByte, 0x33}, ProgramFailure::Unrecognised},
        {{K::StatusByte, 0x7F}, ProgramFailure::Unrecognised},
    };
    const std::vector<std::pair<FaultEffect, ProgramFailure>> closeEffects{
        {{K::LibraryStatus, 0x500}, ProgramFailure::Hardware},
        {{K::LibraryStatus, 0x700}, ProgramFailure::Access},
        {{K::LibraryStatus, 0x800}, ProgramFailure::Unrecognised},
    };
    std::vector<FaultCase> cases;
    for (int step = 2; step <= 8; ++step) {
        if (step != 8) {  // step 8 continues step 7's session
            for (const auto& [e, f] : openEffects) cases.push_back({step, Point::Open, e, f});
            cases.push_back({step, Point::StartSession, {K::LibraryStatus, 0x700}, ProgramFailure::Access});
            cases.push_back({step, Point::StartSession, {K::LibraryStatus, 0x400}, ProgramFailure::Unrecognised});
        }
        for (const auto& [e, f] : requestEffects) cases.push_back({step, Point::Request, e, f});
        if (step != 7) {  // step 7 leaves its session open for step 8
            for (const auto& [e, f] : closeEffects) cases.push_back({step, Point::Close, e, f});
            // The same status 0x700 is Access when starting a session fails but unrecognised when
            // ending one fails.
            cases.push_back({step, Point::EndSession, {K::LibraryStatus, 0x700}, ProgramFailure::Unrecognised});
        }
    }
    return cases;
}

class ProgrammingFaultTest : public ProgrammingTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ProgrammingFaultTest, OneStepPrefixedMessageAndTheHandleReleased) {
    const FaultCase& c = GetParam();
    fake.addToken(kOwner);
    const int session = SessionOf(c.step);
    // Requests fail at the step's last row, so the rows before it have gone through.
    const uint32_t row = RowsOf(c.step) - 1;
    const uint32_t requestInSession = c.step == 8 ? kPass + row : row;
    switch (c.point) {
    case Point::StartSession: fake.startStatus[session] = c.effect.value; break;
    case Point::EndSession: fake.endStatus[session] = c.effect.value; break;
    case Point::Open: fake.faults.push_back({session, Phase::Open, 0, c.effect}); break;
    case Point::Request: fake.faults.push_back({session, Phase::Request, requestInSession, c.effect}); break;
    case Point::Close: fake.faults.push_back({session, Phase::Close, 0, c.effect}); break;
    }

    const ProgrammingResult result = run(MakeProject(kMem, kCnt, kPass));

    EXPECT_EQ(result.kind, ProgrammingOutcome::Failed);
    EXPECT_EQ(result.failedStep, c.step);
    EXPECT_EQ(result.lastStep, c.step - 1);
    EXPECT_EQ(result.failure, c.failure);
    const ProgrammingStop stop = c.point == Point::StartSession ? ProgrammingStop::Open
                                 : c.point == Point::EndSession ? ProgrammingStop::Close
                                 : c.point == Point::Open       ? ProgrammingStop::Open
                                 : c.point == Point::Request    ? ProgrammingStop::Request
                                                                : ProgrammingStop::Close;
    EXPECT_EQ(result.stop, stop);
    if (stop == ProgrammingStop::Request) {
        EXPECT_EQ(result.rowsWritten, row);
    }

    ASSERT_EQ(ui.messages.size(), 1u);
    // A library status no sentence names (0x600, 0x400) is added in the library's words.
    std::string note;
    if (c.effect.kind == FaultEffect::Kind::LibraryStatus && c.point != Point::EndSession)
        note = LibraryStatusNote(ClassifyLibraryStatus(c.effect.value), c.effect.value);
    EXPECT_EQ(ui.messages[0].text, ProgramFailureText(c.failure, kProgrammingStepCaptions[c.step - 1], note));
    EXPECT_EQ(ui.messages[0].owner, MessageOwner::ProgramInfoWindow);
    EXPECT_EQ(ui.messages[0].caption, kCaption);
    EXPECT_EQ(result.outcome.step(), ProgrammingStopName(stop));
    EXPECT_EQ(fake.countCalls("finished"), 0);
    expectReleased();

    // After the failure: a silent close after a failed request (and after
    // step 2's failed open), nothing more after a failed open or close; then
    // the release, and only then the message.
    ASSERT_GE(fake.calls.size(), 3u);
    EXPECT_EQ(fake.calls.back(), "message");
    EXPECT_EQ(fake.calls[fake.calls.size() - 2], "free");
    const bool silentClose = stop == ProgrammingStop::Request || (stop == ProgrammingStop::Open && c.step == 2);
    int closesBefore = 0;  // the closes of the steps that went through (7 shares 8's)
    for (int step = 2; step < c.step; ++step) closesBefore += step == 7 ? 0 : 1;
    const int failingClose = c.point == Point::Close || c.point == Point::EndSession ? 1 : 0;
    EXPECT_EQ(fake.countCalls("talk:02"), closesBefore + failingClose + (silentClose ? 1 : 0));
    if (!silentClose && failingClose == 0) {
        EXPECT_NE(fake.calls[fake.calls.size() - 3], "talk:02");
    }
    // A failed close exchange never ends the library session; a good one does.
    if (c.point == Point::Close) {
        EXPECT_EQ(fake.countCalls("end"), session - 1);
    }
}

INSTANTIATE_TEST_SUITE_P(StepsByFaults, ProgrammingFaultTest, ::testing::ValuesIn(AllFaultCases()),
                         [](const auto& tp) { return Name(tp.param); });

// Uses one real caption and otherwise a short one, showing that the prefix is copied as given and
// does not depend on the step names.
TEST(ProgramFailureText, StepCaptionPrefixesEachMessage) {
    EXPECT_EQ(ProgramFailureText(ProgramFailure::Unrecognised, "Programowanie pamięci Brevonu:"),
              "Programowanie pamięci Brevonu: Wystąpił nierozpoznany błąd!\nProgramowanie Brevonu nie zostanie "
              "zakończone!");
    EXPECT_EQ(ProgramFailureText(ProgramFailure::Hardware, "X:"),
              "X: Wytąpił poważny problem ze sprzetem!\nProgramowanie Brevonu nie zostanie zakończone!");
    EXPECT_EQ(ProgramFailureText(ProgramFailure::Access, "X:"),
              "X: Wystąpił problem z dostępem do Brevonu!\nProgramowanie Brevonu nie zostanie zakończone!");
    EXPECT_EQ(ProgramFailureText(ProgramFailure::Busy, "X:"),
              "X: Brevon jest używany przez inny program!\nProgramowanie Brevonu nie zostanie zakończone!");
    EXPECT_EQ(ProgramFailureText(ProgramFailure::Damaged, "X:"),
              "X: Brevon jest uszkodzony!\nProgramowanie Brevonu nie zostanie zakończone!");
}

// ---- the session operations on their own -------------------------------------------

class ProgramSessionTest : public ::testing::Test {
protected:
    FakeTokenLibrary fake;
    CountingRandom random;
    TokenLibraryTable table = fake.table();
    ProgramSessionContext ctx{table, random, [] { return kTick; }};
    TokenSession session;

    void SetUp() override {
        fake.addToken(kOwner);
        // Takes the handle the way step 1 would. An assertion is used because the tests cannot go
        // on without a token.
        ASSERT_EQ(table.BRVN_FindToken(&session.tokenHandle, 10, kOwner, 0, 0, nullptr, nullptr), 0u);
    }
    // The handle is released here and not by the operations under test, which must leave it alone.
    void TearDown() override { table.BRVN_FreeToken(session.tokenHandle); }
};

TEST_F(ProgramSessionTest, NoOperationReleasesTheHandle) {
    ASSERT_TRUE(OpenProgramSession(ctx, session, "A:").ok());
    EXPECT_EQ(session.sequenceNumber, 0x0001EF00u);
    BuildCommand(session, Opcode::ProgramPrepare, 0, kProgramPreparePayload);
    ASSERT_TRUE(ProgramExchange(ctx, session, "A:").ok());
    ASSERT_TRUE(CloseProgramSession(ctx, session, "A:").ok());
    EXPECT_EQ(fake.countCalls("free"), 0);
    EXPECT_EQ(fake.liveHandles(), 1);
}

TEST_F(ProgramSessionTest, AFailedCloseIsAnOutcomeWordedForItsStepAndShowsNothing) {
    ASSERT_TRUE(OpenProgramSession(ctx, session, "A:").ok());
    fake.faults.push_back({1, Phase::Close, 0, {FaultEffect::LibraryStatus, 0x700}});
    EXPECT_FALSE(CloseProgramSession(ctx, session, {}).ok());
    EXPECT_EQ(ctx.lastFailure, ProgramFailure::Access);
    const Outcome closed = CloseProgramSession(ctx, session, "B:");
    EXPECT_FALSE(closed.ok());
    EXPECT_EQ(closed.message(),
              "B: Wystąpił problem z dostępem do Brevonu!\nProgramowanie Brevonu nie zostanie zakończone!");
    EXPECT_EQ(closed.code(), MessageId::TokenAccess);
    EXPECT_EQ(closed.libraryStatus(), std::optional<uint32_t>(0x700));
    EXPECT_EQ(fake.countCalls("end"), 0);
}

TEST_F(ProgramSessionTest, OpenReportsProgrammedEvenWithStatusByteZero) {
    fake.faults.push_back({1, Phase::Open, 0, {FaultEffect::Proposal, 3}});
    const Outcome opened = OpenProgramSession(ctx, session, "A:");
    EXPECT_FALSE(opened.ok());
    EXPECT_EQ(opened.message(), "A: Brevon jest już zaprogramowany!\nProgramowanie Brevonu nie zostanie zakończone!\n"
                                   "Jeśli poprzednie programowanie zostało przerwane, sformatuj Brevon przed ponownym programowaniem.");
}

}  // namespace
}  // namespace brevon
