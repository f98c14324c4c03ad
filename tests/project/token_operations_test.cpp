// The main window's token operations over a project, against the scripted fake
// token (what each sends, what it writes back, and that every way out closes
// the session and hides the progress window) and against the simulator.
#include "project/cell_format.h"
#include "project/project_passwords.h"
#include "project/token_operations.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/bench.h"
#include "support/fake_token.h"
#include "support/recording_ui.h"
#include "support/sim_client.h"
#include "cipher/aes.h"
#include "token/commands.h"

namespace brevon {
namespace {

using test::Block;
using test::FaultEffect;
using test::Phase;

// Given to every session context here; the tests that look at captions expect it on the messages
// unchanged.
constexpr const char* kCaption = "Brevon - Edit";

// The operation's result, its failure shown as the main window shows it.
OperationResult ShownIn(test::RecordingUi& ui, const OperationOutcome& o) {
    ShowOutcome(ui, o.outcome, kCaption, MessageOwner::MainWindow);
    return o.result;
}

// One password per right, so the open request's password number tells which
// rights an operation asked for.
constexpr std::pair<uint8_t, uint8_t> kPasswordRights[8] = {
    {BRVNPC0_MEM_READ, 0},  {BRVNPC0_MEM_WRITE, 0}, {BRVNPC0_ENCRYPT, 0},   {BRVNPC0_DECRYPT, 0},
    {0, BRVNPC1_CNT_READ},  {0, BRVNPC1_CNT_WRITE}, {0, BRVNPC1_CNT_CONFIG}, {0, 0},
};

// The seed becomes the high digit of each byte and the position the low one, so Pattern(9) is 90
// to 9F. A failed comparison then shows at once which block arrived. Seeds from 16 up wrap and
// repeat earlier blocks.
Block Pattern(uint8_t seed) {
    Block b{};
    for (size_t i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(seed * 16 + i);
    return b;
}

// Writes one byte as two uppercase digits, keeping a leading zero: 0x0A gives "0A". The high half
// is taken by the shift and the low half by the mask.
std::string Hex2(uint8_t b) {
    static const char* digits = "0123456789ABCDEF";
    return {digits[b >> 4], digits[b & 0xF]};
}

// GetMemRow always delivers a lock flag, so it goes into a local first and is handed on only when
// the caller asked for it.
Block MemData(const Project& p, uint8_t row, uint8_t* locked = nullptr) {
    Block b{};
    uint8_t l = 0;
    p.GetMemRow(row, b.data(), l);
    if (locked != nullptr) *locked = l;
    return b;
}

class TokenOperations : public ::testing::Test {
protected:
    TokenOperations() {
        ResetFake();
        project.setProperties(DefaultProperties(0x01020304));
        {
            TokenProperties edited = project.properties();
            edited.NVMemorySize = 10;
            edited.ProtectMemorySize = 4;
            edited.CounterTableSize = 4;
            project.setProperties(edited);
        }
        project.RebuildTables();
        for (uint8_t i = 0; i < 8; ++i)
            project.SetPassRow(i, Fake().token().passwords[i].key.data(), kPasswordRights[i].first,
                               kPasswordRights[i].second);
    }

    // A fresh library with one programmed token of eight passwords, under the
    // project's ID: the project's rights, and every key usable by the cipher
    // commands and the encrypted counter read (rights of the named password
    // only, never of a session).
    void ResetFake() {
        fake_ = std::make_unique<test::FakeTokenLibrary>();
        test::FakeTokenState& token = fake_->addProgrammedToken(0x01020304, 8);
        for (size_t i = 0; i < 8; ++i) {
            token.passwords[i].config1 = kPasswordRights[i].first;
            token.passwords[i].config2 =
                kPasswordRights[i].second | BRVNPC1_ENCRYPT_PASS | BRVNPC1_DECRYPT_PASS | BRVNPC1_CNT_ENCRYPT_PASS;
        }
        lib = fake_->table();  // the contexts hold `lib` by reference, so they follow
    }
    test::FakeTokenLibrary& Fake() const { return *fake_; }

    // The reply to the n-th talk of the run (0 is the open) carries this status byte.
    void RefuseTalk(int talk, uint8_t statusByte) {
        // Talks are counted from the open, requests from the first one after it, hence the
        // subtraction: RefuseTalk(6) hits request 5, which is row 5 of a run over all sectors. For
        // talk 0 the phase is the open itself.
        fake_->faults.push_back({1, talk == 0 ? Phase::Open : Phase::Request, static_cast<uint32_t>(talk - 1),
                                 FaultEffect{FaultEffect::StatusByte, statusByte}});
    }

    // Everything the library saw after the open, and that the token was let go.
    void ExpectClosedAndReleased() {
        // Checked first because back() on an empty vector is undefined. An ASSERT leaves only this
        // helper; the calling test goes on.
        ASSERT_FALSE(Fake().calls.empty());
        EXPECT_EQ(Fake().countCalls("end"), 1);
        EXPECT_EQ(Fake().countCalls("free"), 1);
        EXPECT_EQ(Fake().calls.back(), "free");
        // The handle given back must be the one handed out, and none may stay alive. Together with
        // "free" as the last call and the close, 0x02, as the last talk, this is what every run
        // that got hold of a token has to leave behind.
        EXPECT_EQ(Fake().freed.at(0), Fake().handedOut.at(0));
        EXPECT_EQ(Fake().liveHandles(), 0);
        EXPECT_EQ(Fake().talks.back().opcode, 0x02);
    }

    // Talk 0 is the open, and its index is the number of the password the session was opened with.
    // Because each password in the table carries at most one right, the number reveals the right
    // that was asked for.
    uint8_t OpenedWithPassword() const { return Fake().talks.at(0).index; }

    std::unique_ptr<test::FakeTokenLibrary> fake_;
    TokenLibraryTable lib;
    test::FixedRandom random;
    test::RecordingUi ui;
    test::RecordingProgress progress;
    Project project;
    ProjectPasswords passwords{project};
    TokenOperationContext ctx{lib, random, ui, [] { return 0x1000u; }};
    // What the main window shows of an operation's outcome (as the GUI calls ShowOutcome) lands in `ui`.
    OperationResult shown(const OperationOutcome& o) { return ShownIn(ui, o); }
};

TEST_F(TokenOperations, NothingHappensWithoutAProject) {
    {
        TokenProperties edited = project.properties();
        edited.OwnerID = 0;
        project.setProperties(edited);
    }
    uint8_t out[16] = {};
    uint16_t value = 0;
    const std::vector<std::function<OperationResult()>> ops = {
        [&] { return shown(ReadAllMemory(ctx, project, progress)); },
        [&] { return shown(WriteAllMemory(ctx, project, progress)); },
        [&] { return shown(ReadAllCounters(ctx, project, progress)); },
        [&] { return shown(WriteAllCounters(ctx, project, progress)); },
        [&] { return shown(WriteAllCounterConfig(ctx, project, progress)); },
        [&] { return shown(ReadMemoryRow(ctx, project, 0)); },
        [&] { return shown(WriteMemoryRow(ctx, project, 0)); },
        [&] { return shown(ReadCounterRow(ctx, project, 0)); },
        [&] { return shown(WriteCounterRow(ctx, project, 0)); },
        [&] { return shown(WriteCounterConfigRow(ctx, project, 0)); },
        [&] { return shown(IncrementCounterRow(ctx, project, 0, value)); },
        [&] { return shown(DecrementCounterRow(ctx, project, 0, value)); },
        [&] { return shown(ReadCounterEncrypted(ctx, project, 0, 0, out)); },
        [&] { return shown(EncryptBlock(ctx, project, 0, out, out)); },
        [&] { return shown(DecryptBlock(ctx, project, 0, out, out)); },
    };
    for (const auto& op : ops) EXPECT_EQ(op(), OperationResult::NotRun);
    EXPECT_TRUE(Fake().calls.empty());
    EXPECT_TRUE(ui.messages.empty());
    EXPECT_EQ(progress.begins, 0);
}

TEST_F(TokenOperations, SelectedRowOutsideTheTableDoesNothing) {
    uint8_t out[16] = {};
    uint16_t value = 0;
    const uint32_t header = SelectedEntry(0);  // the header row: wraps to a huge entry number
    EXPECT_EQ(header, 0xFFFFFFFFu);
    const std::vector<std::function<OperationResult()>> ops = {
        [&] { return shown(ReadMemoryRow(ctx, project, 10)); },
        [&] { return shown(WriteMemoryRow(ctx, project, header)); },
        [&] { return shown(ReadCounterRow(ctx, project, 4)); },
        [&] { return shown(WriteCounterRow(ctx, project, header)); },
        [&] { return shown(WriteCounterConfigRow(ctx, project, 4)); },
        [&] { return shown(IncrementCounterRow(ctx, project, 4, value)); },
        [&] { return shown(DecrementCounterRow(ctx, project, header, value)); },
        [&] { return shown(ReadCounterEncrypted(ctx, project, 4, 0, out)); },
    };
    for (const auto& op : ops) EXPECT_EQ(op(), OperationResult::NotRun);
    EXPECT_TRUE(Fake().calls.empty());
    EXPECT_TRUE(ui.messages.empty());
}

TEST_F(TokenOperations, EachOperationOpensWithItsRights) {
    uint8_t out[16] = {};
    uint16_t value = 0;
    struct Case {
        const char* name;
        std::function<OperationResult()> run;
        uint8_t password;
        uint8_t opcode;
    };
    const Case cases[] = {
        {"ReadAllMemory", [&] { return shown(ReadAllMemory(ctx, project, progress)); }, 0, 0x11},
        {"WriteAllMemory", [&] { return shown(WriteAllMemory(ctx, project, progress)); }, 1, 0x12},
        {"ReadAllCounters", [&] { return shown(ReadAllCounters(ctx, project, progress)); }, 4, 0x31},
        {"WriteAllCounters", [&] { return shown(WriteAllCounters(ctx, project, progress)); }, 5, 0x34},
        {"WriteAllCounterConfig", [&] { return shown(WriteAllCounterConfig(ctx, project, progress)); }, 6, 0x36},
        {"ReadMemoryRow", [&] { return shown(ReadMemoryRow(ctx, project, 1)); }, 0, 0x11},
        {"WriteMemoryRow", [&] { return shown(WriteMemoryRow(ctx, project, 9)); }, 1, 0x12},
        {"ReadCounterRow", [&] { return shown(ReadCounterRow(ctx, project, 1)); }, 4, 0x31},
        {"WriteCounterRow", [&] { return shown(WriteCounterRow(ctx, project, 1)); }, 5, 0x34},
        {"WriteCounterConfigRow", [&] { return shown(WriteCounterConfigRow(ctx, project, 1)); }, 6, 0x36},
        {"Increment", [&] { return shown(IncrementCounterRow(ctx, project, 1, value)); }, 4, 0x32},
        {"Decrement", [&] { return shown(DecrementCounterRow(ctx, project, 1, value)); }, 4, 0x33},
        {"EncryptedRead", [&] { return shown(ReadCounterEncrypted(ctx, project, 1, 2, out)); }, 4, 0x35},
        {"Encrypt", [&] { return shown(EncryptBlock(ctx, project, 2, out, out)); }, 2, 0x21},
        {"Decrypt", [&] { return shown(DecryptBlock(ctx, project, 3, out, out)); }, 3, 0x22},
    };
    for (const auto& c : cases) {
        ResetFake();
        EXPECT_EQ(c.run(), OperationResult::Done) << c.name;
        EXPECT_EQ(OpenedWithPassword(), c.password) << c.name;
        ASSERT_GE(Fake().opcodes().size(), 2u) << c.name;
        EXPECT_EQ(Fake().opcodes().front(), c.opcode) << c.name;
        for (const auto& r : Fake().talks) {
            EXPECT_TRUE(r.checkIntact) << c.name;
            EXPECT_EQ(r.control[3], 0) << c.name;
        }
        ExpectClosedAndReleased();
    }
    EXPECT_TRUE(ui.messages.empty());
}

TEST_F(TokenOperations, ReadAllMemoryFillsEveryRowAndKeepsTheLocks) {
    for (uint8_t i = 0; i < 10; ++i) Fake().token().memory[i].data = Pattern(i + 1);
    const Block zero{};
    project.SetMemRow(2, zero.data(), 1);
    project.SetMemRow(8, zero.data(), 1);  // beyond the protected area: cannot carry a lock

    EXPECT_EQ(shown(ReadAllMemory(ctx, project, progress)), OperationResult::Done);
    for (uint8_t i = 0; i < 10; ++i) {
        uint8_t locked = 0;
        EXPECT_EQ(MemData(project, i, &locked), Pattern(i + 1)) << int(i);
        EXPECT_EQ(locked, i == 2 ? 1 : 0) << int(i);
    }
    EXPECT_EQ(progress.begins, 1);
    EXPECT_EQ(progress.maximum, 10u);
    EXPECT_EQ(progress.positions, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_FALSE(progress.visible());
    EXPECT_EQ(ui.eventPumps, 10);
    std::vector<uint8_t> indexes;
    for (size_t k = 1; k + 1 < Fake().talks.size(); ++k) indexes.push_back(Fake().talks[k].index);
    EXPECT_EQ(indexes, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    ExpectClosedAndReleased();
}

TEST_F(TokenOperations, FailureAtRowFiveKeepsEarlierRowsAndLeavesLaterOnes) {
    for (uint8_t i = 0; i < 10; ++i) {
        Fake().token().memory[i].data = Pattern(i + 1);
        project.SetMemRow(i, Pattern(0xA).data(), 0);
    }
    RefuseTalk(1 + 5, 0x13);  // Talk 0 is the open

    EXPECT_EQ(shown(ReadAllMemory(ctx, project, progress)), OperationResult::Failed);
    for (uint8_t i = 0; i < 10; ++i) EXPECT_EQ(MemData(project, i), i < 5 ? Pattern(i + 1) : Pattern(0xA)) << int(i);
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].text, "Brevon jest uszkodzony!");
    EXPECT_EQ(ui.messages[0].caption, kCaption);
    EXPECT_EQ(progress.positions, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(progress.ends, 1);
    EXPECT_FALSE(progress.visible());
    // Nothing after the failed row was sent but the close.
    EXPECT_EQ(Fake().opcodes(), (std::vector<uint8_t>{0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x02}));
    ExpectClosedAndReleased();
}

// Asked for (as the GUI does), a failed exchange's message ends with the row
// it was for, numbered as the "Nr." column shows it; a failed open names none.
TEST_F(TokenOperations, FailedRowIsNamedAfterTheMessageWhenAsked) {
    struct Case {
        const char* what;
        int failingTalk;  // talk 0 is the open
        std::function<OperationResult()> run;
        const char* suffix;
    };
    uint8_t out[16] = {};
    uint16_t value = 0;
    const Block in = Pattern(1);
    const Case cases[] = {
        {"all sectors, row 5", 1 + 5, [&] { return shown(ReadAllMemory(ctx, project, progress)); }, "\n(sektor nr 5)"},
        {"all counters, row 2", 1 + 2, [&] { return shown(WriteAllCounters(ctx, project, progress)); }, "\n(licznik nr 2)"},
        {"one sector", 1, [&] { return shown(WriteMemoryRow(ctx, project, 3)); }, "\n(sektor nr 3)"},
        {"one counter", 1, [&] { return shown(DecrementCounterRow(ctx, project, 1, value)); }, "\n(licznik nr 1)"},
        {"cipher password", 1, [&] { return shown(EncryptBlock(ctx, project, 6, in.data(), out)); }, "\n(hasło nr 6)"},
        {"the open", 0, [&] { return shown(ReadMemoryRow(ctx, project, 2)); }, ""},
    };
    for (bool named : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (named ? ", named" : ", bare"));
            ResetFake();
            RefuseTalk(c.failingTalk, 0x13);
            ctx.nameRows = named;
            ui.messages.clear();
            EXPECT_EQ(c.run(), OperationResult::Failed);
            ASSERT_EQ(ui.messages.size(), 1u);
            EXPECT_EQ(ui.messages[0].text, std::string("Brevon jest uszkodzony!") + (named ? c.suffix : ""));
            EXPECT_EQ(ui.messages[0].caption, kCaption);
        }
    }
}

TEST_F(TokenOperations, FailedOpenClosesWithoutShowingProgress) {
    Fake().tokens.clear();
    EXPECT_EQ(shown(WriteAllCounters(ctx, project, progress)), OperationResult::Failed);
    EXPECT_EQ(ui.lastText(), "Brevon o podanym ID odbiorcy nie został odnaleziony!");
    EXPECT_EQ(progress.begins, 0);
    EXPECT_EQ(progress.ends, 0);
    EXPECT_EQ(Fake().countCalls("end"), 1);   // the close follows every open attempt
    EXPECT_EQ(Fake().countCalls("free"), 0);  // no token was held
}

TEST_F(TokenOperations, NoCountersOpensShowsAndHidesProgressAndCloses) {
    {
        TokenProperties edited = project.properties();
        edited.CounterTableSize = 0;
        project.setProperties(edited);
    }
    project.RebuildTables();
    for (uint8_t i = 0; i < 8; ++i)
        project.SetPassRow(i, Fake().token().passwords[i].key.data(), kPasswordRights[i].first,
                           kPasswordRights[i].second);

    EXPECT_EQ(shown(ReadAllCounters(ctx, project, progress)), OperationResult::Done);
    EXPECT_EQ(progress.begins, 1);
    EXPECT_EQ(progress.maximum, 0u);
    EXPECT_TRUE(progress.positions.empty());
    EXPECT_EQ(progress.ends, 1);
    EXPECT_EQ(Fake().calls, (std::vector<std::string>{"find1", "find0", "start", "talk:01", "talk:02", "end", "free"}));
    EXPECT_EQ(Fake().opcodes(), std::vector<uint8_t>{0x02});
}

TEST_F(TokenOperations, CounterReadTakesTheValueLowByteFirstAndKeepsTheConfiguration) {
    project.SetCntRow(2, 0x0000, 0x21, 0x80);
    Fake().token().counters[2].value = 0x1234;
    EXPECT_EQ(shown(ReadCounterRow(ctx, project, 2)), OperationResult::Done);
    ASSERT_EQ(Fake().requests.size(), 1u);
    EXPECT_EQ(Fake().requests[0].opcode, 0x31);
    EXPECT_EQ(Fake().requests[0].index, 2);
    uint32_t value = 0;
    uint8_t c1 = 0, c2 = 0;
    project.GetCntRow(2, value, c1, c2);
    EXPECT_EQ(value, 0x1234u);
    EXPECT_EQ(c1, 0x21);
    EXPECT_EQ(c2, 0x80);
    EXPECT_EQ(CellText(project, Table::Counters, 3, 3), "12 34");
}

TEST_F(TokenOperations, CounterWritesSendValueLowByteFirstAndConfigBytes) {
    project.SetCntRow(0, 0x1234, 0x05, 0x80);
    project.SetCntRow(3, 0xFFFF, 0x00, 0x01);
    EXPECT_EQ(shown(WriteAllCounters(ctx, project, progress)), OperationResult::Done);
    EXPECT_EQ(Fake().token().counters[0].value, 0x1234);
    EXPECT_EQ(Fake().token().counters[3].value, 0xFFFF);
    EXPECT_EQ(Fake().talks.at(1).data[0], 0x34);
    EXPECT_EQ(Fake().talks.at(1).data[1], 0x12);
    for (size_t i = 2; i < 16; ++i) EXPECT_EQ(Fake().talks.at(1).data[i], 0);

    ResetFake();
    EXPECT_EQ(shown(WriteCounterConfigRow(ctx, project, 0)), OperationResult::Done);
    EXPECT_EQ(Fake().token().counters[0].config1, 0x05);
    EXPECT_EQ(Fake().token().counters[0].config2, 0x80);
    // Writes never change the project.
    uint32_t value = 0;
    uint8_t c1 = 0, c2 = 0;
    project.GetCntRow(0, value, c1, c2);
    EXPECT_EQ(value, 0x1234u);
}

TEST_F(TokenOperations, LockedSectorIsWrittenWithItsLock) {
    project.SetMemRow(1, Pattern(1).data(), 1);
    project.SetMemRow(2, Pattern(2).data(), 0);
    EXPECT_EQ(shown(WriteMemoryRow(ctx, project, 1)), OperationResult::Done);
    EXPECT_EQ(Fake().opcodes().front(), 0x13);
    EXPECT_EQ(Fake().talks.at(1).data, Pattern(1));

    ResetFake();
    EXPECT_EQ(shown(WriteMemoryRow(ctx, project, 2)), OperationResult::Done);
    EXPECT_EQ(Fake().opcodes().front(), 0x12);
    EXPECT_EQ(Fake().talks.at(1).data, Pattern(2));

    ResetFake();
    EXPECT_EQ(shown(WriteAllMemory(ctx, project, progress)), OperationResult::Done);
    const std::vector<uint8_t> expected = {0x12, 0x13, 0x12, 0x12, 0x12, 0x12, 0x12, 0x12, 0x12, 0x12, 0x02};
    EXPECT_EQ(Fake().opcodes(), expected);
    EXPECT_TRUE(Fake().token().memory[1].locked);
}

TEST_F(TokenOperations, IncrementAndDecrementReturnTheTokensValue) {
    Fake().token().counters[1].value = 0x00FF;
    project.SetCntRow(1, 0x0042, 0x0C, 0x00);
    uint16_t value = 0;
    EXPECT_EQ(shown(IncrementCounterRow(ctx, project, 1, value)), OperationResult::Done);
    EXPECT_EQ(value, 0x0100);
    uint32_t stored = 0;
    uint8_t c1 = 0, c2 = 0;
    project.GetCntRow(1, stored, c1, c2);
    EXPECT_EQ(stored, 0x0100u);
    EXPECT_EQ(c1, 0x0C);

    ResetFake();
    Fake().token().counters[1].value = 0x0100;
    EXPECT_EQ(shown(DecrementCounterRow(ctx, project, 1, value)), OperationResult::Done);
    EXPECT_EQ(value, 0x00FF);

    // A refusal leaves the value and the row alone.
    ResetFake();
    RefuseTalk(1, 0x33);
    value = 0x7777;
    EXPECT_EQ(shown(DecrementCounterRow(ctx, project, 1, value)), OperationResult::Failed);
    EXPECT_EQ(value, 0x7777);
    EXPECT_EQ(ui.lastText(), "Przekroczono dopuszczalną ilość operacji!");
    project.GetCntRow(1, stored, c1, c2);
    EXPECT_EQ(stored, 0x00FFu);
    ExpectClosedAndReleased();
}

TEST_F(TokenOperations, EncryptedReadSendsThePasswordsLowByte) {
    uint8_t out[16] = {};
    Fake().token().counters[3].value = 0x0041;
    EXPECT_EQ(shown(ReadCounterEncrypted(ctx, project, 3, 0x105, out)), OperationResult::Done);
    const auto& sent = Fake().talks.at(1).control;
    EXPECT_EQ((std::vector<uint8_t>{sent[0], sent[1], sent[2], sent[3]}), (std::vector<uint8_t>{0x35, 3, 5, 0}));
    std::string text;
    for (uint8_t b : out) text += " " + Hex2(b);
    EXPECT_EQ(EncryptedReadText(out), text);
    EXPECT_EQ(EncryptedReadText(out).size(), 48u);
    // The block is the token's, under password 5's key: the value after the
    // increment, the counter, the recipient ID.
    AesDecryptBlock(Fake().token().passwords[5].key.data(), out);
    EXPECT_EQ((std::vector<uint8_t>(out, out + 8)), (std::vector<uint8_t>{0x42, 0x00, 3, 0, 0x01, 0x02, 0x03, 0x04}));

    // On failure the caller's block keeps what it had.
    ResetFake();
    RefuseTalk(1, 0x31);
    uint8_t kept[16] = {0xEE};
    EXPECT_EQ(shown(ReadCounterEncrypted(ctx, project, 3, 5, kept)), OperationResult::Failed);
    EXPECT_EQ(kept[0], 0xEE);
    EXPECT_EQ(kept[1], 0x00);
}

TEST_F(TokenOperations, EncryptAndDecryptTextsDiffer) {
    const Block in = Pattern(7);
    const auto hex = [](const Block& b) {
        std::string text;
        for (uint8_t v : b) text += " " + Hex2(v);
        return text;
    };
    Block expected = in;
    AesEncryptBlock(Fake().token().passwords[2].key.data(), expected.data());
    uint8_t out[16] = {};
    EXPECT_EQ(shown(EncryptBlock(ctx, project, 2, in.data(), out)), OperationResult::Done);
    EXPECT_EQ(Fake().talks.at(1).index, 2);
    EXPECT_EQ(Fake().talks.at(1).data, in);
    EXPECT_EQ(EncryptResultText(out), hex(expected) + " ");
    EXPECT_EQ(EncryptResultText(out).size(), 49u);

    expected = in;
    AesDecryptBlock(Fake().token().passwords[3].key.data(), expected.data());
    EXPECT_EQ(shown(DecryptBlock(ctx, project, 3, in.data(), out)), OperationResult::Done);
    EXPECT_EQ(DecryptResultText(out), hex(expected));
    EXPECT_EQ(DecryptResultText(out).size(), 48u);
}

TEST_F(TokenOperations, CipherPasswordIsNotRangeChecked) {
    const Block in = Pattern(1);
    uint8_t out[16] = {};
    // The token judges the password number; the fake refuses numbers beyond its table.
    EXPECT_EQ(shown(EncryptBlock(ctx, project, 0xFFFFFFFF, in.data(), out)), OperationResult::Failed);
    EXPECT_EQ(Fake().talks.at(1).index, 0xFF);
    EXPECT_EQ(ui.lastText(), "Wystąpił nierozpoznany błąd!");
    ExpectClosedAndReleased();
}

TEST_F(TokenOperations, RealCipherRoundTripThroughTheToken) {
    const Block in = Pattern(3);
    Block encrypted{};
    Block decrypted{};
    ASSERT_EQ(shown(EncryptBlock(ctx, project, 5, in.data(), encrypted.data())), OperationResult::Done);
    EXPECT_NE(encrypted, in);
    ASSERT_EQ(shown(DecryptBlock(ctx, project, 5, encrypted.data(), decrypted.data())), OperationResult::Done);
    EXPECT_EQ(decrypted, in);
}

// A GUI whose event pump throws: the run must still hide progress and release the token.
class ThrowingUi final : public UserInterface {
public:
    void showMessage(const Message&) override {}
    bool askYesNo(const Message&) override { return false; }
    void beep() override {}
    void processEvents() override { throw std::runtime_error("event loop gone"); }
};

TEST_F(TokenOperations, ExceptionFromTheEventPumpStillClosesAndHides) {
    ThrowingUi throwing;
    TokenOperationContext tctx{lib, random, throwing, {}};
    EXPECT_THROW(shown(ReadAllMemory(tctx, project, progress)), std::runtime_error);
    EXPECT_EQ(progress.ends, 1);
    EXPECT_FALSE(progress.visible());
    ExpectClosedAndReleased();
}

TEST_F(TokenOperations, SessionUsesTheProjectsPasswordsWhateverTheContextSays) {
    // The context holds no password table: the operation picks from the project.
    TokenOperationContext octx{lib, random, ui, {}};
    EXPECT_EQ(shown(ReadMemoryRow(octx, project, 0)), OperationResult::Done);
    EXPECT_EQ(OpenedWithPassword(), 0);
    EXPECT_EQ(Fake().finds.at(0).id, 0x01020304u);
}


// --- against the simulator ----------------------------------------------------

class SimOperations : public ::testing::Test {
protected:
    static constexpr uint32_t kId = 0x0A0B0C0D;

    SimOperations() {
        test::SimLibrary::Get().reset();
        sim::Properties props{kId, 10, 1, 4, 8, 15, 4, 10};
        token = sim::MakeProgrammedToken(kId, props);
        project.setProperties(DefaultProperties(kId));
        {
            TokenProperties edited = project.properties();
            for (size_t i = 0; i < 8; ++i) edited[i] = props[i];
            project.setProperties(edited);
        }
        project.RebuildTables();
        for (uint8_t i = 0; i < 8; ++i) {
            // Every password may also serve as the cipher's key.
            const uint8_t c2 = static_cast<uint8_t>(kPasswordRights[i].second | BRVNPC1_ENCRYPT_PASS |
                                                    BRVNPC1_DECRYPT_PASS | BRVNPC1_CNT_ENCRYPT_PASS);
            token.passwords[i] = {test::MakeBlock(static_cast<uint8_t>(0x10 * (i + 1))), kPasswordRights[i].first, c2};
            project.SetPassRow(i, token.passwords[i].key.data(), kPasswordRights[i].first, c2);
        }
        put(token);
    }
    ~SimOperations() override {
        // Every path of every test lets the token go.
        EXPECT_EQ(test::SimLibrary::Get().openHandleCount(), 0u);
        EXPECT_EQ(test::SimLibrary::Get().startedSessionCount(), 0u);
    }

    sim::Bench bench() const { return sim::Bench(dir.path()); }
    void put(const sim::SimToken& t) {
        ASSERT_EQ(bench().ensureReady().text(), "");
        ASSERT_EQ(bench().save(t).text(), "");
    }
    sim::SimToken stored() const {
        auto t = bench().load(token.name);
        if (!t) throw std::runtime_error("token file missing");
        return *t;
    }
    void fault(sim::FaultCall call, sim::FaultKind kind, uint32_t value, uint32_t at) {
        sim::SimToken t = stored();
        t.faults.push_back({call, kind, value, at, 0, false});
        put(t);
    }

    test::SimBenchDir dir;
    sim::SimToken token;
    TokenLibraryTable lib = test::SimLibrary::Get().table();
    test::FixedRandom random;
    test::RecordingUi ui;
    test::RecordingProgress progress;
    Project project;
    ProjectPasswords passwords{project};
    TokenOperationContext ctx{lib, random, ui, {}};
    OperationResult shown(const OperationOutcome& o) { return ShownIn(ui, o); }
};

TEST_F(SimOperations, ProgramsOwnBindingAcceptsTheSimulator) {
    EXPECT_TRUE(CheckTokenLibrary(DefaultTokenLibrary()).ok());
}

TEST_F(SimOperations, WrittenMemoryAndCountersReadBackEqual) {
    for (uint8_t i = 0; i < 10; ++i) project.SetMemRow(i, Pattern(i + 1).data(), 0);
    for (uint8_t i = 0; i < 4; ++i)
        project.SetCntRow(i, static_cast<uint16_t>(0x1111 * (i + 1)), BRVNCC0_WRITE | BRVNCC0_READ, BRVNCC1_CONFIG_ENABLED);
    ASSERT_EQ(shown(WriteAllMemory(ctx, project, progress)), OperationResult::Done);
    ASSERT_EQ(shown(WriteAllCounters(ctx, project, progress)), OperationResult::Done);
    ASSERT_EQ(shown(WriteAllCounterConfig(ctx, project, progress)), OperationResult::Done);
    EXPECT_TRUE(ui.messages.empty()) << ui.lastText();

    const sim::SimToken t = stored();
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(t.memory[i].data, Pattern(static_cast<uint8_t>(i + 1))) << i;
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(t.counters[i].value, 0x1111 * (i + 1)) << i;
    EXPECT_EQ(t.counters[0].config1, BRVNCC0_WRITE | BRVNCC0_READ);

    Project back = project;
    back.RebuildTables();
    for (uint8_t i = 0; i < 8; ++i) {
        uint8_t key[16];
        uint8_t c1 = 0, c2 = 0;
        project.GetPassRow(i, key, c1, c2);
        back.SetPassRow(i, key, c1, c2);
    }
    ASSERT_EQ(shown(ReadAllMemory(ctx, back, progress)), OperationResult::Done);
    ASSERT_EQ(shown(ReadAllCounters(ctx, back, progress)), OperationResult::Done);
    for (uint8_t i = 0; i < 10; ++i) EXPECT_EQ(MemData(back, i), Pattern(i + 1)) << int(i);
    for (uint8_t i = 0; i < 4; ++i) {
        uint32_t value = 0;
        uint8_t c1 = 0, c2 = 0;
        back.GetCntRow(i, value, c1, c2);
        EXPECT_EQ(value, 0x1111u * (i + 1)) << int(i);
    }
    EXPECT_TRUE(ui.messages.empty()) << ui.lastText();
}

TEST_F(SimOperations, ReadFailingAtRowFiveLeavesTheRestAsItWas) {
    sim::SimToken t = stored();
    for (size_t i = 0; i < 10; ++i) t.memory[i].data = Pattern(static_cast<uint8_t>(i + 1));
    put(t);
    for (uint8_t i = 0; i < 10; ++i) project.SetMemRow(i, Pattern(0xA).data(), 0);
    fault(sim::FaultCall::Talk, sim::FaultKind::StatusByte, 0x13, 1 + 1 + 5);  // the open, rows 0-4, then row 5

    EXPECT_EQ(shown(ReadAllMemory(ctx, project, progress)), OperationResult::Failed);
    for (uint8_t i = 0; i < 10; ++i) EXPECT_EQ(MemData(project, i), i < 5 ? Pattern(i + 1) : Pattern(0xA)) << int(i);
    EXPECT_EQ(ui.lastText(), "Brevon jest uszkodzony!");
    EXPECT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(progress.positions.size(), 5u);
    EXPECT_FALSE(progress.visible());
    EXPECT_EQ(progress.ends, 1);
}

TEST_F(SimOperations, NoCountersStillOpensAndCloses) {
    sim::Properties props{kId, 10, 1, 4, 8, 15, 0, 10};
    sim::SimToken t = stored();
    t.properties = props;
    t.counters.clear();
    put(t);
    {
        TokenProperties edited = project.properties();
        edited.CounterTableSize = 0;
        project.setProperties(edited);
    }
    const uint32_t talksBefore = test::SimLibrary::Get().talkCount();
    EXPECT_EQ(shown(ReadAllCounters(ctx, project, progress)), OperationResult::Done);
    EXPECT_EQ(test::SimLibrary::Get().talkCount() - talksBefore, 2u);  // open and close
    EXPECT_EQ(progress.begins, 1);
    EXPECT_EQ(progress.ends, 1);
    EXPECT_TRUE(ui.messages.empty());
}

TEST_F(SimOperations, CounterValueArrivesAndTheRowKeepsItsConfiguration) {
    sim::SimToken t = stored();
    t.counters[2].value = 0x1234;
    put(t);
    project.SetCntRow(2, 0, 0x21, 0x80);
    EXPECT_EQ(shown(ReadCounterRow(ctx, project, 2)), OperationResult::Done);
    uint32_t value = 0;
    uint8_t c1 = 0, c2 = 0;
    project.GetCntRow(2, value, c1, c2);
    EXPECT_EQ(value, 0x1234u);
    EXPECT_EQ(c1, 0x21);
    EXPECT_EQ(c2, 0x80);

    uint16_t stepped = 0;
    EXPECT_EQ(shown(IncrementCounterRow(ctx, project, 2, stepped)), OperationResult::Done);
    EXPECT_EQ(stepped, 0x1235);
    EXPECT_EQ(stored().counters[2].value, 0x1235);
}

TEST_F(SimOperations, LockedSectorIsWrittenWithTheLockAndThenRefusesWrites) {
    project.SetMemRow(1, Pattern(1).data(), 1);
    EXPECT_EQ(shown(WriteMemoryRow(ctx, project, 1)), OperationResult::Done);
    EXPECT_TRUE(stored().memory[1].locked);
    EXPECT_EQ(stored().memory[1].data, Pattern(1));

    project.SetMemRow(1, Pattern(2).data(), 0);
    EXPECT_EQ(shown(WriteMemoryRow(ctx, project, 1)), OperationResult::Failed);
    EXPECT_EQ(ui.lastText(), "Operacja nie dozwolona!");
    EXPECT_EQ(stored().memory[1].data, Pattern(1));
}

TEST_F(SimOperations, EncryptAndDecryptWithATablePassword) {
    const Block in = Pattern(9);
    Block out{};
    ASSERT_EQ(shown(EncryptBlock(ctx, project, 5, in.data(), out.data())), OperationResult::Done);
    Block expected = in;
    AesEncryptBlock(token.passwords[5].key.data(), expected.data());
    EXPECT_EQ(out, expected);
    EXPECT_EQ(EncryptResultText(out.data()).size(), 49u);
    EXPECT_EQ(EncryptResultText(out.data()).substr(0, 4), " " + Hex2(out[0]) + " ");

    Block plain{};
    ASSERT_EQ(shown(DecryptBlock(ctx, project, 5, out.data(), plain.data())), OperationResult::Done);
    EXPECT_EQ(plain, in);
    EXPECT_EQ(DecryptResultText(plain.data()), " 90 91 92 93 94 95 96 97 98 99 9A 9B 9C 9D 9E 9F");

    uint8_t encrypted[16] = {};
    EXPECT_EQ(shown(ReadCounterEncrypted(ctx, project, 0, 5, encrypted)), OperationResult::Done);
    EXPECT_EQ(EncryptedReadText(encrypted).size(), 48u);
    EXPECT_TRUE(ui.messages.empty()) << ui.lastText();
}

TEST_F(SimOperations, SimulatorFaultsReachTheUser) {
    struct Case {
        sim::FaultCall call;
        sim::FaultKind kind;
        uint32_t value;
        uint32_t at;
        const char* message;
    };
    const Case cases[] = {
        {sim::FaultCall::Talk, sim::FaultKind::Status, 0x500, 3, "Wytąpił poważny problem ze sprzetem!"},
        {sim::FaultCall::Talk, sim::FaultKind::Status, 0x700, 2, "Wystąpił problem z dostępem do Brevonu!"},
        {sim::FaultCall::Talk, sim::FaultKind::Status, 0x800, 1, "Brevon jest używany przez inny program!"},
        {sim::FaultCall::Talk, sim::FaultKind::BadCheck, 0, 2, "Wystąpił nierozpoznany błąd!"},
        {sim::FaultCall::Talk, sim::FaultKind::ReplyCounter, 0, 4, "Wystąpił nierozpoznany błąd!"},
        {sim::FaultCall::Talk, sim::FaultKind::StatusByte, 0x33, 2, "Przekroczono dopuszczalną ilość operacji!"},
        {sim::FaultCall::Talk, sim::FaultKind::Proposal, 8, 1, "Brevon zaproponował hasło z poza tablicy!"},
        // The token gone mid-exchange: the library's own words follow the Part's sentence.
        {sim::FaultCall::Talk, sim::FaultKind::Unplug, 0, 3, "Wystąpił nierozpoznany błąd! (Brevon nie podłączony)"},
        {sim::FaultCall::Start, sim::FaultKind::Status, 0x700, 1, "Wystąpił problem z dostępem do Brevonu!"},
        {sim::FaultCall::Find, sim::FaultKind::Status, 0x600, 2, "Brevon o podanym ID odbiorcy nie został odnaleziony!"},
    };
    for (const auto& c : cases) {
        sim::SimToken t = token;
        t.faults = {{c.call, c.kind, c.value, c.at, 0, false}};
        put(t);
        ui.messages.clear();
        progress = {};
        EXPECT_EQ(shown(WriteAllCounters(ctx, project, progress)), OperationResult::Failed) << c.message;
        ASSERT_EQ(ui.messages.size(), 1u) << c.message;
        EXPECT_EQ(ui.messages[0].text, c.message);
        EXPECT_FALSE(progress.visible()) << c.message;
        EXPECT_EQ(test::SimLibrary::Get().openHandleCount(), 0u) << c.message;
        EXPECT_EQ(test::SimLibrary::Get().startedSessionCount(), 0u) << c.message;
    }
}

TEST_F(SimOperations, TokenRefusesAPasswordWithoutTheRight) {
    // The project believes password 0 may read memory; the token knows better.
    sim::SimToken t = stored();
    t.passwords[0].config1 = BRVNPC0_MEM_WRITE;
    put(t);
    EXPECT_EQ(shown(ReadMemoryRow(ctx, project, 0)), OperationResult::Failed);
    EXPECT_EQ(ui.lastText(), "Podane hasło nie może być użyte do tej operacji!");
}

TEST_F(SimOperations, TwoTokensWithTheProjectsIdAreRefused) {
    sim::SimToken twin = token;
    twin.name = bench().freeNameFor(kId);
    put(twin);
    EXPECT_EQ(shown(ReadMemoryRow(ctx, project, 0)), OperationResult::Failed);
    EXPECT_EQ(ui.lastText(), "Podłączono więcej niż jeden Brevon o podanym ID odbiorcy!");
}

TEST_F(SimOperations, TokenHeldByAnotherProgramIsBusy) {
    const auto lock = bench().tryLockToken(token.name);
    ASSERT_TRUE(lock) << lock.text();
    // A second holder is told the token is busy, not that the lock failed.
    EXPECT_EQ(bench().tryLockToken(token.name).code(), MessageId::SimTokenBusy);
    const int fd = *lock;
    EXPECT_EQ(shown(ReadMemoryRow(ctx, project, 0)), OperationResult::Failed);
    EXPECT_EQ(ui.lastText(), "Brevon jest używany przez inny program!");
    sim::Bench::unlockToken(fd);
}

}  // namespace
}  // namespace brevon
