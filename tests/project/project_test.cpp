// The project model: start-up tables, the row codecs, RebuildTables and the
// size limit, seen through the cell texts the grids show.
#include "project/project.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "project/cell_format.h"
#include "support/cell_rules.h"
#include "project/editing.h"
#include "support/recording_observer.h"

namespace brevon {
namespace {

using test::GridRowCount;
using test::TableRowCount;

// Joins the cells of one grid row, each in its own brackets, so a single string comparison checks
// the number of columns, their order and their padding at once. The row is a grid row, not an
// entry number: row 0 is the header and entry n stands in row n + 1.
std::string RowText(const Project& p, Table t, int row) {
    std::string s;
    for (int c = 0; c < TableColumnCount(t); ++c) s += "[" + CellText(p, t, c, row) + "]";
    return s;
}

// A project that was only constructed already has one entry in each table, so every grid shows two
// rows: the header and entry 0. The views can therefore select row 1 before a project exists. The
// lock cell of that sector is five blanks, the text of a sector that cannot be locked.
TEST(Project, StartsWithTwoRowsHeadersAndEmptyEntry) {
    Project p;
    EXPECT_FALSE(p.exists());
    EXPECT_EQ(RowText(p, Table::Passwords, 0), "[Nr.][1-bajt konf.][2-bajt konf.][Hasło]");
    EXPECT_EQ(RowText(p, Table::Memory, 0), "[Nr.][Prot.][Zawartość]");
    EXPECT_EQ(RowText(p, Table::Counters, 0), "[Nr.][1-bajt konf.][2-bajt konf.][Licznik]");
    const std::string zero = kZeroBlockText;
    EXPECT_EQ(RowText(p, Table::Passwords, 1), "[ 0][--------][--------][" + zero + "]");
    EXPECT_EQ(RowText(p, Table::Memory, 1), "[ 0][     ][" + zero + "]");
    EXPECT_EQ(RowText(p, Table::Counters, 1), "[ 0][--------][--------][00 00]");
    for (Table t : {Table::Passwords, Table::Memory, Table::Counters}) {
        EXPECT_EQ(GridRowCount(p, t), 2);
        EXPECT_EQ(p.entryCount(t), 1u);
    }
}

// TokenProperties can be reached by index and by name, and this pins how the two match. Filling
// slot i with 100 + i makes each named field reveal its slot: OwnerID reads 100, so it is slot 0,
// and BitsPerCounter reads 107, so it is slot 7. Reordering the fields would break code that
// copies them by index.
TEST(Project, PropertiesOrderDefaultsAndLabels) {
    const TokenProperties d = DefaultProperties(0x01020304);
    const uint32_t expected[8] = {0x01020304, 16, 1, 16, 8, 15, 8, 10};
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(d[i], expected[i]) << i;
    TokenProperties p;
    for (size_t i = 0; i < 8; ++i) p[i] = static_cast<uint32_t>(100 + i);
    EXPECT_EQ(p.OwnerID, 100u);
    EXPECT_EQ(p.ProtectMemorySize, 103u);
    EXPECT_EQ(p.BitsPerCounter, 107u);
    // Slot 0 is shown in hexadecimal with all eight digits, so the leading zero of 0x01020304
    // stays. The other slots tried here are plain decimal.
    EXPECT_EQ(PropertyLabelText(d, 0), "0x01020304");
    EXPECT_EQ(PropertyLabelText(DefaultProperties(0xABCDEF01), 0), "0xABCDEF01");
    EXPECT_EQ(PropertyLabelText(d, 5), "15");
    TokenProperties big;
    // The largest 32-bit value: a label formatted as a signed number would show -1 instead.
    big.RamSize = 4294967295u;
    EXPECT_EQ(PropertyLabelText(big, 2), "4294967295");
}

TEST(Project, PassRowWritesCellFormsAndReadsBack) {
    Project p;
    p.setProperties(DefaultProperties(1));
    p.RebuildTables();
    uint8_t key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
    p.SetPassRow(2, key, 0x05, 0xFF);
    EXPECT_EQ(RowText(p, Table::Passwords, 3), "[ 2][0-2-----][01234567][00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ]");
    uint8_t back[16];
    uint8_t c1 = 0, c2 = 0;
    p.GetPassRow(2, back, c1, c2);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 16), std::vector<uint8_t>(key, key + 16));
    EXPECT_EQ(c1, 0x05);
    EXPECT_EQ(c2, 0xFF);
    // A freshly rebuilt row reads as zeros.
    p.GetPassRow(3, back, c1, c2);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 16), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(c1, 0);
    EXPECT_EQ(c2, 0);
}

TEST(Project, CntRowWritesCellFormsAndReadsBack) {
    Project p;
    p.setProperties(DefaultProperties(1));
    p.RebuildTables();
    p.SetCntRow(0, 0x1234, 0x03, 0x80);
    EXPECT_EQ(RowText(p, Table::Counters, 1), "[ 0][01------][-------7][12 34]");
    uint32_t value = 0;
    uint8_t c1 = 0, c2 = 0;
    p.GetCntRow(0, value, c1, c2);
    EXPECT_EQ(value, 0x1234u);
    EXPECT_EQ(c1, 0x03);
    EXPECT_EQ(c2, 0x80);
    // The counter editor writes a closing space; the reader ignores it.
    ProjectModel model(p);
    ASSERT_TRUE(editing::SetValueFromEditor(model, Table::Counters, 0, "ABCD"));
    EXPECT_EQ(CellText(p, Table::Counters, 3, 1), "AB CD ");
    p.GetCntRow(0, value, c1, c2);
    EXPECT_EQ(value, 0xABCDu);
    EXPECT_EQ(c1, 0x03);
}

TEST(Project, MemRowLockFollowsProtectedArea) {
    Project p;
    p.setProperties(DefaultProperties(1));
    {
        TokenProperties edited = p.properties();
        edited.ProtectMemorySize = 4;
        p.setProperties(edited);
    }
    p.RebuildTables();
    uint8_t data[16] = {0xDE, 0xAD};
    struct Case {
        uint8_t index, lockedIn;
        const char* lockText;
        uint8_t lockedOut;
    };
    const Case cases[] = {
        {3, 1, "Prot.", 1}, {3, 0, "-----", 0}, {3, 7, "Prot.", 1},  // any non-zero flag locks
        {4, 1, "     ", 0}, {4, 0, "     ", 0}, {15, 1, "     ", 0},
    };
    for (const auto& c : cases) {
        p.SetMemRow(c.index, data, c.lockedIn);
        EXPECT_EQ(CellText(p, Table::Memory, 1, c.index + 1), c.lockText) << int(c.index);
        uint8_t back[16];
        uint8_t locked = 9;
        p.GetMemRow(c.index, back, locked);
        EXPECT_EQ(locked, c.lockedOut) << int(c.index);
        EXPECT_EQ(back[0], 0xDE);
        EXPECT_EQ(back[1], 0xAD);
        EXPECT_EQ(back[2], 0x00);
    }
}

// The writer's lock test and RebuildTables must agree for every ProtectMemorySize,
// including values whose low eight bits (plus one) would wrap.
TEST(Project, MemRowProtectedAreaAgreesWithRebuildForLargeProtectSizes) {
    const uint32_t protectSizes[] = {0, 1, 16, 254, 255, 256, 257, 511, 0xFFFFFFFF};
    uint8_t data[16] = {};
    for (uint32_t protect : protectSizes) {
        Project p;
        p.setProperties(DefaultProperties(1));
        {
            TokenProperties edited = p.properties();
            edited.NVMemorySize = kMaxTableEntries;
            edited.ProtectMemorySize = protect;
            p.setProperties(edited);
        }
        p.RebuildTables();
        for (int i = 0; i < static_cast<int>(kMaxTableEntries); ++i) {
            const std::string rebuilt = CellText(p, Table::Memory, 1, i + 1);
            EXPECT_EQ(rebuilt, static_cast<uint32_t>(i) < protect ? kUnlockedText : kNotLockableText);
            p.SetMemRow(static_cast<uint8_t>(i), data, 0);
            ASSERT_EQ(CellText(p, Table::Memory, 1, i + 1), rebuilt) << "protect " << protect << " sector " << i;
        }
    }
}

TEST(Project, RebuildRowCountsAndSpinMaximum) {
    struct Case {
        uint32_t size;
        int rows;
        uint32_t spinMax;
    };
    const Case cases[] = {{0, 2, 0}, {1, 2, 0}, {2, 3, 1}, {8, 9, 7}, {254, 255, 253}, {255, 256, 254}};
    for (const auto& c : cases) {
        Project p;
        p.setProperties(DefaultProperties(1));
        {
            TokenProperties edited = p.properties();
            edited.PasswordTableSize = c.size;
            edited.NVMemorySize = c.size;
            edited.CounterTableSize = c.size;
            p.setProperties(edited);
        }
        p.RebuildTables();
        EXPECT_EQ(GridRowCount(p, Table::Passwords), c.rows) << c.size;
        EXPECT_EQ(GridRowCount(p, Table::Memory), c.rows) << c.size;
        EXPECT_EQ(GridRowCount(p, Table::Counters), c.rows) << c.size;
        EXPECT_EQ(PasswordNumberMaximum(p.properties()), c.spinMax) << c.size;
        EXPECT_EQ(TableRowCount(c.size), c.rows);
        if (c.size >= 1) {
            EXPECT_EQ(CellText(p, Table::Passwords, 0, c.rows - 1), FormatIndex(c.rows - 2));
            EXPECT_EQ(CellText(p, Table::Counters, 3, c.rows - 1), "00 00");
        }
    }
}

// Every entry of a rebuilt table is empty again, and each table is announced
// whole (the views put their selection back on row 1 then).
TEST(Project, RebuildEmptiesEveryRowAndAnnouncesEachTableWhole) {
    Project p;
    p.setProperties(DefaultProperties(1));
    {
        TokenProperties edited = p.properties();
        edited.ProtectMemorySize = 3;
        p.setProperties(edited);
    }
    p.RebuildTables();
    uint8_t ones[16];
    for (auto& b : ones) b = 0x11;
    for (uint8_t i = 0; i < 8; ++i) {
        p.SetPassRow(i, ones, 0xFF, 0xFF);
        p.SetCntRow(i, 0xFFFF, 1, 2);
    }
    for (uint8_t i = 0; i < 16; ++i) p.SetMemRow(i, ones, 1);
    ProjectModel model(p);
    test::RecordingObserver recorder(model);

    model.RebuildTables();
    const std::string zero = kZeroBlockText;
    for (int r = 1; r <= 8; ++r) {
        EXPECT_EQ(RowText(p, Table::Passwords, r), "[" + FormatIndex(r - 1) + "][--------][--------][" + zero + "]");
        EXPECT_EQ(RowText(p, Table::Counters, r), "[" + FormatIndex(r - 1) + "][--------][--------][00 00]");
    }
    for (int r = 1; r <= 16; ++r)
        EXPECT_EQ(RowText(p, Table::Memory, r), "[" + FormatIndex(r - 1) + "][" + (r <= 3 ? "-----" : "     ") + "][" + zero + "]");
    const std::vector<std::string> whole = {"pass -1", "mem -1", "cnt -1"};
    EXPECT_EQ(recorder.only("pass ").size() + recorder.only("mem ").size() + recorder.only("cnt ").size(), 3u);
    std::vector<std::string> announced;
    for (const auto& c : recorder.calls)
        if (c.ends_with(" -1")) announced.push_back(c);
    EXPECT_EQ(announced, whole);
}

TEST(Project, RebuildWithSizeZeroKeepsRowOneAsItWas) {
    Project p;
    p.setProperties(DefaultProperties(1));
    p.RebuildTables();
    uint8_t key[16] = {0x42};
    p.SetPassRow(0, key, 0x0F, 0xF0);
    p.SetMemRow(0, key, 1);
    p.SetCntRow(0, 0x4242, 1, 1);
    const std::string pass1 = RowText(p, Table::Passwords, 1), mem1 = RowText(p, Table::Memory, 1), cnt1 = RowText(p, Table::Counters, 1);

    {
        TokenProperties edited = p.properties();
        edited.PasswordTableSize = 0;
        edited.NVMemorySize = 0;
        edited.CounterTableSize = 0;
        p.setProperties(edited);
    }
    p.RebuildTables();
    EXPECT_EQ(GridRowCount(p, Table::Passwords), 2);
    EXPECT_EQ(RowText(p, Table::Passwords, 1), pass1);
    EXPECT_EQ(RowText(p, Table::Memory, 1), mem1);
    EXPECT_EQ(RowText(p, Table::Counters, 1), cnt1);

    // Size 1 does rewrite its one row.
    {
        TokenProperties edited = p.properties();
        edited.PasswordTableSize = 1;
        p.setProperties(edited);
    }
    p.RebuildTables();
    EXPECT_EQ(CellText(p, Table::Passwords, 1, 1), "--------");
}

TEST(Project, RebuildShowsPropertiesFirstThenRefreshesEachTable) {
    Project p;
    ProjectModel model(p);
    test::RecordingObserver recorder(model);
    int rowsWhenShown = 0;
    // The labels read the new properties; the tables are not rebuilt yet.
    recorder.onProps = [&] { rowsWhenShown = GridRowCount(p, Table::Passwords); };
    model.setProperties(DefaultProperties(7));
    model.RebuildTables();
    EXPECT_EQ(rowsWhenShown, 2);
    std::vector<std::string> order = recorder.only("props");
    for (const auto& c : recorder.only("refresh ")) order.push_back(c);
    EXPECT_EQ(order, (std::vector<std::string>{"props", "refresh pass", "refresh mem", "refresh cnt"}));
    EXPECT_EQ(recorder.calls.front(), "props");
}

// A row writer announces its one entry to the views, then refreshes its
// table's editors, then the content; an editor's write refreshes no editor.
// An entry outside the table is not announced to the views.
TEST(Project, WritersAnnounceTheirEntryAndRefreshTheirTable) {
    Project p;
    p.setProperties(DefaultProperties(1));
    p.RebuildTables();
    ProjectModel model(p);
    test::RecordingObserver recorder(model);
    const std::vector<std::string>& calls = recorder.calls;
    uint8_t block[16] = {};
    model.SetPassRow(5, block, 0, 0);
    model.SetMemRow(3, block, 0);
    model.SetCntRow(4, 1, 0, 0);
    ASSERT_TRUE(editing::SetValueFromEditor(model, Table::Memory, 2, std::string(32, 'A')));
    model.SetCntRow(8, 1, 0, 0);  // the table holds 8 counters
    const std::vector<std::string> expected = {"pass 5", "refresh pass", "content", "mem 3", "refresh mem", "content",
                                               "cnt 4",  "refresh cnt",  "content", "mem 2", "content",
                                               "refresh cnt", "content"};
    EXPECT_EQ(calls, expected);
}

// 255 entries is the largest table: entry 254 lives in grid row 255 and the
// header row stays intact.
TEST(Project, FullSizeTablesRoundTripThroughTheCodecs) {
    Project p;
    p.setProperties(DefaultProperties(1));
    {
        TokenProperties edited = p.properties();
        edited.NVMemorySize = kMaxTableEntries;
        edited.ProtectMemorySize = kMaxTableEntries;
        edited.PasswordTableSize = kMaxTableEntries;
        edited.CounterTableSize = kMaxTableEntries;
        p.setProperties(edited);
    }
    ASSERT_TRUE(CheckTableSizes(p.properties()).ok());
    p.RebuildTables();
    auto blockFor = [](int i, uint8_t salt, uint8_t out[16]) {
        for (int b = 0; b < 16; ++b) out[b] = static_cast<uint8_t>(i * 7 + b * 13 + salt);
    };
    for (int i = 0; i < 255; ++i) {
        uint8_t block[16];
        blockFor(i, 1, block);
        p.SetPassRow(static_cast<uint8_t>(i), block, static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i));
        blockFor(i, 2, block);
        p.SetMemRow(static_cast<uint8_t>(i), block, static_cast<uint8_t>(i % 2));
        p.SetCntRow(static_cast<uint8_t>(i), static_cast<uint16_t>(i * 257 + 3), static_cast<uint8_t>(i ^ 0x5A),
                    static_cast<uint8_t>(i));
    }
    for (int i = 0; i < 255; ++i) {
        uint8_t expected[16], block[16];
        uint8_t c1 = 0, c2 = 0, locked = 0;
        uint32_t value = 0;
        blockFor(i, 1, expected);
        p.GetPassRow(static_cast<uint8_t>(i), block, c1, c2);
        ASSERT_EQ(std::vector<uint8_t>(block, block + 16), std::vector<uint8_t>(expected, expected + 16)) << i;
        ASSERT_EQ(c1, i);
        ASSERT_EQ(c2, 255 - i);
        blockFor(i, 2, expected);
        p.GetMemRow(static_cast<uint8_t>(i), block, locked);
        ASSERT_EQ(std::vector<uint8_t>(block, block + 16), std::vector<uint8_t>(expected, expected + 16)) << i;
        ASSERT_EQ(locked, i % 2);
        p.GetCntRow(static_cast<uint8_t>(i), value, c1, c2);
        ASSERT_EQ(value, static_cast<uint32_t>(i * 257 + 3));
        ASSERT_EQ(c1, i ^ 0x5A);
        ASSERT_EQ(c2, i);
    }
    EXPECT_EQ(CellText(p, Table::Passwords, 0, 255), "254");
    EXPECT_EQ(RowText(p, Table::Passwords, 0), "[Nr.][1-bajt konf.][2-bajt konf.][Hasło]");
    EXPECT_EQ(RowText(p, Table::Memory, 0), "[Nr.][Prot.][Zawartość]");
    EXPECT_EQ(RowText(p, Table::Counters, 0), "[Nr.][1-bajt konf.][2-bajt konf.][Licznik]");
}

TEST(Project, CheckTableSizesNamesEveryTableAboveTheLimit) {
    struct Case {
        uint32_t mem, pass, cnt;
        std::vector<std::string> named;
    };
    const Case cases[] = {
        {255, 255, 255, {}},
        {0, 0, 0, {}},
        {256, 8, 8, {"NVMemorySize = 256", "pamięci"}},
        {16, 256, 8, {"PasswordTableSize = 256", "haseł"}},
        {16, 8, 0xFFFFFFFF, {"CounterTableSize = 4294967295", "liczników"}},
        {300, 8, 1000, {"NVMemorySize = 300", "CounterTableSize = 1000"}},
    };
    for (const auto& c : cases) {
        TokenProperties props = DefaultProperties(1);
        props.NVMemorySize = c.mem;
        props.PasswordTableSize = c.pass;
        props.CounterTableSize = c.cnt;
        props.ProtectMemorySize = 100000;  // not a table size: never refused
        const Result sizes = CheckTableSizes(props);
        const std::string& message = sizes.message();
        if (c.named.empty()) {
            EXPECT_TRUE(sizes.ok()) << message;
            continue;
        }
        EXPECT_EQ(sizes.code(), MessageId::TableTooLarge);
        EXPECT_NE(message.find("255"), std::string::npos) << message;
        for (const auto& part : c.named) EXPECT_NE(message.find(part), std::string::npos) << message;
    }
    // The whole text, one line per table, as the user reads it.
    TokenProperties props = DefaultProperties(1);
    props.NVMemorySize = 256;
    props.CounterTableSize = 4000000000u;
    EXPECT_EQ(CheckTableSizes(props).message(),
              "Rozmiar pamięci nieulotnej (NVMemorySize = 256) przekracza 255 pozycji obsługiwanych przez program!\n"
              "Ilość liczników (CounterTableSize = 4000000000) przekracza 255 pozycji obsługiwanych przez program!");
}

// The rebuild rules on the entries themselves: how many a table keeps, which
// sectors are lockable, and that every filled entry is empty again.
TEST(ProjectEntries, RebuildRulesForSizesAndProtectedArea) {
    struct Case {
        uint32_t size, protect, stored;
    };
    const Case cases[] = {{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {5, 3, 5}, {16, 16, 16}, {255, 128, 255},
                          {255, 1000, 255}, {300, 300, 255}};
    for (const auto& c : cases) {
        Project p;
        p.setProperties(DefaultProperties(1));
        {
            TokenProperties edited = p.properties();
            edited.PasswordTableSize = edited.NVMemorySize = edited.CounterTableSize = 255;
            edited.ProtectMemorySize = 255;
            p.setProperties(edited);
        }
        p.RebuildTables();
        uint8_t ones[16];
        for (auto& b : ones) b = 0x11;
        for (uint32_t i = 0; i < 255; ++i) {
            p.SetPassRow(static_cast<uint8_t>(i), ones, 1, 2);
            p.SetMemRow(static_cast<uint8_t>(i), ones, 1);
            p.SetCntRow(static_cast<uint8_t>(i), 0x1111, 1, 2);
        }
        {
            TokenProperties edited = p.properties();
            edited.PasswordTableSize = edited.NVMemorySize = edited.CounterTableSize = c.size;
            edited.ProtectMemorySize = c.protect;
            p.setProperties(edited);
        }
        p.RebuildTables();
        EXPECT_EQ(StoredEntries(c.size), c.stored) << c.size;
        for (Table t : {Table::Passwords, Table::Memory, Table::Counters})
            ASSERT_EQ(p.entryCount(t), c.stored) << c.size;
        if (c.size == 0) {
            // The one entry of an empty table stays as it was.
            EXPECT_EQ(p.passwords()[0].key[0], 0x11);
            EXPECT_TRUE(p.memory()[0].locked);
            EXPECT_EQ(p.counters()[0].value, 0x1111);
            continue;
        }
        for (uint32_t i = 0; i < c.stored; ++i) {
            const PasswordEntry& pe = p.passwords()[i];
            const MemorySector& ms = p.memory()[i];
            const CounterEntry& ce = p.counters()[i];
            ASSERT_EQ(pe.key, WipedBlock{}) << c.size << " " << i;
            ASSERT_EQ(pe.config1 | pe.config2 | ce.config1 | ce.config2, 0) << i;
            ASSERT_EQ(ms.data, WipedBlock{}) << i;
            ASSERT_EQ(ce.value, 0) << i;
            ASSERT_FALSE(ms.locked) << i;
            ASSERT_EQ(ms.lockable, i < c.protect) << "protect " << c.protect << " sector " << i;
            ASSERT_FALSE(p.closingBlank(Table::Passwords, i) || p.closingBlank(Table::Memory, i) ||
                         p.closingBlank(Table::Counters, i))
                << i;
        }
    }
}

// An editor's lock box cannot lock a sector outside the protected area, and
// a sector written outside it reads as unlocked.
TEST(ProjectEntries, SectorOutsideTheProtectedAreaIsNeverLocked) {
    Project p;
    p.setProperties(DefaultProperties(1));
    {
        TokenProperties edited = p.properties();
        edited.ProtectMemorySize = 2;
        p.setProperties(edited);
    }
    p.RebuildTables();
    MemorySector s = p.memory()[5];
    s.locked = true;
    ASSERT_TRUE(p.setEntryState(Table::Memory, 5, EntryState{s, true}));
    EXPECT_FALSE(p.memory()[5].locked);
    EXPECT_EQ(CellText(p, Table::Memory, 1, 6), kNotLockableText);
    ProjectModel model(p);
    editing::SetLockFromBox(model, 1, true, true);
    EXPECT_TRUE(p.memory()[1].locked);
    editing::SetLockFromBox(model, 1, false, true);
    EXPECT_FALSE(p.memory()[1].locked);
    EXPECT_EQ(CellText(p, Table::Memory, 1, 2), kNotLockableText);
}

// One entry with its cell form comes out and goes back whole; an entry of
// another table's kind, or one outside the table, is refused untouched.
TEST(ProjectEntries, EntryStateRoundTripsAndRefusesAnotherKind) {
    Project p;
    p.setProperties(DefaultProperties(1));
    p.RebuildTables();
    const uint8_t key[16] = {0x11, 0x22};
    p.SetPassRow(3, key, 0x05, 0x80);
    const EntryState written = p.entryState(Table::Passwords, 3);
    EXPECT_TRUE(written.closingBlank);
    const EntryState empty = p.entryState(Table::Passwords, 4);
    ASSERT_TRUE(p.setEntryState(Table::Passwords, 4, written));
    EXPECT_EQ(RowText(p, Table::Passwords, 5), RowText(p, Table::Passwords, 4).replace(1, 2, " 4"));
    ASSERT_TRUE(p.setEntryState(Table::Passwords, 4, empty));
    EXPECT_EQ(CellText(p, Table::Passwords, 3, 5), kZeroBlockText);

    const Project before = p;
    EXPECT_FALSE(p.setEntryState(Table::Counters, 3, written));
    EXPECT_FALSE(p.setEntryState(Table::Passwords, 8, written));
    EXPECT_EQ(p, before);
    EXPECT_TRUE(written.sameValue(EntryState{written.value, false}));
    EXPECT_FALSE(written.sameValue(empty));
}

// The wiping block clears its own bytes when it goes. Seen in storage the
// test owns: the bytes are read after the destructor ran, before the storage
// is reused.
TEST(ProjectWiping, BlockIsWipedWhenItGoes) {
    // The array provides the memory and its alignment, so the block can be built in place and
    // destroyed by an explicit destructor call. There must be no delete, since nothing was
    // allocated.
    alignas(WipedBlock) unsigned char storage[sizeof(WipedBlock)];
    auto* block = new (storage) WipedBlock;
    // Fills the block with 0xA0 to 0xAF, so none of its bytes is zero before the destructor runs.
    for (size_t i = 0; i < block->size(); ++i) (*block)[i] = static_cast<uint8_t>(0xA0 + i);
    block->~WipedBlock();
    for (unsigned char b : storage) EXPECT_EQ(b, 0);
}

// A shrinking table wipes the keys and sectors it drops. std::vector keeps
// its storage when it shrinks, so the dropped entries' bytes can still be
// read where they lay; a table that only forgot them would show the key.
// (Destroying the project wipes through the same destructor; its storage is
// freed then and cannot be looked at.)
TEST(ProjectWiping, ShrinkingTablesWipeTheDroppedEntries) {
    Project p;
    p.setProperties(DefaultProperties(1));
    {
        TokenProperties edited = p.properties();
        edited.PasswordTableSize = edited.NVMemorySize = 255;
        p.setProperties(edited);
    }
    p.RebuildTables();
    uint8_t key[16];
    for (uint32_t i = 0; i < 255; ++i) {
        for (int b = 0; b < 16; ++b) key[b] = static_cast<uint8_t>(0x80 | (i + b));
        p.SetPassRow(static_cast<uint8_t>(i), key, 0, 0);
        p.SetMemRow(static_cast<uint8_t>(i), key, 0);
    }
    const auto* droppedKey = reinterpret_cast<const volatile unsigned char*>(p.passwords()[200].key.data());
    const auto* droppedSector = reinterpret_cast<const volatile unsigned char*>(p.memory()[254].data.data());
    const auto* keptKey = p.passwords()[3].key.data();
    ASSERT_NE(droppedKey[0], 0);
    ASSERT_NE(droppedSector[15], 0);

    {
        TokenProperties edited = p.properties();
        edited.PasswordTableSize = edited.NVMemorySize = 8;
        p.setProperties(edited);
    }
    p.RebuildTables();
    ASSERT_EQ(p.passwords().data()[3].key.data(), keptKey) << "the table moved; the check below would read freed storage";
    for (int b = 0; b < 16; ++b) {
        EXPECT_EQ(droppedKey[b], 0) << b;
        EXPECT_EQ(droppedSector[b], 0) << b;
    }
    // The kept entries are overwritten in place by their empty form.
    for (int b = 0; b < 16; ++b) EXPECT_EQ(keptKey[b], 0) << b;
}

}  // namespace
}  // namespace brevon
