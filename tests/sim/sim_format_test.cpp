// Formatting, the fresh state and programming on the simulated token: first
// with raw frames, then end to end through the program's own format,
// programming and main-window cores.
#include <gtest/gtest.h>

#include "programming/format.h"
#include "programming/programming.h"
#include "project/project.h"
#include "project/project_passwords.h"
#include "project/token_operations.h"
#include "sim/bench.h"
#include "support/recording_ui.h"
#include "support/sim_bench_fixture.h"
#include "support/sim_client.h"
#include "token/commands.h"
#include "token/random.h"

namespace brevon::test {
namespace {

using sim::SimToken;

constexpr uint32_t kId = 0x31323334;
const std::array<uint8_t, 5> kFormatPassword{0xA1, 0xB2, 0xC3, 0xD4, 0xE5};

class SimFormatTest : public SimBenchFixture {
protected:
    SimToken get(const std::string& name = "31323334") const { return SimBenchFixture::get(name); }

    // A programmed token with content everywhere and its own format password.
    SimToken used() {
        SimToken t = sim::MakeProgrammedToken(kId);
        t.formatPassword = kFormatPassword;
        for (auto& m : t.memory) m = {MakeBlock(0x77), true};
        for (auto& c : t.counters) c.value = 0x4242;
        t.passwords[3].key = MakeBlock(0x99);
        return t;
    }

    uint32_t format(const std::array<uint8_t, 5>& password, uint8_t newLow, uint32_t id = kId) {
        SimClient c;
        EXPECT_EQ(c.find(id, 0x00), 0u);
        EXPECT_EQ(c.start(), 0u);
        const uint32_t status = c.format(password, newLow);
        c.end();
        c.release();
        return status;
    }
};

TEST_F(SimFormatTest, WrongFormatPasswordIsAnsweredAndChangesNothing) {
    put(used());
    const std::string before = sim::SerializeToken(get());
    EXPECT_EQ(format({0xA1, 0xB2, 0xC3, 0xD4, 0xE6}, 0x55), 0u);
    EXPECT_EQ(format(Settings().defaultFormatPassword, 0x55), 0u);  // this token has its own
    EXPECT_EQ(sim::SerializeToken(get()), before);
}

TEST_F(SimFormatTest, DamagedFormatFrameChangesNothing) {
    put(used());
    const std::string before = sim::SerializeToken(get());
    SimClient c;
    ASSERT_EQ(c.find(kId), 0u);
    ASSERT_EQ(c.start(), 0u);
    uint8_t data[16] = {};
    std::copy(kFormatPassword.begin(), kFormatPassword.end(), data);
    uint8_t control[16] = {0x0F, 0x55};
    MakeCheckField(data, control, Settings().checkFieldFill);
    control[6] ^= 1;
    uint32_t counter = 0;
    uint8_t rd[16], rc[16];
    EXPECT_EQ(SimLibrary::Get().talk(c.handle, 200, 0, data, control, &counter, rd, rc), 0u);
    EXPECT_EQ(rc[0], 0x11);
    c.end();
    c.release();
    EXPECT_EQ(sim::SerializeToken(get()), before);
}

TEST_F(SimFormatTest, RightPasswordErasesSetsTheLowByteAndEntersTheFreshState) {
    put(used());
    EXPECT_EQ(format(kFormatPassword, 0x55), 0x600u);
    const SimToken t = get();
    EXPECT_EQ(t.id(), 0x31323355u);
    EXPECT_EQ(t.state, sim::TokenState::Fresh);
    EXPECT_TRUE(t.plugged);
    EXPECT_EQ(t.formatPassword, kFormatPassword);
    EXPECT_EQ(t.properties[1], sim::kDefaultProperties[1]);
    for (const auto& m : t.memory) {
        EXPECT_EQ(m.data, Block{});
        EXPECT_FALSE(m.locked);
    }
    for (const auto& c : t.counters) EXPECT_EQ(c.value, 0);
    EXPECT_EQ(t.passwords[0].key, FormattedPassword());
    EXPECT_EQ(t.passwords[0].config1, 0xFF);
    EXPECT_EQ(t.passwords[0].config2, 0xFF);
    for (size_t i = 1; i < t.passwords.size(); ++i) {
        EXPECT_EQ(t.passwords[i].key, Block{});
        EXPECT_EQ(t.passwords[i].config1 | t.passwords[i].config2, 0);
    }
    // Found under its new ID only.
    SimClient c;
    EXPECT_EQ(c.find(kId), 0x600u);
    EXPECT_EQ(c.find(0x31323355), 0u);
    c.release();
}

TEST_F(SimFormatTest, FreshTokenOpensOnlyWithPasswordZeroAndProposesOne) {
    put(sim::MakeFreshToken(kId));
    SimClient c;
    ASSERT_EQ(c.find(kId), 0u);
    ASSERT_EQ(c.start(), 0u);
    const std::vector<Block> ftp{FormattedPassword(), FormattedPassword()};
    EXPECT_EQ(c.open(1, ftp).statusByte, 0x31);
    const SimReply open = c.open(0, ftp);
    EXPECT_EQ(open.statusByte, 0);
    EXPECT_EQ(open.second, 1);
    EXPECT_FALSE(c.exchange(0x11, 0).damaged);
    c.close();
}

// One programming session the way the programming run holds it.
void ProgrammingStep(SimClient& c, const std::vector<std::tuple<uint8_t, uint8_t, Block>>& requests, bool close = true,
                     bool open = true) {
    if (open) {
        ASSERT_EQ(c.start(), 0u);
        const SimReply r = c.openProgramming();
        ASSERT_EQ(r.second, 1);
        ASSERT_EQ(r.statusByte, 0);
    }
    for (const auto& [op, index, payload] : requests) {
        const SimReply r = c.exchange(op, index, payload);
        ASSERT_NE(r.counter, 0u);
        ASSERT_FALSE(r.damaged);
        ASSERT_EQ(r.statusByte, 0) << std::hex << int(op) << " " << int(index);
    }
    if (close) {
        EXPECT_EQ(c.closeRequest(), 0u);
        EXPECT_EQ(c.end(), 0u);
    }
}

Block Pair(uint8_t a, uint8_t b) {
    Block p{};
    p[0] = a;
    p[1] = b;
    return p;
}

TEST_F(SimFormatTest, RawProgrammingRunLeavesTheFreshStateOnlyAfterThePasswordSession) {
    put(sim::MakeFreshToken(kId));
    SimClient c;
    ASSERT_EQ(c.find(kId, 0x00), 0u);
    ProgrammingStep(c, {{0x43, 0, Pair(0x7E, 0x3F)}});
    ProgrammingStep(c, {{0x12, 0, MakeBlock(1)}, {0x13, 1, MakeBlock(2)}});
    ProgrammingStep(c, {{0x37, 0, Pair(0x01, 0x80)}, {0x37, 1, Pair(0x01, 0x80)}});
    ProgrammingStep(c, {{0x34, 0, Pair(0x34, 0x12)}, {0x34, 1, Pair(0x01, 0x00)}});
    ProgrammingStep(c, {{0x36, 0, Pair(BRVNCC0_READ, 0)}, {0x36, 1, Pair(BRVNCC0_INC_READ, 0)}});
    EXPECT_EQ(get().state, sim::TokenState::Fresh);
    const Block pw0 = MakeBlock(0x40);
    const Block pw1 = MakeBlock(0x50);
    ProgrammingStep(c, {{0x41, 0, pw0}, {0x41, 1, pw1}}, false);
    // Password 0 loses the password rights in the middle of the session; the
    // session keeps the rights it opened with.
    ProgrammingStep(c, {{0x42, 0, Pair(BRVNPC0_MEM_READ, BRVNPC1_CNT_READ)}, {0x42, 1, Pair(BRVNPC0_TOKEN, 0)}},
                    false, false);
    EXPECT_EQ(get().state, sim::TokenState::Fresh);  // not before the session ends
    EXPECT_EQ(c.closeRequest(), 0u);
    EXPECT_EQ(get().state, sim::TokenState::Programmed);
    c.end();

    const SimToken t = get();
    EXPECT_EQ(t.memory[0].data, MakeBlock(1));
    EXPECT_FALSE(t.memory[0].locked);
    EXPECT_TRUE(t.memory[1].locked);
    EXPECT_EQ(t.counters[0].value, 0x1234);
    EXPECT_EQ(t.counters[0].config1, BRVNCC0_READ);
    EXPECT_EQ(t.counters[1].config1, BRVNCC0_INC_READ);
    EXPECT_EQ(t.passwords[0].key, pw0);
    EXPECT_EQ(t.passwords[1].config1, BRVNPC0_TOKEN);

    // A second programming run is refused at the open: the token proposes its
    // password 1 (BRVNPC0_TOKEN) only with a key the programming session does
    // not have, so its first request cannot be authenticated.
    ASSERT_EQ(c.start(), 0u);
    const SimReply open = c.openProgramming();
    EXPECT_EQ(open.statusByte, 0);
    EXPECT_EQ(open.second, 1);
    EXPECT_EQ(c.exchange(0x43, 0, Pair(0x7E, 0x3F)).counter, 0u);
    c.end();
    // With the project's own passwords the token now talks.
    ASSERT_EQ(c.start(), 0u);
    const SimReply own = c.open(0, {pw0, pw1});
    EXPECT_EQ(own.second, 1);
    const SimReply r = c.exchange(0x31, 0);
    EXPECT_EQ(r.statusByte, 0);
    EXPECT_EQ(r.data[0] | (r.data[1] << 8), 0x1234);
    EXPECT_EQ(c.exchange(0x43, 0, Pair(0x7E, 0x3F)).statusByte, 0x32);  // no longer fresh: not allowed
    c.close();
}

TEST_F(SimFormatTest, ProgrammedTokenWithoutProposablePasswordRejectsAtTheOpen) {
    put(sim::MakeProgrammedToken(kId));
    SimClient c;
    ASSERT_EQ(c.find(kId, 0x00), 0u);
    ASSERT_EQ(c.start(), 0u);
    const SimReply open = c.openProgramming();
    EXPECT_NE(open.second, 1);
    c.end();
    c.release();
}

TEST_F(SimFormatTest, ARunThatStopsBeforeThePasswordsLeavesTheTokenFresh) {
    put(sim::MakeFreshToken(kId));
    SimClient c;
    ASSERT_EQ(c.find(kId, 0x00), 0u);
    ProgrammingStep(c, {{0x43, 0, Pair(0x7E, 0x3F)}});
    ProgrammingStep(c, {{0x12, 0, MakeBlock(1)}});
    c.release();
    EXPECT_EQ(get().state, sim::TokenState::Fresh);
    // ... while passwords written in a session that is only ended (no close
    // request, e.g. the process gave up) still end the fresh state.
    ASSERT_EQ(c.find(kId, 0x00), 0u);
    ProgrammingStep(c, {{0x41, 2, MakeBlock(3)}}, false);
    c.release();
    EXPECT_EQ(get().state, sim::TokenState::Programmed);
}

// --- End to end through the program's own cores. ---

class Observer final : public ProgrammingObserver {
public:
    std::vector<int> steps;
    bool done = false;
    void stepSucceeded(int step) override { steps.push_back(step); }
    void requestDone() override {}
    void finished() override { done = true; }
};

class NoNotice final : public FormatNotice {
public:
    void show(const std::string&) override {}
    void hide() override {}
};

Project MakeProject(uint32_t id) {
    Project p;
    p.setProperties({id, 6, 1, 3, 3, 15, 3, 10});
    p.RebuildTables();
    const Block k0 = MakeBlock(0x10), k1 = MakeBlock(0x20), k2 = MakeBlock(0x30);
    p.SetPassRow(0, k0.data(), 0x7E, 0x3F);  // everything but proposing
    p.SetPassRow(1, k1.data(), BRVNPC0_TOKEN, 0);
    p.SetPassRow(2, k2.data(), 0, BRVNPC1_ENCRYPT_PASS);
    for (uint8_t i = 0; i < 6; ++i) p.SetMemRow(i, MakeBlock(static_cast<uint8_t>(0x80 + i)).data(), i == 1);
    p.SetCntRow(0, 0x1234, BRVNCC0_READ | BRVNCC0_WRITE, BRVNCC1_CONFIG_ENABLED);
    p.SetCntRow(1, 0x0001, BRVNCC0_READ | BRVNCC0_DEC_READ | BRVNCC0_STOP_AT_ZERO, 0);
    p.SetCntRow(2, 0xFFFF, BRVNCC0_READ, 0);
    return p;
}

TEST_F(SimFormatTest, FormatProgramAndReadBackThroughTheProgramsCores) {
    // A used token with another lowest ID byte, of the project's sizes.
    SimToken token = sim::MakeProgrammedToken(kId, {kId, 6, 1, 3, 3, 15, 3, 10});
    token.formatPassword = kFormatPassword;
    for (auto& m : token.memory) m = {MakeBlock(0x77), true};
    put(token);
    const TokenLibraryTable lib = SimLibrary::Get().table();
    RecordingUi ui;
    RandomGenerator random;
    ASSERT_TRUE(random.SeedFromOs());

    NoNotice notice;
    FormatRequest req;
    req.targetId = 0x313233AA;
    req.mask = kMaskIgnoreLow;
    req.password = kFormatPassword;
    const FormatResult formatted = brevon::FormatToken(lib, ui, notice, req);
    EXPECT_EQ(formatted.kind, FormatOutcome::Formatted);
    ShowOutcome(ui, formatted.outcome, "BrevonEdit", MessageOwner::FormatWindow);  // as the format dialog does
    EXPECT_EQ(ui.lastText(), std::string(kFormatMsgSuccess) +
                                 "\nNie widać bez zapisu: blokady zapisu sektorów; hasła 1-2 (klucze i prawa)");
    EXPECT_EQ(get().id(), 0x313233AAu);

    Project project = MakeProject(0x313233AA);
    Observer observer;
    ProgrammingContext pctx{lib, random, ui, observer, {}};
    const ProgrammingResult result = ProgramToken(pctx, project, project.properties().OwnerID);
    ASSERT_TRUE(result.ok()) << result.outcome.message();
    EXPECT_TRUE(observer.done);
    EXPECT_EQ(get().state, sim::TokenState::Programmed);

    // A second run is refused as already programmed, in the preparation step.
    const size_t before = ui.messages.size();
    const ProgrammingResult again = ProgramToken(pctx, project, project.properties().OwnerID);
    ShowOutcome(ui, again.outcome, "BrevonEdit", MessageOwner::ProgramInfoWindow);  // as the programming dialog does
    EXPECT_FALSE(again.ok());
    EXPECT_EQ(again.failedStep, 2);
    ASSERT_EQ(ui.messages.size(), before + 1);
    EXPECT_EQ(ui.lastText(), ProgramFailureText(ProgramFailure::Programmed, kProgrammingStepCaptions[1]));

    // The main window's operations read back what the project holds.
    Project readBack = MakeProject(0x313233AA);
    for (uint8_t i = 0; i < 6; ++i) readBack.SetMemRow(i, Block{}.data(), i == 1);
    for (uint8_t i = 0; i < 3; ++i) readBack.SetCntRow(i, 0, 0, 0);
    TokenOperationContext sctx{lib, random, ui, {}};
    RecordingProgress progress;
    const OperationOutcome memory = ReadAllMemory(sctx, readBack, progress);
    ASSERT_EQ(memory.result, OperationResult::Done) << memory.outcome.message();
    const OperationOutcome counters = ReadAllCounters(sctx, readBack, progress);
    ASSERT_EQ(counters.result, OperationResult::Done) << counters.outcome.message();
    for (uint8_t i = 0; i < 6; ++i) {
        uint8_t a[16], b[16], la = 0, lb = 0;
        project.GetMemRow(i, a, la);
        readBack.GetMemRow(i, b, lb);
        EXPECT_EQ(std::memcmp(a, b, 16), 0) << int(i);
    }
    for (uint8_t i = 0; i < 3; ++i) {
        uint32_t va = 0, vb = 0;
        uint8_t c1, c2;
        project.GetCntRow(i, va, c1, c2);
        readBack.GetCntRow(i, vb, c1, c2);
        EXPECT_EQ(va, vb) << int(i);
    }
    uint16_t value = 0;
    EXPECT_EQ(DecrementCounterRow(sctx, readBack, 1, value).result, OperationResult::Done);
    EXPECT_EQ(value, 0);
    // Stop at zero: the token refuses, the program says so.
    const OperationOutcome refused = DecrementCounterRow(sctx, readBack, 1, value);
    EXPECT_EQ(refused.result, OperationResult::Failed);
    EXPECT_EQ(refused.outcome.message(), "Przekroczono dopuszczalną ilość operacji!");
    EXPECT_EQ(refused.outcome.tokenStatus(), std::optional<uint8_t>(0x33));
}

}  // namespace
}  // namespace brevon::test
