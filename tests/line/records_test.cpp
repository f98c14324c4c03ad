// The records store: what every engine must do (serial reservation, also
// by two processes on one store; interrupted runs; per-token keys that exist
// only sealed; data rows), run against each engine through a factory, then
// the SQLite engine's own schema, file and disk behaviour.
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
#include "line/records_postgres.h"
#include "reliability/scratch_dir.h"
#include "support/postgres_server.h"

namespace brevon::line {
namespace {

using test::ScratchDir;

// What version 4 added, taken away again to make an older store.
const std::string kUndoVersionFour =
    "DROP INDEX batches_name; ALTER TABLE batches DROP COLUMN name; DROP TABLE named_batches; DROP TABLE serial_lock;";
// What version 5 added.
const std::string kUndoVersionFive = "DROP TABLE exports;";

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

std::unique_ptr<RecordsStore> Open(const std::string& where, OpenMode mode, std::string* error = nullptr) {
    auto opened = OpenRecordsStore(where, mode);
    if (error != nullptr) *error = opened ? std::string() : opened.result().text();
    return opened ? std::move(opened).value() : nullptr;
}

std::unique_ptr<RecordsStore> OpenStore(const std::string& path, std::string* error = nullptr) {
    return Open(path, OpenMode::CreateIfMissing, error);
}

// One records engine under test: where a new store goes, SQL through a
// connection of its own (another station's view of the same store), and
// every byte the engine keeps of a store (to look for secrets in the clear).
// Another engine joins the suite by adding its own such type to Engines.
class SqliteEngine {
public:
    static std::string Name() { return "Sqlite"; }
    // GTEST_SKIP() here where the engine cannot run on this machine.
    void SetUp() {}
    std::string fresh(const std::string& name) { return dir_.file(name + ".db"); }
    void sql(const std::string& where, const std::string& statement) { RawSql(where, statement); }
    std::string storedBytes(const std::string& where) {
        return FileBytes(where) + FileBytes(where + "-journal") + FileBytes(where + "-wal");
    }

private:
    ScratchDir dir_;
};

template <class Engine>
class RecordsEngine : public ::testing::Test {
protected:
    void SetUp() override { engine_.SetUp(); }
    std::string fresh(const std::string& name = "r") { return engine_.fresh(name); }
    std::unique_ptr<RecordsStore> open(const std::string& where) {
        std::string error;
        auto store = OpenStore(where, &error);
        EXPECT_TRUE(store) << error;
        return store;
    }
    void sql(const std::string& where, const std::string& statement) { engine_.sql(where, statement); }
    std::string storedBytes(const std::string& where) { return engine_.storedBytes(where); }

private:
    Engine engine_;
};

struct EngineName {
    template <class Engine>
    static std::string GetName(int) {
        return Engine::Name();
    }
};

// A database of its own on the tests' PostgreSQL server per store; the SQL
// goes through the superuser's own connection; the bytes are every table's
// rows as text (bytea in hex, as a dump would show them).
class PostgresEngine {
public:
    static std::string Name() { return "Postgres"; }
    void SetUp() {
        if (!server_.unavailable.empty()) {
            if (test::PostgresRequired()) FAIL() << "no PostgreSQL server: " << server_.unavailable;
            GTEST_SKIP() << "no PostgreSQL server for this test: " << server_.unavailable;
        }
    }
    std::string fresh(const std::string&) {
        dbs_.push_back(std::make_unique<test::PostgresDatabase>(server_));
        EXPECT_TRUE(dbs_.back()->ready()) << dbs_.back()->why();
        return dbs_.back()->uri();
    }
    void sql(const std::string& where, const std::string& statement) {
        for (const auto& db : dbs_)
            if (db->uri() == where) {
                EXPECT_EQ(db->exec(statement), "") << statement;
            }
    }
    std::string storedBytes(const std::string& where) {
        std::string all;
        for (const auto& db : dbs_) {
            if (db->uri() != where) continue;
            for (const char* table : {"tokens", "token_keys", "key_protection", "batches"}) {
                std::string text;
                EXPECT_EQ(db->exec(std::string("SELECT coalesce(string_agg(t::text, ' '), '') FROM ") + table + " t",
                                   &text),
                          "");
                all += text;
            }
        }
        return all;
    }

private:
    test::PostgresServer server_ = test::PostgresServer::Shared();
    std::vector<std::unique_ptr<test::PostgresDatabase>> dbs_;
};

using Engines = ::testing::Types<SqliteEngine, PostgresEngine>;
TYPED_TEST_SUITE(RecordsEngine, Engines, EngineName);

// A server's URI in messages: user, host, port and database, never a password or other parameters.
TEST(PostgresRecords, AUriIsShownWithoutItsSecrets) {
    const struct {
        std::string uri;
        std::string shown;
    } cases[] = {
        {"postgresql://station@db.example/brevon?sslmode=verify-full", "postgresql://station@db.example/brevon"},
        {"postgresql://station:secret@db.example:5433/brevon", "postgresql://station@db.example:5433/brevon"},
        {"postgres:///brevon?host=/run/pg&user=st&password=secret", "postgresql://st@/brevon?host=/run/pg"},
        {"postgresql://u:secret@[broken/db", "postgresql://…@[broken/db"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PostgresDisplayName(c.uri), c.shown) << c.uri;
        EXPECT_EQ(RecordsShownAs(c.uri).find("secret"), std::string::npos) << c.uri;
    }
    EXPECT_EQ(RecordsShownAs("/var/lib/line/r.db"), "/var/lib/line/r.db");
    // A password in the URI is refused before anything is connected to.
    std::string error;
    EXPECT_FALSE(Open("postgresql://station:secret@127.0.0.1:1/brevon", OpenMode::MustExist, &error));
    EXPECT_NE(error.find("adres zawiera hasło"), std::string::npos) << error;
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
}

// The server's store walks the same versions: a version-3 store is brought
// up to date with its records, a newer one is refused rather than misread.
TEST(PostgresRecords, AnOlderSchemaIsMigratedAndANewerOneRefused) {
    test::PostgresDatabase db;
    BREVON_NEED_POSTGRES(db);
    {
        auto store = OpenStore(db.uri());
        ASSERT_TRUE(store);
        const auto batch = store->beginBatch("h", "o");
        ASSERT_TRUE(batch);
        const auto r = store->reserve(*batch, 7, 100, 0x01020304, "first", {});
        ASSERT_TRUE(r && store->complete(r->record, RecordStatus::Ok, "", "", 5));
    }
    std::string version;
    ASSERT_EQ(db.exec("SELECT version FROM schema_version", &version), "");
    EXPECT_EQ(version, std::to_string(kSchemaVersion));
    // Back to version 3: what versions 4 and 5 added goes.
    ASSERT_EQ(db.exec("ALTER TABLE tokens DROP CONSTRAINT tokens_status, ADD CONSTRAINT tokens_status CHECK(status IN"
                      " ('pending', 'ok', 'failed', 'interrupted', 'not-verified', 'unconfirmed')),"
                      " DROP COLUMN reservation; DROP INDEX tokens_station; ALTER TABLE batches DROP COLUMN name;"
                      " DROP TABLE named_batches; DROP TABLE serial_lock; DROP TABLE exports;"
                      " UPDATE schema_version SET version = 3"),
              "");
    {
        std::string why;
        auto store = OpenStore(db.uri(), &why);
        ASSERT_TRUE(store) << why;
        const auto all = *store->records(std::nullopt);
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].label, "first");
        EXPECT_EQ(all[0].serial, 7u);
        const auto batch = store->beginBatch("h", "o", "st", "shared", "x");  // version 4's named batches
        ASSERT_TRUE(batch) << batch.result().text();
        const auto next = store->reserve(*batch, 7, 100, std::nullopt, "", {});
        ASSERT_TRUE(next);
        EXPECT_EQ(next->serial, 8u);
        ASSERT_TRUE(store->discard(next->record));  // the status version 4 allows
    }
    ASSERT_EQ(db.exec("SELECT version FROM schema_version", &version), "");
    EXPECT_EQ(version, std::to_string(kSchemaVersion));
    ASSERT_EQ(db.exec("UPDATE schema_version SET version = 99"), "");
    std::string error;
    EXPECT_FALSE(OpenStore(db.uri(), &error));
    EXPECT_NE(error.find("nowsza wersja programu (schemat 99)"), std::string::npos) << error;
}

TEST(SqliteRecords, NewStoreHasTheSchemaVersionAndReopens) {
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
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "delete");
    sqlite3_finalize(s);
    // A newer schema is refused rather than misread.
    ASSERT_EQ(sqlite3_exec(raw, "UPDATE schema_version SET version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    std::string error;
    EXPECT_FALSE(OpenStore(db, &error));
    EXPECT_NE(error.find("nowsza wersja programu"), std::string::npos) << error;
}

TEST(SqliteRecords, FilesThatCannotBeAStoreAreRefusedWithAReason) {
    ScratchDir dir;
    std::string error;
    {
        std::ofstream(dir.file("text.db")) << "this is not a database, it is a shopping list\n";
        EXPECT_FALSE(OpenStore(dir.file("text.db"), &error));
        EXPECT_NE(error.find("nie jest bazą danych"), std::string::npos) << error;
    }
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(dir.file("other.db").c_str(), &raw), SQLITE_OK);
        sqlite3_exec(raw, "CREATE TABLE x(y)", nullptr, nullptr, nullptr);
        sqlite3_close(raw);
        EXPECT_FALSE(OpenStore(dir.file("other.db"), &error));
        EXPECT_NE(error.find("to baza danych, ale nie rejestr"), std::string::npos) << error;
    }
    {
        ASSERT_TRUE(OpenStore(dir.file("ro.db")));
        ASSERT_EQ(chmod(dir.file("ro.db").c_str(), 0400), 0);
        if (geteuid() != 0) {  // root writes through any mode
            EXPECT_FALSE(OpenStore(dir.file("ro.db"), &error));
            EXPECT_NE(error.find("read-only"), std::string::npos) << error;
        }
    }
    const auto missing = OpenRecordsStore(dir.file("missing.db"), OpenMode::MustExist);
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.code(), MessageId::LineRecordsMissing);
    EXPECT_NE(missing.result().text().find("No records database"), std::string::npos) << missing.result().text();
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing.db")));
    // A PostgreSQL URI is the other engine's, never taken for a file name; its password is not repeated.
    const auto remote = OpenRecordsStore("postgresql://line:s3cret@db.example/records", OpenMode::CreateIfMissing);
    EXPECT_FALSE(remote);
    EXPECT_EQ(remote.result().text().find("s3cret"), std::string::npos) << remote.result().text();
    EXPECT_FALSE(std::filesystem::exists("postgresql:"));
}

TEST(SqliteRecords, ALockedStoreRefusesTheReservationAfterItsTimeout) {
    ScratchDir dir;
    const std::string db = dir.file("r.db");
    auto store = OpenStore(db);
    ASSERT_TRUE(store);
    const auto batch = store->beginBatch("hash", "opts");
    ASSERT_TRUE(batch);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto refused = store->reserve(*batch, 1, 100, 0x01020304, "", {});
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.code(), MessageId::LineRecordWriteFailed);
    EXPECT_NE(refused.result().text().find("locked"), std::string::npos) << refused.result().text();
    // SQLite's own code rides along, so a caller can tell a lock from a full disk without the text.
    EXPECT_EQ(refused.result().source(), ErrorSource::Sqlite);
    EXPECT_EQ(refused.result().number() & 0xFF, SQLITE_BUSY) << refused.result().number();
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    const auto r = store->reserve(*batch, 1, 100, 0x01020304, "", {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->serial, 1u);  // nothing was taken by the refused attempt
}

TYPED_TEST(RecordsEngine, ReservationSkipsUsedSerialsAndStopsAtTheWidth) {
    auto store = this->open(this->fresh());
    ASSERT_TRUE(store);
    const int64_t batch = *store->beginBatch("h", "o");
    for (uint64_t s : {10u, 11u, 13u}) ASSERT_EQ(store->reserve(batch, s, 255, 1, "", {})->serial, s);
    EXPECT_EQ(store->reserve(batch, 10, 255, 1, "", {})->serial, 12u);
    EXPECT_EQ(store->reserve(batch, 10, 255, 1, "", {})->serial, 14u);
    EXPECT_EQ(store->reserve(batch, 9, 255, 1, "", {})->serial, 9u);
    EXPECT_EQ(store->reserve(batch, 255, 255, 1, "", {})->serial, 255u);
    // 250..254 are still free below the used 255; then none is left.
    for (uint64_t s = 250; s < 255; ++s) ASSERT_EQ(store->reserve(batch, 250, 255, 1, "", {})->serial, s);
    const auto refused = store->reserve(batch, 250, 255, 1, "", {});
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.code(), MessageId::LineSerialsExhausted) << refused.result().text();
    // Records without serials do not take any.
    const auto none = store->reserve(batch, std::nullopt, 0, 1, "label", {});
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->serial);
}

TYPED_TEST(RecordsEngine, TwoProcessesOnOneStoreNeverGetTheSameSerial) {
    const std::string db = this->fresh("shared");
    ASSERT_TRUE(this->open(db));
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
                const auto r = store->reserve(*batch, 1000, 0xFFFFFFFF, 1, "", {});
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

TYPED_TEST(RecordsEngine, APendingRecordOfADeadRunIsMarkedInterruptedButNotOneOfALiveRun) {
    // Two pending records of the dead run: one whose token was found, one reserved ahead.
    const std::string db = this->fresh();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto store = OpenStore(db);
        if (!store) _exit(2);
        const auto batch = store->beginBatch("h", "o");
        if (!batch || !store->reserve(*batch, 5, 100, 1, "dead", {})) _exit(3);
        if (!store->reserve(*batch, 5, 100, std::nullopt, "ahead", {})) _exit(4);
        _exit(0);  // gone with its record pending, as after kill -9
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);

    auto store = this->open(db);
    const int64_t live = *store->beginBatch("h", "o");
    ASSERT_TRUE(store->reserve(live, 5, 100, 1, "live", {}));
    EXPECT_EQ(*store->markInterrupted(), 2);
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
    EXPECT_EQ(*store->markInterrupted(), 0);
    // A completed record cannot be completed again.
    const Result again = store->complete(all[0].id, RecordStatus::Ok, "", "", 0);
    EXPECT_FALSE(again);
    EXPECT_EQ(again.code(), MessageId::LineRecordCompleteFailed);
    EXPECT_NE(again.text().find("no longer pending"), std::string::npos) << again.text();
}

// A record that goes stays in the store as a status (no DELETE), its keys
// blanked and its serial given back; reports leave it out.
TYPED_TEST(RecordsEngine, ADiscardedOrWithdrawnRecordIsAStatusWithItsSerialGivenBack) {
    const std::string db = this->fresh();
    auto store = this->open(db);
    ASSERT_TRUE(store->unlockKeys("pw"));
    const int64_t batch = *store->beginBatch("h", "o");
    TokenKey key;
    key.key.fill(0x77);
    const auto ahead = store->reserve(batch, 5, 100, std::nullopt, "ahead", {key});
    const auto refused = store->reserve(batch, 5, 100, 0x01020304, "not new", {key});
    ASSERT_TRUE(ahead && refused);
    ASSERT_TRUE(store->discard(ahead->record));
    ASSERT_TRUE(store->withdraw(refused->record));
    EXPECT_TRUE(store->records(std::nullopt)->empty());
    // The report's view of them: each with its status and the serial it gave back in its message.
    const auto given = store->givenBack(batch);
    ASSERT_TRUE(given) << given.result().text();
    ASSERT_EQ(given->size(), 2u);
    EXPECT_EQ((*given)[0].status, RecordStatus::Discarded);
    EXPECT_EQ((*given)[0].label, "ahead");
    EXPECT_NE((*given)[0].message.find("serial 5"), std::string::npos) << (*given)[0].message;
    EXPECT_EQ((*given)[1].status, RecordStatus::Withdrawn);
    EXPECT_EQ(store->givenBack(batch + 1)->size(), 0u);
    EXPECT_EQ(store->reserve(batch, 5, 100, std::nullopt, "again", {})->serial, 5u);
    EXPECT_EQ(store->reserve(batch, 5, 100, std::nullopt, "again", {})->serial, 6u);
    auto reopened = this->open(db);
    ASSERT_TRUE(reopened->unlockKeys("pw"));
    EXPECT_FALSE(reopened->keys(ahead->record)) << "a discarded record's keys are blanked";
    // Nothing was deleted: the rows are there, with their statuses and the serials they gave back.
    const std::string stored = this->storedBytes(db);
    EXPECT_NE(stored.find("discarded"), std::string::npos);
    EXPECT_NE(stored.find("withdrawn"), std::string::npos);
    EXPECT_NE(stored.find("reserved ahead for serial 5"), std::string::npos);
    EXPECT_NE(stored.find("serial 6 given back"), std::string::npos);
}

// Stations share a batch by name only with the same project and options;
// `line recover` marks a station's pending records, never another's.
TYPED_TEST(RecordsEngine, ASharedBatchIsJoinedOnlyAlikeAndRecoverTakesOneStationsRecords) {
    const std::string db = this->fresh();
    auto a = this->open(db);
    auto b = this->open(db);
    const auto first = a->beginBatch("hash", "all", "station-a", "order-7", "serial=1");
    ASSERT_TRUE(first);
    const auto joined = b->beginBatch("hash", "all", "station-b", "order-7", "serial=1");
    ASSERT_TRUE(joined);
    EXPECT_NE(*first, *joined);  // one run each, one shared name
    for (const auto& [hash, options] : std::vector<std::pair<std::string, std::string>>{{"other", "serial=1"},
                                                                                        {"hash", "serial=2"}}) {
        const auto refused = b->beginBatch(hash, "all", "station-b", "order-7", options);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.code(), MessageId::LineBatchJoinRefused);
        EXPECT_NE(refused.result().text().find("została rozpoczęta przez stanowisko 'station-a'"), std::string::npos)
            << refused.result().text();
    }
    const auto runs = *a->batches();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].name, "order-7");
    EXPECT_EQ(runs[1].station, "station-b");
    const auto pendingA = a->reserve(*first, 1, 100, 0x01020304, "", {});
    const auto pendingB = b->reserve(*joined, 1, 100, 0x01020305, "", {});
    ASSERT_TRUE(pendingA && pendingB);
    EXPECT_EQ(pendingB->serial, 2u);
    // Station a's run is this very process: alive, so it is not recovered.
    const auto alive = b->recoverStation("station-a");
    ASSERT_FALSE(alive);
    EXPECT_EQ(alive.code(), MessageId::LineRecoverRefused);
    // A run of station a that is gone (another process's identity).
    this->sql(db, "UPDATE batches SET pid = 999999999 WHERE id = " + std::to_string(*first));
    const auto recovered = b->recoverStation("station-a");
    ASSERT_TRUE(recovered) << recovered.result().text();
    EXPECT_EQ(*recovered, 1);
    const auto all = *b->records(std::nullopt);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].status, RecordStatus::Interrupted);
    EXPECT_EQ(all[0].station, "station-a");
    EXPECT_EQ(all[1].status, RecordStatus::Pending);
}

TYPED_TEST(RecordsEngine, ARecordReservedAheadIsClaimedByItsTokenOrDiscarded) {
    auto store = this->open(this->fresh());
    ASSERT_TRUE(store->unlockKeys("pw"));
    const int64_t batch = *store->beginBatch("h", "o");
    TokenKey key;
    const auto kept = store->reserve(batch, 1, 100, std::nullopt, "a", {key});
    const auto dropped = store->reserve(batch, 1, 100, std::nullopt, "b", {key});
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
    EXPECT_EQ(store->reserve(batch, 1, 100, std::nullopt, "c", {})->serial, 2u);  // free again
}

// Each delivery of keys stays, in order, with the text given (a shared batch's name, a subject in UTF-8).
TYPED_TEST(RecordsEngine, ExportsAreKeptOldestFirst) {
    const std::string db = this->fresh();
    const ExportRecord exports[] = {
        {0, "2027-01-04T10:00:00Z", "3", "CN=Kunde,O=Müller GmbH", "AB:CD", "st-1", 250},
        {0, "2027-01-04T11:00:00Z", "zamówienie-7", "CN=second", "01:02", "st-2", 0},
    };
    {
        auto store = this->open(db);
        EXPECT_TRUE(store->exports()->empty());
        for (const ExportRecord& e : exports) ASSERT_TRUE(store->recordExport(e));
    }
    auto store = this->open(db);
    const auto kept = store->exports();
    ASSERT_TRUE(kept) << kept.result().text();
    ASSERT_EQ(kept->size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const ExportRecord& e = (*kept)[i];
        EXPECT_GT(e.id, 0);
        EXPECT_EQ(std::tie(e.time, e.batch, e.subject, e.fingerprint, e.station, e.tokens),
                  std::tie(exports[i].time, exports[i].batch, exports[i].subject, exports[i].fingerprint,
                           exports[i].station, exports[i].tokens));
    }
    EXPECT_LT((*kept)[0].id, (*kept)[1].id);
}

TYPED_TEST(RecordsEngine, KeysAreStoredOnlyEncryptedAndOpenOnlyWithTheRecordsPassword) {
    const std::string db = this->fresh();
    TokenKey key;
    key.password = 3;
    for (size_t i = 0; i < 16; ++i) key.key[i] = static_cast<uint8_t>(0xC0 + i);
    int64_t record = 0;
    {
        auto store = this->open(db);
        const int64_t batch = *store->beginBatch("h", "o");
        EXPECT_FALSE(store->reserve(batch, std::nullopt, 0, 1, "", {key}));  // locked keys: no record
        ASSERT_TRUE(store->unlockKeys("records secret"));
        const auto r = store->reserve(batch, std::nullopt, 0, 1, "", {key});
        ASSERT_TRUE(r);
        record = r->record;
    }
    // Nothing the engine keeps holds the key in the clear.
    const std::string raw(reinterpret_cast<const char*>(key.key.data()), key.key.size());
    // Nothing was deleted: the rows are there, with their statuses and the serials they gave back.
    const std::string stored = this->storedBytes(db);
    EXPECT_FALSE(stored.empty());
    EXPECT_EQ(stored.find(raw), std::string::npos);

    auto store = this->open(db);
    EXPECT_FALSE(store->keys(record));
    const Result wrong = store->unlockKeys("wrong");
    EXPECT_FALSE(wrong);
    EXPECT_EQ(wrong.code(), MessageId::LineRecordsPasswordWrong);
    EXPECT_NE(wrong.text().find("wrong records password"), std::string::npos);
    EXPECT_FALSE(store->keys(record));
    ASSERT_TRUE(store->unlockKeys("records secret"));
    const auto keys = store->keys(record);
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 1u);
    EXPECT_EQ((*keys)[0].password, 3);
    EXPECT_EQ((*keys)[0].key, key.key);

    // A sealed key moved to another record does not open there.
    const int64_t batch = *store->beginBatch("h", "o");
    const auto other = store->reserve(batch, std::nullopt, 0, 1, "", {});
    this->sql(db, "UPDATE token_keys SET token = " + std::to_string(other->record));
    const auto moved = store->keys(other->record);
    EXPECT_FALSE(moved);
    EXPECT_NE(moved.result().text().find("does not open"), std::string::npos) << moved.result().text();
}


TYPED_TEST(RecordsEngine, EachRecordKeepsItsDataRowAndOnlyOkOrUnconfirmedRowsCountAsDone) {
    auto store = this->open(this->fresh());
    ASSERT_TRUE(store);
    const int64_t batch = *store->beginBatch("h", "o");
    const RecordStatus outcome[] = {RecordStatus::Ok, RecordStatus::Failed, RecordStatus::Unconfirmed,
                                    RecordStatus::Interrupted};
    for (int64_t row = 1; row <= 4; ++row) {
        const auto r = store->reserve(batch, row, 100, 1, "", {}, DataOrigin{"csv-A", row});
        ASSERT_TRUE(r) << r.result().text();
        ASSERT_TRUE(store->complete(r->record, outcome[row - 1], "", "", 1));
    }
    // The same row of another file is another row.
    const auto other = store->reserve(batch, 10, 100, 1, "", {}, DataOrigin{"csv-B", 2});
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
TYPED_TEST(RecordsEngine, ARunIsJudgedGoneOnlyWhereItsIdentityAllowsIt) {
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
    int n = 0;
    for (const Case& c : cases) {
        const std::string db = this->fresh("r" + std::to_string(n++));
        auto store = this->open(db);
        ASSERT_TRUE(store);
        const int64_t dead = *store->beginBatch("h", "o");
        const std::string deadRun = store->runId();
        ASSERT_TRUE(store->reserve(dead, 1, 100, 1, "", {}));
        // A PID above any pid_max: no such process lives.
        std::string sql = "UPDATE batches SET pid = 2147483000";
        if (!c.set.empty()) sql += ", " + c.set;
        this->sql(db, sql + " WHERE id = " + std::to_string(dead));
        auto next = this->open(db);
        ASSERT_TRUE(next->beginBatch("h", "o"));
        EXPECT_EQ(deadRun.size(), 32u);
        EXPECT_NE(next->runId(), deadRun) << "every run has its own ID";
        EXPECT_EQ(*next->markInterrupted(), c.marked) << c.name;
        EXPECT_EQ((*next->records(std::nullopt))[0].status,
                  c.marked ? RecordStatus::Interrupted : RecordStatus::Pending)
            << c.name;
    }
    EXPECT_FALSE(ourBoot.empty());
}

// The store's file removed, moved or replaced under a running line: nothing
// more is reserved or completed into a store nobody will find again.
TEST(SqliteRecords, AStoreWhosePathNoLongerNamesItRefusesReservationsAndCompletions) {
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
        const auto first = store->reserve(batch, 1, 100, 1, "", {});
        ASSERT_TRUE(first);
        c.change(db);
        const Result completed = store->complete(first->record, RecordStatus::Ok, "", "", 1);
        EXPECT_FALSE(completed) << c.name;
        EXPECT_EQ(completed.code(), MessageId::LineRecordCompleteFailed) << c.name;
        EXPECT_NE(completed.text().find("deleted, moved or replaced"), std::string::npos) << c.name << completed.text();
        const auto reserved = store->reserve(batch, 1, 100, 1, "", {});
        EXPECT_FALSE(reserved) << c.name;
        EXPECT_NE(reserved.result().text().find("deleted, moved or replaced"), std::string::npos) << c.name;
        EXPECT_FALSE(store->claim(first->record, 2)) << c.name;
    }
}

TEST(SqliteRecords, ADamagedSchemaVersionIsRefusedNotTakenAsCurrent) {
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
        EXPECT_NE(error.find("tabela schema_version jest uszkodzona"), std::string::npos) << name << ": " << error;
        EXPECT_FALSE(Open(db, OpenMode::ReadOnly, &error)) << name;
    }
}

// The station a batch is begun under names the batch and each record made in
// it; without one, this machine's name.
TYPED_TEST(RecordsEngine, ABatchAndItsRecordsCarryTheStationItWasBegunUnder) {
    auto store = this->open(this->fresh());
    const int64_t named = *store->beginBatch("h", "o", "stanowisko 7");
    const auto a = store->reserve(named, 1, 100, 1, "a", {});
    ASSERT_TRUE(a) << a.result().text();
    EXPECT_EQ(store->batch(named)->station, "stanowisko 7");
    auto other = this->open(this->fresh());
    const int64_t local = *other->beginBatch("h", "o");
    const auto b = other->reserve(local, 1, 100, 1, "b", {});
    ASSERT_TRUE(b) << b.result().text();
    EXPECT_EQ(other->batch(local)->station, LocalStation());
    EXPECT_EQ((*store->records(named))[0].station, "stanowisko 7");
    EXPECT_EQ((*other->records(local))[0].station, LocalStation());
}

TYPED_TEST(RecordsEngine, TheLargestSerialIsTheLastAndThenSerialsAreExhausted) {
    auto store = this->open(this->fresh());
    const int64_t batch = *store->beginBatch("h", "o");
    constexpr uint64_t kMax = static_cast<uint64_t>(LLONG_MAX);
    EXPECT_EQ(store->reserve(batch, kMax - 1, kMax, 1, "", {})->serial, kMax - 1);
    EXPECT_EQ(store->reserve(batch, kMax - 1, kMax, 1, "", {})->serial, kMax);
    for (const uint64_t from : {kMax - 1, kMax}) {
        const auto refused = store->reserve(batch, from, kMax, 1, "", {});
        EXPECT_FALSE(refused);
        EXPECT_EQ(refused.code(), MessageId::LineSerialsExhausted) << from << ": " << refused.result().text();
        EXPECT_EQ(refused.result().text().find("UNIQUE"), std::string::npos) << refused.result().text();
    }
}

// A store made by the first layout (version 1) is brought up to date and keeps its records and keys.
TEST(SqliteRecords, AVersionOneStoreIsMigratedWithItsRecordsAndKeys) {
    ScratchDir dir;
    const std::string db = dir.file("v1.db");
    TokenKey key;
    key.password = 2;
    key.key.fill(0x5A);
    {
        auto store = OpenStore(db);
        ASSERT_TRUE(store->unlockKeys("pw"));
        const int64_t batch = *store->beginBatch("h", "o");
        const auto r = store->reserve(batch, 7, 100, 0x01020304, "first", {key});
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
           "ALTER TABLE batches DROP COLUMN machine_id;" + kUndoVersionFour + kUndoVersionFive +
               "UPDATE schema_version SET version = 1; COMMIT;");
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
    const auto r = store->reserve(batch, 7, 100, 1, "", {}, DataOrigin{"x", 1});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->serial, 8u);
    EXPECT_TRUE(store->complete(r->record, RecordStatus::Unconfirmed, "record", "why", 1));
    const auto r2 = store->reserve(batch, 7, 100, 2, "", {}, DataOrigin{"x", 2});
    ASSERT_TRUE(r2);
    EXPECT_TRUE(store->complete(r2->record, RecordStatus::NotVerified, "verify", "nic", 1));
    const auto now = *store->records(std::nullopt);
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now[1].status, RecordStatus::Unconfirmed);
    EXPECT_EQ(now[2].status, RecordStatus::NotVerified);
    EXPECT_EQ(now[2].dataRow, 2);
    // The last step made the exports' table too.
    EXPECT_TRUE(store->recordExport(ExportRecord{0, "t", "1", "CN=x", "AA", "st", 1}));
    EXPECT_EQ(store->exports()->size(), 1u);
}

// A store of the second layout (not-verified, but no run identity nor data
// rows) keeps its not-verified record through the step to the third, and the
// row it holds counts as done.
TEST(SqliteRecords, AVersionTwoStoreKeepsItsNotVerifiedRecords) {
    ScratchDir dir;
    const std::string db = dir.file("v2.db");
    {
        auto store = OpenStore(db);
        const int64_t batch = *store->beginBatch("h", "o");
        const auto r = store->reserve(batch, 3, 100, 0x01020304, "drugi", {});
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
           "ALTER TABLE batches DROP COLUMN machine_id;" + kUndoVersionFour + kUndoVersionFive +
               "UPDATE schema_version SET version = 2; COMMIT;");
    auto store = OpenStore(db);
    ASSERT_TRUE(store);
    const auto all = *store->records(std::nullopt);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].status, RecordStatus::NotVerified);
    EXPECT_EQ(all[0].label, "drugi");
    EXPECT_EQ(all[0].message, "nic");
    const int64_t batch = *store->beginBatch("h", "o");
    const auto r = store->reserve(batch, 3, 100, 1, "", {}, DataOrigin{"csv", 1});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->serial, 4u);
    ASSERT_TRUE(store->complete(r->record, RecordStatus::NotVerified, "verify", "nic", 1));
    // A not-verified token carries its row: a rerun does not program that row again.
    EXPECT_EQ(*store->doneDataRows("csv"), std::vector<int64_t>{1});
}

// Read-only opening changes no byte of any file and makes no file beside it.
TEST(SqliteRecords, ReadOnlyOpeningNeverWritesNorCreatesAFile) {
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
        auto ro = Open(store, OpenMode::ReadOnly, &error);
        ASSERT_TRUE(ro) << error;
        EXPECT_TRUE(ro->records(std::nullopt));
        const Result unlocked = ro->unlockKeys("typed");  // no key protection is made for it
        EXPECT_FALSE(unlocked);
        EXPECT_NE(unlocked.text().find("no per-token keys"), std::string::npos) << unlocked.text();
    }
    EXPECT_FALSE(Open(dir.file("other.db"), OpenMode::ReadOnly, &error));
    EXPECT_NE(error.find("to baza danych, ale nie rejestr"), std::string::npos) << error;
    EXPECT_FALSE(Open(dir.file("empty.txt"), OpenMode::ReadOnly, &error));
    EXPECT_NE(error.find("empty"), std::string::npos) << error;
    // The same files through a read-write open that is refused: no WAL switch, no page written.
    EXPECT_FALSE(Open(dir.file("other.db"), OpenMode::MustExist, &error));
    EXPECT_FALSE(Open(dir.file("empty.txt"), OpenMode::MustExist, &error));
    EXPECT_EQ(listing(), before);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_FALSE(Open(dir.file("fifo"), OpenMode::ReadOnly, &error));
    EXPECT_NE(error.find("to nie jest zwykły plik"), std::string::npos) << error;
    EXPECT_FALSE(Open("/dev/zero", OpenMode::ReadOnly, &error));
    EXPECT_NE(error.find("to nie jest zwykły plik"), std::string::npos) << error;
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
TEST(SqliteRecords, TheReservationAndTheClaimAreSyncedBeforeTheTokenIsTouched) {
    SyncCounter::Install();
    ScratchDir dir;
    auto store = OpenStore(dir.file("r.db"));
    ASSERT_TRUE(store);
    const int64_t batch = *store->beginBatch("h", "o");
    int before = SyncCounter::syncs;
    const auto ahead = store->reserve(batch, 1, 100, std::nullopt, "", {});
    ASSERT_TRUE(ahead);
    EXPECT_GT(SyncCounter::syncs, before) << "reservation not synced";
    before = SyncCounter::syncs;
    ASSERT_TRUE(store->claim(ahead->record, 0x01020304));
    EXPECT_GT(SyncCounter::syncs, before) << "claim not synced";
}

// A full disk at any fill level is reported as a full disk: the first
// failure's text, not what the rollback after it said.
TEST(SqliteRecords, AFullDiskIsReportedAsSuchAtEveryFillLevel) {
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
            const auto r = store->reserve(batch, 1, 1000000, 1, std::string(200, 'l'), {});
            if (!r) {
                error = r.result().text();
                // The number says so too: the system's ENOSPC where SQLite saw it, else SQLite's own SQLITE_FULL.
                const Result& why = r.result();
                EXPECT_TRUE(why.systemError() == ENOSPC ||
                            (why.source() == ErrorSource::Sqlite && (why.number() & 0xFF) == SQLITE_FULL))
                    << level << ": " << error << " (" << why.number() << ")";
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

}  // namespace
}  // namespace brevon::line
