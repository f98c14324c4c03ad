// The token fault matrix: every operation that talks to a token, run against
// the simulator with one fault injected at each of its library calls in
// turn (each search, the session start, every exchange, the end of the
// session), for every kind of fault the bench can inject: the token pulled
// out, library statuses 0x500, 0x700, 0x800 and another, a broken reply check
// field, a zero and a foreign reply counter, each reply status byte the
// program names and one it does not, and a proposal outside the table.
//
// For each case: the expected message and no other, the session ended and the
// token handle released (the simulator counts both), nothing taken over from
// a refused reply, and no hang (a watchdog aborts a case that takes too long).
// The expected outcome is derived from the exchange's role and the fault, so
// the cases are generated, not listed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "programming/format.h"
#include "programming/programming.h"
#include "project/cell_format.h"
#include "project/new_project.h"
#include "project/project_passwords.h"
#include "project/token_operations.h"
#include "reliability/project_state.h"
#include "sim/bench.h"
#include "support/fake_token.h"
#include "support/recording_ui.h"
#include "support/sim_client.h"
#include "token/commands.h"
#include "token/exchange.h"

namespace brevon {
namespace {

using sim::FaultCall;
using sim::FaultKind;
using Msg = std::optional<std::string>;  // nullopt: the operation succeeds

constexpr const char* kCaption = "BrevonEdit";
constexpr uint32_t kId = 0x0A0B0C0D;

// ---- watchdog ---------------------------------------------------------------

// Aborts the process (failing the test) when one case runs longer than the
// limit: a hang must not stall the suite until ctest's own time-out.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void start(std::string what) {
        std::lock_guard lock(mutex_);
        what_ = std::move(what);
        since_ = std::chrono::steady_clock::now();
    }

private:
    void watch() {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            cv_.wait_for(lock, std::chrono::milliseconds(200));
            if (!stop_ && !what_.empty() && std::chrono::steady_clock::now() - since_ > limit_) {
                std::fprintf(stderr, "watchdog: \"%s\" still running after %lld s\n", what_.c_str(),
                             static_cast<long long>(limit_.count()));
                std::abort();
            }
        }
    }
    std::chrono::seconds limit_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::string what_;
    std::chrono::steady_clock::time_point since_;
    std::thread thread_;
};

// ---- faults and exchanges -----------------------------------------------------

struct InjectedFault {
    const char* name;
    FaultKind kind;
    uint32_t value;
    bool talkOnly;
};

const InjectedFault kFaults[] = {
    {"token pulled out", FaultKind::Unplug, 0, false},
    {"library status 0x500", FaultKind::Status, 0x500, false},
    {"library status 0x700", FaultKind::Status, 0x700, false},
    {"library status 0x800", FaultKind::Status, 0x800, false},
    {"library status 0x400", FaultKind::Status, 0x400, false},
    {"broken reply check field", FaultKind::BadCheck, 0, true},
    {"zero reply counter", FaultKind::ReplyCounter, 0, true},
    {"foreign reply counter", FaultKind::ReplyCounter, 0x00123456, true},
    {"status byte 0x11", FaultKind::StatusByte, 0x11, true},
    {"status byte 0x13", FaultKind::StatusByte, 0x13, true},
    {"status byte 0x31", FaultKind::StatusByte, 0x31, true},
    {"status byte 0x32", FaultKind::StatusByte, 0x32, true},
    {"status byte 0x33", FaultKind::StatusByte, 0x33, true},
    {"status byte 0x7F (unnamed)", FaultKind::StatusByte, 0x7F, true},
    {"proposal 200", FaultKind::Proposal, 200, true},
};

enum class Role { SecondSearch, Search, Start, Open, Request, Close, End };

const char* RoleName(Role r) {
    switch (r) {
        case Role::SecondSearch: return "search for a second token";
        case Role::Search: return "search";
        case Role::Start: return "session start";
        case Role::Open: return "session open";
        case Role::Request: return "request";
        case Role::Close: return "session close";
        case Role::End: return "session end";
    }
    return "?";
}

struct Exchange {
    FaultCall call;
    uint32_t at;  // the at-th call of its kind
    Role role;
    int step = 0;         // programming step, else 0
    int requestIndex = 0;  // 0-based among the requests of a main-window operation
};

bool Is(const InjectedFault& f, FaultKind kind, uint32_t value = 0) { return f.kind == kind && f.value == value; }
bool IsStatus(const InjectedFault& f) { return f.kind == FaultKind::Status || f.kind == FaultKind::Unplug; }
// The library status a fault makes the call return (the pulled-out token gives 0x600).
uint32_t StatusOf(const InjectedFault& f) { return f.kind == FaultKind::Unplug ? 0x600 : f.value; }

// ---- expected outcomes --------------------------------------------------------

// What follows "Wystąpił nierozpoznany błąd!" for a library status only the
// library names (a pulled-out token's 0x600, 0x400); the session start takes
// every status but 0x700 as such.
std::string Note(const InjectedFault& f) {
    return IsStatus(f) ? LibraryStatusNote(ClassifyLibraryStatus(StatusOf(f)), StatusOf(f)) : std::string();
}
std::string StartNote(const InjectedFault& f) {
    return StatusOf(f) == 0x700 ? std::string() : LibraryStatusNote(ExchangeFailure::LibraryError, StatusOf(f));
}

const std::string kHardware = "Wytąpił poważny problem ze sprzetem!";
const std::string kAccess = "Wystąpił problem z dostępem do Brevonu!";
const std::string kBusy = "Brevon jest używany przez inny program!";
const std::string kUnrecognised = "Wystąpił nierozpoznany błąd!";
const std::string kDamaged = "Brevon jest uszkodzony!";

// The main window's session.
Msg ExpectedMain(Role role, const InjectedFault& f) {
    switch (role) {
        case Role::SecondSearch:
            // A search that fails is no second token; a pulled-out token is then not found.
            if (f.kind == FaultKind::Unplug) return "Brevon o podanym ID odbiorcy nie został odnaleziony!";
            return std::nullopt;
        case Role::Search: return "Brevon o podanym ID odbiorcy nie został odnaleziony!";
        case Role::Start: return StatusOf(f) == 0x700 ? kAccess : kUnrecognised + StartNote(f);
        case Role::Open:
            if (IsStatus(f)) {
                switch (StatusOf(f)) {
                    case 0x500: return kHardware;
                    case 0x700: return kAccess;
                    case 0x800: return kBusy;
                    default: return kUnrecognised + Note(f);
                }
            }
            if (Is(f, FaultKind::ReplyCounter, 0)) return std::nullopt;  // the open reply has counter 0 anyway
            if (f.kind == FaultKind::Proposal) return "Brevon zaproponował hasło z poza tablicy!";
            if (f.kind == FaultKind::StatusByte && f.value == 0x13) return kDamaged;
            return kUnrecognised;
        case Role::Request:
            if (IsStatus(f)) {
                switch (StatusOf(f)) {
                    case 0x500: return kHardware;
                    case 0x700: return kAccess;
                    default: return kUnrecognised + Note(f);  // only the open names 0x800
                }
            }
            if (f.kind == FaultKind::Proposal) return std::nullopt;  // byte 1 of a reply is not read
            if (f.kind == FaultKind::StatusByte) {
                switch (f.value) {
                    case 0x13: return kDamaged;
                    case 0x31: return "Podane hasło nie może być użyte do tej operacji!";
                    case 0x32: return "Operacja nie dozwolona!";
                    case 0x33: return "Przekroczono dopuszczalną ilość operacji!";
                    default: return kUnrecognised;
                }
            }
            return kUnrecognised;
        case Role::Close:
        case Role::End: return std::nullopt;  // nothing of the close is judged
    }
    return kUnrecognised;
}

// The programming session; the message carries the step's caption.
Msg ExpectedProgramming(Role role, int step, const InjectedFault& f) {
    const auto in = [step](ProgramFailure failure, const std::string& note = {}) {
        return ProgramFailureText(failure, kProgrammingStepCaptions[static_cast<size_t>(step - 1)], note);
    };
    using enum ProgramFailure;
    switch (role) {
        case Role::SecondSearch:
            if (f.kind == FaultKind::Unplug) return std::string(kProgramMsgNotFound);
            return std::nullopt;
        case Role::Search: return std::string(kProgramMsgNotFound);
        case Role::Start: return StatusOf(f) == 0x700 ? in(Access) : in(Unrecognised, StartNote(f));
        case Role::Open:
            if (IsStatus(f)) {
                switch (StatusOf(f)) {
                    case 0x500: return in(Hardware);
                    case 0x700: return in(Access);
                    case 0x800: return in(Busy);
                    default: return in(Unrecognised, Note(f));
                }
            }
            if (Is(f, FaultKind::ReplyCounter, 0)) return std::nullopt;
            // Any proposal but 1 means "already programmed"; a fresh token
            // that refuses still proposes 1, so its status byte decides.
            if (f.kind == FaultKind::Proposal) return in(Programmed);
            if (f.kind == FaultKind::StatusByte && f.value == 0x13) return in(Damaged);
            return in(Unrecognised);
        case Role::Request:
            if (IsStatus(f)) {
                switch (StatusOf(f)) {
                    case 0x500: return in(Hardware);
                    case 0x700: return in(Access);
                    default: return in(Unrecognised, Note(f));
                }
            }
            if (Is(f, FaultKind::ReplyCounter, 0)) return in(Programmed);
            if (f.kind == FaultKind::Proposal) return std::nullopt;
            if (f.kind == FaultKind::StatusByte) {
                switch (f.value) {
                    case 0x13: return in(Damaged);
                    case 0x31:
                    case 0x32: return in(Programmed);
                    default: return in(Unrecognised);
                }
            }
            return in(Unrecognised);
        case Role::Close:
            if (!IsStatus(f)) return std::nullopt;  // the close reply is not read
            switch (StatusOf(f)) {
                case 0x500: return in(Hardware);
                case 0x700: return in(Access);
                default: return in(Unrecognised, Note(f));
            }
        case Role::End: return in(Unrecognised);
    }
    return in(Unrecognised);
}

// The success on the token formatted below, with what its confirmation cannot see.
const std::string kFormatted =
    std::string(kFormatMsgSuccess) + "\nNie widać bez zapisu: blokady zapisu sektorów; hasło 1 (klucz i prawa)";

// The format request: only the library status of the one exchange counts.
Msg ExpectedFormat(Role role, const InjectedFault& f) {
    switch (role) {
        case Role::SecondSearch:
            if (f.kind == FaultKind::Unplug) return std::string(kFormatMsgNotFound);
            return kFormatted;
        case Role::Search: return std::string(kFormatMsgNotFound);
        case Role::Start: return std::string(kFormatMsgSessionFailed);
        case Role::Open:  // the format request itself
            // The library's not-connected status is the format's claim of
            // success; a token pulled out at this moment gives the same status,
            // and so does a status that never reached the token. The token
            // must then come back, fresh: a pulled one is not found again, an
            // unformatted one refuses the formatted-token password.
            if (f.kind == FaultKind::Unplug) return std::string(kFormatMsgNotBack);
            if (IsStatus(f)) return StatusOf(f) == 0x600 ? kFormatMsgNotFresh : kFormatMsgUnrecognised;
            return kFormatted;  // the reply is never read
        case Role::End:  // formatted, then pulled before it could be found again
            if (f.kind == FaultKind::Unplug) return std::string(kFormatMsgNotBack);
            return kFormatted;
        default: return kFormatted;
    }
}

// ---- fixture -------------------------------------------------------------------

class TokenFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::SimLibrary::Get().reset();
        ASSERT_EQ(bench().ensureReady().text(), "");
        ASSERT_EQ(bench().remove("01020304").text(), "");  // the bench's demo token
    }
    void TearDown() override {
        EXPECT_EQ(test::SimLibrary::Get().openHandleCount(), 0u);
        EXPECT_EQ(test::SimLibrary::Get().startedSessionCount(), 0u);
        test::SimLibrary::Get().reset();
    }

    sim::Bench bench() const { return sim::Bench(dir.path()); }
    void put(const sim::SimToken& t) {
        ASSERT_EQ(bench().save(t).text(), "");
    }
    sim::SimToken stored(const std::string& name) const {
        auto t = bench().load(name);
        if (!t) throw std::runtime_error("token file missing: " + name);
        return *t;
    }

    // How often a run calls each library function on the token: faults that
    // never fire count the calls for us.
    std::array<uint32_t, 4> countCalls(sim::SimToken token, const std::function<void()>& run) {
        token.faults.clear();
        for (FaultCall call : {FaultCall::Find, FaultCall::Start, FaultCall::Talk, FaultCall::End})
            token.faults.push_back(sim::Fault{call, FaultKind::Status, 0x500, 1000000, 0, false});
        put(token);
        run();
        std::array<uint32_t, 4> counts{};
        for (const auto& f : stored(token.name).faults) counts[static_cast<size_t>(f.call)] = f.seen;
        return counts;
    }

    // One case: a clean token with the fault waiting, the run, then the
    // checks every case shares. Returns false when any of them failed.
    // `expected` is the one message the run must show (none when nullopt);
    // `succeeds` whether the run must report success (default: no message).
    bool runCase(const sim::SimToken& token, const Exchange& x, const InjectedFault& f, const Msg& expected,
                 const std::function<bool()>& run, const std::function<void(bool failed)>& extraChecks = {},
                 std::optional<bool> succeeds = std::nullopt) {
        const std::string what = std::string(RoleName(x.role)) + " #" + std::to_string(x.at) +
                                 (x.step ? " (step " + std::to_string(x.step) + ")" : "") + ", " + f.name;
        SCOPED_TRACE(what);
        watchdog.start(what);
        sim::SimToken t = token;
        t.faults = {sim::Fault{x.call, f.kind, f.value, x.at, 0, false}};
        put(t);
        ui.messages.clear();
        const int failuresBefore = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        const bool succeeded = run();
        EXPECT_EQ(succeeded, succeeds.value_or(!expected.has_value()));
        if (expected) {
            EXPECT_EQ(ui.messages.size(), 1u);
            if (!ui.messages.empty()) {
                EXPECT_EQ(ui.messages.front().text, *expected);
            }
        } else {
            EXPECT_EQ(ui.messages.size(), 0u) << ui.lastText();
        }
        EXPECT_EQ(test::SimLibrary::Get().openHandleCount(), 0u) << "token handle not released";
        EXPECT_EQ(test::SimLibrary::Get().startedSessionCount(), 0u) << "library session not ended";
        if (extraChecks) extraChecks(!succeeded);
        ++cases;
        return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() == failuresBefore;
    }

    test::SimBenchDir dir;
    test::FixedRandom random;
    test::RecordingUi ui;
    // A main-window operation's result, its failure shown as the main window shows it.
    OperationResult shownOnMain(const OperationOutcome& o) {
        ShowOutcome(ui, o.outcome, kCaption, MessageOwner::MainWindow);
        return o.result;
    }
    Watchdog watchdog{std::chrono::seconds(10)};
    size_t cases = 0;
};

// ---- the main window's operations ------------------------------------------

constexpr uint32_t kSectors = 3, kPasswords = 4, kCounters = 3;

enum class Effect { ReadsRows, ReadsOneRow, WritesOnly, Output };

struct MainOp {
    const char* name;
    Table table;      // the table it reads from or writes to
    uint32_t requests;  // exchanges between the open and the close
    Effect effect;
    std::function<OperationOutcome(TokenOperationContext&, Project&, test::RecordingProgress&, uint8_t out[16])> run;
};

// Test names and failure reports show the operation's name.
void PrintTo(const MainOp& op, std::ostream* os) { *os << op.name; }

const uint8_t kBlock[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

const MainOp kMainOps[] = {
    {"ReadAllMemory", Table::Memory, kSectors, Effect::ReadsRows,
     [](TokenOperationContext& c, Project& p, test::RecordingProgress& g, uint8_t*) { return ReadAllMemory(c, p, g); }},
    {"WriteAllMemory", Table::Memory, kSectors, Effect::WritesOnly,
     [](TokenOperationContext& c, Project& p, test::RecordingProgress& g, uint8_t*) { return WriteAllMemory(c, p, g); }},
    {"ReadAllCounters", Table::Counters, kCounters, Effect::ReadsRows,
     [](TokenOperationContext& c, Project& p, test::RecordingProgress& g, uint8_t*) { return ReadAllCounters(c, p, g); }},
    {"WriteAllCounters", Table::Counters, kCounters, Effect::WritesOnly,
     [](TokenOperationContext& c, Project& p, test::RecordingProgress& g, uint8_t*) { return WriteAllCounters(c, p, g); }},
    {"WriteAllCounterConfig", Table::Counters, kCounters, Effect::WritesOnly,
     [](TokenOperationContext& c, Project& p, test::RecordingProgress& g, uint8_t*) {
         return WriteAllCounterConfig(c, p, g);
     }},
    {"ReadMemoryRow", Table::Memory, 1, Effect::ReadsOneRow,
     [](TokenOperationContext& c, Project& p, test::RecordingProgress&, uint8_t*) { return ReadMemoryRow(c, p, 1); }},
    {"WriteMemoryRow", Table::Memory, 1, Effect::WritesOnly,
     [](TokenOperationContext& c, Project& p, test::RecordingProgress&, uint8_t*) { return WriteMemoryRow(c, p, 1); }},
    {"ReadCounterRow", Table::Counters, 1, Effect::ReadsOneRow,
     [](TokenOperationContext& c, Project& p, test::RecordingProgress&, uint8_t*) { return ReadCounterRow(c, p, 1); }},
    {"WriteCounterRow", Table::Counters, 1, Effect::WritesOnly,
     [](TokenOperationContext& c, Project& p, test::RecordingProgress&, uint8_t*) { return WriteCounterRow(c, p, 1); }},
    {"WriteCounterConfigRow", Table::Counters, 1, Effect::WritesOnly,
     [](TokenOperationContext& c, Project& p, test::RecordingProgress&, uint8_t*) {
         return WriteCounterConfigRow(c, p, 1);
     }},
    {"IncrementCounterRow", Table::Counters, 1, Effect::ReadsOneRow,
     [](TokenOperationContext& c, Project& p, test::RecordingProgress&, uint8_t* out) {
         uint16_t v = 0;
         const auto r = IncrementCounterRow(c, p, 1, v);
         std::memcpy(out, &v, sizeof v);
         return r;
     }},
    {"DecrementCounterRow", Table::Counters, 1, Effect::ReadsOneRow,
     [](TokenOperationContext& c, Project& p, test::RecordingProgress&, uint8_t* out) {
         uint16_t v = 0;
         const auto r = DecrementCounterRow(c, p, 1, v);
         std::memcpy(out, &v, sizeof v);
         return r;
     }},
    {"ReadCounterEncrypted", Table::Counters, 1, Effect::Output,
     [](TokenOperationContext& c, Project& p, test::RecordingProgress&, uint8_t* out) {
         return ReadCounterEncrypted(c, p, 1, 0, out);
     }},
    {"EncryptBlock", Table::Passwords, 1, Effect::Output,
     [](TokenOperationContext& c, Project& p, test::RecordingProgress&, uint8_t* out) {
         return EncryptBlock(c, p, 0, kBlock, out);
     }},
    {"DecryptBlock", Table::Passwords, 1, Effect::Output,
     [](TokenOperationContext& c, Project& p, test::RecordingProgress&, uint8_t* out) {
         return DecryptBlock(c, p, 0, kBlock, out);
     }},
};

class MainOperationFaults : public TokenFaultTest, public ::testing::WithParamInterface<MainOp> {
protected:
    void SetUp() override {
        TokenFaultTest::SetUp();
        const sim::Properties props{kId, kSectors, 1, 2, kPasswords, 15, kCounters, 10};
        token = sim::MakeProgrammedToken(kId, props);
        project.setProperties(DefaultProperties(kId));
        {
            TokenProperties edited = project.properties();
            for (size_t i = 0; i < 8; ++i) edited[i] = props[i];
            project.setProperties(edited);
        }
        project.RebuildTables();
        // Password 0 has every right; password 1 is one the token may propose itself.
        const std::pair<uint8_t, uint8_t> rights[kPasswords] = {{0xFE, 0xFF}, {0xFF, 0xFF}, {0x08, 0x01}, {0x10, 0x02}};
        for (uint8_t i = 0; i < kPasswords; ++i) {
            token.passwords[i] = {test::MakeBlock(static_cast<uint8_t>(0x20 * (i + 1))), rights[i].first,
                                  rights[i].second};
            project.SetPassRow(i, token.passwords[i].key.data(), rights[i].first, rights[i].second);
        }
        // Counters that allow every operation and wrap instead of stopping.
        for (uint8_t i = 0; i < kCounters; ++i) {
            token.counters[i] = {static_cast<uint16_t>(0x1000 + i), 0x1F, 0x80};
            project.SetCntRow(i, static_cast<uint16_t>(0x2000 + i), 0x1F, 0x80);
        }
        for (uint8_t i = 0; i < kSectors; ++i) {
            token.memory[i].data = test::MakeBlock(static_cast<uint8_t>(0x40 + i));
            project.SetMemRow(i, test::MakeBlock(static_cast<uint8_t>(0x90 + i)).data(), 0);
        }
    }

    sim::SimToken token;
    Project project;
};

// The cells of one table row, to see that a refused reply changed nothing in it.
std::vector<std::string> RowCells(const Project& p, Table t, uint32_t entry) {
    std::vector<std::string> cells;
    for (int c = 0; c < TableColumnCount(t); ++c) cells.push_back(CellText(p, t, c, static_cast<int>(entry) + 1));
    return cells;
}

TEST_P(MainOperationFaults, EveryFaultAtEveryExchange) {
    const MainOp& op = GetParam();
    const TokenLibraryTable lib = test::SimLibrary::Get().table();

    // A clean run first: it succeeds, and tells how many calls of each kind there are.
    Project pristine = project;
    const auto counts = countCalls(token, [&] {
        Project p = pristine;
        TokenOperationContext ctx{lib, random, ui, {}};
        test::RecordingProgress progress;
        uint8_t out[16];
        ASSERT_EQ(shownOnMain(op.run(ctx, p, progress, out)), OperationResult::Done) << ui.lastText();
    });
    ASSERT_TRUE(ui.messages.empty()) << ui.lastText();
    ASSERT_EQ(counts[static_cast<size_t>(FaultCall::Find)], 2u);
    ASSERT_EQ(counts[static_cast<size_t>(FaultCall::Start)], 1u);
    ASSERT_EQ(counts[static_cast<size_t>(FaultCall::Talk)], op.requests + 2);
    ASSERT_EQ(counts[static_cast<size_t>(FaultCall::End)], 1u);

    std::vector<Exchange> exchanges = {{FaultCall::Find, 1, Role::SecondSearch},
                                       {FaultCall::Find, 2, Role::Search},
                                       {FaultCall::Start, 1, Role::Start},
                                       {FaultCall::Talk, 1, Role::Open}};
    for (uint32_t r = 0; r < op.requests; ++r)
        exchanges.push_back({FaultCall::Talk, 2 + r, Role::Request, 0, static_cast<int>(r)});
    exchanges.push_back({FaultCall::Talk, op.requests + 2, Role::Close});
    exchanges.push_back({FaultCall::End, 1, Role::End});

    size_t failed = 0;
    for (const Exchange& x : exchanges) {
        for (const InjectedFault& f : kFaults) {
            if (f.talkOnly && x.call != FaultCall::Talk) continue;
            Project p = pristine;
            TokenOperationContext ctx{lib, random, ui, {}};
            test::RecordingProgress progress;
            uint8_t out[16];
            std::memset(out, 0xEE, sizeof out);
            const bool ok = runCase(
                token, x, f, ExpectedMain(x.role, f),
                [&] { return shownOnMain(op.run(ctx, p, progress, out)) == OperationResult::Done; },
                [&](bool opFailed) {
                    EXPECT_FALSE(progress.visible()) << "progress window left open";
                    if (!opFailed) return;
                    // Nothing of a refused reply, nor of anything after it, is taken over.
                    switch (op.effect) {
                        case Effect::ReadsRows:
                            for (uint32_t r = x.role == Role::Request ? static_cast<uint32_t>(x.requestIndex) : 0;
                                 r < op.requests; ++r)
                                EXPECT_EQ(RowCells(p, op.table, r), RowCells(pristine, op.table, r)) << "row " << r;
                            break;
                        case Effect::ReadsOneRow:
                        case Effect::WritesOnly:
                            EXPECT_EQ(test::ProjectState(p), test::ProjectState(pristine));
                            break;
                        case Effect::Output:
                            for (uint8_t b : out) EXPECT_EQ(b, 0xEE) << "output written by a failed operation";
                            break;
                    }
                });
            failed += ok ? 0 : 1;
            if (failed > 20) FAIL() << "stopping after 20 failing cases";
        }
    }
    std::printf("%s: %zu fault cases\n", op.name, cases);
}

INSTANTIATE_TEST_SUITE_P(Operations, MainOperationFaults, ::testing::ValuesIn(kMainOps),
                         [](const ::testing::TestParamInfo<MainOp>& param) { return std::string(param.param.name); });


// ---- programming ------------------------------------------------------------------

class SilentObserver final : public ProgrammingObserver {
public:
    int finished_ = 0;
    void stepSucceeded(int) override {}
    void requestDone() override {}
    void finished() override { ++finished_; }
};

TEST_F(TokenFaultTest, ProgrammingEveryFaultAtEveryExchangeOfEveryStep) {
    constexpr uint32_t kMem = 2, kCnt = 2, kPass = 2;
    const sim::Properties props{kId, kMem, 1, kMem, kPass, 15, kCnt, 10};
    const sim::SimToken fresh = sim::MakeFreshToken(kId, props);
    Project project;
    project.setProperties(DefaultProperties(kId));
    {
        TokenProperties edited = project.properties();
        for (size_t i = 0; i < 8; ++i) edited[i] = props[i];
        project.setProperties(edited);
    }
    test::FillProject(project, project.properties(), 0x31);
    const TokenLibraryTable lib = test::SimLibrary::Get().table();
    SilentObserver observer;
    ProgrammingResult lastRun;
    auto program = [&] {
        ProgrammingContext ctx{lib, random, ui, observer, {}};
        // The eight steps' exchanges only: the check after step 8 probes every
        // slot in sessions of its own, and its faults are cases of its own.
        ctx.verify = false;
        lastRun = ProgramToken(ctx, project, kId);
        // The programming dialog's message, once the run has returned.
        ShowOutcome(ui, lastRun.outcome, kCaption, MessageOwner::ProgramInfoWindow);
        return lastRun;
    };

    // The sessions of the run: steps 2-6 one each, steps 7 and 8 one together.
    struct Part {
        int step;
        uint32_t requests;
    };
    const std::vector<std::vector<Part>> sessions = {
        {{2, 1}}, {{3, kMem}}, {{4, kCnt}}, {{5, kCnt}}, {{6, kCnt}}, {{7, kPass}, {8, kPass}}};
    std::vector<Exchange> exchanges = {{FaultCall::Find, 1, Role::SecondSearch, 1}, {FaultCall::Find, 2, Role::Search, 1}};
    uint32_t talk = 0;
    uint32_t session = 0;
    for (const auto& parts : sessions) {
        ++session;
        const int first = parts.front().step;
        const int last = parts.back().step;
        exchanges.push_back({FaultCall::Start, session, Role::Start, first});
        exchanges.push_back({FaultCall::Talk, ++talk, Role::Open, first});
        for (const Part& part : parts)
            for (uint32_t r = 0; r < part.requests; ++r) exchanges.push_back({FaultCall::Talk, ++talk, Role::Request, part.step});
        exchanges.push_back({FaultCall::Talk, ++talk, Role::Close, last});
        exchanges.push_back({FaultCall::End, session, Role::End, last});
    }

    const auto counts = countCalls(fresh, [&] { ASSERT_TRUE(program().ok()) << ui.lastText(); });
    ASSERT_EQ(counts[static_cast<size_t>(FaultCall::Find)], 2u);
    ASSERT_EQ(counts[static_cast<size_t>(FaultCall::Start)], session);
    ASSERT_EQ(counts[static_cast<size_t>(FaultCall::Talk)], talk);
    ASSERT_EQ(counts[static_cast<size_t>(FaultCall::End)], session);

    size_t failed = 0;
    for (const Exchange& x : exchanges) {
        for (const InjectedFault& f : kFaults) {
            if (f.talkOnly && x.call != FaultCall::Talk) continue;
            observer = SilentObserver{};
            const Msg expected = ExpectedProgramming(x.role, x.step, f);
            const bool ok = runCase(fresh, x, f, expected, [&] { return program().ok(); }, [&](bool runFailed) {
                EXPECT_EQ(lastRun.outcome.ok(), !runFailed);
                EXPECT_EQ(lastRun.outcome.step().empty(), !runFailed);  // a failure says where it stopped
                EXPECT_EQ(observer.finished_, runFailed ? 0 : 1);
            });
            failed += ok ? 0 : 1;
            if (failed > 20) FAIL() << "stopping after 20 failing cases";
        }
    }
    std::printf("programming: %zu fault cases\n", cases);
}

// ---- formatting --------------------------------------------------------------------

class QuietNotice final : public FormatNotice {
public:
    int shown = 0;
    void show(const std::string&) override { ++shown; }
    void hide() override { --shown; }
};

TEST_F(TokenFaultTest, FormatEveryFaultAtEveryExchange) {
    const sim::SimToken token = sim::MakeProgrammedToken(kId, {kId, 2, 1, 2, 2, 15, 2, 10});
    const TokenLibraryTable lib = test::SimLibrary::Get().table();
    QuietNotice notice;
    auto format = [&] {
        FormatRequest r;
        r.targetId = kId;
        r.mask = kMaskExact;
        r.password = Settings().defaultFormatPassword;
        r.caption = kCaption;
        r.reappearMs = 300;  // a pulled token never comes back here
        const FormatResult result = FormatToken(lib, ui, notice, r);
        ShowOutcome(ui, result.outcome, kCaption, MessageOwner::FormatWindow);  // as the format dialog does
        return result.kind;
    };
    const auto counts = countCalls(token, [&] { ASSERT_EQ(format(), FormatOutcome::Formatted) << ui.lastText(); });
    // Search, format, then the confirming search and sessions under the
    // formatted-token password (sizes, every sector, the cipher, each counter
    // refused, each refusal ending its session).
    ASSERT_EQ(counts, (std::array<uint32_t, 4>{3, 3, 11, 3}));

    const Exchange exchanges[] = {{FaultCall::Find, 1, Role::SecondSearch},
                                  {FaultCall::Find, 2, Role::Search},
                                  {FaultCall::Start, 1, Role::Start},
                                  {FaultCall::Talk, 1, Role::Open},
                                  {FaultCall::End, 1, Role::End}};
    for (const Exchange& x : exchanges) {
        for (const InjectedFault& f : kFaults) {
            if (f.talkOnly && x.call != FaultCall::Talk) continue;
            const Msg expected = ExpectedFormat(x.role, f);
            runCase(token, x, f, expected, [&] { return format() == FormatOutcome::Formatted; },
                    [&](bool) { EXPECT_EQ(notice.shown, 0) << "notice left on screen"; },
                    *expected == kFormatted);
        }
    }
    std::printf("format: %zu fault cases\n", cases);
}

// ---- reading the properties for a new project ------------------------------------------

TEST_F(TokenFaultTest, NewProjectReadEveryFaultAtEverySearch) {
    const sim::Properties props{kId, 5, 1, 3, 4, 15, 6, 10};
    const sim::SimToken token = sim::MakeProgrammedToken(kId, props);
    const TokenLibraryTable lib = test::SimLibrary::Get().table();
    TokenProperties got;
    auto read = [&] {
        got = TokenProperties{};
        const ResultOr<TokenProperties> found = ReadPropertiesFromToken(lib, kId);
        const bool ok = found.ok();
        // The main window's warning box.
        if (!ok) ui.showMessage(Message{found.message(), kCaption, MessageIcon::Warning, MessageOwner::MainWindow});
        if (ok) {
            got = *found;
            for (size_t i = 0; i < 8; ++i) EXPECT_EQ(got[i], props[i]) << "property " << i;
        }
        return ok;
    };
    const auto counts = countCalls(token, [&] { ASSERT_TRUE(read()) << ui.lastText(); });
    ASSERT_EQ(counts, (std::array<uint32_t, 4>{2, 0, 0, 0}));

    const auto text = [](const char* status) {
        return std::string("Błąd dostępu do Brevonu:") + status + "\nProjekt nie zostanie utworzony!";
    };
    const auto expectedFor = [&](Role role, const InjectedFault& f) -> Msg {
        if (role == Role::SecondSearch) return f.kind == FaultKind::Unplug ? Msg(text("Brevon nie podłączony")) : Msg();
        switch (StatusOf(f)) {
            case 0x400: return text("Za dużo Brevonów");
            case 0x500: return text("Nie znaleziono portów USB");
            case 0x600: return text("Brevon nie podłączony");
            default: return std::nullopt;  // busy or no access: tried again, and the next try succeeds
        }
    };
    for (const Exchange& x : {Exchange{FaultCall::Find, 1, Role::SecondSearch}, Exchange{FaultCall::Find, 2, Role::Search}})
        for (const InjectedFault& f : kFaults)
            if (!f.talkOnly) runCase(token, x, f, expectedFor(x.role, f), read);

    // A token that stays busy or inaccessible: the read gives up after its
    // tries and names the status, instead of trying for ever.
    for (uint32_t status : {0x700u, 0x800u}) {
        SCOPED_TRACE(status);
        watchdog.start("new-project read against a status that never clears");
        sim::SimToken t = token;
        t.faults = {sim::Fault{FaultCall::Find, FaultKind::Status, status, 2, 0, true}};
        put(t);
        ui.messages.clear();
        EXPECT_FALSE(read());
        ASSERT_EQ(ui.messages.size(), 1u);
        EXPECT_EQ(ui.messages[0].text, text(status == 0x700 ? "Wystąpił problem z dostępem do Brevonu!"
                                                            : "Brevon jest używany przez inny program!"));
        EXPECT_EQ(stored(t.name).faults.at(0).seen, 1u + kNewProjectReadTries);
        EXPECT_EQ(test::SimLibrary::Get().openHandleCount(), 0u);
    }
}

}  // namespace
}  // namespace brevon
