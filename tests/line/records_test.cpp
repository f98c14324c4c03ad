// The records store: what every engine must do (serial reservation, also
// by two processes on one store; interrupted runs; per-token keys that exist
// only sealed; data rows), run against each engine through a factory, then
// the SQLite engine's own schema, file and disk behaviour.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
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
#include <optional>
#include <sstream>
#include <thread>

#include "line/process_identity.h"
#include "line/records.h"
#include "line/records_postgres.h"
#include "line/stations.h"
#include "reliability/scratch_dir.h"
#include "support/postgres_server.h"
#include "support/records_downgrade.h"

namespace brevon::line {
namespace {

using test::ScratchDir;

// What versions 6 and 7 added, taken away again to make an older store.
const std::string kUndoVersionsSixAndSeven =
    "DROP TRIGGER tokens_serial_given_back; DROP TABLE serial_marks; DROP TABLE serial_gaps;"
    "DROP TRIGGER tokens_guard; DROP TRIGGER token_keys_guard;";
// What version 4 added, taken away again to make an older store.
const std::string kUndoVersionFour =
    "DROP INDEX batches_name; ALTER TABLE batches DROP COLUMN name; DROP TABLE named_batches; DROP TABLE serial_lock;";
// What version 5 added.
const std::string kUndoVersionFive = "DROP TABLE exports;";

// Runs SQL on the file through a connection of its own (a second process's view).
void RawSql(const std::string& db, const std::string& sql) {
    sqlite3* raw = nullptr;
    // A failed ASSERT returns from this helper, not from the calling test, which goes on with the
    // failure recorded.
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "") << sql;
    sqlite3_free(message);
    sqlite3_close(raw);
}

// Reads in binary so that no byte is altered. A file that cannot be opened gives an empty string,
// which lets callers look for a -wal file that may not exist.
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
        {"postgresql://brevon_station:Sup3rsecret%zz@127.0.0.1:27643/brevon", "postgresql://…@127.0.0.1:27643/brevon"},
        {"postgresql://brevon_station:Sup3r@secret@127.0.0.1:27643/brevon", "postgresql://…@127.0.0.1:27643/brevon"},
        {"postgresql://st:pa@ss@wo@rd-secret@db.example/brevon", "postgresql://…@db.example/brevon"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PostgresDisplayName(c.uri), c.shown) << c.uri;
        EXPECT_EQ(RecordsShownAs(c.uri).find("secret"), std::string::npos) << c.uri;
        // Nor does the refusal show any of it, whatever libpq makes of the URI.
        std::string error;
        EXPECT_FALSE(Open(c.uri, OpenMode::MustExist, &error)) << c.uri;
        EXPECT_EQ(error.find("secret"), std::string::npos) << c.uri << ": " << error;
        EXPECT_EQ(error.find("Sup3r"), std::string::npos) << c.uri << ": " << error;
    }
    EXPECT_EQ(RecordsShownAs("/var/lib/line/r.db"), "/var/lib/line/r.db");
    // A password in the URI is refused before anything is connected to.
    std::string error;
    EXPECT_FALSE(Open("postgresql://station:secret@127.0.0.1:1/brevon", OpenMode::MustExist, &error));
    EXPECT_NE(error.find("adres zawiera hasło"), std::string::npos) << error;
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
}

// A server that answers a connection with `reply` and hangs up: what a
// hostile or broken server (or something else on its port) may send.
class FakeServer {
public:
    explicit FakeServer(std::string reply) : reply_(std::move(reply)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            const int c = accept(listener_, nullptr, nullptr);
            if (c < 0) return;
            char startup[1024];
            // The startup packet (length first): read it whole before answering.
            ssize_t got = 0;
            while (got < 4 || got < ((static_cast<unsigned char>(startup[2]) << 8) | static_cast<unsigned char>(startup[3]))) {
                const ssize_t r = recv(c, startup + got, sizeof startup - static_cast<size_t>(got), 0);
                if (r <= 0) break;
                got += r;
            }
            if (send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL) < 0) {
            }
            close(c);
        });
    }
    ~FakeServer() {
        shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(listener_);
    }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;
    std::string uri() const {
        return "postgresql://st@127.0.0.1:" + std::to_string(port_) +
               "/brevon?sslmode=disable&gssencmode=disable&connect_timeout=5";
    }

private:
    std::string reply_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// An ErrorResponse, garbage in place of the protocol, and libpq's own
// connection messages reach the operator as one line without a control
// character: no escape sequence of the server's clears or retitles the terminal.
TEST(PostgresRecords, WhatTheServerSaysIsShownWithoutItsControlCharacters) {
    const std::string hostile = "\x1b[2J\x1b]0;pwned\x07 go away\tnow \xc2\x9b" "31m";
    std::string error = "SFATAL";
    error += '\0';
    error += "C28000";
    error += '\0';
    error += "M" + hostile;
    error += '\0';
    error += '\0';
    const uint32_t length = htonl(static_cast<uint32_t>(error.size() + 4));
    const std::string errorResponse = "E" + std::string(reinterpret_cast<const char*>(&length), 4) + error;
    const struct {
        const char* name;
        std::string reply;
        const char* shown;  // what must still be there
    } cases[] = {
        {"an ErrorResponse", errorResponse, "go away now \\x9B31m"},
        {"garbage", "\x1b[2J\x1b]0;pwned\x07HTTP/1.1 400 Bad Request\r\n\r\n", "nie można się połączyć"},
        {"nothing listening", "", "nie można się połączyć"},
    };
    for (const auto& c : cases) {
        std::string uri = "postgresql://st@127.0.0.1:1/brevon?sslmode=disable";  // nobody on port 1
        std::optional<FakeServer> server;
        if (!c.reply.empty()) uri = server.emplace(c.reply).uri();
        std::string why;
        EXPECT_FALSE(Open(uri, OpenMode::MustExist, &why)) << c.name;
        EXPECT_NE(why.find(c.shown), std::string::npos) << c.name << ": " << why;
        for (const unsigned char ch : why) EXPECT_FALSE(ch < 0x20 || ch == 0x7F) << c.name << ": " << why;
        EXPECT_EQ(why.find("\xc2\x9b"), std::string::npos) << c.name << ": " << why;
    }
}

// A notice the server sends while the station works (here from a trigger of
// the database's administrator) reaches standard error escaped.
TEST(PostgresRecords, ANoticeOfTheServerIsShownEscaped) {
    test::PostgresDatabase db;
    BREVON_NEED_POSTGRES(db);
    auto store = OpenStore(db.uri());
    ASSERT_TRUE(store);
    ASSERT_EQ(db.exec("CREATE FUNCTION noisy() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
                      " RAISE NOTICE E'\\x1b[2J\\x1b]0;pwned\\x07 noticed'; RETURN NEW; END $$;"
                      "CREATE TRIGGER noisy BEFORE INSERT ON batches FOR EACH ROW EXECUTE FUNCTION noisy()"),
              "");
    ScratchDir dir;
    const std::string captured = dir.file("stderr");
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    dup2(file, STDERR_FILENO);
    const auto batch = store->beginBatch("h", "o");
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(file);
    ASSERT_TRUE(batch) << batch.result().text();
    const std::string text = FileBytes(captured);
    EXPECT_NE(text.find("noticed"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
}

// A station's role that finds no records is told the migration role's command, not its own URI.
TEST(PostgresRecords, NoRecordsNamesTheMigrationRolesCommand) {
    test::PostgresDatabase db;
    BREVON_NEED_POSTGRES(db);
    std::string why;
    EXPECT_FALSE(Open(db.uri(), OpenMode::MustExist, &why));
    EXPECT_NE(why.find("Tworzy go rola migracji: 'brevonctl line init postgresql://MIGRATION_ROLE@/" + db.name() + "?host="),
              std::string::npos)
        << why;
    EXPECT_NE(why.find(" --station-role " + db.server().user + "'"), std::string::npos) << why;
}

// The server's store walks the same versions: a version-3 store is brought
// up to date with its records, a newer one is refused rather than misread.
TEST(PostgresRecords, AnOlderSchemaIsMigratedAndANewerOneRefused) {
    test::PostgresDatabase db;
    BREVON_NEED_POSTGRES(db);
    {
        auto store = OpenStore(db.uri());
        ASSERT_TRUE(store);
        const auto batch = store->beginBatch("h", "format=no serial=7:0:12:4");
        ASSERT_TRUE(batch);
        const auto r = store->reserve(*batch, 7, 100, 0x01020304, "first", {});
        ASSERT_TRUE(r && store->complete(r->record, RecordStatus::Ok, "", "", 5));
    }
    std::string version;
    ASSERT_EQ(db.exec("SELECT version FROM schema_version", &version), "");
    EXPECT_EQ(version, std::to_string(kSchemaVersion));
    // Back to version 3: what versions 4 to 7 added goes.
    ASSERT_EQ(db.exec(test::kPgDowngradeToVersionThree), "");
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
        // The series of its runs got their marks with the migration.
        std::string mark;
        ASSERT_EQ(db.exec("SELECT start || ':' || next FROM serial_marks", &mark), "");
        EXPECT_EQ(mark, "7:8");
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

// A migration role that owns the schema and a station role, as the README
// makes them, on a database of their own; dropped again at the end.
class StationRole {
public:
    explicit StationRole(test::PostgresDatabase& db)
        : db_(db), migrate_(db.name() + "_migrate"), station_(db.name() + "_station") {
        error_ = db_.exec("CREATE ROLE " + migrate_ + " LOGIN; CREATE ROLE " + station_ + " LOGIN; ALTER DATABASE " +
                          db_.name() + " OWNER TO " + migrate_ + "; ALTER SCHEMA public OWNER TO " + migrate_);
    }
    ~StationRole() {
        test::PgExec(db_.server(), "postgres", "DROP DATABASE IF EXISTS " + db_.name() + " WITH (FORCE)");
        test::PgExec(db_.server(), "postgres", "DROP ROLE IF EXISTS " + station_ + "; DROP ROLE IF EXISTS " + migrate_);
    }
    StationRole(const StationRole&) = delete;
    StationRole& operator=(const StationRole&) = delete;
    const std::string& error() const { return error_; }
    const std::string& name() const { return station_; }
    std::string migrateUri() const { return db_.uri(migrate_); }
    std::string stationUri() const { return db_.uri(station_); }
    // SQL as the station role on a connection of its own: the server's
    // error (empty on success) and how many rows it changed.
    std::pair<std::string, int> exec(const std::string& sql) const {
        PGconn* c = PQconnectdb(stationUri().c_str());
        std::pair<std::string, int> out{PQerrorMessage(c), 0};
        if (PQstatus(c) == CONNECTION_OK) {
            PGresult* r = PQexec(c, sql.c_str());
            const auto st = PQresultStatus(r);
            out.first = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK ? "" : PQresultErrorMessage(r);
            out.second = std::atoi(PQcmdTuples(r));
            PQclear(r);
        }
        PQfinish(c);
        return out;
    }

private:
    test::PostgresDatabase& db_;
    std::string migrate_, station_;
    std::string error_;
};

// Every table's rows, as the superuser sees them: what must not change.
std::string StoreDigest(const test::PostgresDatabase& db) {
    std::string all;
    for (const char* table :
         {"schema_version", "key_protection", "batches", "tokens", "token_keys", "named_batches", "serial_lock"}) {
        std::string text;
        EXPECT_EQ(db.exec(std::string("SELECT coalesce(string_agg(t::text, ' ' ORDER BY t::text), '') FROM ") + table +
                              " t",
                          &text),
                  "");
        all += std::string(table) + ": " + text + "\n";
    }
    return all;
}

// The station role does all a station does, and nothing that could destroy
// the keys, the schema version, a finished record or another station's work.
TEST(PostgresRecords, TheStationRoleDoesItsWorkAndCannotChangeWhatIsDone) {
    test::PostgresDatabase db;
    BREVON_NEED_POSTGRES(db);
    StationRole roles(db);
    ASSERT_EQ(roles.error(), "");
    ASSERT_TRUE(OpenRecordsStore(roles.migrateUri(), OpenMode::Create, {roles.name()}));

    // Every station operation, as the station role.
    auto a = OpenRecordsStore(roles.stationUri(), OpenMode::MustExist);
    ASSERT_TRUE(a) << a.result().text();
    RecordsStore& sa = **a;
    ASSERT_TRUE(sa.unlockKeys("pw"));  // the first use stores the key protection
    const auto batchA = sa.beginBatch("h", "o", "st-a", "order-1", "x");
    ASSERT_TRUE(batchA) << batchA.result().text();
    TokenKey key;
    key.key.fill(0x5A);
    const auto done = sa.reserve(*batchA, 1500, 9999, 0x01020304, "ok one", {key});
    ASSERT_TRUE(done) << done.result().text();
    EXPECT_EQ(done->serial, 1500u);
    ASSERT_TRUE(sa.complete(done->record, RecordStatus::Ok, "", "", 12));
    const auto ahead = sa.reserve(*batchA, 1500, 9999, std::nullopt, "", {key});
    ASSERT_TRUE(ahead && sa.discard(ahead->record));
    const auto notNew = sa.reserve(*batchA, 1500, 9999, 0x01020305, "", {key});
    ASSERT_TRUE(notNew && sa.withdraw(notNew->record));
    const auto pendingA = sa.reserve(*batchA, 1500, 9999, std::nullopt, "pending", {key});
    ASSERT_TRUE(pendingA && sa.claim(pendingA->record, 0x01020306));
    EXPECT_EQ(pendingA->serial, 1501u);
    ASSERT_EQ(sa.keys(done->record)->size(), 1u);
    ASSERT_TRUE(sa.markInterrupted());

    auto b = OpenRecordsStore(roles.stationUri(), OpenMode::MustExist);
    ASSERT_TRUE(b);
    RecordsStore& sb = **b;
    ASSERT_TRUE(sb.unlockKeys("pw"));
    const auto batchB = sb.beginBatch("h", "o", "st-b", "order-1", "x");
    ASSERT_TRUE(batchB) << batchB.result().text();
    const auto other = sb.reserve(*batchB, 1500, 9999, 0x01020307, "", {key});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->serial, 1502u);
    // Station a lives (connected, though judged gone here): its records are not b's to mark.
    ASSERT_EQ(db.exec("UPDATE batches SET pid = 2147483000 WHERE id = " + std::to_string(*batchA)), "");
    const auto alive = sb.recoverStation("st-a");
    ASSERT_FALSE(alive);
    EXPECT_EQ(alive.code(), MessageId::LineRecoverRefused);
    EXPECT_EQ(alive.result().text(), FormatMessage(MessageId::LineStoreRunConnected, "st-a",
                                                   static_cast<long long>(*batchA)))
        << alive.result().text();
    // Nor may b's session complete one of them.
    EXPECT_FALSE(sb.complete(pendingA->record, RecordStatus::Failed, "x", "y", 1));

    const std::string id = std::to_string(pendingA->record);
    const std::string refusedStatements[] = {
        "UPDATE key_protection SET salt = '\\x00'",
        "DELETE FROM key_protection",
        "UPDATE schema_version SET version = 99",
        "INSERT INTO schema_version VALUES(99)",
        "UPDATE tokens SET serial = NULL WHERE serial = 1500",
        "UPDATE tokens SET status = 'failed' WHERE serial = 1500",
        "UPDATE tokens SET status = 'failed' WHERE id = " + id,  // station a's, from another session
        "UPDATE token_keys SET sealed = '' WHERE token = " + std::to_string(done->record),
        "UPDATE batches SET station = 'x'",
        "UPDATE named_batches SET project_hash = 'x'",
        "DELETE FROM tokens",
        "TRUNCATE tokens",
        "ALTER TABLE tokens DISABLE ROW LEVEL SECURITY",
        "DROP TRIGGER tokens_guard ON tokens",
        "DROP TABLE token_keys",
        "CREATE TABLE extra(i INTEGER)",
        "SELECT setval('tokens_id_seq', 1)",
        "UPDATE serial_lock SET id = 1",
        "CREATE OR REPLACE FUNCTION brevon_holds(run BIGINT) RETURNS BOOLEAN LANGUAGE sql AS $$ SELECT true $$",
    };
    const std::string before = StoreDigest(db);
    for (const std::string& sql : refusedStatements) {
        const auto [error, changed] = roles.exec(sql);
        EXPECT_TRUE(!error.empty() || changed == 0) << sql;
        EXPECT_EQ(StoreDigest(db), before) << sql;
    }
    // Even a session that takes a run's lock, once the run is gone, changes
    // only the pending records of it, never a finished one.
    a->reset();
    const auto [error, changed] = roles.exec("SELECT pg_advisory_lock(4243, " + std::to_string(*batchA) +
                                             "); UPDATE tokens SET serial = NULL WHERE serial = 1500");
    EXPECT_NE(error.find("finished"), std::string::npos) << error;
    EXPECT_EQ(StoreDigest(db), before);
    // Station a's run is gone now: b recovers its pending record.
    const auto recovered = sb.recoverStation("st-a");
    ASSERT_TRUE(recovered) << recovered.result().text();
    EXPECT_EQ(*recovered, 1);
    ASSERT_TRUE(sb.complete(other->record, RecordStatus::Ok, "", "", 3));
    const auto all = *sb.records(std::nullopt);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].status, RecordStatus::Ok);
    EXPECT_EQ(all[1].status, RecordStatus::Interrupted);
    EXPECT_EQ(all[2].status, RecordStatus::Ok);
}

// The two engines keep one layout: the same tables with the same columns in
// the same order, each NOT NULL alike (types are each engine's own words).
TEST(RecordsSchema, BothEnginesKeepTheSameTablesAndColumns) {
    test::PostgresDatabase db;
    BREVON_NEED_POSTGRES(db);
    ScratchDir dir;
    const std::string file = dir.file("r.db");
    ASSERT_TRUE(OpenStore(file));
    ASSERT_TRUE(OpenStore(db.uri()));
    // One line per table: "name: column[!] …", '!' for NOT NULL (a primary key is never null).
    std::string sqlite;
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
        sqlite3_stmt* s = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(raw,
                                     "SELECT m.name, group_concat(c.name || CASE WHEN c.\"notnull\" OR c.pk THEN '!'"
                                     " ELSE '' END, ' ') FROM sqlite_master m, pragma_table_info(m.name) c WHERE"
                                     " m.type = 'table' AND m.name NOT LIKE 'sqlite_%' GROUP BY m.name ORDER BY m.name",
                                     -1, &s, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(raw);
        while (sqlite3_step(s) == SQLITE_ROW)
            sqlite += std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))) + ": " +
                      reinterpret_cast<const char*>(sqlite3_column_text(s, 1)) + "\n";
        sqlite3_finalize(s);
        sqlite3_close(raw);
    }
    std::string postgres;
    ASSERT_EQ(db.exec("SELECT string_agg(t, E'\\n' ORDER BY t) || E'\\n' FROM (SELECT table_name || ': ' ||"
                      " string_agg(column_name || CASE WHEN is_nullable = 'NO' THEN '!' ELSE '' END, ' ' ORDER BY"
                      " ordinal_position) AS t FROM information_schema.columns WHERE table_schema = 'public' GROUP BY"
                      " table_name) x",
                      &postgres),
              "");
    EXPECT_EQ(sqlite, postgres);
    EXPECT_NE(sqlite.find("tokens: id! batch! token_id serial label! time! station! status!"), std::string::npos)
        << sqlite;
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
    EXPECT_NE(missing.result().text().find("Nie ma bazy rejestru"), std::string::npos) << missing.result().text();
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
    EXPECT_NE(again.text().find(MessageText(MessageId::LineStoreNoLongerPending)), std::string::npos) << again.text();
}

// The first unused serial from START, whatever took the others: earlier
// records made before the store kept its marks, another series from another
// START, serials given back, and a record written by another program.
TYPED_TEST(RecordsEngine, TheFirstUnusedSerialIsFoundPastEveryKindOfUsedOne) {
    const std::string db = this->fresh();
    auto store = this->open(db);
    const int64_t batch = *store->beginBatch("h", "o");
    const std::string b = std::to_string(batch);
    const auto put = [&](int serial) {
        this->sql(db, "INSERT INTO tokens(batch, serial, time, station, status) VALUES(" + b + ", " +
                          std::to_string(serial) + ", 't', 'other', 'ok')");
    };
    for (int serial = 1; serial <= 10; ++serial) put(serial);  // as an earlier version left them
    put(12);
    const auto next = [&](uint64_t from) {
        const auto r = store->reserve(batch, from, 1000, std::nullopt, "", {});
        EXPECT_TRUE(r) << r.result().text();
        return r ? r->serial.value_or(0) : 0;
    };
    EXPECT_EQ(next(1), 11u);
    EXPECT_EQ(next(1), 13u);
    EXPECT_EQ(next(5), 14u);  // another series, inside this one
    EXPECT_EQ(next(1), 15u);
    const auto givenBack = store->reserve(batch, 1, 1000, std::nullopt, "", {});
    ASSERT_TRUE(givenBack);
    EXPECT_EQ(givenBack->serial, 16u);
    ASSERT_TRUE(store->discard(givenBack->record));
    put(17);  // another program's record
    EXPECT_EQ(next(1), 16u);  // the serial given back first
    EXPECT_EQ(next(1), 18u);
    EXPECT_EQ(next(20), 20u);
    EXPECT_EQ(next(1), 19u);
    EXPECT_EQ(next(1), 21u);
    // A second store on it (another station) sees the same.
    auto other = this->open(db);
    const int64_t otherBatch = *other->beginBatch("h", "o");
    EXPECT_EQ(other->reserve(otherBatch, 1, 1000, std::nullopt, "", {})->serial, 22u);
    EXPECT_EQ(next(1), 23u);
}

// A run that lives in another process holds its station's name on the
// batch, and `line recover` leaves its records alone, even where it cannot
// see the process (another PID namespace of this machine).
TYPED_TEST(RecordsEngine, ALiveRunKeepsItsStationNameAndItsRecordsFromRecover) {
    const std::string db = this->fresh();
    this->open(db).reset();  // made before the child opens it
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(done[1]);  // the parent's end: gone with the parent, whatever becomes of the test
        auto store = OpenStore(db);
        if (!store) _exit(2);
        const auto batch = store->beginBatch("h", "o", "st", "order-1", "x");
        if (!batch || !store->reserve(*batch, 1, 100, 1, "live", {})) _exit(3);
        char c = static_cast<char>('0' + *batch);
        if (write(ready[1], &c, 1) != 1) _exit(4);
        if (read(done[0], &c, 1) < 0) _exit(5);  // until the parent is done
        _exit(0);
    }
    close(done[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    const std::string liveBatch(1, c);
    auto store = this->open(db);
    const auto twice = store->beginBatch("h", "o", "st", "order-1", "x");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.code(), MessageId::LineBatchJoinRefused);
    EXPECT_NE(twice.result().text().find("stanowisko 'st' już pracuje w serii 'order-1'"), std::string::npos)
        << twice.result().text();
    ASSERT_TRUE(store->beginBatch("h", "o", "st-2", "order-1", "x"));
    for (const std::string& pidNamespace : {std::string(), std::string("pid:[1]")}) {
        if (!pidNamespace.empty())
            this->sql(db, "UPDATE batches SET pid_ns = '" + pidNamespace + "' WHERE id = " + liveBatch);
        const auto refused = store->recoverStation("st");
        ASSERT_FALSE(refused) << pidNamespace;
        EXPECT_EQ(refused.code(), MessageId::LineRecoverRefused);
        EXPECT_EQ((*store->records(std::nullopt))[0].status, RecordStatus::Pending) << pidNamespace;
    }
    this->sql(db, "UPDATE batches SET pid_ns = '" + CurrentProcess().pidNamespace + "' WHERE id = " + liveBatch);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    for (const int fd : {ready[0], ready[1], done[1]}) close(fd);
    const auto recovered = store->recoverStation("st");
    ASSERT_TRUE(recovered) << recovered.result().text();
    EXPECT_EQ(*recovered, 1);
    const auto again = store->beginBatch("h", "o", "st", "order-1", "x");
    EXPECT_TRUE(again) << again.result().text();
}

// The default station name tells cloned machines with one host name apart, and stays the same on a machine.
TEST(LineStation, TheDefaultNameIsTheHostNameWithTheStartOfTheMachineId) {
    const std::string machine = CurrentProcess().machineId;
    if (machine.size() < 8) GTEST_SKIP() << "this machine has no machine ID";
    EXPECT_EQ(LocalStation(), HostName() + "-" + machine.substr(0, 8));
    EXPECT_EQ(LocalStation(), LocalStation());
    EXPECT_TRUE(CheckStationName(LocalStation(), "--station").ok());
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
    // A run of station a that is gone (another process's identity, its connection closed).
    this->sql(db, "UPDATE batches SET pid = 999999999 WHERE id = " + std::to_string(*first));
    a.reset();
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
    EXPECT_NE(wrong.text().find(MessageText(MessageId::LineStorePasswordWrong)), std::string::npos);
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
    this->sql(db, "INSERT INTO token_keys(token, password, nonce, sealed) SELECT " + std::to_string(other->record) +
                      ", password, nonce, sealed FROM token_keys WHERE token = " + std::to_string(record));
    const auto moved = store->keys(other->record);
    EXPECT_FALSE(moved);
    EXPECT_NE(moved.result().text().find("nie daje się otworzyć"), std::string::npos) << moved.result().text();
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
        store.reset();  // its connection, too, is gone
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
        EXPECT_NE(completed.text().find("usunięta, przeniesiona lub zastąpiona"), std::string::npos) << c.name << completed.text();
        const auto reserved = store->reserve(batch, 1, 100, 1, "", {});
        EXPECT_FALSE(reserved) << c.name;
        EXPECT_NE(reserved.result().text().find("usunięta, przeniesiona lub zastąpiona"), std::string::npos) << c.name;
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
           "PRAGMA foreign_keys=OFF; BEGIN;" + kUndoVersionsSixAndSeven +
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
           "PRAGMA foreign_keys=OFF; BEGIN;" + kUndoVersionsSixAndSeven +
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
        EXPECT_NE(unlocked.text().find(MessageText(MessageId::LineStoreNoKeys)), std::string::npos) << unlocked.text();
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
    // The members are static because SQLite keeps pointers to the VFS and to the method table
    // after Install and Open return.
    static inline std::atomic<int> syncs{0};
    static inline sqlite3_vfs* base = nullptr;
    static inline sqlite3_vfs vfs{};
    // One table serves every file opened through the shim. Open fills it anew each time from the
    // methods of the file below.
    static inline sqlite3_io_methods methods{};
    static inline const sqlite3_io_methods* baseMethods = nullptr;
    // SQLite sees this object as a plain sqlite3_file, so the header must stay the first member
    // for the casts to hold. The inner file is the one of the base VFS, allocated in Open and
    // freed in xClose.
    struct File {
        sqlite3_file header;
        sqlite3_file* inner;
    };
    static int Sync(sqlite3_file* f, int flags) {
        // Counts the request itself, whether or not the sync below succeeds.
        ++syncs;
        auto* file = reinterpret_cast<File*>(f);
        return file->inner->pMethods->xSync(file->inner, flags);
    }
    static int Open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
        auto* file = reinterpret_cast<File*>(f);
        // SQLite provides the memory for File, but the base VFS needs its own block of szOsFile
        // bytes.
        file->inner = static_cast<sqlite3_file*>(sqlite3_malloc(base->szOsFile));
        // Zeroed so that pMethods reads as null if the base fails before setting it, which the
        // check below relies on.
        std::memset(file->inner, 0, static_cast<size_t>(base->szOsFile));
        const int rc = base->xOpen(base, name, file->inner, flags, outFlags);
        // A null pMethods tells SQLite that there is nothing to close. xClose will then not be
        // called, so the inner block has to be freed here.
        if (rc != SQLITE_OK || file->inner->pMethods == nullptr) {
            sqlite3_free(file->inner);
            file->header.pMethods = nullptr;
            return rc;
        }
        baseMethods = file->inner->pMethods;
        // Starts as a copy and then replaces the entries one by one. An entry left as it was would
        // hand the base a File where it expects its own type.
        methods = *baseMethods;
        methods.iVersion = 1;  // no memory-mapped I/O through the shim
// Makes a lambda without captures, which converts to the plain function pointer each entry needs;
// the entry's type fixes the arguments. It passes the inner file on in place of the shim's.
#define FORWARD(name, ...) [](sqlite3_file* x, auto... a) { auto* in = reinterpret_cast<File*>(x)->inner; return in->pMethods->name(in, a...); }
        // Written out because the inner block must be freed, and only after the base has closed
        // it.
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
        // Version 2 adds the shared-memory methods that WAL needs. The memory-mapping entries of
        // version 3 are not wrapped, and this number keeps SQLite from calling them.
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
        // Set last, when the table is complete. From here on SQLite owns the file and will call
        // xClose.
        file->header.pMethods = &methods;
        return rc;
    }
    static void Install() {
        // A second call would otherwise find the shim as the default VFS and make it its own base,
        // so that Open would call itself without end.
        if (base != nullptr) return;
        base = sqlite3_vfs_find(nullptr);
        // The copy keeps the base's other functions and its private data; just the name, the file
        // size and the open function are replaced.
        vfs = *base;
        vfs.zName = "sync-counter";
        vfs.szOsFile = sizeof(File);
        vfs.xOpen = Open;
        // The 1 makes it the default, so it also serves stores opened by tests that run later in
        // this process.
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
