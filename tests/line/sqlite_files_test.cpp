// The SQLite store's file under the games people play with files: moved
// away and back, replaced by another store, deleted, copied, while a station
// has it open, and the same with the journal a killed writer leaves beside
// it. Afterwards every record is where its store is and no serial is issued
// twice.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "line/records.h"
#include "reliability/scratch_dir.h"

namespace brevon::line {
namespace {

using test::ScratchDir;
namespace fs = std::filesystem;

std::unique_ptr<RecordsStore> Open(const std::string& path, OpenMode mode, std::string* error = nullptr) {
    auto opened = OpenRecordsStore(path, mode);
    if (error != nullptr) *error = opened ? std::string() : opened.result().text();
    return opened ? std::move(opened).value() : nullptr;
}

// Serial -> label of every record a store holds, read as line report reads it.
std::map<uint64_t, std::string> Serials(const std::string& path) {
    std::map<uint64_t, std::string> out;
    std::string error;
    auto store = Open(path, OpenMode::ReadOnly, &error);
    EXPECT_TRUE(store) << path << ": " << error;
    if (!store) return out;
    const auto records = store->records(std::nullopt);
    EXPECT_TRUE(records) << records.result().text();
    if (!records) return out;
    for (const TokenRecord& r : *records) {
        EXPECT_EQ(r.status, RecordStatus::Ok) << path << " serial " << r.serial.value_or(0);
        if (r.serial) out[*r.serial] = r.label;
    }
    return out;
}

// `count` tokens recorded ok from the first unused serial at or above `from`.
void Record(RecordsStore& store, uint64_t from, int count, const std::string& label = "t") {
    const auto batch = store.beginBatch("h", "o");
    ASSERT_TRUE(batch) << batch.result().text();
    for (int i = 0; i < count; ++i) {
        const auto r = store.reserve(*batch, from, 1'000'000, 0x01020304, label, {});
        ASSERT_TRUE(r) << r.result().text();
        ASSERT_TRUE(store.complete(r->record, RecordStatus::Ok, "", "", 1));
    }
}

std::map<uint64_t, std::string> Range(uint64_t first, uint64_t last, const std::string& label = "t") {
    std::map<uint64_t, std::string> m;
    for (uint64_t s = first; s <= last; ++s) m[s] = label;
    return m;
}

// Companion files of any journal mode left in the directory holding anything
// (an empty journal is the end of a write, and a stale one plays back nothing).
std::vector<std::string> Companions(const ScratchDir& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        const std::string name = e.path().filename().string();
        if (e.is_regular_file() && e.file_size() == 0) continue;
        for (const char* suffix : {"-wal", "-shm", "-journal"})
            if (name.size() > std::strlen(suffix) && name.ends_with(suffix)) found.push_back(name);
    }
    return found;
}

// A station that has the store open when the file is changed under it: its
// next write is refused and it ends; then the operator's next steps.
TEST(SqliteStoreFiles, AStoreChangedUnderARunningStationKeepsEveryRecordWithItsFile) {
    struct Case {
        const char* name;
        std::function<void(const ScratchDir&)> change;
        bool stationGoesOn;  // the path still names its file
        std::function<void(const ScratchDir&)> after;
    };
    const auto f = [](const ScratchDir& d, const char* n) { return d.file(n); };
    const std::vector<Case> cases = {
        {"moved away and back", [&](const ScratchDir& d) { fs::rename(f(d, "r.db"), f(d, "r2.db")); }, false,
         [&](const ScratchDir& d) {
             // Another run on the moved store, then the store moved back.
             {
                 auto s = Open(f(d, "r2.db"), OpenMode::MustExist);
                 ASSERT_TRUE(s);
                 Record(*s, 5000, 3);
             }
             fs::rename(f(d, "r2.db"), f(d, "r.db"));
             EXPECT_EQ(Serials(f(d, "r.db")), Range(5000, 5004));
             auto s = Open(f(d, "r.db"), OpenMode::MustExist);
             ASSERT_TRUE(s);
             Record(*s, 5000, 1, "next");
             auto expected = Range(5000, 5004);
             expected[5005] = "next";
             EXPECT_EQ(Serials(f(d, "r.db")), expected);
         }},
        {"replaced by another store", [&](const ScratchDir& d) { fs::rename(f(d, "other.db"), f(d, "r.db")); }, false,
         [&](const ScratchDir& d) {
             EXPECT_EQ(Serials(f(d, "r.db")), Range(9000, 9002, "other"));
             auto s = Open(f(d, "r.db"), OpenMode::MustExist);
             ASSERT_TRUE(s);
             Record(*s, 9000, 1, "next");
             auto expected = Range(9000, 9002, "other");
             expected[9003] = "next";
             EXPECT_EQ(Serials(f(d, "r.db")), expected);
         }},
        {"moved away and another store moved in", [&](const ScratchDir& d) {
             fs::rename(f(d, "r.db"), f(d, "keep.db"));
             fs::rename(f(d, "other.db"), f(d, "r.db"));
         }, false,
         [&](const ScratchDir& d) {
             EXPECT_EQ(Serials(f(d, "r.db")), Range(9000, 9002, "other"));
             EXPECT_EQ(Serials(f(d, "keep.db")), Range(5000, 5001));
         }},
        {"deleted", [&](const ScratchDir& d) { fs::remove(f(d, "r.db")); }, false,
         [&](const ScratchDir& d) {
             auto s = Open(f(d, "r.db"), OpenMode::CreateIfMissing);
             ASSERT_TRUE(s);
             Record(*s, 5000, 1, "new");
             EXPECT_EQ(Serials(f(d, "r.db")), Range(5000, 5000, "new"));
         }},
        {"copied", [&](const ScratchDir& d) { fs::copy_file(f(d, "r.db"), f(d, "copy.db")); }, true,
         [&](const ScratchDir& d) {
             EXPECT_EQ(Serials(f(d, "copy.db")), Range(5000, 5001));
             EXPECT_EQ(Serials(f(d, "r.db")), Range(5000, 5002));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        {
            auto other = Open(dir.file("other.db"), OpenMode::Create);
            ASSERT_TRUE(other);
            Record(*other, 9000, 3, "other");
        }
        auto station = Open(dir.file("r.db"), OpenMode::Create);
        ASSERT_TRUE(station);
        Record(*station, 5000, 2);
        c.change(dir);
        const auto batch = station->beginBatch("h", "o");
        if (c.stationGoesOn) {
            ASSERT_TRUE(batch);
            const auto r = station->reserve(*batch, 5000, 1'000'000, 1, "t", {});
            ASSERT_TRUE(r);
            ASSERT_TRUE(station->complete(r->record, RecordStatus::Ok, "", "", 1));
        } else {
            ASSERT_FALSE(batch);
            EXPECT_NE(batch.result().text().find("usunięta, przeniesiona lub zastąpiona"), std::string::npos)
                << batch.result().text();
        }
        station.reset();
        EXPECT_EQ(Companions(dir), std::vector<std::string>{});
        // A station that ends where its store still is leaves no file beside it.
        if (c.stationGoesOn) {
            EXPECT_FALSE(fs::exists(dir.file("r.db-journal")));
        }
        c.after(dir);
        EXPECT_EQ(Companions(dir), std::vector<std::string>{});
    }
}

// A writer killed in the middle of a write leaves its journal beside the
// store; `spill`: it had already written some of its pages into the store
// (a write larger than its cache), so only the journal can put it right.
void KillAWriterMidWrite(const std::string& db, bool spill) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sqlite3* raw = nullptr;
        if (sqlite3_open(db.c_str(), &raw) != SQLITE_OK) _exit(2);
        // Any writer: the guard that keeps finished records final goes too, inside the same transaction.
        const char* sql = spill ? "PRAGMA cache_size=2; BEGIN IMMEDIATE; DROP TRIGGER tokens_guard;"
                                  " UPDATE tokens SET label = 'half-written';"
                                  " CREATE TABLE scratch(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1"
                                  " FROM n WHERE i < 300) INSERT INTO scratch SELECT randomblob(900) FROM n;"
                                : "BEGIN IMMEDIATE; DROP TRIGGER tokens_guard; UPDATE tokens SET label = 'half-written';";
        if (sqlite3_exec(raw, sql, nullptr, nullptr, nullptr) != SQLITE_OK) _exit(3);
        _exit(0);  // no commit, no rollback, no close: as kill -9 leaves it
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(fs::exists(db + "-journal"));
}

// The journal of a killed writer, with the store and the journal moved,
// replaced, deleted or copied: a journal is rolled back only into its own
// store; beside any other it is refused, and nothing is read or changed.
TEST(SqliteStoreFiles, AKilledWritersJournalIsRolledBackOnlyIntoItsOwnStore) {
    struct Case {
        const char* name;
        std::function<void(const ScratchDir&)> change;
        std::string opened;   // the store then opened
        std::string refusal;  // empty: it opens
        std::function<void(const ScratchDir&)> after;
        bool evenIfNothingToRollBack = false;  // refused also when the journal holds nothing to play back
    };
    const auto f = [](const ScratchDir& d, const char* n) { return d.file(n); };
    const auto own = [&](const ScratchDir& d) { EXPECT_EQ(Serials(f(d, "r.db")), Range(5000, 5002)); };
    const std::vector<Case> cases = {
        {"left as it is", [](const ScratchDir&) {}, "r.db", "", own},
        {"another store in the store's place",
         [&](const ScratchDir& d) {
             fs::rename(f(d, "r.db"), f(d, "keep.db"));
             fs::rename(f(d, "other.db"), f(d, "r.db"));
         },
         "r.db", "niedokończona transakcja innej bazy rejestru",
         [&](const ScratchDir& d) {
             // The journal moved back to its store: both stores whole.
             fs::rename(f(d, "r.db-journal"), f(d, "keep.db-journal"));
             EXPECT_EQ(Serials(f(d, "r.db")), Range(9000, 9002, "other"));
             ASSERT_TRUE(Open(f(d, "keep.db"), OpenMode::MustExist));
             EXPECT_EQ(Serials(f(d, "keep.db")), Range(5000, 5002));
         }},
        {"an older copy of the store in its place",
         [&](const ScratchDir& d) { fs::copy_file(f(d, "old.db"), f(d, "r.db"), fs::copy_options::overwrite_existing); },
         "r.db", "niedokończona transakcja innej bazy rejestru", nullptr},
        {"the store deleted, a new one asked for", [&](const ScratchDir& d) { fs::remove(f(d, "r.db")); }, "r.db",
         "leży tu bez swojego rejestru", nullptr, true},
        {"copied with its journal",
         [&](const ScratchDir& d) {
             fs::copy_file(f(d, "r.db"), f(d, "c.db"));
             fs::copy_file(f(d, "r.db-journal"), f(d, "c.db-journal"));
         },
         "c.db", "",
         [&](const ScratchDir& d) {
             EXPECT_EQ(Serials(f(d, "c.db")), Range(5000, 5002));
             ASSERT_TRUE(Open(f(d, "r.db"), OpenMode::MustExist));
             own(d);
         }},
    };
    // Killed before its commit, a writer has written nothing into the store
    // and its journal holds nothing SQLite would play back; killed after its
    // pages began to reach the store, the journal is all that puts it right.
    for (const bool spill : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (spill ? ", pages already written" : ", nothing written yet"));
            ScratchDir dir;
            {
                auto other = Open(dir.file("other.db"), OpenMode::Create);
                ASSERT_TRUE(other);
                Record(*other, 9000, 3, "other");
                auto store = Open(dir.file("r.db"), OpenMode::Create);
                ASSERT_TRUE(store);
                Record(*store, 5000, 1);
                store.reset();
                fs::copy_file(dir.file("r.db"), dir.file("old.db"));
                store = Open(dir.file("r.db"), OpenMode::MustExist);
                Record(*store, 5000, 2);
            }
            KillAWriterMidWrite(dir.file("r.db"), spill);
            c.change(dir);
            const std::string target = dir.file(c.opened.c_str());
            // A reader changes nothing: it refuses, naming the journal, rather than show a half-written store.
            std::string error;
            const bool refused = !c.refusal.empty() && (spill || c.evenIfNothingToRollBack);
            if (spill && fs::exists(target)) {
                EXPECT_FALSE(Open(target, OpenMode::ReadOnly, &error));
                EXPECT_NE(error.find("-journal"), std::string::npos) << error;
            }
            auto opened = Open(target, fs::exists(target) ? OpenMode::MustExist : OpenMode::Create, &error);
            if (refused) {
                EXPECT_FALSE(opened);
                EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
                EXPECT_TRUE(fs::exists(dir.file("r.db-journal"))) << "a journal refused is kept";
            } else {
                ASSERT_TRUE(opened) << error;
                opened.reset();
            }
            if (c.after && (refused || c.refusal.empty())) c.after(dir);
        }
    }
}

// A store of an earlier version kept its records in a write-ahead log:
// opened for writing, the log is taken into the file and goes.
TEST(SqliteStoreFiles, AWriteAheadStoreOfAnEarlierVersionIsTakenIntoItsFile) {
    ScratchDir dir;
    {
        auto store = Open(dir.file("src.db"), OpenMode::Create);
        ASSERT_TRUE(store);
    }
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("src.db").c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                                "INSERT INTO batches(project_hash, options, started, station, pid, boot_id,"
                                " process_start) VALUES('h', 'o', 't', 's', 1, 'b', 1);"
                                "INSERT INTO tokens(batch, serial, label, time, station, status)"
                                " VALUES(1, 42, 'in the log', 't', 's', 'ok');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The files as a killed station of that version left them: the record only in the log.
    fs::copy_file(dir.file("src.db"), dir.file("r.db"));
    fs::copy_file(dir.file("src.db-wal"), dir.file("r.db-wal"));
    fs::copy_file(dir.file("src.db-wal"), dir.file("saved-wal"));
    sqlite3_close(raw);
    std::string error;
    EXPECT_FALSE(Open(dir.file("r.db"), OpenMode::ReadOnly, &error));
    EXPECT_NE(error.find("dzienniku zapisu z wyprzedzeniem"), std::string::npos) << error;
    ASSERT_TRUE(Open(dir.file("r.db"), OpenMode::MustExist, &error)) << error;
    EXPECT_FALSE(fs::exists(dir.file("r.db-wal")));
    EXPECT_EQ(Serials(dir.file("r.db")), (std::map<uint64_t, std::string>{{42, "in the log"}}));
    // A log beside a store that keeps none is another store's, never replayed into it.
    fs::copy_file(dir.file("saved-wal"), dir.file("r.db-wal"));
    EXPECT_FALSE(Open(dir.file("r.db"), OpenMode::MustExist, &error));
    EXPECT_NE(error.find("dziennik zapisu z wyprzedzeniem, którego ten rejestr nie prowadzi"), std::string::npos) << error;
}

}  // namespace
}  // namespace brevon::line
