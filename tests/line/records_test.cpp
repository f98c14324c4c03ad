// The records store: schema and its refusals, serial reservation (also by two
// processes on one file), interrupted runs, and per-token keys that exist
// only encrypted.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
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

}  // namespace
}  // namespace brevon::line
