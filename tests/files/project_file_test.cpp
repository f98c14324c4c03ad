// Project files: records and their bytes, exact round trips, the messages of
// every failure, what is left of the project after each, and file passwords
// in Windows-1250.
#include "files/project_file.h"
#include "project/project_document.h"
#include "project/cell_format.h"
#include "support/cell_rules.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "files/record_file.h"
#include "support/file_fixtures.h"

namespace brevon {
namespace {

using test::GridRowCount;

using test::CountingRandom;
using test::ReadBytes;
using test::TempDir;
using Bytes = std::vector<uint8_t>;

// Everything a user can see of a project: properties and every cell of the three grids.
struct Snapshot {
    TokenProperties properties;
    // One flat list per table, in the order passwords, memory, counters; each holds its cells row
    // by row.
    std::vector<std::vector<std::string>> grids;
    bool operator==(const Snapshot&) const = default;
};

Snapshot Take(const Project& p) {
    Snapshot s{p.properties(), {}};
    for (Table t : {Table::Passwords, Table::Memory, Table::Counters}) {
        std::vector<std::string> cells;
        for (int r = 0; r < GridRowCount(p, t); ++r)
            for (int c = 0; c < TableColumnCount(t); ++c) cells.push_back(CellText(p, t, c, r));
        s.grids.push_back(std::move(cells));
    }
    return s;
}

TokenProperties Sizes(uint32_t owner, uint32_t sectors, uint32_t passwords, uint32_t counters, uint32_t protect) {
    // The argument order is not the property order: counters come before protect. RamSize and the
    // two bit widths keep what DefaultProperties gives them.
    TokenProperties p = DefaultProperties(owner);
    p.NVMemorySize = sectors;
    p.PasswordTableSize = passwords;
    p.CounterTableSize = counters;
    p.ProtectMemorySize = protect;
    return p;
}

// A project whose every row differs from its neighbours and from the empty form.
void Fill(Project& project, const TokenProperties& props, uint8_t seed) {
    // The order matters: sizes first, then tables built from them, then the rows that go into
    // those tables.
    project.setProperties(props);
    project.RebuildTables();
    for (uint32_t j = 0; j < props.NVMemorySize; ++j) {
        uint8_t data[16];
        // Bytes wrap at 256. With seed 0x10, byte 2 of sector 1 is 16 + 7 + 2 = 25, or 0x19.
        for (int b = 0; b < 16; ++b) data[b] = static_cast<uint8_t>(seed + j * 7 + static_cast<uint32_t>(b));
        project.SetMemRow(static_cast<uint8_t>(j), data, static_cast<uint8_t>(j % 3 == 0));
    }
    for (uint32_t k = 0; k < props.PasswordTableSize; ++k) {
        uint8_t key[16];
        for (int b = 0; b < 16; ++b) key[b] = static_cast<uint8_t>(seed ^ (k * 13 + static_cast<uint32_t>(b) * 31));
        project.SetPassRow(static_cast<uint8_t>(k), key, static_cast<uint8_t>(k + seed), static_cast<uint8_t>(255 - k));
    }
    // Adding 257 raises both bytes of the value by one, 0x1234 then 0x1335. In a 255-row table the
    // sum passes 65535 and wraps: before the seed is added, row 254 gives 4660 + 65278 = 69938,
    // stored as 4402.
    for (uint32_t l = 0; l < props.CounterTableSize; ++l)
        project.SetCntRow(static_cast<uint8_t>(l), static_cast<uint16_t>(0x1234 + l * 257 + seed), static_cast<uint8_t>(l),
                          static_cast<uint8_t>(seed + l));
}

// GoogleTest builds a new fixture for each test, so the directory, the random source and the open
// project are not carried from one test to the next. Saved writes through the program's own path,
// Crafted writes chosen records with RecordFile, and Records reads a file back into pairs of tag
// and bytes.
class ProjectFileTest : public ::testing::Test {
protected:
    // The project open in the window before a load: it must survive failed loads whole.
    void SetUp() override { Fill(current, Sizes(0x0A0B0C0D, 5, 4, 3, 2), 0x40); }

    // Returns the path. EXPECT is used since the ASSERT macros need a function returning void.
    // Calls with the default name write the same p.bvp, so a test that needs two files must pass a
    // name.
    std::string Saved(const Project& p, const std::string& password = "haslo", const std::string& name = "p.bvp") {
        const std::string file = dir.file(name);
        const auto r = SaveProjectFile(p, file, password, random);
        EXPECT_TRUE(r.ok()) << r.message() << " " << r.detail();
        return file;
    }

    // Writes a file of the given records directly, for layouts the program itself never writes.
    std::string Crafted(const std::vector<std::pair<uint32_t, Bytes>>& records, const std::string& password = "haslo") {
        // The name is fixed, so a second call in a test replaces the file of the first.
        const std::string file = dir.file("crafted.bvp");
        RecordFile f(random);
        EXPECT_EQ(f.Create(file, password).code(), MessageId::None);
        for (const auto& [tag, data] : records)
            EXPECT_EQ(f.WriteRecord(tag, data.data(), static_cast<uint32_t>(data.size())).code(), MessageId::None);
        // Closing is part of writing and can fail on its own, as the failed save test shows with a
        // budget one byte short, so its result is checked as well.
        EXPECT_EQ(f.Close().code(), MessageId::None);
        return file;
    }

    // The records of a saved project, in file order.
    std::vector<std::pair<uint32_t, Bytes>> Records(const std::string& file, const std::string& password = "haslo") {
        RecordFile f(random);
        EXPECT_EQ(f.Open(file, password).code(), MessageId::None);
        std::vector<std::pair<uint32_t, Bytes>> out;
        const uint8_t* c = f.content();
        // A record is a 4-byte tag and a 4-byte length, both big-endian, and then the data. A
        // property record moves off by 8 + 4 = 12. Fewer than 8 remaining bytes cannot hold a
        // header and end the walk.
        for (uint32_t off = 0; off + 8 <= f.contentSize();) {
            const uint32_t len = GetU32BE(c + off + 4);
            out.emplace_back(GetU32BE(c + off), Bytes(c + off + 8, c + off + 8 + len));
            off += 8 + len;
        }
        return out;
    }

    TempDir dir;
    CountingRandom random;
    Project current;
};

TEST_F(ProjectFileTest, RoundTripIsExact) {
    const TokenProperties cases[] = {
        Sizes(0x01020304, 3, 2, 1, 2),
        Sizes(0xFFFFFFFF, 255, 255, 255, 255),
        Sizes(0x00000001, 255, 255, 255, 100),
        Sizes(0x11223344, 1, 1, 1, 0),
    };
    for (const auto& props : cases) {
        Project original;
        Fill(original, props, 0x5A);
        const std::string file = Saved(original);
        Project loaded;
        Fill(loaded, Sizes(0x99, 7, 7, 7, 7), 0x01);  // something else entirely before the load
        const auto r = LoadProjectFile(loaded, file, "haslo", random);
        ASSERT_TRUE(r.ok()) << r.message();
        EXPECT_EQ(r.message(), "");
        EXPECT_TRUE(Take(loaded) == Take(original)) << "sizes " << props.NVMemorySize;
    }
}

TEST_F(ProjectFileTest, ThreeSectorsTwoPasswordsOneCounterIs328Bytes) {
    Project p;
    Fill(p, Sizes(0x01020304, 3, 2, 1, 2), 0x10);
    const std::string file = Saved(p);
    // The records take 8 * 12 bytes for properties, 3 * 25 for memory, 2 * 26 for passwords and 12
    // for the counter, 235 in all. The next multiple of 16 is 240, and 56 + 240 + 16 + 16 = 328.
    EXPECT_EQ(std::filesystem::file_size(file), 328u);

    const auto records = Records(file);
    ASSERT_EQ(records.size(), 14u);
    std::vector<uint32_t> tags;
    for (const auto& r : records) tags.push_back(r.first);
    // Each kind has its own range, counted up by row from a base tag: properties at 0x10000100,
    // memory at 0x10000200, passwords at 0x10000300, counters at 0x10000400. With at most 255 rows
    // the last offset is 0xFE, so the ranges cannot meet.
    EXPECT_EQ(tags, (std::vector<uint32_t>{0x10000100, 0x10000101, 0x10000102, 0x10000103, 0x10000104, 0x10000105,
                                           0x10000106, 0x10000107, 0x10000200, 0x10000201, 0x10000202, 0x10000300,
                                           0x10000301, 0x10000400}));
    // Properties in their fixed order, big-endian.
    EXPECT_EQ(records[0].second, (Bytes{0x01, 0x02, 0x03, 0x04}));
    // The indexes follow the property order: 1 is NVMemorySize, 3 ProtectMemorySize, 4
    // PasswordTableSize and 6 CounterTableSize.
    EXPECT_EQ(records[1].second, (Bytes{0, 0, 0, 3}));
    EXPECT_EQ(records[3].second, (Bytes{0, 0, 0, 2}));
    EXPECT_EQ(records[4].second, (Bytes{0, 0, 0, 2}));
    EXPECT_EQ(records[6].second, (Bytes{0, 0, 0, 1}));
    // A memory record is 16 data bytes and the lock, a password record a 16-byte key and two
    // config bytes, a counter record a 16-bit value and two config bytes.
    EXPECT_EQ(records[8].second.size(), 17u);
    EXPECT_EQ(records[11].second.size(), 18u);
    EXPECT_EQ(records[13].second.size(), 4u);
}

TEST_F(ProjectFileTest, CounterAndLockBytes) {
    Project p;
    p.setProperties(Sizes(0x01020304, 3, 1, 2, 2));
    p.RebuildTables();
    p.SetCntRow(0, 0x1234, 0x03, 0x80);
    const uint8_t data[16] = {0xDE, 0xAD};
    p.SetMemRow(0, data, 1);  // locked
    p.SetMemRow(1, data, 0);  // unlocked
    p.SetMemRow(2, data, 1);  // outside the protected area: cannot be locked
    const auto records = Records(Saved(p));
    auto find = [&records](uint32_t tag) {
        for (const auto& r : records)
            if (r.first == tag) return r.second;
        return Bytes{};
    };
    EXPECT_EQ(find(kTagCounter), (Bytes{0x12, 0x34, 0x03, 0x80}));
    EXPECT_EQ(find(kTagMemory + 0).back(), 1);
    EXPECT_EQ(find(kTagMemory + 1).back(), 0);
    // ProtectMemorySize is 2, so sectors 0 and 1 can be locked; the lock asked for on sector 2 is
    // stored as 0.
    EXPECT_EQ(find(kTagMemory + 2).back(), 0);
    EXPECT_EQ(find(kTagMemory + 0)[0], 0xDE);
}

TEST_F(ProjectFileTest, EmptyProjectHoldsThePropertyRecordsAlone) {
    Project empty;
    empty.setProperties(TokenProperties{});
    const std::string file = Saved(empty);
    // The 96 is 8 property records of 8 + 4 bytes; already a multiple of 16, it is not rounded up.
    EXPECT_EQ(std::filesystem::file_size(file), 56u + 96 + 16 + 16);
    EXPECT_EQ(Records(file).size(), 8u);
}

TEST_F(ProjectFileTest, FailedOpenLeavesTheProjectUnchanged) {
    Project source;
    Fill(source, Sizes(0x01020304, 3, 2, 1, 2), 0x10);
    const std::string good = Saved(source);
    const Bytes bytes = ReadBytes(good);
    Bytes damaged = bytes;
    damaged[100] ^= 1;
    test::WriteBytes(dir.file("damaged.bvp"), damaged);
    // A file without records would take 56 + 16 + 16 = 88 bytes, so 87 is one too few for even
    // that.
    test::WriteBytes(dir.file("short.bvp"), Bytes(bytes.begin(), bytes.begin() + 87));

    struct Case {
        std::string file;
        std::string password;
        MessageId code;
        std::string message;
    };
    const Case cases[] = {
        {good, "Haslo", MessageId::WrongPassword, "Błędne hasło."},
        {good, "", MessageId::WrongPassword, "Błędne hasło."},
        {dir.file("damaged.bvp"), "haslo", MessageId::FileFormatError, "Błędny formast pliku."},
        {dir.file("short.bvp"), "haslo", MessageId::FileFormatError, "Błędny formast pliku."},
        {dir.file("absent.bvp"), "haslo", MessageId::FileOpenError, "Błąd otwarcia pliku."},
    };
    // Taken once, because every case must leave current as it was and so hand the same state to
    // the next.
    const Snapshot before = Take(current);
    for (const auto& c : cases) {
        const auto r = LoadProjectFile(current, c.file, c.password, random);
        EXPECT_EQ(r.code(), c.code) << c.file;
        EXPECT_EQ(r.message(), c.message) << c.file;
        EXPECT_TRUE(Take(current) == before) << c.file;
    }
}

TEST_F(ProjectFileTest, ReorderedAndExtraRecordsLoadTheSame) {
    Project source;
    Fill(source, Sizes(0x01020304, 4, 3, 2, 2), 0x22);
    auto records = Records(Saved(source));
    // Reversed, the counters come first and the properties last, so the loader has to find records
    // by tag and not by position.
    std::vector<std::pair<uint32_t, Bytes>> shuffled(records.rbegin(), records.rend());
    shuffled.insert(shuffled.begin() + 3, {0x10000500, Bytes{1, 2, 3}});
    shuffled.insert(shuffled.begin() + 7, {0x10000108, Bytes{0, 0, 0, 9}});  // a ninth "property"
    shuffled.push_back({0x20000000, Bytes(40, 0xEE)});
    shuffled.push_back({kTagMemory + 0, Bytes(17, 0x77)});  // a later duplicate is never seen
    const auto r = LoadProjectFile(current, Crafted(shuffled), "haslo", random);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_TRUE(Take(current) == Take(source));
}

TEST_F(ProjectFileTest, IncompletePropertiesLeaveTheProjectWhole) {
    Project source;
    Fill(source, Sizes(0x01020304, 3, 2, 1, 2), 0x10);
    const auto records = Records(Saved(source));
    const Snapshot before = Take(current);

    // Each property is tried twice, once with its record gone and once with 5 bytes where 4 are
    // expected. Both must be found before the open project is changed, unlike a missing row, which
    // is found after the new properties are in.
    for (uint32_t missing = 0; missing < 8; ++missing) {
        std::vector<std::pair<uint32_t, Bytes>> without;
        for (const auto& rec : records)
            if (rec.first != kTagProperty + missing) without.push_back(rec);
        auto r = LoadProjectFile(current, Crafted(without), "haslo", random);
        EXPECT_EQ(r.code(), MessageId::FileReadError) << "property " << missing;
        EXPECT_EQ(r.message(), "Błąd odczytu pliku.");
        EXPECT_TRUE(Take(current) == before) << "property " << missing;

        // Present, but with another length.
        auto wrongLength = records;
        for (auto& rec : wrongLength)
            if (rec.first == kTagProperty + missing) rec.second.push_back(0);
        r = LoadProjectFile(current, Crafted(wrongLength), "haslo", random);
        EXPECT_EQ(r.message(), "Błąd odczytu pliku.");
        EXPECT_TRUE(Take(current) == before);
    }
}

TEST_F(ProjectFileTest, TablesAbove255AreRefusedAndTheProjectKept) {
    const Snapshot before = Take(current);
    // Index 1 is the memory size, 4 the password table and 6 the counter table; 256 is the first
    // value above the limit.
    for (size_t property : {size_t{1}, size_t{4}, size_t{6}}) {
        std::vector<std::pair<uint32_t, Bytes>> records;
        TokenProperties props = Sizes(0x01020304, 1, 1, 1, 1);
        props[property] = 256;
        for (uint32_t i = 0; i < 8; ++i) {
            Bytes v(4);
            PutU32BE(v.data(), props[i]);
            records.push_back({kTagProperty + i, v});
        }
        // The file holds property records and no rows. TableTooLarge rather than FileReadError
        // therefore shows that the sizes are checked before a row is looked for.
        const auto r = LoadProjectFile(current, Crafted(records), "haslo", random);
        EXPECT_EQ(r.code(), MessageId::TableTooLarge) << property;
        EXPECT_EQ(r.message(), CheckTableSizes(props).message());
        EXPECT_NE(r.message().find("256"), std::string::npos) << r.message();
        EXPECT_TRUE(Take(current) == before) << property;
    }
    // And such a project is never written.
    Project huge;
    huge.setProperties(Sizes(0x01020304, 300, 1, 1, 1));
    const auto r = SaveProjectFile(huge, dir.file("huge.bvp"), "x", random);
    EXPECT_EQ(r.code(), MessageId::TableTooLarge);
    EXPECT_FALSE(std::filesystem::exists(dir.file("huge.bvp")));
}

// The cap on project files is exactly the largest file this program writes:
// that file loads, anything larger is refused before it is read.
TEST_F(ProjectFileTest, TheLargestProjectLoadsAndALargerFileIsRefusedUnread) {
    Project largest;
    Fill(largest, Sizes(0x01020304, 255, 255, 255, 255), 0x33);
    const std::string file = Saved(largest);
    ASSERT_EQ(std::filesystem::file_size(file), kMaxProjectFileSize);
    Project loaded;
    ASSERT_TRUE(LoadProjectFile(loaded, file, "haslo", random).ok());
    EXPECT_TRUE(Take(loaded) == Take(largest));

    const Snapshot before = Take(current);
    // The first size is 16 bytes over the cap, the second is 2 GiB. The same file is grown in
    // place, so the successful load above has to come first.
    for (const uintmax_t size : {uintmax_t{kMaxProjectFileSize + 16}, uintmax_t{2} << 30}) {
        std::filesystem::resize_file(file, size);  // sparse: the 2 GB case took 25 s and 2.1 GB when read whole
        const auto r = LoadProjectFile(current, file, "haslo", random);
        EXPECT_EQ(r.code(), MessageId::FileFormatError);
        EXPECT_EQ(r.message(), "Błędny formast pliku.");
        EXPECT_EQ(r.detail(), file + ": too large (" + std::to_string(size) + " bytes, at most " +
                                std::to_string(kMaxProjectFileSize) + ")");
        EXPECT_TRUE(Take(current) == before);
    }
}

// A row record missing: the new properties and the rows read so far stay,
// later rows keep their empty form.
TEST_F(ProjectFileTest, MissingRowKeepsTheRowsReadBeforeIt) {
    Project source;
    Fill(source, Sizes(0x01020304, 3, 2, 1, 2), 0x10);
    auto records = Records(Saved(source));
    // Sector 2 is the last one, so sectors 0 and 1 have already been taken when the loader stops.
    std::erase_if(records, [](const auto& rec) { return rec.first == kTagMemory + 2; });

    const auto r = LoadProjectFile(current, Crafted(records), "haslo", random);
    EXPECT_EQ(r.code(), MessageId::FileReadError);
    EXPECT_EQ(r.message(), "Błąd odczytu pliku.");

    // Built by hand: the new properties, empty tables, then two sectors with their locks. The
    // password and counter rows stay empty although their records are in the file, because loading
    // ends at the missing sector before it gets to them.
    Project expected;
    expected.setProperties(source.properties());
    expected.RebuildTables();
    for (uint8_t j = 0; j < 2; ++j) {
        uint8_t data[16], locked;
        source.GetMemRow(j, data, locked);
        expected.SetMemRow(j, data, locked);
    }
    EXPECT_TRUE(Take(current) == Take(expected));
}

TEST_F(ProjectFileTest, PolishPasswordInAnyNormalisation) {
    Project source;
    Fill(source, Sizes(0x01020304, 3, 2, 1, 2), 0x10);
    // Saved with composed letters. In the decomposed form below, the ł is still one character
    // because Unicode gives it no decomposition.
    const std::string file = Saved(source, "zażółć");
    // Decomposed input (as some input methods and pasted text give) opens the same file.
    auto r = LoadProjectFile(current, file, "zaz\u0307o\u0301\u0142c\u0301", random);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_TRUE(Take(current) == Take(source));
    EXPECT_EQ(LoadProjectFile(current, file, "zazolc", random).message(), "Błędne hasło.");
    // The key is made from the Windows-1250 bytes.
    RecordFile f(random);
    // RecordFile is given the password as Windows-1250 bytes, BF F3 B3 E6 for ż, ó, ł and ć, while
    // SaveProjectFile and LoadProjectFile take UTF-8 and convert it.
    EXPECT_EQ(f.Open(file, "za\xBF\xF3\xB3\xE6").code(), MessageId::None);
}

TEST_F(ProjectFileTest, UnencodablePasswordIsRefusedBeforeAnythingIsWritten) {
    const std::string file = Saved(current, "stare");
    const Bytes previous = ReadBytes(file);
    // Three ways to fail: letters outside the code page, an encodable start followed by an emoji,
    // and a lead byte C5 with no continuation byte, which is not valid UTF-8.
    for (const std::string password : {"пароль", "ab😀", "x\xC5"}) {
        const auto r = SaveProjectFile(current, file, password, random);
        EXPECT_EQ(r.code(), MessageId::PasswordNotCp1250) << password;
        EXPECT_NE(r.message().find("Windows-1250"), std::string::npos) << r.message();
        EXPECT_EQ(ReadBytes(file), previous);
        // Loading refuses the password itself, so the answer is not WrongPassword.
        EXPECT_EQ(LoadProjectFile(current, file, password, random).code(), MessageId::PasswordNotCp1250);
    }
    const auto r = SaveProjectFile(current, file, "пароль", random);
    // No part of the password reaches the message.
    EXPECT_EQ(r.message().find("п"), std::string::npos) << r.message();
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"p.bvp"});
}

TEST_F(ProjectFileTest, FailedSaveNamesTheStepAndKeepsThePreviousFile) {
    Project big;
    Fill(big, Sizes(0x01020304, 255, 255, 255, 255), 0x33);
    const std::string file = Saved(current);
    const Bytes previous = ReadBytes(file);
    // The full size is measured from a trial save, and the trial file is removed so that the
    // directory checks below find p.bvp alone.
    const size_t total = ReadBytes(Saved(big, "haslo", "probe.bvp")).size();
    std::filesystem::remove(dir.file("probe.bvp"));

    struct Case {
        size_t budget;
        MessageId code;
        const char* message;
    };
    // A save opens the file, writes records and closes it, and the budget of bytes picks the step
    // that fails. With 0 or 40 the space runs out while opening, with 512 among the records, and
    // with total - 1 a single byte is lacking, which is noticed on closing.
    const Case cases[] = {
        {0, MessageId::FileOpenError, "Błąd otwarcia pliku."},
        {40, MessageId::FileOpenError, "Błąd otwarcia pliku."},
        {512, MessageId::FileWriteError, "Błąd zapisu do pliku."},
        {total - 1, MessageId::FileCloseError, "Błąd zamknięcia pliku."},
    };
    for (const auto& c : cases) {
        const auto r = SaveProjectFile(big, file, "haslo", random, test::FailingWriter(c.budget).hook());
        EXPECT_EQ(r.code(), c.code) << c.budget;
        EXPECT_EQ(r.message(), c.message) << c.budget;
        EXPECT_NE(r.detail().find(std::strerror(ENOSPC)), std::string::npos) << r.detail();
        EXPECT_EQ(ReadBytes(file), previous) << c.budget;
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"p.bvp"});
    }
}

// A load only fills the project; the document then tells its observers:
// every table as a whole (the views select row 1 again), the editors of each
// table, and nothing row by row.
TEST_F(ProjectFileTest, ALoadedProjectReachesTheDocumentsObserversWhole) {
    Project source;
    Fill(source, Sizes(0x01020304, 3, 2, 1, 2), 0x10);
    const std::string file = Saved(source);

    // Keeps the announcements in order of arrival. The refreshed tables go into a multiset, since
    // a plain set would hide a table refreshed twice.
    struct Recorder final : ProjectObserver {
        void propertiesShown() override { ++shown; }
        void tableChanged(Table t, int entry) override { announced.emplace_back(t, entry); }
        void rowSelectionRefresh(Table t) override { refreshed.insert(t); }
        int shown = 0;
        std::multiset<Table> refreshed;
        std::vector<std::pair<Table, int>> announced;
    } recorder;
    ProjectDocument document;
    document.model().addObserver(recorder);

    // The load works on a copy, so the observers hear nothing until replaceProject hands it to the
    // document.
    Project loaded = document.project();
    ASSERT_TRUE(LoadProjectFile(loaded, file, "haslo", random).ok());
    EXPECT_TRUE(recorder.announced.empty()) << "the load itself tells nobody";
    document.replaceProject(loaded);

    EXPECT_EQ(document.project(), source);
    EXPECT_EQ(recorder.shown, 1);
    for (Table t : {Table::Passwords, Table::Memory, Table::Counters}) EXPECT_EQ(recorder.refreshed.count(t), 1u);
    const std::vector<std::pair<Table, int>> whole = {
        {Table::Passwords, kWholeTable}, {Table::Memory, kWholeTable}, {Table::Counters, kWholeTable}};
    // The whole list is compared, so a further call for a single row, a repeat or another order
    // would fail.
    EXPECT_EQ(recorder.announced, whole);
    document.model().removeObserver(recorder);
}

}  // namespace
}  // namespace brevon
