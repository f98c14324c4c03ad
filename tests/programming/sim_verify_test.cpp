// Verifying a token against its project on the simulator: a programmed token
// passes, each change made to the token file behind the program's back is
// named (or, where only a write could show it, listed as not provable),
// verification never changes the token, and a check that reached no token
// or compared nothing is never "equal".
#include <gtest/gtest.h>

#include "programming/programming.h"
#include "programming/verify.h"
#include "sim/bench.h"
#include "support/matrix_project.h"
#include "support/recording_ui.h"
#include "support/sim_bench_fixture.h"
#include "support/sim_client.h"
#include "support/sized_project.h"
#include "token/commands.h"

namespace brevon {
namespace {

using sim::SimToken;
using test::CountingRandom;
using test::MakeBlock;
using test::QuietObserver;
using test::RecordingUi;

constexpr uint32_t kId = test::kMatrixId;
constexpr const char* kName = "0A0B0C01";
constexpr uint32_t kMem = test::kMatrixMem, kCnt = test::kMatrixCnt, kPass = test::kMatrixPass;

Project MakeProject() { return test::MatrixProject(); }

bool Has(const std::vector<VerifyDifference>& list, Table table, uint32_t index, const std::string& what) {
    for (const VerifyDifference& d : list)
        if (d.table == table && d.index == index && d.what == what) return true;
    return false;
}

std::string Names(const std::vector<VerifyDifference>& list) {
    std::string text;
    for (const VerifyDifference& d : list)
        text += std::to_string(static_cast<int>(d.table)) + "/" + std::to_string(d.index) + ": " + d.what + "\n";
    return text;
}

class SimVerifyTest : public test::SimBenchFixture {
protected:
    void SetUp() override {
        test::SimBenchFixture::SetUp();
        put(sim::MakeFreshToken(kId, {kId, kMem, 1, kMem, kPass, 15, kCnt, 10}));
        ProgrammingContext ctx{DefaultTokenLibrary(), random, ui, observer, {}};
        const ProgrammingResult programmed = ProgramToken(ctx, project, kId);
        ASSERT_TRUE(programmed.ok()) << programmed.outcome.message();
        ui.messages.clear();
    }

    VerifyReport verify(const Project& p) {
        VerifyContext ctx{DefaultTokenLibrary(), random, ui};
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
    EXPECT_TRUE(r.completed) << r.outcome.message();
    EXPECT_TRUE(r.equal());
    EXPECT_TRUE(r.confirmed());
    EXPECT_TRUE(r.checkedSomething);
    EXPECT_TRUE(r.differences.empty()) << DescribeDifferences(r);
    // Only what no read or cipher use can show, and the keys no cipher use may prove.
    EXPECT_EQ(VerifyResultText(r),
              "Brevon zgodny z projektem.\nNie można sprawdzić: sektor 0-3 (blokada zapisu); hasło 0-5 (prawa "
              "zapisu i konfiguracji, bit TOKEN, szyfrowany odczyt liczników); licznik 0-2 (konfiguracja poza "
              "prawem odczytu); hasło 1, 4-5 (klucz)");
    EXPECT_TRUE(ui.messages.empty());  // the report carries the result; nothing is shown
    EXPECT_EQ(tokenText(), before);
}

struct Tamper {
    const char* name;
    std::function<void(SimToken&)> edit;
    std::vector<VerifyDifference> expected;
};

class SimVerifyTamperTest : public SimVerifyTest, public ::testing::WithParamInterface<Tamper> {};

TEST_P(SimVerifyTamperTest, ChangeBehindTheProgramsBackIsNamed) {
    const Tamper& c = GetParam();
    SimToken t = get(kName);
    c.edit(t);
    put(t);
    const std::string before = tokenText();

    const VerifyReport r = verify(project);
    ASSERT_TRUE(r.completed) << r.outcome.message();
    EXPECT_FALSE(r.equal());
    EXPECT_FALSE(r.confirmed());
    ASSERT_EQ(r.differences.size(), c.expected.size()) << Names(r.differences);
    for (const VerifyDifference& d : c.expected)
        EXPECT_TRUE(Has(r.differences, d.table, d.index, d.what)) << d.what << "\n" << Names(r.differences);
    EXPECT_EQ(VerifyResultText(r), std::string("Brevon różni się od projektu: ") + DescribeDifferences(r));
    EXPECT_EQ(tokenText(), before);
}

const char* const kOtherSession = "sesja z tym hasłem nie działa: klucz hasła 1 lub %u inny niż w projekcie";

std::string OtherSession(unsigned slot) {
    char text[128];
    std::snprintf(text, sizeof text, kOtherSession, slot);
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Changes, SimVerifyTamperTest,
    ::testing::Values(
        Tamper{"SectorByte", [](SimToken& token) { token.memory[2].data[5] ^= 0xFF; },
               {{Table::Memory, 2, "bajt 5: 0xCA zamiast 0x35"}}},
        Tamper{"WholeSector", [](SimToken& token) { token.memory[0].data.fill(0); },
               {{Table::Memory, 0, "bajt 0: 0x00 zamiast 0x10 (różnych bajtów: 16)"}}},
        Tamper{"CounterValue", [](SimToken& token) { token.counters[1].value = 0x2346; },
               {{Table::Counters, 1, "0x2346 zamiast 0x2345"}}},
        // The token refuses to read a counter whose configuration lost its read right.
        Tamper{"CounterConfig", [](SimToken& token) { token.counters[2].config1 = BRVNCC0_WRITE; },
               {{Table::Counters, 2, "odczyt odrzucony: Operacja nie dozwolona!"}}},
        // A key named in a cipher use answers with another block; a session opened with it fails.
        Tamper{"EncryptedPasswordKey", [](SimToken& token) { token.passwords[2].key[15] ^= 0x01; },
               {{Table::Passwords, 2, "inny klucz"}, {Table::Passwords, 2, OtherSession(2)}}},
        Tamper{"DecryptedPasswordKey", [](SimToken& token) { token.passwords[3].key[0] ^= 0x80; },
               {{Table::Passwords, 3, "inny klucz"}, {Table::Passwords, 3, OtherSession(3)}}},
        // A password's configuration changed: each right a read or a cipher use can show.
        Tamper{"SlotGainsEncrypt", [](SimToken& token) { token.passwords[4].config1 |= BRVNPC0_ENCRYPT; },
               {{Table::Passwords, 4, "prawo szyfrowania: Brevon pozwala, projekt nie"}}},
        Tamper{"SlotLosesMemoryRead", [](SimToken& token) { token.passwords[4].config1 = 0x02; },
               {{Table::Passwords, 4, "prawo odczytu pamięci: Brevon nie pozwala, projekt tak"}}},
        Tamper{"SlotGainsCounterRead", [](SimToken& token) { token.passwords[3].config2 |= BRVNPC1_CNT_READ; },
               {{Table::Passwords, 3, "prawo odczytu liczników: Brevon pozwala, projekt nie"}}},
        Tamper{"KeyGainsDecrypt", [](SimToken& token) { token.passwords[2].config2 |= BRVNPC1_DECRYPT_PASS; },
               {{Table::Passwords, 2, "rozszyfrowanie tym hasłem: Brevon pozwala, projekt nie"}}},
        // The back door: an unused slot enabled as programming's password 0 is, with an all-zero key.
        Tamper{"UnusedSlotEnabled",
               [](SimToken& token) {
                   token.passwords[5].config1 = 0x7E;
                   token.passwords[5].config2 = 0x3F;
               },
               {{Table::Passwords, 5, "hasło nieużywane w projekcie otwiera sesję"},
                {Table::Passwords, 5, "prawo odczytu pamięci: Brevon pozwala, projekt nie"},
                {Table::Passwords, 5, "prawo odczytu liczników: Brevon pozwala, projekt nie"},
                {Table::Passwords, 5, "prawo szyfrowania: Brevon pozwala, projekt nie"},
                {Table::Passwords, 5, "prawo rozszyfrowania: Brevon pozwala, projekt nie"},
                {Table::Passwords, 5, "szyfrowanie tym hasłem: Brevon pozwala, projekt nie"},
                {Table::Passwords, 5, "rozszyfrowanie tym hasłem: Brevon pozwala, projekt nie"}}}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(SimVerifyTest, WhatOnlyAWriteCouldShowIsNamedNeverPassedSilently) {
    // A sector's lock flipped and a counter's configuration widened (made
    // writable by decrement too): no read shows either, so both stay "equal"
    // but each row's property is named as not provable.
    SimToken t = get(kName);
    t.memory[2].locked = true;
    t.counters[0].config1 |= BRVNCC0_DEC_READ;
    put(t);
    const VerifyReport r = verify(project);
    ASSERT_TRUE(r.completed) << r.outcome.message();
    EXPECT_TRUE(r.differences.empty()) << DescribeDifferences(r);
    EXPECT_TRUE(Has(r.unprovable, Table::Memory, 2, "blokada zapisu")) << Names(r.unprovable);
    EXPECT_TRUE(Has(r.unprovable, Table::Counters, 0, "konfiguracja poza prawem odczytu")) << Names(r.unprovable);
    EXPECT_NE(VerifyResultText(r).find("sektor 0-3 (blokada zapisu)"), std::string::npos) << VerifyResultText(r);
}

TEST_F(SimVerifyTest, CounterTheProjectSaysIsUnreadableIsProbed) {
    Project writeOnly = MakeProject();
    writeOnly.SetCntRow(1, 0x2345, BRVNCC0_WRITE, 0);
    // The token still lets it be read: a right it should not grant.
    VerifyReport r = verify(writeOnly);
    ASSERT_TRUE(r.completed) << r.outcome.message();
    ASSERT_EQ(r.differences.size(), 1u) << Names(r.differences);
    EXPECT_TRUE(Has(r.differences, Table::Counters, 1, "odczyt: Brevon pozwala, projekt nie"));

    SimToken t = get(kName);
    t.counters[1].config1 = BRVNCC0_WRITE;
    t.counters[1].value = 0x0001;  // different, but nothing can read it
    put(t);
    r = verify(writeOnly);
    ASSERT_TRUE(r.completed) << r.outcome.message();
    EXPECT_TRUE(r.equal()) << DescribeDifferences(r);
    EXPECT_TRUE(Has(r.unprovable, Table::Counters, 1, "wartość: licznik bez prawa odczytu")) << Names(r.unprovable);
}

TEST_F(SimVerifyTest, TokenThatCannotBeTalkedToIsNotCheckedAndSaysWhy) {
    // A key the token no longer shares breaks the session itself: no reply authenticates.
    SimToken t = get(kName);
    t.passwords[1].key[0] ^= 0x01;
    put(t);
    VerifyReport r = verify(project);
    EXPECT_FALSE(r.completed);
    EXPECT_FALSE(r.equal());
    EXPECT_EQ(r.outcome.message(), "Klucze haseł 0 i 1 z projektu nie otwierają sesji z Brevonem!");
    EXPECT_EQ(r.outcome.code(), MessageId::VerifyKeysNotOpening);
    EXPECT_EQ(r.outcome.arguments(), (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(VerifyResultText(r), r.outcome.message());
    EXPECT_EQ(tokenText(), sim::SerializeToken(t));

    t.plugged = false;
    put(t);
    r = verify(project);
    EXPECT_FALSE(r.completed);
    EXPECT_EQ(r.outcome.message(), "Brevon o podanym ID odbiorcy nie został odnaleziony!");
    EXPECT_EQ(r.outcome.step(), "search");
    EXPECT_EQ(r.outcome.code(), MessageId::TokenNotFound);
}

// The search comes first, whatever the project lets the check do: a project
// with no usable password used to skip it and report "equal" with no token.
TEST_F(SimVerifyTest, NoTokenOrTwoTokensEndTheCheckBeforeAnything) {
    // No password at all: nothing would ever open a session to notice the token missing.
    Project empty = MakeProject();
    {
        TokenProperties edited = empty.properties();
        edited.PasswordTableSize = 0;
        empty.setProperties(edited);
    }
    empty.RebuildTables();
    SimToken t = get(kName);
    t.plugged = false;
    put(t);
    test::SimLibrary::Get().reset();
    VerifyReport r = verify(empty);
    EXPECT_FALSE(r.completed);
    EXPECT_FALSE(r.confirmed());
    EXPECT_EQ(VerifyResultText(r), "Brevon o podanym ID odbiorcy nie został odnaleziony!");
    EXPECT_EQ(test::SimLibrary::Get().talkCount(), 0u);

    t.plugged = true;
    put(t);
    SimToken second = sim::MakeFreshToken(kId ^ 0x07);  // same ID but the lowest byte, which the search ignores
    put(second);
    test::SimLibrary::Get().reset();
    r = verify(empty);
    EXPECT_FALSE(r.completed);
    EXPECT_EQ(VerifyResultText(r), "Podłączono więcej niż jeden Brevon o podanym ID odbiorcy!");
    EXPECT_EQ(test::SimLibrary::Get().talkCount(), 0u);
}

TEST_F(SimVerifyTest, CheckThatComparedNothingIsNeverEqual) {
    // Passwords with write rights only: no sector, counter or key can be compared.
    Project blind = MakeProject();
    for (uint8_t i = 0; i < kPass; ++i)
        blind.SetPassRow(i, MakeBlock(static_cast<uint8_t>(0xA0 + 0x10 * i)).data(), BRVNPC0_MEM_WRITE, BRVNPC1_CNT_WRITE);
    SimToken t = sim::MakeFreshToken(kId, {kId, kMem, 1, kMem, kPass, 15, kCnt, 10});
    put(t);
    ProgrammingContext ctx{DefaultTokenLibrary(), random, ui, observer, {}};
    const ProgrammingResult programmed = ProgramToken(ctx, blind, kId);
    ASSERT_TRUE(programmed.ok()) << programmed.outcome.message();  // programming keeps its meaning of "equal"
    const VerifyReport r = verify(blind);
    ASSERT_TRUE(r.completed) << r.outcome.message();
    EXPECT_TRUE(r.differences.empty()) << Names(r.differences);
    EXPECT_FALSE(r.checkedSomething);
    EXPECT_FALSE(r.confirmed());
    EXPECT_EQ(VerifyResultText(r).rfind("Brevon nie został sprawdzony: żadnego sektora, licznika ani klucza hasła "
                                        "nie udało się porównać z projektem!\nNie można sprawdzić: ",
                                        0),
              0u)
        << VerifyResultText(r);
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
    ASSERT_TRUE(r.completed) << r.outcome.message();
    EXPECT_TRUE(r.equal()) << DescribeDifferences(r);
    EXPECT_TRUE(r.checkedSomething);  // the counters were read
    for (uint32_t i = 0; i < kMem; ++i)
        EXPECT_TRUE(Has(r.unprovable, Table::Memory, i, "zawartość: odczyt zmniejszyłby licznik 0")) << i;
    for (uint32_t i = 0; i < kPass; ++i) {
        EXPECT_TRUE(Has(r.unprovable, Table::Passwords, i, "szyfrowanie tym hasłem: szyfrowanie zmniejszyłoby licznik 1"))
            << i;
        EXPECT_TRUE(Has(r.unprovable, Table::Passwords, i, "prawo odczytu pamięci: odczyt zmniejszyłby licznik 0"))
            << i;
        EXPECT_TRUE(Has(r.unprovable, Table::Passwords, i, "klucz")) << i;
    }
    EXPECT_EQ(tokenText(), before);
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
