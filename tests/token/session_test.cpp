// The main window's secure session against a scripted token: the password
// choice, every check of the open and the exchange with its message, and the
// close that always follows and always releases the token.
#include "token/session.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <new>
#include <vector>

#include "frame/settings.h"
#include "support/fake_token.h"
#include "support/recording_ui.h"
#include "token/commands.h"

namespace brevon {
namespace {

using test::Block;
using test::FaultEffect;
using test::Phase;
using K = FaultEffect::Kind;

constexpr const char* kCaption = "Brevon - Edit";
// Shared by the password table, the programmed token and the expected searches, so the ID the
// session looks for is the ID of the one token present.
constexpr uint32_t kOwner = 0x01020304;

// An in-memory password table whose fields a test sets directly. Each accessor reads the fields at
// the moment of the call, so a changed id or rows takes effect at once, with nothing to refresh.
class TablePasswords final : public PasswordTableView {
public:
    struct Row {
        Block key{};
        uint8_t config1 = 0;
        uint8_t config2 = 0;
    };
    uint32_t id = kOwner;
    std::vector<Row> rows;

    uint32_t OwnerID() const override { return id; }
    uint32_t PasswordTableSize() const override { return static_cast<uint32_t>(rows.size()); }
    // Copies the row into the caller's buffers, so key needs room for 16 bytes. The lookup uses
    // at(), which throws std::out_of_range for an index at or past PasswordTableSize() instead of
    // reading beyond the rows.
    void GetPassRow(uint8_t index, uint8_t key[16], uint8_t& config1, uint8_t& config2) const override {
        const Row& r = rows.at(index);
        for (int i = 0; i < 16; ++i) key[i] = r.key[static_cast<size_t>(i)];
        config1 = r.config1;
        config2 = r.config2;
    }
};

// Password table with the given first/second configuration bytes, and the
// fake's one programmed token (which replaces any token it had) programmed
// from it: the same keys and rights.
TablePasswords MakeTable(test::FakeTokenLibrary& fake, std::vector<std::pair<uint8_t, uint8_t>> configs) {
    fake.tokens.clear();
    test::FakeTokenState& token = fake.addProgrammedToken(kOwner, configs.size());
    TablePasswords t;
    for (size_t i = 0; i < configs.size(); ++i) {
        token.passwords[i].config1 = configs[i].first;
        token.passwords[i].config2 = configs[i].second;
        t.rows.push_back({token.passwords[i].key, configs[i].first, configs[i].second});
    }
    return t;
}

// Every effect at the one place, as the n-th request (or the open) of the first session.
void FaultAt(test::FakeTokenLibrary& fake, Phase phase, const std::vector<FaultEffect>& effects) {
    // Each effect becomes its own entry, but all carry the same session, phase and position, so
    // two effects meet in one exchange. The cases about the order of the checks depend on that.
    for (const FaultEffect& e : effects) fake.faults.push_back({1, phase, 0, e});
}

// Runs the choice alone, without opening a session. A row fits when its configuration bytes hold
// the wanted bit. Among fitting rows, one without bit 0x01 in the first byte wins over one that
// has it, and the lowest index wins among equals.
TEST(ChooseSessionPassword, PrefersPasswordsTheTokenMayNotPropose) {
    struct Case {
        std::vector<std::pair<uint8_t, uint8_t>> configs;
        // mask1 is matched against the first configuration byte and mask2 against the second. A
        // zero mask asks nothing of its byte: in the first case the second bytes are all 0 and a
        // row is still found.
        uint8_t mask1;
        uint8_t mask2;
        // An index into configs, or nullopt when no row holds the wanted bit.
        std::optional<uint8_t> expected;
    };
    // Worked through for mask1 0x08: in the first case all three rows hold the bit, but row 0
    // (0x09) also has 0x01, so row 1 is taken before the equal row 2. In the second case only row
    // 0 holds 0x08, so it is taken in spite of its 0x01.
    const Case cases[] = {
        {{{0x09, 0}, {0x08, 0}, {0x08, 0}}, 0x08, 0x00, 1},        // row 0 may be proposed by the token
        {{{0x09, 0}, {0x00, 0}, {0x00, 0}}, 0x08, 0x00, 0},        // falls back to a token password
        {{{0x00, 0}, {0x00, 0}, {0x00, 0}}, 0x08, 0x00, std::nullopt},
        {{{0x00, 0x01}, {0x01, 0x01}, {0x00, 0x02}}, 0x00, 0x02, 2},  // second byte against the second mask
        {{{0x00, 0x04}, {0x08, 0x00}}, 0x00, 0x04, 0},
        {{{0x10, 0x00}, {0x00, 0x10}}, 0x00, 0x10, 1},              // masks never cross bytes
        {{}, 0x08, 0x00, std::nullopt},                             // empty table
    };
    for (const auto& c : cases) {
        test::FakeTokenLibrary fake;
        const TablePasswords t = MakeTable(fake, c.configs);
        EXPECT_EQ(ChooseSessionPassword(t, c.mask1, c.mask2), c.expected);
    }
}

class SessionTest : public ::testing::Test {
protected:
    test::FakeTokenLibrary fake;
    TokenLibraryTable lib = fake.table();
    test::FixedRandom random;
    test::RecordingUi ui;
    TablePasswords passwords = MakeTable(fake, {{0x09, 0x00}, {0x08, 0x01}, {0x18, 0x00}});
    SessionContext ctx{lib, random, passwords, [] { return 0x0001E2A7u; }};
    TokenSession session;

    // The routines show nothing; what the main window shows of their outcome
    // (ShowOutcome, as the GUI calls it) lands in `ui`.
    Outcome open(uint8_t mask1, uint8_t mask2) {
        Outcome o = OpenTokenSession(ctx, session, mask1, mask2);
        ShowOutcome(ui, o, kCaption, MessageOwner::MainWindow);
        return o;
    }
    Outcome exchange() {
        Outcome o = TokenExchange(ctx, session);
        ShowOutcome(ui, o, kCaption, MessageOwner::MainWindow);
        return o;
    }

    void ExpectOneWarning(const std::string& text) {
        // Must be fatal, because the lines below index the first message. A fatal failure leaves
        // only this helper, so the calling test goes on to its close.
        ASSERT_EQ(ui.messages.size(), 1u) << text;
        EXPECT_EQ(ui.messages[0].text, text);
        EXPECT_EQ(ui.messages[0].caption, kCaption);
        EXPECT_EQ(ui.messages[0].icon, MessageIcon::Warning);
        EXPECT_EQ(ui.messages[0].owner, MessageOwner::MainWindow);
    }

    // The close that every caller runs: library session ended, the handle the
    // search handed out (if any) freed, none kept.
    void CloseAndExpectReleased(bool held) {
        // Runs after successful and failed opens alike. held tells whether a search handed out a
        // handle. Without one there is nothing to free, but the library session must still be
        // ended exactly once.
        CloseTokenSession(ctx, session);
        EXPECT_EQ(fake.countCalls("end"), 1);
        if (held) {
            ASSERT_EQ(fake.handedOut.size(), 1u);
            ASSERT_EQ(fake.freed.size(), 1u);
            EXPECT_EQ(fake.freed[0], fake.handedOut[0]);
        } else {
            EXPECT_TRUE(fake.freed.empty());
        }
        EXPECT_EQ(fake.liveHandles(), 0);
        EXPECT_EQ(session.tokenHandle, nullptr);
        // Fixes the order of the release: the handle is freed after the library session has ended,
        // so "free" is the last call if there was a handle, and "end" if there was none.
        EXPECT_EQ(fake.calls.back(), held ? "free" : "end");
    }
};

TEST_F(SessionTest, OpenExchangeCloseRunsTheWholeConversation) {
    fake.token().memory[3].data = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    fake.token().proposal = 2;

    ASSERT_TRUE(open(0x08, 0x00).ok());
    EXPECT_TRUE(ui.messages.empty());
    ASSERT_EQ(fake.handedOut.size(), 1u);
    EXPECT_EQ(session.tokenHandle, fake.handedOut[0]);
    EXPECT_EQ(session.sequenceNumber, 0x0001EF00u);
    ASSERT_EQ(fake.finds.size(), 2u);
    for (const auto& find : fake.finds) {
        EXPECT_EQ(find.id, kOwner);
        EXPECT_EQ(find.mask, 0x00);
    }

    // The open went in the clear with our random block and the chosen password 1.
    const auto& open = fake.talks.at(0);
    EXPECT_EQ(open.sequence, 0u);
    EXPECT_EQ(open.timeout, 10u);
    EXPECT_TRUE(open.checkIntact);
    EXPECT_EQ(open.opcode, 0x01);
    EXPECT_EQ(open.index, 1);
    EXPECT_EQ(open.data, random.block);
    EXPECT_NE(fake.lastSessionKey, Block{});
    EXPECT_TRUE(std::equal(fake.lastSessionKey.begin(), fake.lastSessionKey.end(), session.sessionKey));

    BuildCommand(session, Opcode::MemRead, 3);
    ASSERT_TRUE(exchange().ok());
    EXPECT_TRUE(ui.messages.empty());
    const auto& read = fake.talks.at(1);
    EXPECT_EQ(read.sequence, 0x0001EF01u);
    EXPECT_EQ(read.timeout, 10u);
    EXPECT_TRUE(read.checkIntact);
    EXPECT_EQ(read.opcode, 0x11);
    EXPECT_EQ(read.index, 3);
    EXPECT_TRUE(std::equal(fake.token().memory[3].data.begin(), fake.token().memory[3].data.end(), session.replyData));
    EXPECT_EQ(session.replyControl[0], 0x00);
    for (int i = 4; i < 16; ++i) EXPECT_EQ(session.replyControl[i], Settings().checkFieldFill);

    BuildCommand(session, Opcode::MemRead, 4);
    ASSERT_TRUE(exchange().ok());
    EXPECT_EQ(fake.talks.at(2).sequence, 0x0001EF02u);

    CloseAndExpectReleased(true);
    const auto& close = fake.talks.at(3);
    EXPECT_EQ(close.sequence, 0x0001EF03u);
    EXPECT_EQ(close.opcode, 0x02);
    EXPECT_TRUE(close.checkIntact);
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"find1", "find0", "start", "talk:01", "talk:11", "talk:11",
                                                    "talk:02", "end", "free"}));
    EXPECT_TRUE(ui.messages.empty());
    // Nothing of the key stays behind once the token is released.
    for (uint8_t b : session.sessionKey) EXPECT_EQ(b, 0);
}

TEST_F(SessionTest, SequenceNumberComesFromThePlatformTickWhenNoneIsGiven) {
    ctx.tickCount = nullptr;
    ASSERT_TRUE(open(0x08, 0x00).ok());
    EXPECT_EQ(session.sequenceNumber & 0xFFFu, 0xF00u);
    CloseTokenSession(ctx, session);
}

TEST_F(SessionTest, OneRowTableAcceptsProposalZero) {
    passwords = MakeTable(fake, {{0x08, 0x00}});
    ASSERT_TRUE(open(0x08, 0x00).ok());
    EXPECT_TRUE(ui.messages.empty());
    CloseAndExpectReleased(true);
}

TEST_F(SessionTest, AFailureIsAValueTheFrontEndShowsUnderItsOwnWindow) {
    fake.tokens.clear();
    const Outcome failed = OpenTokenSession(ctx, session, 0x08, 0x00);
    EXPECT_FALSE(failed.ok());
    EXPECT_TRUE(ui.messages.empty());  // the session itself shows nothing
    EXPECT_EQ(failed.code(), MessageId::TokenNotFound);
    EXPECT_EQ(failed.libraryStatus(), std::optional<uint32_t>(0x600));
    ShowOutcome(ui, failed, "Inny", MessageOwner::ProgressWindow);
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].text, failed.message());
    EXPECT_EQ(ui.messages[0].owner, MessageOwner::ProgressWindow);
    EXPECT_EQ(ui.messages[0].caption, "Inny");
    CloseTokenSession(ctx, session);
}

TEST_F(SessionTest, NoSuitablePasswordFailsBeforeAnyTokenIsSearched) {
    passwords = MakeTable(fake, {{0x00, 0x00}, {0x00, 0x00}, {0x00, 0x00}});
    EXPECT_FALSE(open(0x08, 0x00).ok());
    ExpectOneWarning("Brak właściwego hasła w tablicy!");
    EXPECT_TRUE(fake.calls.empty());
    CloseAndExpectReleased(false);
}

// One way for the open to fail. The script changes the fake before the open, and the message is
// the complete text expected in the warning.
struct OpenCase {
    const char* name;
    std::function<void(test::FakeTokenLibrary&)> script;
    const char* message;
    bool tokenHeld;  // whether a handle was obtained that the close must free
};

class OpenFailure : public SessionTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenFailure, ShowsItsMessageAndTheCloseReleasesTheToken) {
    GetParam().script(fake);
    EXPECT_FALSE(open(0x08, 0x00).ok());
    ExpectOneWarning(GetParam().message);
    CloseAndExpectReleased(GetParam().tokenHeld);
    EXPECT_EQ(ui.messages.size(), 1u);  // the close shows nothing
}

// The same status can read differently by step: 0x800 from the start gives the general message,
// but from the open's talk it means busy. The reply to the open must also carry counter 0, so a
// counter of 1 fails. Proposal 3 is the first index past the three rows. The case names become
// part of the test names and must stay unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    EveryRow, OpenFailure,
    ::testing::Values(
        OpenCase{"SecondToken05", [](auto& f) { f.findReplies = {test::FindReply{0x05, true, 0, {}}}; },
                 "Podłączono więcej niż jeden Brevon o podanym ID odbiorcy!", true},
        OpenCase{"SecondToken00", [](auto& f) { f.findReplies = {test::FindReply{0x00, true, 0, {}}}; },
                 "Podłączono więcej niż jeden Brevon o podanym ID odbiorcy!", true},
        OpenCase{"NotFound", [](auto& f) { f.tokens.clear(); },
                 "Brevon o podanym ID odbiorcy nie został odnaleziony!", false},
        OpenCase{"StartAccess", [](auto& f) { f.startStatus[1] = 0x700; }, "Wystąpił problem z dostępem do Brevonu!", true},
        OpenCase{"StartOther", [](auto& f) { f.startStatus[1] = 0x800; }, "Wystąpił nierozpoznany błąd!", true},
        OpenCase{"TalkHardware", [](auto& f) { FaultAt(f, Phase::Open, {{K::LibraryStatus, 0x500}}); },
                 "Wytąpił poważny problem ze sprzetem!", true},
        OpenCase{"TalkAccess", [](auto& f) { FaultAt(f, Phase::Open, {{K::LibraryStatus, 0x700}}); },
                 "Wystąpił problem z dostępem do Brevonu!", true},
        OpenCase{"TalkBusy", [](auto& f) { FaultAt(f, Phase::Open, {{K::LibraryStatus, 0x800}}); },
                 "Brevon jest używany przez inny program!", true},
        // A status only the library names: its words follow the Part's sentence.
        OpenCase{"TalkOther", [](auto& f) { FaultAt(f, Phase::Open, {{K::LibraryStatus, 0x600}}); },
                 "Wystąpił nierozpoznany błąd! (Brevon nie podłączony)", true},
        OpenCase{"NonZeroCounter", [](auto& f) { FaultAt(f, Phase::Open, {{K::Counter, 1}}); },
                 "Wystąpił nierozpoznany błąd!", true},
        OpenCase{"DamagedCheck", [](auto& f) { FaultAt(f, Phase::Open, {{K::BrokenCheck, 0}}); },
                 "Wystąpił nierozpoznany błąd!", true},
        OpenCase{"ProposalOutside", [](auto& f) { FaultAt(f, Phase::Open, {{K::Proposal, 3}}); },
                 "Brevon zaproponował hasło z poza tablicy!", true},
        OpenCase{"StatusDamaged", [](auto& f) { FaultAt(f, Phase::Open, {{K::StatusByte, 0x13}}); }, "Brevon jest uszkodzony!",
                 true},
        OpenCase{"Status11", [](auto& f) { FaultAt(f, Phase::Open, {{K::StatusByte, 0x11}}); }, "Wystąpił nierozpoznany błąd!",
                 true},
        // The checks run in order: the library status before the reply's own fields.
        OpenCase{"StatusBeforeProposal",
                 [](auto& f) { FaultAt(f, Phase::Open, {{K::LibraryStatus, 0x800}, {K::Proposal, 9}}); },
                 "Brevon jest używany przez inny program!", true},
        OpenCase{"ProposalBeforeStatusByte",
                 [](auto& f) { FaultAt(f, Phase::Open, {{K::StatusByte, 0x13}, {K::Proposal, 3}}); },
                 "Brevon zaproponował hasło z poza tablicy!", true}),
    [](const auto& p) { return std::string(p.param.name); });

struct ExchangeCase {
    const char* name;
    std::vector<FaultEffect> fault;  // all at the first request
    const char* message;
    // What the outcome carries: the library's status, or the reply's status byte.
    std::optional<uint32_t> libraryStatus = std::nullopt;
    std::optional<uint8_t> tokenStatus = std::nullopt;
};

class ExchangeFailure : public SessionTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(ExchangeFailure, ShowsItsMessageAndTheCloseReleasesTheToken) {
    ASSERT_TRUE(open(0x08, 0x00).ok());
    FaultAt(fake, Phase::Request, GetParam().fault);
    BuildCommand(session, Opcode::MemRead, 0);
    const Outcome failed = exchange();
    EXPECT_FALSE(failed.ok());
    ExpectOneWarning(GetParam().message);
    EXPECT_EQ(failed.libraryStatus(), GetParam().libraryStatus);
    EXPECT_EQ(failed.tokenStatus(), GetParam().tokenStatus);
    CloseAndExpectReleased(true);
}

INSTANTIATE_TEST_SUITE_P(
    EveryRow, ExchangeFailure,
    ::testing::Values(
        ExchangeCase{"Hardware", {{K::LibraryStatus, 0x500}}, "Wytąpił poważny problem ze sprzetem!", 0x500},
        ExchangeCase{"Access", {{K::LibraryStatus, 0x700}}, "Wystąpił problem z dostępem do Brevonu!", 0x700},
        // Only the open names the busy status.
        ExchangeCase{"Busy", {{K::LibraryStatus, 0x800}}, "Wystąpił nierozpoznany błąd!", 0x800},
        ExchangeCase{"OtherStatus", {{K::LibraryStatus, 0x600}}, "Wystąpił nierozpoznany błąd! (Brevon nie podłączony)", 0x600},
        ExchangeCase{"ZeroCounter", {{K::ZeroCounter, 0}}, "Wystąpił nierozpoznany błąd!"},
        ExchangeCase{"DamagedCheck", {{K::BrokenCheck, 0}}, "Wystąpił nierozpoznany błąd!"},
        ExchangeCase{"Damaged", {{K::StatusByte, 0x13}}, "Brevon jest uszkodzony!", std::nullopt, 0x13},
        ExchangeCase{"NoRight", {{K::StatusByte, 0x31}}, "Podane hasło nie może być użyte do tej operacji!", std::nullopt, 0x31},
        ExchangeCase{"NotAllowed", {{K::StatusByte, 0x32}}, "Operacja nie dozwolona!", std::nullopt, 0x32},
        ExchangeCase{"Exhausted", {{K::StatusByte, 0x33}}, "Przekroczono dopuszczalną ilość operacji!", std::nullopt, 0x33},
        ExchangeCase{"OtherByte", {{K::StatusByte, 0x23}}, "Wystąpił nierozpoznany błąd!", std::nullopt, 0x23},
        // Order: library status, then counter, then check field, then status byte.
        ExchangeCase{"HardwareBeforeStatusByte", {{K::LibraryStatus, 0x500}, {K::StatusByte, 0x31}},
                     "Wytąpił poważny problem ze sprzetem!", 0x500},
        ExchangeCase{"CounterBeforeStatusByte", {{K::ZeroCounter, 0}, {K::StatusByte, 0x33}},
                     "Wystąpił nierozpoznany błąd!"},
        ExchangeCase{"CheckBeforeStatusByte", {{K::StatusByte, 0x32}, {K::BrokenCheck, 0}},
                     "Wystąpił nierozpoznany błąd!"}),
    [](const auto& p) { return std::string(p.param.name); });

// A library status no sentence names: its words follow the sentence and are the outcome's detail.
TEST_F(SessionTest, TheLibrarysWordsForAStatusOfItsOwnAreTheDetail) {
    ASSERT_TRUE(open(0x08, 0x00).ok());
    FaultAt(fake, Phase::Request, {{K::LibraryStatus, 0x600}});
    BuildCommand(session, Opcode::MemRead, 0);
    const Outcome unplugged = exchange();
    EXPECT_EQ(unplugged.message(), "Wystąpił nierozpoznany błąd! (Brevon nie podłączony)");
    EXPECT_EQ(unplugged.code(), MessageId::Unrecognised);
    EXPECT_EQ(unplugged.detail(), "Brevon nie podłączony");
    CloseTokenSession(ctx, session);

    session = TokenSession{};
    ASSERT_TRUE(open(0x08, 0x00).ok());
    fake.faults.push_back({2, Phase::Request, 0, {K::LibraryStatus, 0x500}});  // the second session's request
    BuildCommand(session, Opcode::MemRead, 0);
    const Outcome hardware = exchange();
    EXPECT_EQ(hardware.code(), MessageId::TokenHardware);
    EXPECT_EQ(hardware.detail(), "");  // the sentence itself names it
    CloseTokenSession(ctx, session);
}

TEST_F(SessionTest, ReplyCounterIsOnlyAKeystreamCounter) {
    ASSERT_TRUE(open(0x08, 0x00).ok());
    // Far from our sequence number and with bits above 23 set: still accepted.
    FaultAt(fake, Phase::Request, {{K::Counter, 0xFF000001}});
    BuildCommand(session, Opcode::MemRead, 0);
    EXPECT_TRUE(exchange().ok());
    EXPECT_TRUE(ui.messages.empty());
    CloseTokenSession(ctx, session);
}

TEST(TokenSessionLifetime, DestructionWipesKeyAndBlocks) {
    // Raw storage outlives the object placed in it, so its bytes can still be read after the
    // destructor has run. alignas is needed because a plain byte array need not be aligned for the
    // type.
    alignas(TokenSession) unsigned char storage[sizeof(TokenSession)];
    auto* s = new (storage) TokenSession;
    // A value other than zero everywhere, so that zeros found later can only come from the wiping.
    for (int i = 0; i < 16; ++i) {
        s->sessionKey[i] = 0x5A;
        s->replyData[i] = 0x5A;
        s->requestData[i] = 0x5A;
    }
    // The destructor is called by hand because nothing else destroys an object made by placement
    // new. After this line s must not be used, so the fields are reached through the storage and
    // their offsets.
    s->~TokenSession();
    const auto* key = storage + offsetof(TokenSession, sessionKey);
    const auto* reply = storage + offsetof(TokenSession, replyData);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(key[i], 0);
        EXPECT_EQ(reply[i], 0);
    }
}

}  // namespace
}  // namespace brevon
