// Per-token variations of the production line: the CSV, the serial and the
// random-key list are refused with the catalogue entry of the fault and a
// message naming the place, and a token's project gets exactly its row,
// serial and keys.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "line/plan.h"
#include "project/project.h"
#include "project/project_document.h"
#include "support/recording_observer.h"

namespace brevon::line {
namespace {

// The bounds tested below come from this token: sectors 0 to 15, passwords 0 to 7 and counters 0
// to 7. Another ID here would make the limits in the expected messages wrong.
TokenProperties Props() { return DefaultProperties(0x01020304); }  // 16 sectors, 8 passwords, 8 counters

struct BadCsv {
    const char* name;
    const char* text;
    MessageId code;
    const char* expected;  // part of the message
};

class MalformedCsv : public ::testing::TestWithParam<BadCsv> {};

TEST_P(MalformedCsv, IsRefusedWithItsPlace) {
    std::vector<DataRow> rows;
    const Result r = ParseDataCsv(GetParam().text, Props(), rows);
    EXPECT_EQ(r.code(), GetParam().code) << r.message();
    EXPECT_NE(r.message().find(GetParam().expected), std::string::npos) << r.message();
    EXPECT_TRUE(rows.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, MalformedCsv,
    ::testing::Values(
        BadCsv{"BadHex", "label,memory[1]\na,0011223344556677889900AABBCCDDXX\n", MessageId::LineCsvNotHex,
               "wiersz 2: memory[1]: '0011223344556677889900AABBCCDDXX' to nie 32 cyfry szesnastkowe"},
        BadCsv{"ShortHex", "label,memory[1]\na,00112233\n", MessageId::LineCsvNotHex, "to nie 32 cyfry szesnastkowe"},
        BadCsv{"UnknownColumn", "label,colour\na,red\n", MessageId::LineCsvUnknownColumn,
               "wiersz 1: nieznana kolumna 'colour' (label, memory[N] lub counter[N])"},
        BadCsv{"SectorOutsideTable", "label,memory[16]\na,00000000000000000000000000000000\n",
               MessageId::LineCsvSectorColumn, "sektory od 0 do 15"},
        BadCsv{"CounterOutsideTable", "counter[8]\n1\n", MessageId::LineCsvCounterColumn, "liczniki od 0 do 7"},
        BadCsv{"CounterTooLarge", "counter[0]\n65536\n", MessageId::LineCsvNotCounter,
               "'65536' nie mieści się w zakresie od 0 do 65535"},
        BadCsv{"CounterNegative", "counter[0]\n-1\n", MessageId::LineCsvNotCounter,
               "nie mieści się w zakresie od 0 do 65535"},
        BadCsv{"DuplicateColumn", "label,label\na,b\n", MessageId::LineCsvColumnTwice, "występuje dwa razy"},
        BadCsv{"FieldCount", "label,counter[0]\na,1\nb\n", MessageId::LineCsvFieldCount,
               "wiersz 3: pól: 1, a nagłówek ma ich 2"},
        BadCsv{"UnclosedQuote", "label\n\"abc\n", MessageId::LineCsvQuoteNotClosed, "nie został zamknięty"},
        BadCsv{"NoRows", "label\n", MessageId::LineCsvNoRows, "nie ma wierszy z danymi"},
        BadCsv{"Empty", "", MessageId::LineCsvNoHeader, "nie ma wiersza nagłówka"},
        BadCsv{"ControlInLabel", "label\n\"a\nb\"\n", MessageId::LineCsvLabelControl, "znak sterujący"},
        BadCsv{"NotUtf8", "label\n\xff\xfe\n", MessageId::LineCsvNotUtf8, "nie jest tekstem UTF-8"},
        BadCsv{"IndexNotNumber", "memory[x]\n00\n", MessageId::LineCsvUnknownColumn, "nieznana kolumna"},
        // C1 controls and bidirectional formatting make a label print otherwise than it reads.
        BadCsv{"C1ControlInLabel",
               "label\na\xc2\x9b"
               "31m\n",
               MessageId::LineCsvLabelControl, "znak sterujący"},
        BadCsv{"DelInLabel", "label\na\x7f\n", MessageId::LineCsvLabelControl, "znak sterujący"},
        BadCsv{"RightToLeftOverride",
               "label\nabc\xe2\x80\xae"
               "fdp.exe\n",
               MessageId::LineCsvLabelBidi, "znak kierunku tekstu (U+202E)"},
        BadCsv{"IsolateInLabel", "label\n\xe2\x81\xa6x\n", MessageId::LineCsvLabelBidi, "(U+2066)"},
        // Invisible characters and separators: a label that looks like another, or breaks a line where none shows.
        BadCsv{"ZeroWidthSpaceInLabel", "label\nab\xe2\x80\x8b" "c\n", MessageId::LineCsvLabelInvisible, "(U+200B)"},
        BadCsv{"ByteOrderMarkInsideLabel", "label\nab\xef\xbb\xbf" "c\n", MessageId::LineCsvLabelInvisible,
               "(U+FEFF)"},
        BadCsv{"LineSeparatorInLabel", "label\nab\xe2\x80\xa8" "c\n", MessageId::LineCsvLabelInvisible,
               "niewidoczny znak lub separator wierszy (U+2028)"},
        BadCsv{"ParagraphSeparatorInLabel", "label\nab\xe2\x80\xa9" "c\n", MessageId::LineCsvLabelInvisible,
               "(U+2029)"},
        BadCsv{"ByteOrderMarkTwice", "\xEF\xBB\xBF\xEF\xBB\xBFlabel\na\n", MessageId::LineCsvUnknownColumn,
               "nieznana kolumna"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(DataCsv, ReadsRowsQuotesAndEmptyCells) {
    std::vector<DataRow> rows;
    const std::string text =
        "label, memory[2] ,counter[7]\r\n"
        "\"Kowalski, Jan\",00112233445566778899aabbccddeeff,65535\r\n"
        "\r\n"
        "\"say \"\"hi\"\"\",,\r\n";
    ASSERT_TRUE(ParseDataCsv(text, Props(), rows));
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
    MessageId code;  // None: taken
    const char* expected;
};

// What spreadsheets write: a byte-order mark in front (dropped, as for
// password files) and labels whose blanks belong to them (RFC 4180).
TEST(DataCsv, DropsAByteOrderMarkAndKeepsTheBlanksOfLabels) {
    std::vector<DataRow> rows;
    const std::string text = "\xEF\xBB\xBFlabel,counter[1]\n  Kraków 12 , 7\n\" two \",8\nŻółw ąę,9\n";
    ASSERT_TRUE(ParseDataCsv(text, Props(), rows));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].label, "  Kraków 12 ");
    EXPECT_EQ(rows[0].counters.at(0).second, 7);  // a number's blanks are no part of it
    EXPECT_EQ(rows[1].label, " two ");
    EXPECT_EQ(rows[2].label, "Żółw ąę");
}

TEST(DisplayWidth, CountsCellsAndCutsWithAnEllipsis) {
    struct Case {
        std::string text;
        // The width is what the caller asks for; cells is what the uncut text takes up on a
        // terminal.
        size_t width;
        size_t cells;
        std::string fitted;
    };
    // In the Japanese case one of 8 cells goes to the ellipsis. Three wide characters fill 6 of
    // the other 7, a fourth would need 8, so a blank pads the result to 8.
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
        // Cut or padded, the result has exactly the asked width, which is what keeps table columns
        // aligned.
        EXPECT_EQ(DisplayWidth(FitToWidth(c.text, c.width)), c.width) << c.text;
    }
}

TEST(SerialPlacement, ParsesAndRefuses) {
    const SerialCase cases[] = {
        {"1000:3:12", MessageId::None, ""},
        {"255:0:15:1", MessageId::None, ""},
        {"256:0:15:1", MessageId::LineSerialStart,
         "--serial: numer początkowy '256' nie mieści się w 1 bajtach (najwyżej 255)"},
        {"1:0:13:4", MessageId::LineSerialPastSector,
         "--serial: 4 bajtów od przesunięcia 13 wychodzi poza 16 bajtów sektora"},
        {"1:0:0:9", MessageId::LineSerialWidth, "liczba bajtów '9'"},
        {"1:0:0:0", MessageId::LineSerialWidth, "liczba bajtów '0'"},
        {"1:0", MessageId::LineSerialSyntax, "--serial: oczekiwano START:SEKTOR:PRZESUNIĘCIE[:BAJTY]"},
        {"x:0:0", MessageId::LineSerialStart, "numer początkowy 'x'"},
        {"1:0:16", MessageId::LineSerialOffset, "przesunięcie '16'"},
        {"-1:0:0", MessageId::LineSerialStart, "numer początkowy '-1'"},
    };
    for (const auto& c : cases) {
        SerialPlacement s;
        const Result r = ParseSerialOption(c.text, s);
        EXPECT_EQ(r.code(), c.code) << c.text << ": " << r.message();
        EXPECT_NE(r.message().find(c.expected), std::string::npos) << c.text << ": " << r.message();
    }
    SerialPlacement s;
    ASSERT_TRUE(ParseSerialOption("1000:3:12", s));
    EXPECT_EQ(s.start, 1000u);
    EXPECT_EQ(s.sector, 3u);
    EXPECT_EQ(s.offset, 12u);
    EXPECT_EQ(s.width, 4u);
    EXPECT_EQ(s.maxValue(), 0xFFFFFFFFu);
}

TEST(Plan, ChecksRangesAgainstTheProject) {
    LinePlan plan;
    SerialPlacement s;
    ASSERT_TRUE(ParseSerialOption("250:15:0:1", s));
    plan.serial = s;
    plan.count = 6;  // 250..255 fit one byte
    EXPECT_TRUE(CheckPlan(plan, Props()));
    plan.count = 7;  // 256 does not
    EXPECT_NE(CheckPlan(plan, Props()).message().find("7 numerów od 250 nie mieści się w 1 bajtach"),
              std::string::npos);
    // The CSV's rows limit the run too.
    plan.count.reset();
    plan.haveData = true;
    plan.rows.resize(7);
    EXPECT_NE(CheckPlan(plan, Props()).message().find("7 numerów"), std::string::npos);
    plan.rows.resize(6);
    EXPECT_TRUE(CheckPlan(plan, Props()));
}

// Every check's refusal: its catalogue entry as the code and the text the
// operator reads, the option named as the caller names it.
TEST(Plan, ChecksRefuseWithTheirEntryAndText) {
    struct Case {
        const char* name;
        std::function<Result()> check;
        MessageId code;
        std::string text;
    };
    const auto plan = [](std::function<void(LinePlan&)> set, const TokenProperties& props = Props(),
                         const LineFieldNames& names = OptionFieldNames()) {
        return [=] {
            LinePlan p;
            set(p);
            return CheckPlan(p, props, names);
        };
    };
    const auto serialAt = [](uint64_t start, uint32_t sector, uint32_t width) {
        SerialPlacement s;
        s.start = start;
        s.sector = sector;
        s.width = width;
        return s;
    };
    TokenProperties huge = Props();
    huge.PasswordTableSize = 300;
    const Case cases[] = {
        {"SerialSyntax",
         [] {
             SerialPlacement s;
             return ParseSerialOption("1:2", s);
         },
         MessageId::LineSerialSyntax, "--serial: oczekiwano START:SEKTOR:PRZESUNIĘCIE[:BAJTY]"},
        {"SerialSector",
         [] {
             SerialPlacement s;
             return ParseSerialOption("1:x:0", s, "Numer seryjny");
         },
         MessageId::LineSerialSector, "Numer seryjny: 'x' nie jest numerem sektora"},
        {"FormatPassword",
         [] {
             std::array<uint8_t, 5> p{};
             return ParseFormatPassword("12.34.56.78.9G", p);
         },
         MessageId::LineFormatPasswordSyntax, "--format-password: oczekiwano 10 cyfr szesnastkowych"},
        {"FormatPasswordField",
         [] {
             std::array<uint8_t, 5> p{};
             return ParseFormatPassword("123456789", p, "Hasło formatowania");
         },
         MessageId::LineFormatPasswordSyntax, "Hasło formatowania: oczekiwano 10 cyfr szesnastkowych"},
        {"KeyTwice",
         [] {
             std::vector<uint8_t> k;
             return ParseKeyList("1,1", k);
         },
         MessageId::LineKeyTwice, "--random-keys: hasło 1 podano dwa razy"},
        {"KeyNotNumber",
         [] {
             std::vector<uint8_t> k;
             return ParseKeyList("1,,2", k, "Losowe hasła");
         },
         MessageId::LineKeyNotNumber, "Losowe hasła: '' nie jest numerem hasła"},
        {"CsvAtLine",
         [] {
             std::vector<DataRow> r;
             return ParseDataCsv("label\n\"a", Props(), r);
         },
         MessageId::LineCsvQuoteNotClosed, "wiersz 2: cudzysłów nie został zamknięty"},
        {"CsvWhole",
         [] {
             std::vector<DataRow> r;
             return ParseDataCsv("label\n", Props(), r);
         },
         MessageId::LineCsvNoRows, "plik nie ma wierszy z danymi"},
        {"CountZero", plan([](LinePlan& p) { p.count = 0; }), MessageId::LineCountZero, "--count: co najmniej 1"},
        {"SerialSectorOutside", plan([&](LinePlan& p) { p.serial = serialAt(1, 16, 4); }, Props(), SeriesFieldNames()),
         MessageId::LineSerialSectorOutside, "Numer seryjny: sektor 16 jest poza projektem (sektorów: 16)"},
        {"SerialsDoNotFit", plan([&](LinePlan& p) {
             p.serial = serialAt(250, 0, 1);
             p.count = 7;
         }),
         MessageId::LineSerialsDoNotFit, "--serial: 7 numerów od 250 nie mieści się w 1 bajtach (najwyżej 255)"},
        {"KeyOutside",
         plan(
             [](LinePlan& p) {
                 p.randomKeys = {0, 8};
             },
             Props(), SeriesFieldNames()),
         MessageId::LineKeyOutside, "Losowe hasła: hasło 8 jest poza projektem (haseł: 8)"},
        {"TableTooLarge", plan([](LinePlan&) {}, huge), MessageId::TableTooLarge,
         "Rozmiar tablicy haseł (PasswordTableSize = 300) przekracza 255 pozycji obsługiwanych przez program!"},
    };
    for (const Case& c : cases) {
        const Result r = c.check();
        EXPECT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.code(), c.code) << c.name;
        EXPECT_EQ(r.message(), c.text) << c.name;
    }
}

TEST(DataFile, UnreadableIsRefusedWithTheSystemsNumber) {
    std::string text;
    const Result r = ReadDataFile("/nonexistent/rows.csv", text, "Dane Brevonów");
    EXPECT_EQ(r.code(), MessageId::LineDataUnreadable);
    EXPECT_EQ(r.message().rfind("Dane Brevonów: nie można odczytać pliku /nonexistent/rows.csv: ", 0), 0u)
        << r.message();
    EXPECT_EQ(r.systemError(), ENOENT);
}

// A data row for sector 5 and counter 2, and a key for password 1: where each lands is looked for.
DataRow SampleRow() {
    DataRow row;
    std::array<uint8_t, 16> five{};
    five.fill(0x55);
    row.memory.emplace_back(5, five);
    row.counters.emplace_back(2, 0x1234);
    return row;
}

TokenKey SampleKey() {
    TokenKey k;
    k.password = 1;
    k.key.fill(0xEE);
    return k;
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

    const DataRow row = SampleRow();
    SerialPlacement placement;
    placement.sector = 3;
    placement.offset = 12;
    placement.width = 3;
    ApplyTokenVariations(p, &row, &placement, 0x010203, {SampleKey()});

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
    const DataRow row = SampleRow();
    ApplyTokenVariations(work, &row, nullptr, std::nullopt, {SampleKey()});

    EXPECT_NE(work, before);
    EXPECT_EQ(document.project(), before);
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_EQ(notified, 0);
    EXPECT_FALSE(document.modified());
}

}  // namespace
}  // namespace brevon::line
