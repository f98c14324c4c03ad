// Per-token variations of the production line: the CSV, the serial and the
// random-key list are refused with a message naming the place, and a
// token's project gets exactly its row, serial and keys.
#include <gtest/gtest.h>

#include <cstring>

#include "line/plan.h"
#include "project/project.h"
#include "project/project_document.h"
#include "support/recording_observer.h"

namespace brevon::line {
namespace {

TokenProperties Props() { return DefaultProperties(0x01020304); }  // 16 sectors, 8 passwords, 8 counters

struct BadCsv {
    const char* name;
    const char* text;
    const char* expected;  // part of the message
};

class MalformedCsv : public ::testing::TestWithParam<BadCsv> {};

TEST_P(MalformedCsv, IsRefusedWithItsPlace) {
    std::vector<DataRow> rows;
    const std::string e = ParseDataCsv(GetParam().text, Props(), rows);
    EXPECT_NE(e.find(GetParam().expected), std::string::npos) << e;
    EXPECT_TRUE(rows.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, MalformedCsv,
    ::testing::Values(
        BadCsv{"BadHex", "label,memory[1]\na,0011223344556677889900AABBCCDDXX\n",
               "wiersz 2: memory[1]: '0011223344556677889900AABBCCDDXX' to nie 32 cyfry szesnastkowe"},
        BadCsv{"ShortHex", "label,memory[1]\na,00112233\n", "to nie 32 cyfry szesnastkowe"},
        BadCsv{"UnknownColumn", "label,colour\na,red\n",
               "wiersz 1: nieznana kolumna 'colour' (label, memory[N] lub counter[N])"},
        BadCsv{"SectorOutsideTable", "label,memory[16]\na,00000000000000000000000000000000\n", "sektory od 0 do 15"},
        BadCsv{"CounterOutsideTable", "counter[8]\n1\n", "liczniki od 0 do 7"},
        BadCsv{"CounterTooLarge", "counter[0]\n65536\n", "'65536' nie mieści się w zakresie od 0 do 65535"},
        BadCsv{"CounterNegative", "counter[0]\n-1\n", "nie mieści się w zakresie od 0 do 65535"},
        BadCsv{"DuplicateColumn", "label,label\na,b\n", "występuje dwa razy"},
        BadCsv{"FieldCount", "label,counter[0]\na,1\nb\n", "wiersz 3: pól: 1, a nagłówek ma ich 2"},
        BadCsv{"UnclosedQuote", "label\n\"abc\n", "nie został zamknięty"},
        BadCsv{"NoRows", "label\n", "nie ma wierszy z danymi"},
        BadCsv{"Empty", "", "nie ma wiersza nagłówka"},
        BadCsv{"ControlInLabel", "label\n\"a\nb\"\n", "znak sterujący"},
        BadCsv{"NotUtf8", "label\n\xff\xfe\n", "nie jest tekstem UTF-8"},
        BadCsv{"IndexNotNumber", "memory[x]\n00\n", "nieznana kolumna"},
        // C1 controls and bidirectional formatting make a label print otherwise than it reads.
        BadCsv{"C1ControlInLabel", "label\na\xc2\x9b" "31m\n", "znak sterujący"},
        BadCsv{"DelInLabel", "label\na\x7f\n", "znak sterujący"},
        BadCsv{"RightToLeftOverride", "label\nabc\xe2\x80\xae" "fdp.exe\n", "znak kierunku tekstu (U+202E)"},
        BadCsv{"IsolateInLabel", "label\n\xe2\x81\xa6x\n", "(U+2066)"},
        BadCsv{"ByteOrderMarkTwice", "\xEF\xBB\xBF\xEF\xBB\xBFlabel\na\n", "nieznana kolumna"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(DataCsv, ReadsRowsQuotesAndEmptyCells) {
    std::vector<DataRow> rows;
    const std::string text =
        "label, memory[2] ,counter[7]\r\n"
        "\"Kowalski, Jan\",00112233445566778899aabbccddeeff,65535\r\n"
        "\r\n"
        "\"say \"\"hi\"\"\",,\r\n";
    ASSERT_EQ(ParseDataCsv(text, Props(), rows), "");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].label, "Kowalski, Jan");
    ASSERT_EQ(rows[0].memory.size(), 1u);
    EXPECT_EQ(rows[0].memory[0].first, 2);
    EXPECT_EQ(rows[0].memory[0].second[15], 0xFF);
    ASSERT_EQ(rows[0].counters.size(), 1u);
    EXPECT_EQ(rows[0].counters[0].second, 65535);
    EXPECT_EQ(rows[1].label, "say \"hi\"");
    EXPECT_EQ(rows[1].line, 4);
    EXPECT_TRUE(rows[1].memory.empty());  // empty cells keep the project's values
    EXPECT_TRUE(rows[1].counters.empty());
}

struct SerialCase {
    const char* text;
    bool ok;
    const char* expected;
};

// What spreadsheets write: a byte-order mark in front (dropped, as for
// password files) and labels whose blanks belong to them (RFC 4180).
TEST(DataCsv, DropsAByteOrderMarkAndKeepsTheBlanksOfLabels) {
    std::vector<DataRow> rows;
    const std::string text = "\xEF\xBB\xBFlabel,counter[1]\n  Kraków 12 , 7\n\" two \",8\nŻółw ąę,9\n";
    ASSERT_EQ(ParseDataCsv(text, Props(), rows), "");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].label, "  Kraków 12 ");
    EXPECT_EQ(rows[0].counters.at(0).second, 7);  // a number's blanks are no part of it
    EXPECT_EQ(rows[1].label, " two ");
    EXPECT_EQ(rows[2].label, "Żółw ąę");
}

TEST(DisplayWidth, CountsCellsAndCutsWithAnEllipsis) {
    struct Case {
        std::string text;
        size_t width;
        size_t cells;
        std::string fitted;
    };
    const std::vector<Case> cases = {
        {"abc", 5, 3, "abc  "},
        {"Zażółć", 8, 6, "Zażółć  "},                     // two bytes each, one cell each
        {"Zażółć gęślą jaźń", 10, 17, "Zażółć gę…"},      // cut to 9 cells and the ellipsis
        {"東京タワー", 8, 10, "東京タ… "},                   // wide: two cells each; no half character
        {"e\u0301te\u0301", 4, 3, "e\u0301te\u0301 "},   // combining accents take no cell
        {"abcdef", 6, 6, "abcdef"},
        {"abcdefg", 6, 7, "abcde…"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DisplayWidth(c.text), c.cells) << c.text;
        EXPECT_EQ(FitToWidth(c.text, c.width), c.fitted) << c.text;
        EXPECT_EQ(DisplayWidth(FitToWidth(c.text, c.width)), c.width) << c.text;
    }
}

TEST(SerialPlacement, ParsesAndRefuses) {
    const SerialCase cases[] = {
        {"1000:3:12", true, ""},
        {"255:0:15:1", true, ""},
        {"256:0:15:1", false, "--serial: numer początkowy '256' nie mieści się w 1 bajtach (najwyżej 255)"},
        {"1:0:13:4", false, "--serial: 4 bajtów od przesunięcia 13 wychodzi poza 16 bajtów sektora"},
        {"1:0:0:9", false, "liczba bajtów '9'"},
        {"1:0:0:0", false, "liczba bajtów '0'"},
        {"1:0", false, "--serial: oczekiwano START:SEKTOR:PRZESUNIĘCIE[:BAJTY]"},
        {"x:0:0", false, "numer początkowy 'x'"},
        {"1:0:16", false, "przesunięcie '16'"},
        {"-1:0:0", false, "numer początkowy '-1'"},
    };
    for (const auto& c : cases) {
        SerialPlacement s;
        const std::string e = ParseSerialOption(c.text, s);
        EXPECT_EQ(e.empty(), c.ok) << c.text << ": " << e;
        if (!c.ok) {
            EXPECT_NE(e.find(c.expected), std::string::npos) << c.text << ": " << e;
        }
    }
    SerialPlacement s;
    ASSERT_EQ(ParseSerialOption("1000:3:12", s), "");
    EXPECT_EQ(s.start, 1000u);
    EXPECT_EQ(s.sector, 3u);
    EXPECT_EQ(s.offset, 12u);
    EXPECT_EQ(s.width, 4u);
    EXPECT_EQ(s.maxValue(), 0xFFFFFFFFu);
}

TEST(Plan, ChecksRangesAgainstTheProject) {
    LinePlan plan;
    SerialPlacement s;
    ASSERT_EQ(ParseSerialOption("250:15:0:1", s), "");
    plan.serial = s;
    plan.count = 6;  // 250..255 fit one byte
    EXPECT_EQ(CheckPlan(plan, Props()), "");
    plan.count = 7;  // 256 does not
    EXPECT_NE(CheckPlan(plan, Props()).find("7 numerów od 250 nie mieści się w 1 bajtach"), std::string::npos);
    // The CSV's rows limit the run too.
    plan.count.reset();
    plan.haveData = true;
    plan.rows.resize(7);
    EXPECT_NE(CheckPlan(plan, Props()).find("7 numerów"), std::string::npos);
    plan.rows.resize(6);
    EXPECT_EQ(CheckPlan(plan, Props()), "");

    ASSERT_EQ(ParseSerialOption("1:16:0", s), "");
    plan.serial = s;
    EXPECT_NE(CheckPlan(plan, Props()).find("--serial: sektor 16 jest poza projektem (sektorów: 16)"), std::string::npos);
    // The caller's names for its fields: the window's labels.
    EXPECT_EQ(CheckPlan(plan, Props(), SeriesFieldNames()), "Numer seryjny: sektor 16 jest poza projektem (sektorów: 16)");
    plan.serial.reset();
    ASSERT_EQ(ParseKeyList("0,8", plan.randomKeys), "");
    EXPECT_EQ(CheckPlan(plan, Props(), SeriesFieldNames()), "Losowe hasła: hasło 8 jest poza projektem (haseł: 8)");
    std::vector<uint8_t> keys;
    EXPECT_EQ(ParseKeyList("1,1", keys), "--random-keys: hasło 1 podano dwa razy");
    EXPECT_EQ(ParseKeyList("1,,2", keys, "Losowe hasła"), "Losowe hasła: '' nie jest numerem hasła");
}

TEST(Variations, RowSerialAndKeysLandWhereTheyBelong) {
    Project p;
    p.setProperties(Props());
    p.RebuildTables();
    const uint8_t base[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                              0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
    p.SetMemRow(3, base, 1);
    p.SetCntRow(2, 7, 0x11, 0x22);
    const uint8_t key[16] = {1};
    p.SetPassRow(1, key, 0x7E, 0x3F);

    DataRow row;
    std::array<uint8_t, 16> five{};
    five.fill(0x55);
    row.memory.emplace_back(5, five);
    row.counters.emplace_back(2, 0x1234);
    SerialPlacement placement;
    placement.sector = 3;
    placement.offset = 12;
    placement.width = 3;
    TokenKey k;
    k.password = 1;
    k.key.fill(0xEE);
    ApplyTokenVariations(p, &row, &placement, 0x010203, {k});

    uint8_t data[16];
    uint8_t locked = 0;
    p.GetMemRow(3, data, locked);
    EXPECT_EQ(locked, 1);  // the lock stays
    const uint8_t expected[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                  0xA8, 0xA9, 0xAA, 0xAB, 0x01, 0x02, 0x03, 0xAF};
    EXPECT_EQ(0, std::memcmp(data, expected, 16));
    p.GetMemRow(5, data, locked);
    EXPECT_EQ(data[0], 0x55);
    uint32_t value = 0;
    uint8_t c1 = 0, c2 = 0;
    p.GetCntRow(2, value, c1, c2);
    EXPECT_EQ(value, 0x1234u);
    EXPECT_EQ(c1, 0x11);
    EXPECT_EQ(c2, 0x22);
    uint8_t got[16];
    p.GetPassRow(1, got, c1, c2);
    EXPECT_EQ(got[0], 0xEE);
    EXPECT_EQ(c1, 0x7E);
    EXPECT_EQ(c2, 0x3F);
}

// The line programs each token from a copy of the window's project; writing
// the token's row, serial and keys into it reaches neither the document nor
// its observers.
TEST(Variations, ThePerTokenCopyTellsTheDocumentNothing) {
    ProjectDocument document;
    {
        Project p = document.project();
        p.setProperties(Props());
        p.RebuildTables();
        document.replaceProject(p);
    }
    document.markSaved("p.bvp");
    test::RecordingObserver recorder(document.model());
    int notified = 0;
    document.onChanged = [&notified] { ++notified; };
    const Project before = document.project();

    Project work = document.project();
    DataRow row;
    std::array<uint8_t, 16> five{};
    five.fill(0x55);
    row.memory.emplace_back(5, five);
    row.counters.emplace_back(2, 0x1234);
    TokenKey k;
    k.password = 1;
    k.key.fill(0xEE);
    ApplyTokenVariations(work, &row, nullptr, std::nullopt, {k});

    EXPECT_NE(work, before);
    EXPECT_EQ(document.project(), before);
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_EQ(notified, 0);
    EXPECT_FALSE(document.modified());
}

}  // namespace
}  // namespace brevon::line
