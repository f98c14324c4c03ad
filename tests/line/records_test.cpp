// The records store: schema and its refusals, serial reservation (also by two
// processes on one file), interrupted runs, and per-token keys that exist
// only encrypted.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "line/records.h"
#include "reliability/scratch_dir.h"

namespace brevon::line {
namespace {

using test::ScratchDir;

std::unique_ptr<RecordsStore> OpenStore(const std::string& path, std::string* error = nullptr) {
    std::string e;
    auto store = RecordsStore::Open(path, RecordsStore::OpenMode::CreateIfMissing, e);
    if (error != nullptr) *error = e;
    return store;
}

// Runs SQL on the file through a connection of its own (a second process's view).
void RawSql(const std::string& db, const std::string& sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "") << sql;
    sqlite3_free(message);
    sqlite3_close(raw);
}

std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Records, NewStoreHasTheSchemaVersionAndReopens) {
    ScratchDir dir;
    const std::string db = dir.file("r.db");
    {
        auto store = OpenStore(db);
        ASSERT_TRUE(store);
    }
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT version FROM schema_version", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), kSchemaVersion);
    sqlite3_finalize(s);
    ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA journal_mode", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal");
    sqlite3_finalize(s);
    // A newer schema is refused rather than misread.
    ASSERT_EQ(sqlite3_exec(raw, "UPDATE schema_version SET version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    std::string error;
    EXPECT_FALSE(OpenStore(db, &error));
    EXPECT_NE(error.find("newer version"), std::string::npos) << error;
}

TEST(Records, FilesThatCannotBeAStoreAreRefusedWithAReason) {
    ScratchDir dir;
    std::string error;
    {
        std::ofstream(dir.file("text.db")) << "this is not a database, it is a shopping list\n";
        EXPECT_FALSE(OpenStore(dir.file("text.db"), &error));
        EXPECT_NE(error.find("not a database"), std::string::npos) << error;
    }
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(dir.file("other.db").c_str(), &raw), SQLITE_OK);
        sqlite3_exec(raw, "CREATE TABLE x(y)", nullptr, nullptr, nullptr);
        sqlite3_close(raw);
        EXPECT_FALSE(OpenStore(dir.file("other.db"), &error));
        EXPECT_NE(error.find("not a records database"), std::string::npos) << error;
    }
    {
        ASSERT_TRUE(OpenStore(dir.file("ro.db")));
        ASSERT_EQ(chmod(dir.file("ro.db").c_str(), 0400), 0);
        if (geteuid() != 0) {  // root writes through any mode
            EXPECT_FALSE(OpenStore(dir.file("ro.db"), &error));
            EXPECT_NE(error.find("read-only"), std::string::npos) << error;
        }
    }
    EXPECT_FALSE(RecordsStore::Open(dir.file("missing.db"), RecordsStore::OpenMode::MustExist, error));
    EXPECT_NE(error.find("No records database"), std::string::npos) << error;
}

TEST(Records, ALockedStoreRefusesTheReservationAfterItsTimeout) {
    ScratchDir dir;
    const std::string db = dir.file("r.db");
    auto store = OpenStore(db);
    ASSERT_TRUE(store);
    const auto batch = store->beginBatch("hash", "opts");
    ASSERT_TRUE(batch);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_FALSE(store->reserve(*batch, 1, 100, 0x01020304, "", {}, nullptr));
    EXPECT_NE(store->lastError().find("locked"), std::string::npos) << store->lastError();
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    const auto r = store->reserve(*batch, 1, 100, 0x01020304, "", {}, nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->serial, 1u);  // nothing was taken by the refused attempt
}

TEST(Records, ReservationSkipsUsedSerialsAndStopsAtTheWidth) {
    ScratchDir dir;
    auto store = OpenStore(dir.file("r.db"));
    ASSERT_TRUE(store);
    const int64_t batch = *store->beginBatch("h", "o");
    for (uint64_t s : {10u, 11u, 13u}) ASSERT_EQ(store->reserve(batch, s, 255, 1, "", {}, nullptr)->serial, s);
    EXPECT_EQ(store->reserve(batch, 10, 255, 1, "", {}, nullptr)->serial, 12u);
    EXPECT_EQ(store->reserve(batch, 10, 255, 1, "", {}, nullptr)->serial, 14u);
    EXPECT_EQ(store->reserve(batch, 9, 255, 1, "", {}, nullptr)->serial, 9u);
    bool exhausted = false;
    EXPECT_EQ(store->reserve(batch, 255, 255, 1, "", {}, nullptr)->serial, 255u);
    // 250..254 are still free below the used 255; then none is left.
    for (uint64_t s = 250; s < 255; ++s) ASSERT_EQ(store->reserve(batch, 250, 255, 1, "", {}, nullptr)->serial, s);
    EXPECT_FALSE(store->reserve(batch, 250, 255, 1, "", {}, &exhausted));
    EXPECT_TRUE(exhausted);
    // Records without serials do not take any.
    const auto none = store->reserve(batch, std::nullopt, 0, 1, "label", {}, nullptr);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->serial);
}

TEST(Records, TwoProcessesOnOneFileNeverGetTheSameSerial) {
    ScratchDir dir;
    const std::string db = dir.file("shared.db");
    ASSERT_TRUE(OpenStore(db));
    constexpr int kPerProcess = 40;
    pid_t children[2];
    for (pid_t& child : children) {
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(60);  // watchdog of the child
            auto store = OpenStore(db);
            if (!store) _exit(2);
            const auto batch = store->beginBatch("h", "o");
            if (!batch) _exit(3);
            for (int i = 0; i < kPerProcess; ++i) {
                const auto r = store->reserve(*batch, 1000, 0xFFFFFFFF, 1, "", {}, nullptr);
                if (!r || !store->complete(r->record, RecordStatus::Ok, "", "", 1)) _exit(4);
            }
            _exit(0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    auto store = OpenStore(db);
    const auto all = store->records(std::nullopt);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u * kPerProcess);
    std::set<uint64_t> serials;
    std::set<int64_t> batches;
    for (const auto& r : *all) {
        serials.insert(*r.serial);
        batches.insert(r.batch);
    }
    EXPECT_EQ(serials.size(), 2u * kPerProcess);  // no serial twice
    EXPECT_EQ(*serials.begin(), 1000u);            // and no holes: 1000..1079
    EXPECT_EQ(*serials.rbegin(), 1000u + 2 * kPerProcess - 1);
    EXPECT_EQ(batches.size(), 2u);
}

TEST(Records, APendingRecordOfADeadRunIsMarkedInterruptedButNotOneOfALiveRun) {
    // Two pending records of the dead run: one whose token was found, one reserved ahead.
    ScratchDir dir;
    const std::string db = dir.file("r.db");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto store = OpenStore(db);
        if (!store) _exit(2);
        const auto batch = store->beginBatch("h", "o");
        if (!batch || !store->reserve(*batch, 5, 100, 1, "dead", {}, nullptr)) _exit(3);
        if (!store->reserve(*batch, 5, 100, std::nullopt, "ahead", {}, nullptr)) _exit(4);
        _exit(0);  // gone with its record pending, as after kill -9
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);

    auto store = OpenStore(db);
    const int64_t live = *store->beginBatch("h", "o");
    ASSERT_TRUE(store->reserve(live, 5, 100, 1, "live", {}, nullptr));
    EXPECT_EQ(store->markInterrupted(), 2);
    const auto all = *store->records(std::nullopt);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].label, "dead");
    EXPECT_EQ(all[0].status, RecordStatus::Interrupted);
    EXPECT_NE(all[0].message.find("before this token was finished"), std::string::npos);
    EXPECT_EQ(all[1].label, "ahead");
    EXPECT_EQ(all[1].status, RecordStatus::Interrupted);
    EXPECT_NE(all[1].message.find("no token carries its serial"), std::string::npos);
    EXPECT_EQ(all[2].label, "live");
    EXPECT_EQ(all[2].status, RecordStatus::Pending);
    EXPECT_EQ(all[2].serial, 7u);  // the interrupted ones keep their serials
    EXPECT_EQ(store->markInterrupted(), 0);
    // A completed record cannot be completed again.
    EXPECT_FALSE(store->complete(all[0].id, RecordStatus::Ok, "", "", 0));
}

TEST(Records, ARecordReservedAheadIsClaimedByItsTokenOrDiscarded) {
    ScratchDir dir;
    auto store = OpenStore(dir.file("r.db"));
    ASSERT_TRUE(store->unlockKeys("pw"));
    const int64_t batch = *store->beginBatch("h", "o");
    TokenKey key;
    const auto kept = store->reserve(batch, 1, 100, std::nullopt, "a", {key}, nullptr);
    const auto dropped = store->reserve(batch, 1, 100, std::nullopt, "b", {key}, nullptr);
    ASSERT_TRUE(kept && dropped);
    EXPECT_EQ(dropped->serial, 2u);
    ASSERT_TRUE(store->claim(kept->record, 0x01020304));
    ASSERT_TRUE(store->discard(kept->record));  // a claimed record is not dropped ...
    ASSERT_TRUE(store->discard(dropped->record));  // ... one nobody came for is
    const auto all = *store->records(std::nullopt);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].label, "a");
    EXPECT_EQ(all[0].tokenId, 0x01020304u);
    EXPECT_TRUE(store->keys(kept->record)->size() == 1);
    EXPECT_EQ(store->reserve(batch, 1, 100, std::nullopt, "c", {}, nullptr)->serial, 2u);  // free again
}

TEST(Records, KeysAreStoredOnlyEncryptedAndOpenOnlyWithTheRecordsPassword) {
    ScratchDir dir;
    const std::string db = dir.file("r.db");
    TokenKey key;
    key.password = 3;
    for (size_t i = 0; i < 16; ++i) key.key[i] = static_cast<uint8_t>(0xC0 + i);
    int64_t record = 0;
    {
        auto store = OpenStore(db);
        const int64_t batch = *store->beginBatch("h", "o");
        EXPECT_FALSE(store->reserve(batch, std::nullopt, 0, 1, "", {key}, nullptr));  // locked keys: no record
        ASSERT_TRUE(store->unlockKeys("records secret"));
        const auto r = store->reserve(batch, std::nullopt, 0, 1, "", {key}, nullptr);
        ASSERT_TRUE(r);
        record = r->record;
    }
    // Neither the database nor its log holds the key in the clear.
    const std::string raw(reinterpret_cast<const char*>(key.key.data()), key.key.size());
    for (const char* suffix : {"", "-wal"}) EXPECT_EQ(FileBytes(db + suffix).find(raw), std::string::npos) << suffix;

    auto store = OpenStore(db);
    EXPECT_FALSE(store->keys(record));
    EXPECT_FALSE(store->unlockKeys("wrong"));
    EXPECT_NE(store->lastError().find("wrong records password"), std::string::npos);
    EXPECT_FALSE(store->keys(record));
    ASSERT_TRUE(store->unlockKeys("records secret"));
    const auto keys = store->keys(record);
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 1u);
    EXPECT_EQ((*keys)[0].password, 3);
    EXPECT_EQ((*keys)[0].key, key.key);

    // A sealed key moved to another record does not open there.
    const int64_t batch = *store->beginBatch("h", "o");
    const auto other = store->reserve(batch, std::nullopt, 0, 1, "", {}, nullptr);
    sqlite3* rawDb = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &rawDb), SQLITE_OK);
    const std::string move = "UPDATE token_keys SET token = " + std::to_string(other->record);
    ASSERT_EQ(sqlite3_exec(rawDb, move.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(rawDb);
    EXPECT_FALSE(store->keys(other->record));
}


TEST(Records, EachRecordKeepsItsDataRowAndOnlyOkOrUnconfirmedRowsCountAsDone) {
    ScratchDir dir;
    auto store = OpenStore(dir.file("r.db"));
    ASSERT_TRUE(store);
    const int64_t batch = *store->beginBatch("h", "o");
    const RecordStatus outcome[] = {RecordStatus::Ok, RecordStatus::Failed, RecordStatus::Unconfirmed,
                                    RecordStatus::Interrupted};
    for (int64_t row = 1; row <= 4; ++row) {
        const auto r = store->reserve(batch, row, 100, 1, "", {}, nullptr, DataOrigin{"csv-A", row});
        ASSERT_TRUE(r) << store->lastError();
        ASSERT_TRUE(store->complete(r->record, outcome[row - 1], "", "", 1));
    }
    // The same row of another file is another row.
    const auto other = store->reserve(batch, 10, 100, 1, "", {}, nullptr, DataOrigin{"csv-B", 2});
    ASSERT_TRUE(other && store->complete(other->record, RecordStatus::Ok, "", "", 1));
    EXPECT_EQ(*store->doneDataRows("csv-A"), (std::vector<int64_t>{1, 3}));
    EXPECT_EQ(*store->doneDataRows("csv-B"), (std::vector<int64_t>{2}));
    EXPECT_TRUE(store->doneDataRows("csv-C")->empty());
    const auto all = *store->records(std::nullopt);
    EXPECT_EQ(all[2].dataHash, "csv-A");
    EXPECT_EQ(all[2].dataRow, 3);
    EXPECT_EQ(all[2].status, RecordStatus::Unconfirmed);
}

// A pending record of a run whose process is gone, seen from another run of
// this process; the run's recorded identity is then altered case by case.
TEST(Records, ARunIsJudgedGoneOnlyWhereItsIdentityAllowsIt) {
    const std::string ourBoot = [] {
        std::ifstream in("/proc/sys/kernel/random/boot_id");
        std::string line;
        std::getline(in, line);
        return line;
    }();
    struct Case {
        const char* name;
        std::string set;  // SQL assignments to the dead run's batch
        int marked;
    };
    const std::vector<Case> cases = {
        {"same boot and PID namespace, process gone", "", 1},
        {"same boot, another PID namespace (a container)", "pid_ns = 'pid:[1]'", 0},
        {"another boot of this machine", "boot_id = 'earlier-boot'", 1},
        {"another boot of another machine with the same host name", "boot_id = 'other', machine_id = 'other-machine'", 0},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        const std::string db = dir.file("r.db");
        auto store = OpenStore(db);
        ASSERT_TRUE(store);
        const int64_t dead = *store->beginBatch("h", "o");
        const std::string deadRun = store->runId();
        ASSERT_TRUE(store->reserve(dead, 1, 100, 1, "", {}, nullptr));
        // A PID above any pid_max: no such process lives.
        std::string sql = "UPDATE batches SET pid = 2147483000";
        if (!c.set.empty()) sql += ", " + c.set;
        RawSql(db, sql + " WHERE id = " + std::to_string(dead));
        auto next = OpenStore(db);
        ASSERT_TRUE(next->beginBatch("h", "o"));
        EXPECT_EQ(deadRun.size(), 32u);
        EXPECT_NE(next->runId(), deadRun) << "every run has its own ID";
        EXPECT_EQ(next->markInterrupted(), c.marked) << c.name;
        EXPECT_EQ((*next->records(std::nullopt))[0].status,
                  c.marked ? RecordStatus::Interrupted : RecordStatus::Pending)
            << c.name;
    }
    EXPECT_FALSE(ourBoot.empty());
}

// The store's file removed, moved or replaced under a running line: nothing
// more is reserved or completed into a store nobody will find again.
TEST(Records, AStoreWhosePathNoLongerNamesItRefusesReservationsAndCompletions) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;
    };
    const std::vector<Case> cases = {
        {"deleted", [](const std::string& db) { std::filesystem::remove(db); }},
        {"renamed", [](const std::string& db) { std::filesystem::rename(db, db + ".old"); }},
        {"replaced", [](const std::string& db) {
             std::filesystem::rename(db, db + ".old");
             std::filesystem::copy_file(db + ".old", db);
         }},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        const std::string db = dir.file("r.db");
        auto store = OpenStore(db);
        ASSERT_TRUE(store);
        const int64_t batch = *store->beginBatch("h", "o");
        const auto first = store->reserve(batch, 1, 100, 1, "", {}, nullptr);
        ASSERT_TRUE(first);
        c.change(db);
        EXPECT_FALSE(store->complete(first->record, RecordStatus::Ok, "", "", 1)) << c.name;
        EXPECT_NE(store->lastError().find("deleted, moved or replaced"), std::string::npos) << c.name << store->lastError();
        EXPECT_FALSE(store->reserve(batch, 1, 100, 1, "", {}, nullptr)) << c.name;
        EXPECT_NE(store->lastError().find("deleted, moved or replaced"), std::string::npos) << c.name;
        EXPECT_FALSE(store->claim(first->record, 2)) << c.name;
    }
}

TEST(Records, ADamagedSchemaVersionIsRefusedNotTakenAsCurrent) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"negative", "UPDATE schema_version SET version = -5"},
        {"zero", "UPDATE schema_version SET version = 0"},
        {"missing row", "DELETE FROM schema_version"},
        {"text", "UPDATE schema_version SET version = 'two'"},
        {"fraction", "UPDATE schema_version SET version = 1.5"},
        {"two rows", "INSERT INTO schema_version VALUES(2)"},
    };
    for (const auto& [name, sql] : cases) {
        ScratchDir dir;
        const std::string db = dir.file("r.db");
        ASSERT_TRUE(OpenStore(db));
        RawSql(db, sql);
        std::string error;
        EXPECT_FALSE(OpenStore(db, &error)) << name;
        EXPECT_NE(error.find("schema_version table is damaged"), std::string::npos) << name << ": " << error;
        EXPECT_FALSE(RecordsStore::Open(db, RecordsStore::OpenMode::ReadOnly, error)) << name;
    }
}

TEST(Records, TheLargestSerialIsTheLastAndThenSerialsAreExhausted) {
    ScratchDir dir;
    auto store = OpenStore(dir.file("r.db"));
    const int64_t batch = *store->beginBatch("h", "o");
    constexpr uint64_t kMax = static_cast<uint64_t>(LLONG_MAX);
    EXPECT_EQ(store->reserve(batch, kMax - 1, kMax, 1, "", {}, nullptr)->serial, kMax - 1);
    EXPECT_EQ(store->reserve(batch, kMax - 1, kMax, 1, "", {}, nullptr)->serial, kMax);
    for (const uint64_t from : {kMax - 1, kMax}) {
        bool exhausted = false;
        EXPECT_FALSE(store->reserve(batch, from, kMax, 1, "", {}, &exhausted));
        EXPECT_TRUE(exhausted) << from << ": " << store->lastError();
        EXPECT_EQ(store->lastError().find("UNIQUE"), std::string::npos) << store->lastError();
    }
}

// A store made by the first layout (version 1) is brought up to date and keeps its records and keys.
TEST(Records, AVersionOneStoreIsMigratedWithItsRecordsAndKeys) {
    ScratchDir dir;
    const std::string db = dir.file("v1.db");
    TokenKey key;
    key.password = 2;
    key.key.fill(0x5A);
    {
        auto store = OpenStore(db);
        ASSERT_TRUE(store->unlockKeys("pw"));
        const int64_t batch = *store->beginBatch("h", "o");
        const auto r = store->reserve(batch, 7, 100, 0x01020304, "first", {key}, nullptr);
        ASSERT_TRUE(r && store->complete(r->record, RecordStatus::Ok, "", "", 5));
    }
    // Back to the first layout: the version-2 columns and state gone.
    RawSql(db,
           "PRAGMA foreign_keys=OFF; BEGIN;"
           "CREATE TABLE t1(id INTEGER PRIMARY KEY AUTOINCREMENT, batch INTEGER NOT NULL REFERENCES batches(id),"
           "  token_id INTEGER, serial INTEGER UNIQUE, label TEXT NOT NULL DEFAULT '', time TEXT NOT NULL,"
           "  station TEXT NOT NULL, status TEXT NOT NULL CHECK(status IN ('pending', 'ok', 'failed', 'interrupted')),"
           "  step TEXT NOT NULL DEFAULT '', message TEXT NOT NULL DEFAULT '', duration_ms INTEGER NOT NULL DEFAULT 0);"
           "INSERT INTO t1 SELECT id, batch, token_id, serial, label, time, station, status, step, message, duration_ms"
           "  FROM tokens;"
           "DROP TABLE tokens; ALTER TABLE t1 RENAME TO tokens;"
           "ALTER TABLE batches DROP COLUMN run_id; ALTER TABLE batches DROP COLUMN pid_ns;"
           "ALTER TABLE batches DROP COLUMN machine_id; UPDATE schema_version SET version = 1; COMMIT;");
    auto store = OpenStore(db);
    ASSERT_TRUE(store);
    const auto all = *store->records(std::nullopt);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].label, "first");
    EXPECT_EQ(all[0].serial, 7u);
    EXPECT_EQ(all[0].status, RecordStatus::Ok);
    EXPECT_FALSE(all[0].dataRow);
    ASSERT_TRUE(store->unlockKeys("pw"));
    EXPECT_EQ((*store->keys(all[0].id))[0].key, key.key);
    const int64_t batch = *store->beginBatch("h", "o");
    const auto r = store->reserve(batch, 7, 100, 1, "", {}, nullptr, DataOrigin{"x", 1});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->serial, 8u);
    EXPECT_TRUE(store->complete(r->record, RecordStatus::Unconfirmed, "record", "why", 1)) << store->lastError();
    const auto r2 = store->reserve(batch, 7, 100, 2, "", {}, nullptr, DataOrigin{"x", 2});
    ASSERT_TRUE(r2);
    EXPECT_TRUE(store->complete(r2->record, RecordStatus::NotVerified, "verify", "nic", 1)) << store->lastError();
    const auto now = *store->records(std::nullopt);
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now[1].status, RecordStatus::Unconfirmed);
    EXPECT_EQ(now[2].status, RecordStatus::NotVerified);
    EXPECT_EQ(now[2].dataRow, 2);
}

// A store of the second layout (not-verified, but no run identity nor data
// rows) keeps its not-verified record through the step to the third, and the
// row it holds counts as done.
TEST(Records, AVersionTwoStoreKeepsItsNotVerifiedRecords) {
    ScratchDir dir;
    const std::string db = dir.file("v2.db");
    {
        auto store = OpenStore(db);
        const int64_t batch = *store->beginBatch("h", "o");
        const auto r = store->reserve(batch, 3, 100, 0x01020304, "drugi", {}, nullptr);
        ASSERT_TRUE(r && store->complete(r->record, RecordStatus::NotVerified, "verify", "nic", 5));
    }
    RawSql(db,
           "PRAGMA foreign_keys=OFF; BEGIN;"
           "CREATE TABLE t2(id INTEGER PRIMARY KEY AUTOINCREMENT, batch INTEGER NOT NULL REFERENCES batches(id),"
           "  token_id INTEGER, serial INTEGER UNIQUE, label TEXT NOT NULL DEFAULT '', time TEXT NOT NULL,"
           "  station TEXT NOT NULL,"
           "  status TEXT NOT NULL CHECK(status IN ('pending', 'ok', 'failed', 'interrupted', 'not-verified')),"
           "  step TEXT NOT NULL DEFAULT '', message TEXT NOT NULL DEFAULT '', duration_ms INTEGER NOT NULL DEFAULT 0);"
           "INSERT INTO t2 SELECT id, batch, token_id, serial, label, time, station, status, step, message, duration_ms"
           "  FROM tokens;"
           "DROP TABLE tokens; ALTER TABLE t2 RENAME TO tokens;"
           "ALTER TABLE batches DROP COLUMN run_id; ALTER TABLE batches DROP COLUMN pid_ns;"
           "ALTER TABLE batches DROP COLUMN machine_id; UPDATE schema_version SET version = 2; COMMIT;");
    auto store = OpenStore(db);
    ASSERT_TRUE(store);
    const auto all = *store->records(std::nullopt);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].status, RecordStatus::NotVerified);
    EXPECT_EQ(all[0].label, "drugi");
    EXPECT_EQ(all[0].message, "nic");
    const int64_t batch = *store->beginBatch("h", "o");
    const auto r = store->reserve(batch, 3, 100, 1, "", {}, nullptr, DataOrigin{"csv", 1});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->serial, 4u);
    ASSERT_TRUE(store->complete(r->record, RecordStatus::NotVerified, "verify", "nic", 1)) << store->lastError();
    // A not-verified token carries its row: a rerun does not program that row again.
    EXPECT_EQ(*store->doneDataRows("csv"), std::vector<int64_t>{1});
}

// Read-only opening changes no byte of any file and makes no file beside it.
TEST(Records, ReadOnlyOpeningNeverWritesNorCreatesAFile) {
    ScratchDir dir;
    const std::string store = dir.file("store.db");
    ASSERT_TRUE(OpenStore(store));  // closed cleanly: no -wal, no -shm
    RawSql(dir.file("other.db"), "CREATE TABLE x(y); INSERT INTO x VALUES(1)");
    std::ofstream(dir.file("empty.txt")).close();
    const auto listing = [&] {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            names.insert(e.path().filename().string() + ":" + FileBytes(e.path().string()));
        return names;
    };
    const auto before = listing();
    std::string error;
    {
        auto ro = RecordsStore::Open(store, RecordsStore::OpenMode::ReadOnly, error);
        ASSERT_TRUE(ro) << error;
        EXPECT_TRUE(ro->records(std::nullopt));
        EXPECT_FALSE(ro->unlockKeys("typed"));  // no key protection is made for it
        EXPECT_NE(ro->lastError().find("no per-token keys"), std::string::npos) << ro->lastError();
    }
    EXPECT_FALSE(RecordsStore::Open(dir.file("other.db"), RecordsStore::OpenMode::ReadOnly, error));
    EXPECT_NE(error.find("not a records database"), std::string::npos) << error;
    EXPECT_FALSE(RecordsStore::Open(dir.file("empty.txt"), RecordsStore::OpenMode::ReadOnly, error));
    EXPECT_NE(error.find("empty"), std::string::npos) << error;
    // The same files through a read-write open that is refused: no WAL switch, no page written.
    EXPECT_FALSE(RecordsStore::Open(dir.file("other.db"), RecordsStore::OpenMode::MustExist, error));
    EXPECT_FALSE(RecordsStore::Open(dir.file("empty.txt"), RecordsStore::OpenMode::MustExist, error));
    EXPECT_EQ(listing(), before);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_FALSE(RecordsStore::Open(dir.file("fifo"), RecordsStore::OpenMode::ReadOnly, error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    EXPECT_FALSE(RecordsStore::Open("/dev/zero", RecordsStore::OpenMode::ReadOnly, error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists("/dev/zero-journal"));
}

// Counts the syncs SQLite asks of the file system, through a VFS over the default one.
struct SyncCounter {
    static inline std::atomic<int> syncs{0};
    static inline sqlite3_vfs* base = nullptr;
    static inline sqlite3_vfs vfs{};
    static inline sqlite3_io_methods methods{};
    static inline const sqlite3_io_methods* baseMethods = nullptr;
    struct File {
        sqlite3_file header;
        sqlite3_file* inner;
    };
    static int Sync(sqlite3_file* f, int flags) {
        ++syncs;
        auto* file = reinterpret_cast<File*>(f);
        return file->inner->pMethods->xSync(file->inner, flags);
    }
    static int Open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
        auto* file = reinterpret_cast<File*>(f);
        file->inner = static_cast<sqlite3_file*>(sqlite3_malloc(base->szOsFile));
        std::memset(file->inner, 0, static_cast<size_t>(base->szOsFile));
        const int rc = base->xOpen(base, name, file->inner, flags, outFlags);
        if (rc != SQLITE_OK || file->inner->pMethods == nullptr) {
            sqlite3_free(file->inner);
            file->header.pMethods = nullptr;
            return rc;
        }
        baseMethods = file->inner->pMethods;
        methods = *baseMethods;
        methods.iVersion = 1;  // no memory-mapped I/O through the shim
#define FORWARD(name, ...) [](sqlite3_file* x, auto... a) { auto* in = reinterpret_cast<File*>(x)->inner; return in->pMethods->name(in, a...); }
        methods.xClose = [](sqlite3_file* x) {
            auto* in = reinterpret_cast<File*>(x)->inner;
            const int r = in->pMethods->xClose(in);
            sqlite3_free(in);
            return r;
        };
        methods.xRead = FORWARD(xRead);
        methods.xWrite = FORWARD(xWrite);
        methods.xTruncate = FORWARD(xTruncate);
        methods.xSync = Sync;
        methods.xFileSize = FORWARD(xFileSize);
        methods.xLock = FORWARD(xLock);
        methods.xUnlock = FORWARD(xUnlock);
        methods.xCheckReservedLock = FORWARD(xCheckReservedLock);
        methods.xFileControl = FORWARD(xFileControl);
        methods.xSectorSize = FORWARD(xSectorSize);
        methods.xDeviceCharacteristics = FORWARD(xDeviceCharacteristics);
#undef FORWARD
        methods.iVersion = 2;
        methods.xShmMap = [](sqlite3_file* x, int a, int b, int c, void volatile** d) {
            auto* in = reinterpret_cast<File*>(x)->inner;
            return in->pMethods->xShmMap(in, a, b, c, d);
        };
        methods.xShmLock = [](sqlite3_file* x, int a, int b, int c) {
            auto* in = reinterpret_cast<File*>(x)->inner;
            return in->pMethods->xShmLock(in, a, b, c);
        };
        methods.xShmBarrier = [](sqlite3_file* x) {
            auto* in = reinterpret_cast<File*>(x)->inner;
            in->pMethods->xShmBarrier(in);
        };
        methods.xShmUnmap = [](sqlite3_file* x, int a) {
            auto* in = reinterpret_cast<File*>(x)->inner;
            return in->pMethods->xShmUnmap(in, a);
        };
        file->header.pMethods = &methods;
        return rc;
    }
    static void Install() {
        if (base != nullptr) return;
        base = sqlite3_vfs_find(nullptr);
        vfs = *base;
        vfs.zName = "sync-counter";
        vfs.szOsFile = sizeof(File);
        vfs.xOpen = Open;
        sqlite3_vfs_register(&vfs, 1);
    }
};

// The claim of a record reserved ahead names the token that is written next:
// it must be on disk (synced) before programming starts, like a reservation.
TEST(Records, TheReservationAndTheClaimAreSyncedBeforeTheTokenIsTouched) {
    SyncCounter::Install();
    ScratchDir dir;
    auto store = OpenStore(dir.file("r.db"));
    ASSERT_TRUE(store);
    const int64_t batch = *store->beginBatch("h", "o");
    int before = SyncCounter::syncs;
    const auto ahead = store->reserve(batch, 1, 100, std::nullopt, "", {}, nullptr);
    ASSERT_TRUE(ahead);
    EXPECT_GT(SyncCounter::syncs, before) << "reservation not synced";
    before = SyncCounter::syncs;
    ASSERT_TRUE(store->claim(ahead->record, 0x01020304));
    EXPECT_GT(SyncCounter::syncs, before) << "claim not synced";
}

// A full disk at any fill level is reported as a full disk: the first
// failure's text, not what the rollback after it said.
TEST(Records, AFullDiskIsReportedAsSuchAtEveryFillLevel) {
    ScratchDir dir;
    const std::string mountPoint = dir.file("small");
    std::filesystem::create_directory(mountPoint);
    if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{mountPoint};
    for (int level = 0; level < 16; ++level) {
        const std::string db = mountPoint + "/r" + std::to_string(level) + ".db";
        auto store = OpenStore(db);
        ASSERT_TRUE(store) << level;
        const int64_t batch = *store->beginBatch("h", std::string(static_cast<size_t>(level) * 97, 'o'));
        {
            // Fill up, then give back a little more at each level.
            std::ofstream fill(mountPoint + "/filler", std::ios::binary);
            const std::string chunk(512, 'x');
            while (fill.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && fill.flush()) {
            }
        }
        std::filesystem::resize_file(mountPoint + "/filler",
                                     std::filesystem::file_size(mountPoint + "/filler") - 512u * static_cast<unsigned>(level));
        std::string error;
        for (int i = 0; i < 400; ++i) {
            const auto r = store->reserve(batch, 1, 1000000, 1, std::string(200, 'l'), {}, nullptr);
            if (!r) {
                error = store->lastError();
                break;
            }
        }
        EXPECT_FALSE(error.empty()) << level << ": the disk never filled";
        EXPECT_EQ(error.find("no transaction is active"), std::string::npos) << level << ": " << error;
        EXPECT_TRUE(error.find("full") != std::string::npos || error.find("No space") != std::string::npos)
            << level << ": " << error;
        store.reset();
        std::filesystem::remove(mountPoint + "/filler");
        std::filesystem::remove(db);
        std::filesystem::remove(db + "-wal");
        std::filesystem::remove(db + "-shm");
    }
}

// The file hash reads through the platform's checked open: regular files only,
// and a FIFO never blocks it.
TEST(Records, FileSha256HashesRegularFilesAndRefusesTheRest) {
    ScratchDir dir;
    std::ofstream(dir.file("abc")) << "abc";
    std::ofstream(dir.file("empty")).flush();
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // FIPS 180-2, appendix B.1; and the hash of no bytes.
    EXPECT_EQ(FileSha256(dir.file("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(FileSha256(dir.file("empty")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(FileSha256(dir.file("missing")), "");
    EXPECT_EQ(FileSha256(dir.file("fifo")), "");
    EXPECT_EQ(FileSha256(dir.path().string()), "");
}

}  // namespace
}  // namespace brevon::line
