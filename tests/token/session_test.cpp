// The main window's secure session against a scripted token: the password
// choice, every check of the open and the exchange with its message, and the
// close that always follows and always releases the token.
#include "token/session.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <new>
#include <vector>

#include "support/fake_library.h"
#include "support/recording_ui.h"
#include "token/commands.h"
#include "token/settings.h"

namespace brevon {
namespace {

using test::Block;
using test::Fake;
using test::TalkFault;

constexpr const char* kCaption = "Brevon - Edit";
constexpr uint32_t kOwner = 0x01020304;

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
    void GetPassRow(uint8_t index, uint8_t key[16], uint8_t& config1, uint8_t& config2) const override {
        const Row& r = rows.at(index);
        for (int i = 0; i < 16; ++i) key[i] = r.key[static_cast<size_t>(i)];
        config1 = r.config1;
        config2 = r.config2;
    }
};

// Password table with the given first/second configuration bytes, keys shared with the fake token.
TablePasswords MakeTable(std::vector<std::pair<uint8_t, uint8_t>> configs) {
    test::ResetFake(configs.size());
    TablePasswords t;
    for (size_t i = 0; i < configs.size(); ++i)
        t.rows.push_back({Fake().passwords[i], configs[i].first, configs[i].second});
    return t;
}

TEST(ChooseSessionPassword, PrefersPasswordsTheTokenMayNotPropose) {
    struct Case {
        std::vector<std::pair<uint8_t, uint8_t>> configs;
        uint8_t mask1;
        uint8_t mask2;
        std::optional<uint8_t> expected;
    };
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
        const TablePasswords t = MakeTable(c.configs);
        EXPECT_EQ(ChooseSessionPassword(t, c.mask1, c.mask2), c.expected);
    }
}

class SessionTest : public ::testing::Test {
protected:
    TokenLibraryTable lib = test::FakeLibrary();
    test::FixedRandom random;
    test::RecordingUi ui;
    TablePasswords passwords = MakeTable({{0x09, 0x00}, {0x08, 0x01}, {0x18, 0x00}});
    SessionContext ctx{lib, random, ui, passwords, kCaption, MessageOwner::MainWindow, [] { return 0x0001E2A7u; }};
    TokenSession session;

    void ExpectOneWarning(const std::string& text) {
        ASSERT_EQ(ui.messages.size(), 1u) << text;
        EXPECT_EQ(ui.messages[0].text, text);
        EXPECT_EQ(ui.messages[0].caption, kCaption);
        EXPECT_EQ(ui.messages[0].icon, MessageIcon::Warning);
        EXPECT_EQ(ui.messages[0].owner, MessageOwner::MainWindow);
    }

    // The close that every caller runs: library session ended, any handle freed, none kept.
    void CloseAndExpectReleased(void* expectedHandle) {
        CloseTokenSession(ctx, session);
        EXPECT_EQ(Fake().count("EndSession"), 1);
        if (expectedHandle != nullptr) {
            ASSERT_EQ(Fake().freed.size(), 1u);
            EXPECT_EQ(Fake().freed[0], expectedHandle);
        } else {
            EXPECT_TRUE(Fake().freed.empty());
        }
        EXPECT_EQ(session.tokenHandle, nullptr);
        EXPECT_EQ(Fake().calls.back(), expectedHandle != nullptr ? "FreeToken" : "EndSession");
    }
};

TEST_F(SessionTest, OpenExchangeCloseRunsTheWholeConversation) {
    Fake().memory[3] = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    Fake().proposal = 2;

    ASSERT_TRUE(OpenTokenSession(ctx, session, 0x08, 0x00).ok());
    EXPECT_TRUE(ui.messages.empty());
    EXPECT_EQ(session.tokenHandle, Fake().handle);
    EXPECT_EQ(session.sequenceNumber, 0x0001EF00u);
    EXPECT_EQ(std::vector<uint32_t>(Fake().foundIds), (std::vector<uint32_t>{kOwner, kOwner}));
    EXPECT_EQ(Fake().foundMasks, (std::vector<uint8_t>{0x00, 0x00}));

    // The open went in the clear with our random block and the chosen password 1.
    const auto& open = Fake().requests.at(0);
    EXPECT_EQ(open.sequence, 0u);
    EXPECT_EQ(open.timeout, 10u);
    EXPECT_TRUE(open.checkIntact);
    EXPECT_EQ(open.opcode(), 0x01);
    EXPECT_EQ(open.index(), 1);
    EXPECT_EQ(open.data, random.block);
    ASSERT_TRUE(Fake().haveKey);
    EXPECT_TRUE(std::equal(Fake().sessionKey.begin(), Fake().sessionKey.end(), session.sessionKey));

    BuildCommand(session, Opcode::MemRead, 3);
    ASSERT_TRUE(TokenExchange(ctx, session).ok());
    EXPECT_TRUE(ui.messages.empty());
    const auto& read = Fake().requests.at(1);
    EXPECT_EQ(read.sequence, 0x0001EF01u);
    EXPECT_EQ(read.timeout, 10u);
    EXPECT_TRUE(read.checkIntact);
    EXPECT_EQ(read.opcode(), 0x11);
    EXPECT_EQ(read.index(), 3);
    EXPECT_TRUE(std::equal(Fake().memory[3].begin(), Fake().memory[3].end(), session.replyData));
    EXPECT_EQ(session.replyControl[0], 0x00);
    for (int i = 4; i < 16; ++i) EXPECT_EQ(session.replyControl[i], Settings().checkFieldFill);

    BuildCommand(session, Opcode::MemRead, 4);
    ASSERT_TRUE(TokenExchange(ctx, session).ok());
    EXPECT_EQ(Fake().requests.at(2).sequence, 0x0001EF02u);

    CloseAndExpectReleased(Fake().handle);
    const auto& close = Fake().requests.at(3);
    EXPECT_EQ(close.sequence, 0x0001EF03u);
    EXPECT_EQ(close.opcode(), 0x02);
    EXPECT_TRUE(close.checkIntact);
    EXPECT_EQ(Fake().calls, (std::vector<std::string>{"FindToken 1", "FindToken 0", "StartSession", "Talk", "Talk",
                                                      "Talk", "Talk", "EndSession", "FreeToken"}));
    EXPECT_TRUE(ui.messages.empty());
    // Nothing of the key stays behind once the token is released.
    for (uint8_t b : session.sessionKey) EXPECT_EQ(b, 0);
}

TEST_F(SessionTest, SequenceNumberComesFromThePlatformTickWhenNoneIsGiven) {
    ctx.tickCount = nullptr;
    ASSERT_TRUE(OpenTokenSession(ctx, session, 0x08, 0x00).ok());
    EXPECT_EQ(session.sequenceNumber & 0xFFFu, 0xF00u);
    CloseTokenSession(ctx, session);
}

TEST_F(SessionTest, OneRowTableAcceptsProposalZero) {
    passwords = MakeTable({{0x08, 0x00}});
    ASSERT_TRUE(OpenTokenSession(ctx, session, 0x08, 0x00).ok());
    EXPECT_TRUE(ui.messages.empty());
    CloseAndExpectReleased(Fake().handle);
}

TEST_F(SessionTest, MessagesCarryTheContextsOwnerAndCaption) {
    ctx.owner = MessageOwner::ProgressWindow;
    ctx.caption = "Inny";
    Fake().findStatus = 0x600;
    EXPECT_FALSE(OpenTokenSession(ctx, session, 0x08, 0x00).ok());
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].owner, MessageOwner::ProgressWindow);
    EXPECT_EQ(ui.messages[0].caption, "Inny");
    CloseTokenSession(ctx, session);
}

TEST_F(SessionTest, NoSuitablePasswordFailsBeforeAnyTokenIsSearched) {
    passwords = MakeTable({{0x00, 0x00}, {0x00, 0x00}, {0x00, 0x00}});
    EXPECT_FALSE(OpenTokenSession(ctx, session, 0x08, 0x00).ok());
    ExpectOneWarning("Brak właściwego hasła w tablicy!");
    EXPECT_TRUE(Fake().calls.empty());
    CloseAndExpectReleased(nullptr);
}

struct OpenCase {
    const char* name;
    std::function<void()> script;
    const char* message;
    bool tokenHeld;  // whether a handle was obtained that the close must free
};

class OpenFailure : public SessionTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenFailure, ShowsItsMessageAndTheCloseReleasesTheToken) {
    GetParam().script();
    void* const held = GetParam().tokenHeld ? (Fake().findSecondStatus < 0x100 ? Fake().secondHandle : Fake().handle)
                                            : nullptr;
    EXPECT_FALSE(OpenTokenSession(ctx, session, 0x08, 0x00).ok());
    ExpectOneWarning(GetParam().message);
    CloseAndExpectReleased(held);
    EXPECT_EQ(ui.messages.size(), 1u);  // the close shows nothing
}

INSTANTIATE_TEST_SUITE_P(
    EveryRow, OpenFailure,
    ::testing::Values(
        OpenCase{"SecondToken05", [] { Fake().findSecondStatus = 0x05; },
                 "Podłączono więcej niż jeden Brevon o podanym ID odbiorcy!", true},
        OpenCase{"SecondToken00", [] { Fake().findSecondStatus = 0x00; },
                 "Podłączono więcej niż jeden Brevon o podanym ID odbiorcy!", true},
        OpenCase{"NotFound", [] { Fake().findStatus = 0x600; },
                 "Brevon o podanym ID odbiorcy nie został odnaleziony!", false},
        OpenCase{"StartAccess", [] { Fake().startStatus = 0x700; }, "Wystąpił problem z dostępem do Brevonu!", true},
        OpenCase{"StartOther", [] { Fake().startStatus = 0x800; }, "Wystąpił nierozpoznany błąd!", true},
        OpenCase{"TalkHardware", [] { Fake().faults[0] = TalkFault{}.library(0x500); },
                 "Wytąpił poważny problem ze sprzetem!", true},
        OpenCase{"TalkAccess", [] { Fake().faults[0] = TalkFault{}.library(0x700); },
                 "Wystąpił problem z dostępem do Brevonu!", true},
        OpenCase{"TalkBusy", [] { Fake().faults[0] = TalkFault{}.library(0x800); },
                 "Brevon jest używany przez inny program!", true},
        OpenCase{"TalkOther", [] { Fake().faults[0] = TalkFault{}.library(0x600); },
                 "Wystąpił nierozpoznany błąd!", true},
        OpenCase{"NonZeroCounter", [] { Fake().faults[0] = TalkFault{}.counter(1); },
                 "Wystąpił nierozpoznany błąd!", true},
        OpenCase{"DamagedCheck", [] { Fake().faults[0] = TalkFault{}.brokenCheck(); },
                 "Wystąpił nierozpoznany błąd!", true},
        OpenCase{"ProposalOutside", [] { Fake().faults[0] = TalkFault{}.propose(3); },
                 "Brevon zaproponował hasło z poza tablicy!", true},
        OpenCase{"StatusDamaged", [] { Fake().faults[0] = TalkFault{}.status(0x13); }, "Brevon jest uszkodzony!",
                 true},
        OpenCase{"Status11", [] { Fake().faults[0] = TalkFault{}.status(0x11); }, "Wystąpił nierozpoznany błąd!",
                 true},
        // The checks run in order: the library status before the reply's own fields.
        OpenCase{"StatusBeforeProposal",
                 [] { Fake().faults[0] = TalkFault{}.library(0x800).propose(9); },
                 "Brevon jest używany przez inny program!", true},
        OpenCase{"ProposalBeforeStatusByte",
                 [] { Fake().faults[0] = TalkFault{}.status(0x13).propose(3); },
                 "Brevon zaproponował hasło z poza tablicy!", true}),
    [](const auto& p) { return std::string(p.param.name); });

struct ExchangeCase {
    const char* name;
    TalkFault fault;
    const char* message;
};

class ExchangeFailure : public SessionTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(ExchangeFailure, ShowsItsMessageAndTheCloseReleasesTheToken) {
    ASSERT_TRUE(OpenTokenSession(ctx, session, 0x08, 0x00).ok());
    Fake().faults[1] = GetParam().fault;
    BuildCommand(session, Opcode::MemRead, 0);
    EXPECT_FALSE(TokenExchange(ctx, session).ok());
    ExpectOneWarning(GetParam().message);
    CloseAndExpectReleased(Fake().handle);
}

INSTANTIATE_TEST_SUITE_P(
    EveryRow, ExchangeFailure,
    ::testing::Values(
        ExchangeCase{"Hardware", TalkFault{}.library(0x500), "Wytąpił poważny problem ze sprzetem!"},
        ExchangeCase{"Access", TalkFault{}.library(0x700), "Wystąpił problem z dostępem do Brevonu!"},
        // Only the open names the busy status.
        ExchangeCase{"Busy", TalkFault{}.library(0x800), "Wystąpił nierozpoznany błąd!"},
        ExchangeCase{"OtherStatus", TalkFault{}.library(0x600), "Wystąpił nierozpoznany błąd!"},
        ExchangeCase{"ZeroCounter", TalkFault{}.counter(0), "Wystąpił nierozpoznany błąd!"},
        ExchangeCase{"DamagedCheck", TalkFault{}.brokenCheck(), "Wystąpił nierozpoznany błąd!"},
        ExchangeCase{"Damaged", TalkFault{}.status(0x13), "Brevon jest uszkodzony!"},
        ExchangeCase{"NoRight", TalkFault{}.status(0x31), "Podane hasło nie może być użyte do tej operacji!"},
        ExchangeCase{"NotAllowed", TalkFault{}.status(0x32), "Operacja nie dozwolona!"},
        ExchangeCase{"Exhausted", TalkFault{}.status(0x33), "Przekroczono dopuszczalną ilość operacji!"},
        ExchangeCase{"OtherByte", TalkFault{}.status(0x23), "Wystąpił nierozpoznany błąd!"},
        // Order: library status, then counter, then check field, then status byte.
        ExchangeCase{"HardwareBeforeStatusByte", TalkFault{}.library(0x500).status(0x31),
                     "Wytąpił poważny problem ze sprzetem!"},
        ExchangeCase{"CounterBeforeStatusByte", TalkFault{}.counter(0).status(0x33),
                     "Wystąpił nierozpoznany błąd!"},
        ExchangeCase{"CheckBeforeStatusByte", TalkFault{}.status(0x32).brokenCheck(),
                     "Wystąpił nierozpoznany błąd!"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SessionTest, ReplyCounterIsOnlyAKeystreamCounter) {
    ASSERT_TRUE(OpenTokenSession(ctx, session, 0x08, 0x00).ok());
    // Far from our sequence number and with bits above 23 set: still accepted.
    Fake().faults[1] = TalkFault{}.counter(0xFF000001);
    BuildCommand(session, Opcode::MemRead, 0);
    EXPECT_TRUE(TokenExchange(ctx, session).ok());
    EXPECT_TRUE(ui.messages.empty());
    CloseTokenSession(ctx, session);
}

TEST(TokenSessionLifetime, DestructionWipesKeyAndBlocks) {
    alignas(TokenSession) unsigned char storage[sizeof(TokenSession)];
    auto* s = new (storage) TokenSession;
    for (int i = 0; i < 16; ++i) {
        s->sessionKey[i] = 0x5A;
        s->replyData[i] = 0x5A;
        s->requestData[i] = 0x5A;
    }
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
