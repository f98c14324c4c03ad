// Verifying a token against its project on the simulator: a programmed token
// passes, each change made to the token file behind the program's back is
// named, and verification never changes the token.
#include <gtest/gtest.h>

#include "programming/programming.h"
#include "programming/verify.h"
#include "sim/bench.h"
#include "support/recording_ui.h"
#include "support/sim_bench_fixture.h"
#include "support/sim_client.h"
#include "token/commands.h"

namespace brevon {
namespace {

using sim::SimToken;
using test::MakeBlock;
using test::RecordingUi;

constexpr uint32_t kId = 0x0A0B0C01;
constexpr const char* kName = "0A0B0C01";
constexpr uint32_t kMem = 4, kCnt = 3, kPass = 5;

class CountingRandom final : public RandomSource {
public:
    void GenerateRandomBlock(uint8_t out[16]) override {
        for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(++n_ * 29 + i);
    }

private:
    uint8_t n_ = 0;
};

class QuietObserver final : public ProgrammingObserver {
public:
    void stepSucceeded(int) override {}
    void requestDone() override {}
    void gaveUp() override {}
    void finished() override {}
};

// Password 0 opens every session and may be proven by encryption; 1 is the
// one the token proposes; 2 can only be encrypted with, 3 only decrypted
// with, 4 allows neither (not provable).
Project MakeProject() {
    Project p;
    p.properties = DefaultProperties(kId);
    p.properties.NVMemorySize = kMem;
    p.properties.ProtectMemorySize = kMem;
    p.properties.CounterTableSize = kCnt;
    p.properties.PasswordTableSize = kPass;
    p.RebuildTables();
    for (uint8_t i = 0; i < kMem; ++i) p.SetMemRow(i, MakeBlock(static_cast<uint8_t>(0x10 * (i + 1))).data(), i == 1);
    for (uint8_t i = 0; i < kCnt; ++i)
        p.SetCntRow(i, static_cast<uint16_t>(0x1234 + 0x1111 * i), BRVNCC0_WRITE | BRVNCC0_READ,
                    BRVNCC1_CONFIG_ENABLED);
    p.SetPassRow(0, MakeBlock(0xA0).data(), 0x7E, 0x3F);
    p.SetPassRow(1, MakeBlock(0xB0).data(), BRVNPC0_TOKEN | BRVNPC0_MEM_READ, BRVNPC1_CNT_READ);
    p.SetPassRow(2, MakeBlock(0xC0).data(), 0, BRVNPC1_ENCRYPT_PASS);
    p.SetPassRow(3, MakeBlock(0xD0).data(), 0, BRVNPC1_DECRYPT_PASS);
    p.SetPassRow(4, MakeBlock(0xE0).data(), BRVNPC0_MEM_READ, 0);
    return p;
}

class SimVerifyTest : public test::SimBenchFixture {
protected:
    void SetUp() override {
        test::SimBenchFixture::SetUp();
        put(sim::MakeFreshToken(kId, {kId, kMem, 1, kMem, kPass, 15, kCnt, 10}));
        ProgrammingContext ctx{DefaultTokenLibrary(), random, ui, observer, "BrevonEdit", {}};
        ASSERT_TRUE(ProgramToken(ctx, project, kId).ok()) << ui.lastText();
        ui.messages.clear();
    }

    VerifyReport verify(const Project& p) {
        VerifyContext ctx{DefaultTokenLibrary(), random, ui, "BrevonEdit"};
        return VerifyToken(ctx, p, kId);
    }
    std::string tokenText() { return sim::SerializeToken(get(kName)); }

    Project project = MakeProject();
    RecordingUi ui;
    CountingRandom random;
    QuietObserver observer;
};

TEST_F(SimVerifyTest, ProgrammedTokenIsEqualAndVerifyChangesNothing) {
    const std::string before = tokenText();
    const VerifyReport r = verify(project);
    EXPECT_TRUE(r.completed) << r.message;
    EXPECT_TRUE(r.equal());
    EXPECT_TRUE(r.differences.empty()) << DescribeDifferences(r);
    EXPECT_EQ(r.unprovable, (std::vector<uint32_t>{1, 4}));
    EXPECT_TRUE(r.unchecked.empty());
    EXPECT_EQ(VerifyResultText(r), "Brevon zgodny z projektem.\nNie można sprawdzić haseł: 1, 4");
    EXPECT_TRUE(ui.messages.empty());  // the report carries the result; nothing is shown
    EXPECT_EQ(tokenText(), before);
}

struct Tamper {
    const char* name;
    std::function<void(SimToken&)> edit;
    Table table;
    uint32_t index;
    const char* what;
};

class SimVerifyTamperTest : public SimVerifyTest, public ::testing::WithParamInterface<Tamper> {};

TEST_P(SimVerifyTamperTest, ChangeBehindTheProgramsBackIsNamed) {
    const Tamper& c = GetParam();
    SimToken t = get(kName);
    c.edit(t);
    put(t);
    const std::string before = tokenText();

    const VerifyReport r = verify(project);
    ASSERT_TRUE(r.completed) << r.message;
    EXPECT_FALSE(r.equal());
    ASSERT_EQ(r.differences.size(), 1u) << DescribeDifferences(r);
    EXPECT_EQ(r.differences[0].table, c.table);
    EXPECT_EQ(r.differences[0].index, c.index);
    EXPECT_EQ(r.differences[0].what, c.what);
    EXPECT_EQ(VerifyResultText(r), std::string("Brevon różni się od projektu: ") + DescribeDifferences(r));
    EXPECT_EQ(tokenText(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, SimVerifyTamperTest,
    ::testing::Values(Tamper{"SectorByte", [](SimToken& token) { token.memory[2].data[5] ^= 0xFF; }, Table::Memory, 2,
                             "bajt 5: 0xCA zamiast 0x35"},
                      Tamper{"WholeSector", [](SimToken& token) { token.memory[0].data.fill(0); }, Table::Memory, 0,
                             "bajt 0: 0x00 zamiast 0x10 (różnych bajtów: 16)"},
                      Tamper{"CounterValue", [](SimToken& token) { token.counters[1].value = 0x2346; }, Table::Counters,
                             1, "0x2346 zamiast 0x2345"},
                      // The token refuses to read a counter whose configuration lost its read right.
                      Tamper{"CounterConfig", [](SimToken& token) { token.counters[2].config1 = BRVNCC0_WRITE; },
                             Table::Counters, 2, "odczyt odrzucony: Operacja nie dozwolona!"},
                      Tamper{"EncryptedPasswordKey", [](SimToken& token) { token.passwords[2].key[15] ^= 0x01; },
                             Table::Passwords, 2, "inny klucz"},
                      Tamper{"DecryptedPasswordKey", [](SimToken& token) { token.passwords[3].key[0] ^= 0x80; },
                             Table::Passwords, 3, "inny klucz"}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(SimVerifyTest, TokenThatCannotBeTalkedToIsNotCheckedAndSaysWhy) {
    // A key the token no longer shares breaks the session itself: no reply authenticates.
    SimToken t = get(kName);
    t.passwords[1].key[0] ^= 0x01;
    put(t);
    VerifyReport r = verify(project);
    EXPECT_FALSE(r.completed);
    EXPECT_FALSE(r.equal());
    EXPECT_EQ(r.message, "Klucze haseł 0 i 1 z projektu nie otwierają sesji z Brevonem!");
    EXPECT_EQ(VerifyResultText(r), r.message);
    EXPECT_EQ(tokenText(), sim::SerializeToken(t));

    t.plugged = false;
    put(t);
    r = verify(project);
    EXPECT_FALSE(r.completed);
    EXPECT_EQ(r.message, "Brevon o podanym ID odbiorcy nie został odnaleziony!");
}

TEST_F(SimVerifyTest, ReadsThatWouldCountDownAUsageCounterAreNotMade) {
    // The project says counter 0 counts memory reads and counter 1 cipher uses:
    // reading memory or proving a password would change the token.
    Project counting = MakeProject();
    counting.SetCntRow(0, 0x1234, BRVNCC0_READ | BRVNCC0_NVMEM_READ, 0);
    counting.SetCntRow(1, 0x2345, BRVNCC0_READ, BRVNCC1_PASS);
    SimToken t = get(kName);
    t.counters[0].config1 = BRVNCC0_READ | BRVNCC0_NVMEM_READ;
    t.counters[1].config2 = BRVNCC1_PASS;
    put(t);
    const std::string before = tokenText();

    const VerifyReport r = verify(counting);
    ASSERT_TRUE(r.completed) << r.message;
    EXPECT_TRUE(r.equal()) << DescribeDifferences(r);
    EXPECT_EQ(r.unprovable, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
    ASSERT_EQ(r.unchecked.size(), kMem);
    EXPECT_EQ(r.unchecked[0].table, Table::Memory);
    EXPECT_EQ(r.unchecked[0].what, "odczyt zmniejszyłby licznik 0");
    EXPECT_EQ(tokenText(), before);
}

TEST_F(SimVerifyTest, CounterWithoutReadRightIsUncheckedNotDifferent) {
    Project writeOnly = MakeProject();
    writeOnly.SetCntRow(1, 0x2345, BRVNCC0_WRITE, 0);
    SimToken t = get(kName);
    t.counters[1].config1 = BRVNCC0_WRITE;
    t.counters[1].value = 0x0001;  // different, but nothing can read it
    put(t);
    const VerifyReport r = verify(writeOnly);
    ASSERT_TRUE(r.completed) << r.message;
    EXPECT_TRUE(r.equal()) << DescribeDifferences(r);
    ASSERT_EQ(r.unchecked.size(), 1u);
    EXPECT_EQ(r.unchecked[0].table, Table::Counters);
    EXPECT_EQ(r.unchecked[0].index, 1u);
}

TEST(VerifyText, ManyDifferencesAreCountedAfterTheFirstFew) {
    VerifyReport r;
    r.completed = true;
    for (uint32_t i = 0; i < 11; ++i) r.differences.push_back({Table::Memory, i, "x"});
    const std::string text = DescribeDifferences(r);
    EXPECT_EQ(text.rfind("sektor 0 (x); sektor 1 (x)", 0), 0u) << text;
    EXPECT_NE(text.find("sektor 7 (x); i 3 innych różnic"), std::string::npos) << text;
    EXPECT_EQ(text.find("sektor 8"), std::string::npos) << text;
}

}  // namespace
}  // namespace brevon
