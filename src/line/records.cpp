#include "line/records.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "line/records_postgres.h"
#include "line/records_support.h"
#include "platform/files.h"

namespace brevon::line {

namespace {

constexpr int kBusyTimeoutMs = 2000;
using support::kInterruptedMessage;
using support::kUnusedMessage;
using support::BootId;
using support::Hex;
using support::JudgeRun;
using support::MachineId;
using support::PidNamespace;
using support::ProcessStart;
using support::RunIdentity;
using support::RunLiveness;
using support::StatusFromText;

// Migration i brings a store from version i to i + 1.
constexpr const char* kMigrations[] = {
    // 0 -> 1: the first layout.
    "CREATE TABLE schema_version(version INTEGER NOT NULL);"
    "CREATE TABLE key_protection(id INTEGER PRIMARY KEY CHECK(id = 1), salt BLOB NOT NULL,"
    "  iterations INTEGER NOT NULL, check_value BLOB NOT NULL);"
    "CREATE TABLE batches(id INTEGER PRIMARY KEY AUTOINCREMENT, project_hash TEXT NOT NULL, options TEXT NOT NULL,"
    "  started TEXT NOT NULL, station TEXT NOT NULL, pid INTEGER NOT NULL, boot_id TEXT NOT NULL,"
    "  process_start INTEGER NOT NULL);"
    "CREATE TABLE tokens(id INTEGER PRIMARY KEY AUTOINCREMENT, batch INTEGER NOT NULL REFERENCES batches(id),"
    "  token_id INTEGER, serial INTEGER UNIQUE, label TEXT NOT NULL DEFAULT '', time TEXT NOT NULL,"
    "  station TEXT NOT NULL,"
    "  status TEXT NOT NULL CHECK(status IN ('pending', 'ok', 'failed', 'interrupted')),"
    "  step TEXT NOT NULL DEFAULT '', message TEXT NOT NULL DEFAULT '', duration_ms INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX tokens_batch ON tokens(batch);"
    "CREATE INDEX tokens_token_id ON tokens(token_id);"
    "CREATE TABLE token_keys(token INTEGER NOT NULL REFERENCES tokens(id), password INTEGER NOT NULL,"
    "  nonce BLOB NOT NULL, sealed BLOB NOT NULL, PRIMARY KEY(token, password));"
    "INSERT INTO schema_version(version) VALUES(0);",
    // 1 -> 2: 'not-verified' joins the statuses. SQLite cannot change a CHECK
    // in place: the table is copied, ids and all, under the new one (foreign
    // keys are off meanwhile, so dropping the old one leaves the keys be).
    "CREATE TABLE tokens_v2(id INTEGER PRIMARY KEY AUTOINCREMENT, batch INTEGER NOT NULL REFERENCES batches(id),"
    "  token_id INTEGER, serial INTEGER UNIQUE, label TEXT NOT NULL DEFAULT '', time TEXT NOT NULL,"
    "  station TEXT NOT NULL,"
    "  status TEXT NOT NULL CHECK(status IN ('pending', 'ok', 'failed', 'interrupted', 'not-verified')),"
    "  step TEXT NOT NULL DEFAULT '', message TEXT NOT NULL DEFAULT '', duration_ms INTEGER NOT NULL DEFAULT 0);"
    "INSERT INTO tokens_v2 SELECT id, batch, token_id, serial, label, time, station, status, step, message, duration_ms"
    "  FROM tokens;"
    "DROP TABLE tokens;"
    "ALTER TABLE tokens_v2 RENAME TO tokens;"
    "CREATE INDEX tokens_batch ON tokens(batch);"
    "CREATE INDEX tokens_token_id ON tokens(token_id);",
    // 2 -> 3: each record keeps its data file's hash and row; 'unconfirmed'
    // joins the states; a run carries a random ID, its PID namespace and
    // machine. The tokens table is rebuilt for its new CHECK (foreign keys
    // are off while migrating).
    "CREATE TABLE tokens_v3(id INTEGER PRIMARY KEY AUTOINCREMENT, batch INTEGER NOT NULL REFERENCES batches(id),"
    "  token_id INTEGER, serial INTEGER UNIQUE, label TEXT NOT NULL DEFAULT '', time TEXT NOT NULL,"
    "  station TEXT NOT NULL,"
    "  status TEXT NOT NULL CHECK(status IN ('pending', 'ok', 'failed', 'interrupted', 'not-verified', 'unconfirmed')),"
    "  step TEXT NOT NULL DEFAULT '', message TEXT NOT NULL DEFAULT '', duration_ms INTEGER NOT NULL DEFAULT 0,"
    "  data_hash TEXT NOT NULL DEFAULT '', data_row INTEGER);"
    "INSERT INTO tokens_v3(id, batch, token_id, serial, label, time, station, status, step, message, duration_ms)"
    "  SELECT id, batch, token_id, serial, label, time, station, status, step, message, duration_ms FROM tokens;"
    "DROP TABLE tokens;"
    "ALTER TABLE tokens_v3 RENAME TO tokens;"
    "CREATE INDEX tokens_batch ON tokens(batch);"
    "CREATE INDEX tokens_token_id ON tokens(token_id);"
    "CREATE INDEX tokens_data ON tokens(data_hash, data_row);"
    "ALTER TABLE batches ADD COLUMN run_id TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE batches ADD COLUMN pid_ns TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE batches ADD COLUMN machine_id TEXT NOT NULL DEFAULT '';",
    // 3 -> 4: batches shared by stations (a name), the row a reservation
    // locks, a record that goes as a status ('discarded', 'withdrawn'), never
    // a DELETE, and each reservation's own key. The tokens table is rebuilt
    // for its new CHECK.
    "CREATE TABLE tokens_v4(id INTEGER PRIMARY KEY AUTOINCREMENT, batch INTEGER NOT NULL REFERENCES batches(id),"
    "  token_id INTEGER, serial INTEGER UNIQUE, label TEXT NOT NULL DEFAULT '', time TEXT NOT NULL,"
    "  station TEXT NOT NULL,"
    "  status TEXT NOT NULL CHECK(status IN ('pending', 'ok', 'failed', 'interrupted', 'not-verified', 'unconfirmed',"
    "  'discarded', 'withdrawn')),"
    "  step TEXT NOT NULL DEFAULT '', message TEXT NOT NULL DEFAULT '', duration_ms INTEGER NOT NULL DEFAULT 0,"
    "  data_hash TEXT NOT NULL DEFAULT '', data_row INTEGER, reservation TEXT NOT NULL DEFAULT '');"
    "INSERT INTO tokens_v4(id, batch, token_id, serial, label, time, station, status, step, message, duration_ms,"
    "  data_hash, data_row) SELECT id, batch, token_id, serial, label, time, station, status, step, message,"
    "  duration_ms, data_hash, data_row FROM tokens;"
    "DROP TABLE tokens;"
    "ALTER TABLE tokens_v4 RENAME TO tokens;"
    "CREATE INDEX tokens_batch ON tokens(batch);"
    "CREATE INDEX tokens_token_id ON tokens(token_id);"
    "CREATE INDEX tokens_data ON tokens(data_hash, data_row);"
    "CREATE INDEX tokens_reservation ON tokens(reservation);"
    "CREATE INDEX tokens_station ON tokens(station, status);"
    "ALTER TABLE batches ADD COLUMN name TEXT NOT NULL DEFAULT '';"
    "CREATE INDEX batches_name ON batches(name);"
    "CREATE TABLE named_batches(name TEXT PRIMARY KEY, project_hash TEXT NOT NULL, options TEXT NOT NULL,"
    "  created TEXT NOT NULL, station TEXT NOT NULL);"
    "CREATE TABLE serial_lock(id INTEGER PRIMARY KEY CHECK(id = 1));"
    "INSERT INTO serial_lock(id) VALUES(1);",
};
static_assert(std::size(kMigrations) == kSchemaVersion);

// A prepared statement that finalises itself.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return rc_ == SQLITE_OK; }
    Statement& bind(int i, int64_t v) {
        sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    Statement& bind(int i, const std::string& v) {
        sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bindBlob(int i, const uint8_t* data, size_t n) {
        sqlite3_bind_blob(stmt_, i, data, static_cast<int>(n), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bindNull(int i) {
        sqlite3_bind_null(stmt_, i);
        return *this;
    }
    int step() { return sqlite3_step(stmt_); }
    int64_t integer(int c) const { return sqlite3_column_int64(stmt_, c); }
    bool null(int c) const { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
    std::string text(int c) const {
        const auto* p = sqlite3_column_text(stmt_, c);
        return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p));
    }
    std::vector<uint8_t> blob(int c) const {
        const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, c));
        return p == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(p, p + sqlite3_column_bytes(stmt_, c));
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_ERROR;
};

}  // namespace

const char* StatusName(RecordStatus status) {
    switch (status) {
        case RecordStatus::Pending: return "pending";
        case RecordStatus::Ok: return "ok";
        case RecordStatus::Failed: return "failed";
        case RecordStatus::Interrupted: return "interrupted";
        case RecordStatus::NotVerified: return "not-verified";
        case RecordStatus::Unconfirmed: return "unconfirmed";
        case RecordStatus::Discarded: return "discarded";
        case RecordStatus::Withdrawn: return "withdrawn";
    }
    return "pending";
}

std::string IsoTimeUtc(int64_t unixSeconds) {
    const time_t t = static_cast<time_t>(unixSeconds);
    tm utc{};
    gmtime_r(&t, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

std::string TextSha256(std::string_view text) {
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xF]);
    }
    return out;
}

std::string FileSha256(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return {};
    }
    char buffer[8192];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) EVP_DigestUpdate(ctx, buffer, static_cast<size_t>(in.gcount()));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, digest, &n);
    EVP_MD_CTX_free(ctx);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xF]);
    }
    return out;
}


// The SQLite engine: one file, shared by the processes of one machine.
class SqliteRecordsStore final : public RecordsStore {
public:
    SqliteRecordsStore(sqlite3* db, std::string path, int fd, bool readOnly);
    ~SqliteRecordsStore() override;
    static std::unique_ptr<RecordsStore> Open(const std::string& path, OpenMode mode, std::string& error);

    const std::string& lastError() const override { return error_; }
    void setStation(const std::string& station) override { station_ = station; }
    const std::string& station() const override { return station_; }
    int markInterrupted() override;
    int recoverStation(const std::string& station) override;
    std::optional<int64_t> beginBatch(const std::string& projectHash, const std::string& options,
                                      const std::string& name, const std::string& sharedOptions,
                                      bool* mismatch) override;
    const std::string& runId() const override { return runId_; }
    bool unlockKeys(std::string_view password) override;
    bool keysUnlocked() const override { return keyReady_; }
    bool wrongPassword() const override { return wrongPassword_; }
    std::optional<Reservation> reserve(int64_t batch, std::optional<uint64_t> from, uint64_t maxSerial,
                                       std::optional<uint32_t> tokenId, const std::string& label,
                                       const std::vector<TokenKey>& keys, bool* exhausted,
                                       const std::optional<DataOrigin>& data) override;
    bool claim(int64_t record, uint32_t tokenId) override;
    bool discard(int64_t record) override;
    bool withdraw(int64_t record) override;
    bool complete(int64_t record, RecordStatus status, const std::string& step, const std::string& message,
                  int64_t durationMs) override;
    std::optional<std::vector<int64_t>> doneDataRows(const std::string& dataHash) override;
    std::optional<std::vector<TokenRecord>> records(std::optional<int64_t> batch) override;
    std::optional<std::vector<TokenRecord>> recordsBySerial(uint64_t serial) override;
    std::optional<std::vector<TokenRecord>> recordsByTokenId(uint32_t tokenId) override;
    std::optional<BatchRecord> batch(int64_t id) override;
    std::optional<std::vector<BatchRecord>> batches() override;
    std::optional<std::vector<TokenKey>> keys(int64_t record) override;

private:
    bool exec(const char* sql);
    // Ends a transaction after a failure, keeping the failure's own text.
    void rollback();
    bool fail(const std::string& what);
    bool migrate();
    // The path still names the file that was opened, and it is not deleted.
    bool stillThere();
    bool drop(int64_t record, bool reservedAhead);
    int markRuns(const std::string& where, const std::string& station, bool refuseAlive);
    std::optional<std::vector<TokenRecord>> query(const std::string& where, int64_t value, bool haveValue);

    sqlite3* db_;
    std::string path_;
    int fd_ = -1;  // held open to see the opened file's link count; closed only after SQLite's
    bool readOnly_ = false;
    std::string station_ = LocalStation();
    std::string runId_;
    std::string error_;
    std::array<uint8_t, 32> key_{};
    bool keyReady_ = false;
    bool wrongPassword_ = false;
};

std::string RecordsStore::LocalStation() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

namespace {
// SQLite's own text, plus the operating system's reason where there is one:
// a full disk reaches SQLite as a bare "disk I/O error".
std::string SqliteError(sqlite3* db, const char* message = nullptr) {
    std::string text = message != nullptr ? message : sqlite3_errmsg(db);
    if (const int err = sqlite3_system_errno(db); err != 0) text += std::string(" (") + std::strerror(err) + ")";
    return text;
}
}  // namespace

SqliteRecordsStore::SqliteRecordsStore(sqlite3* db, std::string path, int fd, bool readOnly)
    : db_(db), path_(std::move(path)), fd_(fd), readOnly_(readOnly) {}

SqliteRecordsStore::~SqliteRecordsStore() {
    OPENSSL_cleanse(key_.data(), key_.size());
    // The last completion of a run reaches the disk before the run ends.
    if (!readOnly_ && exec("PRAGMA synchronous=FULL"))
        sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    sqlite3_close_v2(db_);
    // Only now: closing a descriptor of the file drops this process's POSIX
    // locks on it, SQLite's included.
    if (fd_ >= 0) ::close(fd_);
}

bool SqliteRecordsStore::fail(const std::string& what) {
    error_ = what + ": " + SqliteError(db_);
    return false;
}

bool SqliteRecordsStore::exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    error_ = SqliteError(db_, message);
    sqlite3_free(message);
    return false;
}

void SqliteRecordsStore::rollback() {
    // The first failure says why (a full disk at COMMIT); the rollback's own
    // complaint ("no transaction is active") would only hide it.
    if (sqlite3_get_autocommit(db_) != 0) return;
    const std::string first = error_;
    exec("ROLLBACK");
    error_ = first;
}

bool SqliteRecordsStore::stillThere() {
    struct stat opened {};
    struct stat named {};
    if (fd_ < 0) return true;
    if (fstat(fd_, &opened) != 0 || opened.st_nlink == 0 || ::stat(path_.c_str(), &named) != 0 ||
        named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
        error_ = "the records database '" + path_ +
                 "' was deleted, moved or replaced while in use; its records are no longer where the next run "
                 "looks for them";
        return false;
    }
    return true;
}

namespace {

// A path as a SQLite URI filename ("file:" form): only the characters that
// carry meaning there are escaped.
std::string UriPath(const std::string& path) {
    std::string out;
    for (const char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            char buffer[4];
            std::snprintf(buffer, sizeof buffer, "%%%02X", static_cast<unsigned char>(c));
            out += buffer;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::unique_ptr<RecordsStore> RecordsStore::Open(const std::string& records, OpenMode mode, std::string& error) {
    return IsPostgresUri(records) ? OpenPostgresStore(records, mode, error) : OpenSqliteStore(records, mode, error);
}

std::unique_ptr<RecordsStore> OpenSqliteStore(const std::string& path, RecordsStore::OpenMode mode, std::string& error) {
    return SqliteRecordsStore::Open(path, mode, error);
}

std::unique_ptr<RecordsStore> SqliteRecordsStore::Open(const std::string& path, OpenMode mode, std::string& error) {
    const auto refuse = [&](const std::string& why) {
        error = "The records database '" + path + "' cannot be used: " + why;
        return nullptr;
    };
    const bool exists = Exists(path);
    if (mode == OpenMode::Create && exists) return refuse("it already exists (line init makes only new stores)");
    if ((mode == OpenMode::MustExist || mode == OpenMode::ReadOnly) && !exists) {
        error = "No records database '" + path + "'. A new one is made with 'brevonctl line init " + path +
                "' or 'line run --create-records'.";
        return nullptr;
    }
    const bool create = !exists;
    if (create) {
        // Made here, exclusively, so a store appears only where one was asked for.
        const int made = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
        if (made < 0) return refuse(platform::ErrnoFileError("cannot create", path, errno).text);
        ::close(made);
    }
    // The store is a regular file like every other file the program reads: a
    // FIFO or a device is refused before SQLite touches it.
    platform::OpenOptions options;
    platform::RegularFile file = platform::OpenRegularFile(path, options);
    if (!file.ok()) {
        if (create) ::unlink(path.c_str());
        return refuse(file.error().text);
    }
    const bool readOnly = mode == OpenMode::ReadOnly;
    if (readOnly && file.size() == 0) return refuse("it is empty, not a records database");
    const int fd = file.release();

    std::string name = path;
    int flags = SQLITE_OPEN_NOMUTEX;
    if (readOnly) {
        // Read-only in every sense: no WAL switch, no journal, no -wal/-shm
        // beside a store that has none (immutable), and nothing written where
        // the directory does not allow it.
        flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
        const bool immutable = !Exists(path + "-wal") || ::access(DirectoryOf(path).c_str(), W_OK) != 0;
        name = "file:" + UriPath(path) + "?mode=ro" + (immutable ? "&immutable=1" : "");
    } else {
        flags |= SQLITE_OPEN_READWRITE;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(name.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        error = "Cannot open the records database '" + path + "': " + (db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close_v2(db);
        ::close(fd);
        if (create) ::unlink(path.c_str());
        return nullptr;
    }
    std::unique_ptr<SqliteRecordsStore> store(new SqliteRecordsStore(db, path, fd, readOnly));
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    const auto refuseOpened = [&](std::string why) {  // a copy: `why` may be the store's own error text
        store.reset();
        if (create) ::unlink(path.c_str());
        return refuse(why);
    };
    if (!readOnly && sqlite3_db_readonly(db, "main") == 1) return refuseOpened("it is read-only");
    // Any first read tells a file that is not a database.
    if (!store->exec("SELECT count(*) FROM sqlite_master")) return refuseOpened(store->error_);
    if (!create) {
        // Nothing is changed in a file until it has shown it is a records store.
        Statement has(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'");
        if (!has.ok() || has.step() != SQLITE_ROW) return refuseOpened(SqliteError(db));
        if (has.integer(0) == 0) return refuseOpened("it is a database, but not a records database");
    }
    if (!readOnly) {
        Statement wal(db, "PRAGMA journal_mode=WAL");
        if (!wal.ok() || wal.step() != SQLITE_ROW) return refuseOpened(SqliteError(db));
        if (wal.text(0) != "wal") return refuseOpened("it cannot be switched to write-ahead logging");
        // An audit trail must survive a power cut as committed: sync every
        // commit unless a step says otherwise (see complete()).
        if (!store->exec("PRAGMA synchronous=FULL")) return refuseOpened(store->error_);
    }
    if (!store->migrate()) return refuseOpened(store->error_);
    if (!store->exec("PRAGMA foreign_keys=ON")) return refuseOpened(store->error_);
    return store;
}

bool SqliteRecordsStore::migrate() {
    // -1: cannot read; -2: no schema_version table in a non-empty database;
    // -3: a schema_version that is not one whole number from 1 up.
    int64_t found = 0;
    const auto version = [&]() -> int {
        Statement has(db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'");
        if (!has.ok() || has.step() != SQLITE_ROW) return -1;
        if (has.integer(0) == 0) {
            Statement any(db_, "SELECT count(*) FROM sqlite_master");
            if (!any.ok() || any.step() != SQLITE_ROW) return -1;
            return any.integer(0) == 0 ? 0 : -2;
        }
        Statement v(db_, "SELECT count(*), min(typeof(version)), max(typeof(version)), min(version) FROM schema_version");
        if (!v.ok() || v.step() != SQLITE_ROW) return -1;
        if (v.integer(0) != 1 || v.text(1) != "integer" || v.text(2) != "integer") return -3;
        found = v.integer(3);
        if (found < 1) return -3;
        return found > kSchemaVersion ? kSchemaVersion + 1 : static_cast<int>(found);
    };
    int v = version();
    if (v == kSchemaVersion) return true;
    if (v == -2) {
        error_ = "it is a database, but not a records database";
        return false;
    }
    if (v == -3) {
        error_ = "its schema_version table is damaged (one whole number from 1 to " + std::to_string(kSchemaVersion) +
                 " expected)";
        return false;
    }
    if (v == -1) return fail("cannot read its schema version");
    if (v > kSchemaVersion) {
        error_ = "it was written by a newer version (schema " + std::to_string(found) + ")";
        return false;
    }
    if (readOnly_ || sqlite3_db_readonly(db_, "main") == 1) {
        error_ = "it is read-only and needs its schema brought up to date";
        return false;
    }
    // A step may rebuild a table that others reference; the references are
    // checked as a whole before the commit instead.
    if (!exec("PRAGMA foreign_keys=OFF")) return false;
    struct KeysBackOn {
        SqliteRecordsStore& store;
        ~KeysBackOn() { store.exec("PRAGMA foreign_keys=ON"); }
    } keysBackOn{*this};
    if (!exec("BEGIN IMMEDIATE")) return false;
    v = version();  // another station may have done it meanwhile
    if (v < 0) {
        if (v == -1) fail("cannot read its schema version");
        else error_ = "its schema_version table is damaged";
        rollback();
        return false;
    }
    for (; v < kSchemaVersion; ++v) {
        if (!exec(kMigrations[v])) {
            rollback();
            return false;
        }
        Statement set(db_, "UPDATE schema_version SET version = ?");
        set.bind(1, v + 1);
        if (!set.ok() || set.step() != SQLITE_DONE) {
            fail("cannot record the schema version");
            rollback();
            return false;
        }
    }
    {
        Statement check(db_, "PRAGMA foreign_key_check");
        if (!check.ok() || check.step() != SQLITE_DONE) {
            fail("its records no longer match their batches and keys");
            rollback();
            return false;
        }
    }
    if (!exec("COMMIT")) {
        rollback();
        return false;
    }
    return true;
}

int SqliteRecordsStore::markRuns(const std::string& where, const std::string& station, bool refuseAlive) {
    if (!stillThere()) return -1;
    if (!exec("BEGIN IMMEDIATE")) return -1;
    int marked = 0;
    {
        const std::string sql =
            "SELECT id, pid, boot_id, process_start, pid_ns, machine_id, station FROM batches b WHERE " + where +
            " EXISTS (SELECT 1 FROM tokens t WHERE t.batch = b.id AND t.status = 'pending')";
        Statement runs(db_, sql.c_str());
        if (!station.empty()) runs.bind(1, station);
        std::vector<int64_t> dead;
        int rc = SQLITE_ROW;
        while (runs.ok() && (rc = runs.step()) == SQLITE_ROW) {
            const RunIdentity run{runs.integer(1), runs.text(2), runs.integer(3), runs.text(4), runs.text(5), runs.text(6)};
            const RunLiveness judged = JudgeRun(run, station_);
            if (refuseAlive && judged == RunLiveness::Alive) {
                error_ = "a run of station '" + station + "' still works on this machine (process " +
                         std::to_string(runs.integer(1)) + ")";
                rollback();
                return -1;
            }
            if (refuseAlive || judged == RunLiveness::Gone) dead.push_back(runs.integer(0));
        }
        if (!runs.ok() || rc != SQLITE_DONE) {
            fail("cannot look for interrupted records");
            rollback();
            return -1;
        }
        for (int64_t batch : dead) {
            for (const bool touched : {true, false}) {
                Statement mark(db_, touched ? "UPDATE tokens SET status = 'interrupted', message = ? WHERE batch = ? "
                                              "AND status = 'pending' AND token_id IS NOT NULL"
                                            : "UPDATE tokens SET status = 'interrupted', message = ? WHERE batch = ? "
                                              "AND status = 'pending' AND token_id IS NULL");
                mark.bind(1, std::string(touched ? kInterruptedMessage : kUnusedMessage)).bind(2, batch);
                if (!mark.ok() || mark.step() != SQLITE_DONE) {
                    fail("cannot mark interrupted records");
                    rollback();
                    return -1;
                }
                marked += sqlite3_changes(db_);
            }
        }
    }
    if (!exec("COMMIT")) {
        rollback();
        return -1;
    }
    return marked;
}

int SqliteRecordsStore::markInterrupted() { return markRuns("", "", false); }

int SqliteRecordsStore::recoverStation(const std::string& station) { return markRuns("station = ? AND", station, true); }

std::optional<int64_t> SqliteRecordsStore::beginBatch(const std::string& projectHash, const std::string& options,
                                                      const std::string& name, const std::string& sharedOptions,
                                                      bool* mismatch) {
    if (mismatch != nullptr) *mismatch = false;
    if (!stillThere()) return std::nullopt;
    unsigned char id[16];
    if (RAND_bytes(id, sizeof id) != 1) {
        error_ = "no random bytes from the operating system";
        return std::nullopt;
    }
    const std::string runId = Hex(id, sizeof id);
    const std::string now = IsoTimeUtc(std::time(nullptr));
    if (!exec("BEGIN IMMEDIATE")) return std::nullopt;
    if (!name.empty()) {
        // The first station makes the named batch; the others join only the same project and options.
        Statement make(db_, "INSERT OR IGNORE INTO named_batches(name, project_hash, options, created, station)"
                            " VALUES(?, ?, ?, ?, ?)");
        make.bind(1, name).bind(2, projectHash).bind(3, sharedOptions).bind(4, now).bind(5, station_);
        Statement read(db_, "SELECT project_hash, options, station FROM named_batches WHERE name = ?");
        read.bind(1, name);
        if (!make.ok() || make.step() != SQLITE_DONE || !read.ok() || read.step() != SQLITE_ROW) {
            fail("cannot start a batch");
            rollback();
            return std::nullopt;
        }
        if (read.text(0) != projectHash || read.text(1) != sharedOptions) {
            error_ = support::BatchMismatchText(name, read.text(0), read.text(1), read.text(2), projectHash,
                                                sharedOptions);
            rollback();
            if (mismatch != nullptr) *mismatch = true;
            return std::nullopt;
        }
    }
    Statement insert(db_,
                     "INSERT INTO batches(project_hash, options, started, station, pid, boot_id, process_start, run_id,"
                     " pid_ns, machine_id, name) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    const int64_t pid = getpid();
    insert.bind(1, projectHash).bind(2, options).bind(3, now).bind(4, station_);
    insert.bind(5, pid).bind(6, BootId()).bind(7, ProcessStart(pid)).bind(8, runId).bind(9, PidNamespace());
    insert.bind(10, MachineId()).bind(11, name);
    if (!insert.ok() || insert.step() != SQLITE_DONE) {
        fail("cannot start a batch");
        rollback();
        return std::nullopt;
    }
    const int64_t batch = sqlite3_last_insert_rowid(db_);
    if (!exec("COMMIT")) {
        rollback();
        return std::nullopt;
    }
    runId_ = runId;
    return batch;
}

bool SqliteRecordsStore::unlockKeys(std::string_view password) {
    keyReady_ = false;
    wrongPassword_ = false;
    if (password.empty()) {
        error_ = "the records password must not be empty";
        return false;
    }
    const auto stored = [&](std::vector<uint8_t>& salt, uint32_t& iterations, std::vector<uint8_t>& check) {
        Statement s(db_, "SELECT salt, iterations, check_value FROM key_protection WHERE id = 1");
        if (!s.ok() || s.step() != SQLITE_ROW) return false;
        salt = s.blob(0);
        iterations = static_cast<uint32_t>(s.integer(1));
        check = s.blob(2);
        return true;
    };
    std::vector<uint8_t> salt;
    std::vector<uint8_t> check;
    uint32_t iterations = 0;
    if (!stored(salt, iterations, check)) {
        if (readOnly_) {
            error_ = "the store holds no per-token keys (no records password was ever set)";
            return false;
        }
        // First use: derive outside the write lock, then keep ours unless another station was quicker.
        std::vector<uint8_t> value;
        if (!support::NewKeyProtection(password, salt, key_, value, error_)) return false;
        Statement insert(db_, "INSERT OR IGNORE INTO key_protection(id, salt, iterations, check_value) VALUES(1, ?, ?, ?)");
        insert.bindBlob(1, salt.data(), salt.size()).bind(2, int64_t{kKeyDerivationIterations});
        insert.bindBlob(3, value.data(), value.size());
        if (!insert.ok() || insert.step() != SQLITE_DONE) return fail("cannot store the key protection");
        if (sqlite3_changes(db_) == 1) {
            keyReady_ = true;
            return true;
        }
        if (!stored(salt, iterations, check)) return fail("cannot read the key protection");
    }
    if (!support::OpenKeyProtection(password, salt, iterations, check, key_, error_, wrongPassword_)) return false;
    keyReady_ = true;
    return true;
}

std::optional<Reservation> SqliteRecordsStore::reserve(int64_t batch, std::optional<uint64_t> from, uint64_t maxSerial,
                                                 std::optional<uint32_t> tokenId, const std::string& label,
                                                 const std::vector<TokenKey>& keys, bool* exhausted,
                                                 const std::optional<DataOrigin>& data) {
    if (exhausted != nullptr) *exhausted = false;
    if (!stillThere()) return std::nullopt;
    if (!keys.empty() && !keyReady_) {
        error_ = "per-token keys need the records password";
        return std::nullopt;
    }
    // The reservation is synced before the token is touched: a power cut can
    // lose nothing that a token already carries.
    if (!exec("PRAGMA synchronous=FULL") || !exec("BEGIN IMMEDIATE")) return std::nullopt;
    const auto abort = [&](const std::string& what) -> std::optional<Reservation> {
        if (!what.empty()) fail(what);
        rollback();
        return std::nullopt;
    };
    Reservation r;
    if (from) {
        uint64_t candidate = *from;
        Statement used(db_, "SELECT 1 FROM tokens WHERE serial = ?");
        used.bind(1, static_cast<int64_t>(candidate));
        const int rc = used.step();
        if (!used.ok() || (rc != SQLITE_ROW && rc != SQLITE_DONE)) return abort("cannot reserve a serial");
        bool noneLeft = false;
        if (rc == SQLITE_ROW) {
            // The first gap above: a used serial whose successor is free. The
            // successor is taken here, not in SQL, where the largest serial
            // plus one would leave the integers.
            Statement gap(db_,
                          "SELECT min(serial) FROM tokens t WHERE serial >= ? AND (serial = 9223372036854775807 OR"
                          " NOT EXISTS (SELECT 1 FROM tokens u WHERE u.serial = t.serial + 1))");
            gap.bind(1, static_cast<int64_t>(candidate));
            if (!gap.ok() || gap.step() != SQLITE_ROW || gap.null(0)) return abort("cannot reserve a serial");
            const auto lastUsed = static_cast<uint64_t>(gap.integer(0));
            noneLeft = lastUsed >= maxSerial;
            candidate = noneLeft ? maxSerial : lastUsed + 1;
        }
        if (noneLeft || candidate > maxSerial) {
            if (exhausted != nullptr) *exhausted = true;
            error_ = "no unused serial up to " + std::to_string(maxSerial) + " is left";
            return abort("");
        }
        r.serial = candidate;
    }
    Statement insert(db_,
                     "INSERT INTO tokens(batch, token_id, serial, label, time, station, status, data_hash, data_row)"
                     " VALUES(?, ?, ?, ?, ?, ?, 'pending', ?, ?)");
    insert.bind(1, batch);
    if (tokenId) insert.bind(2, int64_t{*tokenId});
    else insert.bindNull(2);
    if (r.serial) insert.bind(3, static_cast<int64_t>(*r.serial));
    else insert.bindNull(3);
    insert.bind(4, label).bind(5, IsoTimeUtc(std::time(nullptr))).bind(6, station_);
    insert.bind(7, data ? data->hash : std::string());
    if (data) insert.bind(8, data->row);
    else insert.bindNull(8);
    if (!insert.ok() || insert.step() != SQLITE_DONE) return abort("cannot write the token's record");
    r.record = sqlite3_last_insert_rowid(db_);
    for (const TokenKey& k : keys) {
        std::vector<uint8_t> nonce;
        std::vector<uint8_t> sealed;
        if (!support::SealTokenKey(key_, r.record, k, nonce, sealed)) {
            error_ = "cannot encrypt a token key";
            return abort("");
        }
        Statement put(db_, "INSERT INTO token_keys(token, password, nonce, sealed) VALUES(?, ?, ?, ?)");
        put.bind(1, r.record).bind(2, int64_t{k.password}).bindBlob(3, nonce.data(), nonce.size());
        put.bindBlob(4, sealed.data(), sealed.size());
        if (!put.ok() || put.step() != SQLITE_DONE) return abort("cannot write a token key");
    }
    if (!exec("COMMIT")) return abort("");
    return r;
}

bool SqliteRecordsStore::claim(int64_t record, uint32_t tokenId) {
    // Synced: the token is written next, and after a power cut its record
    // must name it, or a token carrying the serial is recorded as none.
    if (!stillThere() || !exec("PRAGMA synchronous=FULL")) return false;
    Statement update(db_, "UPDATE tokens SET token_id = ? WHERE id = ? AND status = 'pending'");
    update.bind(1, int64_t{tokenId}).bind(2, record);
    if (!update.ok() || update.step() != SQLITE_DONE) return fail("cannot write the token's ID into its record");
    if (sqlite3_changes(db_) != 1) {
        error_ = "the token's record is no longer pending";
        return false;
    }
    return true;
}

bool SqliteRecordsStore::drop(int64_t record, bool reservedAhead) {
    // A status update, as on the server, where a station may not delete: the
    // serial is given back (NULL) and the keys blanked, the row stays.
    if (!stillThere() || !exec("PRAGMA synchronous=FULL") || !exec("BEGIN IMMEDIATE")) return false;
    const std::string which = reservedAhead ? "token_id IS NULL" : "token_id IS NOT NULL";
    const std::string keysSql = "UPDATE token_keys SET nonce = x'', sealed = x'' WHERE token = ? AND EXISTS (SELECT 1"
                                " FROM tokens WHERE id = ? AND status = 'pending' AND " + which + ")";
    const std::string tokenSql =
        reservedAhead
            ? "UPDATE tokens SET status = 'discarded', message = 'reserved ahead for serial ' || coalesce(serial, '-') ||"
              " '; no token came for it', serial = NULL WHERE id = ? AND status = 'pending' AND " + which
            : "UPDATE tokens SET status = 'withdrawn', message = 'serial ' || coalesce(serial, '-') || ' given back: the"
              " token was not a new one, nothing was written to it', serial = NULL WHERE id = ? AND status = 'pending'"
              " AND " + which;
    Statement keys(db_, keysSql.c_str());
    keys.bind(1, record).bind(2, record);
    Statement token(db_, tokenSql.c_str());
    token.bind(1, record);
    if (!keys.ok() || keys.step() != SQLITE_DONE || !token.ok() || token.step() != SQLITE_DONE) {
        fail("cannot drop an unused record");
        rollback();
        return false;
    }
    if (exec("COMMIT")) return true;
    rollback();
    return false;
}

bool SqliteRecordsStore::discard(int64_t record) { return drop(record, true); }

bool SqliteRecordsStore::withdraw(int64_t record) { return drop(record, false); }

bool SqliteRecordsStore::complete(int64_t record, RecordStatus status, const std::string& step, const std::string& message,
                            int64_t durationMs) {
    // The completion is not synced on its own: the next reservation's sync
    // carries it, and a completion lost to a power cut leaves a pending
    // record that the next run marks interrupted, an explained gap. This
    // keeps one disk sync per token.
    if (!stillThere() || !exec("PRAGMA synchronous=NORMAL")) return false;
    Statement update(db_,
                     "UPDATE tokens SET status = ?, step = ?, message = ?, duration_ms = ? WHERE id = ? AND status = "
                     "'pending'");
    update.bind(1, std::string(StatusName(status))).bind(2, step).bind(3, message).bind(4, durationMs).bind(5, record);
    if (!update.ok() || update.step() != SQLITE_DONE) return fail("cannot complete the token's record");
    if (sqlite3_changes(db_) != 1) {
        error_ = "the token's record is no longer pending";
        return false;
    }
    return true;
}

std::optional<std::vector<TokenRecord>> SqliteRecordsStore::query(const std::string& where, int64_t value, bool haveValue) {
    const std::string sql =
        "SELECT id, batch, token_id, serial, label, time, station, status, step, message, duration_ms, data_hash,"
        " data_row FROM tokens WHERE status NOT IN ('discarded', 'withdrawn') " +
        where + " ORDER BY id";
    Statement s(db_, sql.c_str());
    if (haveValue) s.bind(1, value);
    std::vector<TokenRecord> out;
    int rc = SQLITE_ROW;
    while (s.ok() && (rc = s.step()) == SQLITE_ROW) {
        TokenRecord r;
        r.id = s.integer(0);
        r.batch = s.integer(1);
        if (!s.null(2)) r.tokenId = static_cast<uint32_t>(s.integer(2));
        if (!s.null(3)) r.serial = static_cast<uint64_t>(s.integer(3));
        r.label = s.text(4);
        r.time = s.text(5);
        r.station = s.text(6);
        r.status = StatusFromText(s.text(7));
        r.step = s.text(8);
        r.message = s.text(9);
        r.durationMs = s.integer(10);
        r.dataHash = s.text(11);
        if (!s.null(12)) r.dataRow = s.integer(12);
        out.push_back(std::move(r));
    }
    if (!s.ok() || rc != SQLITE_DONE) {
        fail("cannot read the records");
        return std::nullopt;
    }
    return out;
}

std::optional<std::vector<int64_t>> SqliteRecordsStore::doneDataRows(const std::string& dataHash) {
    Statement s(db_,
                "SELECT DISTINCT data_row FROM tokens WHERE data_hash = ? AND data_row IS NOT NULL AND status IN "
                "('ok', 'not-verified', 'unconfirmed') ORDER BY data_row");
    s.bind(1, dataHash);
    std::vector<int64_t> rows;
    int rc = SQLITE_ROW;
    while (s.ok() && (rc = s.step()) == SQLITE_ROW) rows.push_back(s.integer(0));
    if (!s.ok() || rc != SQLITE_DONE) {
        fail("cannot read which data rows are done");
        return std::nullopt;
    }
    return rows;
}

std::optional<std::vector<TokenRecord>> SqliteRecordsStore::records(std::optional<int64_t> batch) {
    return batch ? query("AND batch = ?", *batch, true) : query("", 0, false);
}

std::optional<std::vector<TokenRecord>> SqliteRecordsStore::recordsBySerial(uint64_t serial) {
    return query("AND serial = ?", static_cast<int64_t>(serial), true);
}

std::optional<std::vector<TokenRecord>> SqliteRecordsStore::recordsByTokenId(uint32_t tokenId) {
    return query("AND token_id = ?", int64_t{tokenId}, true);
}

std::optional<BatchRecord> SqliteRecordsStore::batch(int64_t id) {
    Statement s(db_, "SELECT id, project_hash, options, started, station, run_id, name FROM batches WHERE id = ?");
    s.bind(1, id);
    if (!s.ok() || s.step() != SQLITE_ROW) {
        fail("no batch " + std::to_string(id));
        return std::nullopt;
    }
    return BatchRecord{s.integer(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5), s.text(6)};
}

std::optional<std::vector<BatchRecord>> SqliteRecordsStore::batches() {
    Statement s(db_, "SELECT id, project_hash, options, started, station, run_id, name FROM batches ORDER BY id");
    std::vector<BatchRecord> out;
    int rc = SQLITE_ROW;
    while (s.ok() && (rc = s.step()) == SQLITE_ROW)
        out.push_back(BatchRecord{s.integer(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5), s.text(6)});
    if (!s.ok() || rc != SQLITE_DONE) {
        fail("cannot read the batches");
        return std::nullopt;
    }
    return out;
}

std::optional<std::vector<TokenKey>> SqliteRecordsStore::keys(int64_t record) {
    if (!keyReady_) {
        error_ = "the keys need the records password";
        return std::nullopt;
    }
    Statement s(db_, "SELECT password, nonce, sealed FROM token_keys WHERE token = ? ORDER BY password");
    s.bind(1, record);
    std::vector<TokenKey> out;
    int rc = SQLITE_ROW;
    while (s.ok() && (rc = s.step()) == SQLITE_ROW) {
        TokenKey k;
        k.password = static_cast<uint8_t>(s.integer(0));
        if (!support::UnsealTokenKey(key_, record, s.blob(1), s.blob(2), k)) {
            error_ = "a stored key of record " + std::to_string(record) + " does not open (damaged or moved)";
            return std::nullopt;
        }
        out.push_back(k);
    }
    if (!s.ok() || rc != SQLITE_DONE) {
        fail("cannot read the keys");
        return std::nullopt;
    }
    return out;
}

}  // namespace brevon::line
