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

#include "platform/files.h"
#include "platform/text_codec.h"

namespace brevon::line {

namespace {

constexpr int kBusyTimeoutMs = 2000;
constexpr size_t kSaltSize = 16;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr const char* kInterruptedMessage = "the run ended before this token was finished (process killed or power lost)";
constexpr const char* kUnusedMessage =
    "the run ended before a token came for this record (reserved ahead); no token carries its serial";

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

std::string ReadFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string BootId() { return ReadFirstLine("/proc/sys/kernel/random/boot_id"); }

// "pid:[4026531836]": PIDs mean something only inside the same namespace.
std::string PidNamespace() {
    char target[128] = {};
    const ssize_t n = readlink("/proc/self/ns/pid", target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

std::string MachineId() {
    std::string id = ReadFirstLine("/etc/machine-id");
    if (id.empty()) id = ReadFirstLine("/var/lib/dbus/machine-id");
    return id;
}

std::string Hex(const unsigned char* data, size_t n) { return HexEncode({data, n}, HexCase::Lower); }

// Field 22 of /proc/PID/stat: when the process started, in clock ticks since boot.
int64_t ProcessStart(int64_t pid) {
    const std::string stat = ReadFirstLine("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) {
        if (!(in >> field)) return -1;
    }
    try {
        return std::stoll(field);
    } catch (...) {
        return -1;
    }
}

// What a run's recorded identity lets this process say about it.
enum class RunLiveness { Alive, Gone, Unknown };

struct RunIdentity {
    int64_t pid = 0;
    std::string bootId;
    int64_t processStart = 0;
    std::string pidNamespace;
    std::string machineId;
    std::string station;
};

RunLiveness JudgeRun(const RunIdentity& run, const std::string& localStation) {
    const bool legacy = run.pidNamespace.empty() && run.machineId.empty();  // written before run identities
    if (run.bootId == BootId()) {
        // The same kernel: its PIDs can be looked at only from the same namespace.
        const bool samePids = legacy ? run.station == localStation : run.pidNamespace == PidNamespace();
        if (!samePids) return RunLiveness::Unknown;
        return ProcessStart(run.pid) == run.processStart ? RunLiveness::Alive : RunLiveness::Gone;
    }
    // Another boot: gone only when it was this machine's earlier boot.
    const std::string machine = MachineId();
    const bool thisMachine = legacy ? run.station == localStation : !machine.empty() && run.machineId == machine;
    return thisMachine ? RunLiveness::Gone : RunLiveness::Unknown;
}

RecordStatus StatusFromText(const std::string& s) {
    if (s == "ok") return RecordStatus::Ok;
    if (s == "failed") return RecordStatus::Failed;
    if (s == "interrupted") return RecordStatus::Interrupted;
    if (s == "not-verified") return RecordStatus::NotVerified;
    if (s == "unconfirmed") return RecordStatus::Unconfirmed;
    return RecordStatus::Pending;
}

void PutU64BE(uint8_t* out, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

// AES-256-GCM over one 16-byte block; sealed = ciphertext || tag.
bool Seal(const std::array<uint8_t, 32>& key, const uint8_t nonce[kNonceSize], const uint8_t* aad, size_t aadSize,
          const uint8_t plain[16], uint8_t sealed[16 + kTagSize]) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &n, aad, static_cast<int>(aadSize)) == 1 &&
              EVP_EncryptUpdate(ctx, sealed, &n, plain, 16) == 1 && EVP_EncryptFinal_ex(ctx, sealed + n, &n) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, sealed + 16) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

bool Unseal(const std::array<uint8_t, 32>& key, const std::vector<uint8_t>& nonce, const uint8_t* aad, size_t aadSize,
          const std::vector<uint8_t>& sealed, uint8_t plain[16]) {
    if (nonce.size() != kNonceSize || sealed.size() != 16 + kTagSize) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    uint8_t tag[kTagSize];
    std::memcpy(tag, sealed.data() + 16, kTagSize);
    bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &n, aad, static_cast<int>(aadSize)) == 1 &&
              EVP_DecryptUpdate(ctx, plain, &n, sealed.data(), 16) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
              EVP_DecryptFinal_ex(ctx, plain + n, &n) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) OPENSSL_cleanse(plain, 16);
    return ok;
}

constexpr uint8_t kCheckAad[] = {'k', 'e', 'y', '-', 'c', 'h', 'e', 'c', 'k'};

bool Derive(std::string_view password, const std::vector<uint8_t>& salt, uint32_t iterations,
            std::array<uint8_t, 32>& key) {
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                             static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                             static_cast<int>(key.size()), key.data()) == 1;
}

}  // namespace

const char* StatusName(RecordStatus status) {
    switch (status) {
        case RecordStatus::Pending: return "pending";
        case RecordStatus::Ok: return "ok";
        case RecordStatus::Failed: return "failed";
        case RecordStatus::Interrupted: return "interrupted";
        case RecordStatus::NotVerified: return "not-verified";
        case RecordStatus::Unconfirmed: return "unconfirmed";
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
    return Hex(digest, n);
}

std::string FileSha256(const std::string& path) {
    platform::OpenOptions options;
    options.lock = platform::FileLock::Shared;
    const platform::RegularFile file = platform::OpenRegularFile(path, options);
    if (!file.ok()) return {};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return {};
    }
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(file.fd(), buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            EVP_MD_CTX_free(ctx);
            return {};
        }
        EVP_DigestUpdate(ctx, buffer, static_cast<size_t>(got));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, digest, &n);
    EVP_MD_CTX_free(ctx);
    return Hex(digest, n);
}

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

RecordsStore::RecordsStore(sqlite3* db, std::string path, int fd, bool readOnly)
    : db_(db), path_(std::move(path)), fd_(fd), readOnly_(readOnly) {}

RecordsStore::~RecordsStore() {
    OPENSSL_cleanse(key_.data(), key_.size());
    // The last completion of a run reaches the disk before the run ends.
    if (!readOnly_ && exec("PRAGMA synchronous=FULL"))
        sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    sqlite3_close_v2(db_);
    // Only now: closing a descriptor of the file drops this process's POSIX
    // locks on it, SQLite's included.
    if (fd_ >= 0) ::close(fd_);
}

bool RecordsStore::fail(const std::string& what) {
    error_ = what + ": " + SqliteError(db_);
    return false;
}

bool RecordsStore::exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    error_ = SqliteError(db_, message);
    sqlite3_free(message);
    return false;
}

void RecordsStore::rollback() {
    // The first failure says why (a full disk at COMMIT); the rollback's own
    // complaint ("no transaction is active") would only hide it.
    if (sqlite3_get_autocommit(db_) != 0) return;
    const std::string first = error_;
    exec("ROLLBACK");
    error_ = first;
}

bool RecordsStore::stillThere() {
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

std::unique_ptr<RecordsStore> RecordsStore::Open(const std::string& path, OpenMode mode, std::string& error) {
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
    std::unique_ptr<RecordsStore> store(new RecordsStore(db, path, fd, readOnly));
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

bool RecordsStore::migrate() {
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
        RecordsStore& store;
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

int RecordsStore::markInterrupted() {
    if (!stillThere()) return -1;
    if (!exec("BEGIN IMMEDIATE")) return -1;
    int marked = 0;
    {
        Statement runs(db_,
                       "SELECT id, pid, boot_id, process_start, pid_ns, machine_id, station FROM batches b WHERE EXISTS"
                       " (SELECT 1 FROM tokens t WHERE t.batch = b.id AND t.status = 'pending')");
        std::vector<int64_t> dead;
        const std::string local = LocalStation();
        int rc = SQLITE_ROW;
        while (runs.ok() && (rc = runs.step()) == SQLITE_ROW) {
            const RunIdentity run{runs.integer(1), runs.text(2), runs.integer(3), runs.text(4), runs.text(5), runs.text(6)};
            if (JudgeRun(run, local) == RunLiveness::Gone) dead.push_back(runs.integer(0));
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

std::optional<int64_t> RecordsStore::beginBatch(const std::string& projectHash, const std::string& options) {
    if (!stillThere()) return std::nullopt;
    unsigned char id[16];
    if (RAND_bytes(id, sizeof id) != 1) {
        error_ = "no random bytes from the operating system";
        return std::nullopt;
    }
    const std::string runId = Hex(id, sizeof id);
    Statement insert(db_,
                     "INSERT INTO batches(project_hash, options, started, station, pid, boot_id, process_start, run_id,"
                     " pid_ns, machine_id) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    const int64_t pid = getpid();
    insert.bind(1, projectHash).bind(2, options).bind(3, IsoTimeUtc(std::time(nullptr))).bind(4, LocalStation());
    insert.bind(5, pid).bind(6, BootId()).bind(7, ProcessStart(pid)).bind(8, runId).bind(9, PidNamespace());
    insert.bind(10, MachineId());
    if (!insert.ok() || insert.step() != SQLITE_DONE) {
        fail("cannot start a batch");
        return std::nullopt;
    }
    runId_ = runId;
    return sqlite3_last_insert_rowid(db_);
}

bool RecordsStore::unlockKeys(std::string_view password) {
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
        salt.assign(kSaltSize, 0);
        uint8_t nonce[kNonceSize];
        if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1 || RAND_bytes(nonce, sizeof nonce) != 1) {
            error_ = "no random bytes from the operating system";
            return false;
        }
        if (!Derive(password, salt, kKeyDerivationIterations, key_)) {
            error_ = "key derivation failed";
            return false;
        }
        const uint8_t zero[16] = {};
        std::vector<uint8_t> value(kNonceSize + 16 + kTagSize);
        std::memcpy(value.data(), nonce, kNonceSize);
        if (!Seal(key_, nonce, kCheckAad, sizeof kCheckAad, zero, value.data() + kNonceSize)) {
            error_ = "encryption failed";
            return false;
        }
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
    if (iterations < 1 || check.size() != kNonceSize + 16 + kTagSize) {
        error_ = "its key protection is damaged";
        return false;
    }
    if (!Derive(password, salt, iterations, key_)) {
        error_ = "key derivation failed";
        return false;
    }
    const std::vector<uint8_t> nonce(check.begin(), check.begin() + kNonceSize);
    const std::vector<uint8_t> sealed(check.begin() + kNonceSize, check.end());
    uint8_t plain[16];
    if (!Unseal(key_, nonce, kCheckAad, sizeof kCheckAad, sealed, plain)) {
        OPENSSL_cleanse(key_.data(), key_.size());
        error_ = "wrong records password";
        wrongPassword_ = true;
        return false;
    }
    keyReady_ = true;
    return true;
}

std::optional<Reservation> RecordsStore::reserve(int64_t batch, std::optional<uint64_t> from, uint64_t maxSerial,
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
    insert.bind(4, label).bind(5, IsoTimeUtc(std::time(nullptr))).bind(6, LocalStation());
    insert.bind(7, data ? data->hash : std::string());
    if (data) insert.bind(8, data->row);
    else insert.bindNull(8);
    if (!insert.ok() || insert.step() != SQLITE_DONE) return abort("cannot write the token's record");
    r.record = sqlite3_last_insert_rowid(db_);
    for (const TokenKey& k : keys) {
        uint8_t nonce[kNonceSize];
        uint8_t aad[9];
        PutU64BE(aad, static_cast<uint64_t>(r.record));
        aad[8] = k.password;
        uint8_t sealed[16 + kTagSize];
        if (RAND_bytes(nonce, sizeof nonce) != 1 || !Seal(key_, nonce, aad, sizeof aad, k.key.data(), sealed)) {
            error_ = "cannot encrypt a token key";
            return abort("");
        }
        Statement put(db_, "INSERT INTO token_keys(token, password, nonce, sealed) VALUES(?, ?, ?, ?)");
        put.bind(1, r.record).bind(2, int64_t{k.password}).bindBlob(3, nonce, sizeof nonce);
        put.bindBlob(4, sealed, sizeof sealed);
        if (!put.ok() || put.step() != SQLITE_DONE) return abort("cannot write a token key");
    }
    if (!exec("COMMIT")) return abort("");
    return r;
}

bool RecordsStore::claim(int64_t record, uint32_t tokenId) {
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

namespace {
constexpr const char* kDropReservedAhead = "token_id IS NULL";
constexpr const char* kDropRefused = "token_id IS NOT NULL";
}  // namespace

bool RecordsStore::drop(int64_t record, const char* which) {
    if (!stillThere() || !exec("PRAGMA synchronous=FULL") || !exec("BEGIN IMMEDIATE")) return false;
    const std::string keysSql = std::string("DELETE FROM token_keys WHERE token = ? AND EXISTS (SELECT 1 FROM tokens "
                                            "WHERE id = ? AND status = 'pending' AND ") + which + ")";
    const std::string tokenSql = std::string("DELETE FROM tokens WHERE id = ? AND status = 'pending' AND ") + which;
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

bool RecordsStore::discard(int64_t record) { return drop(record, kDropReservedAhead); }

bool RecordsStore::withdraw(int64_t record) { return drop(record, kDropRefused); }

bool RecordsStore::complete(int64_t record, RecordStatus status, const std::string& step, const std::string& message,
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

std::optional<std::vector<TokenRecord>> RecordsStore::query(const std::string& where, int64_t value, bool haveValue) {
    const std::string sql =
        "SELECT id, batch, token_id, serial, label, time, station, status, step, message, duration_ms, data_hash,"
        " data_row FROM tokens " +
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

std::optional<std::vector<int64_t>> RecordsStore::doneDataRows(const std::string& dataHash) {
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

std::optional<std::vector<TokenRecord>> RecordsStore::records(std::optional<int64_t> batch) {
    return batch ? query("WHERE batch = ?", *batch, true) : query("", 0, false);
}

std::optional<std::vector<TokenRecord>> RecordsStore::recordsBySerial(uint64_t serial) {
    return query("WHERE serial = ?", static_cast<int64_t>(serial), true);
}

std::optional<std::vector<TokenRecord>> RecordsStore::recordsByTokenId(uint32_t tokenId) {
    return query("WHERE token_id = ?", int64_t{tokenId}, true);
}

std::optional<BatchRecord> RecordsStore::batch(int64_t id) {
    Statement s(db_, "SELECT id, project_hash, options, started, station, run_id FROM batches WHERE id = ?");
    s.bind(1, id);
    if (!s.ok() || s.step() != SQLITE_ROW) {
        fail("no batch " + std::to_string(id));
        return std::nullopt;
    }
    return BatchRecord{s.integer(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5)};
}

std::optional<std::vector<TokenKey>> RecordsStore::keys(int64_t record) {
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
        uint8_t aad[9];
        PutU64BE(aad, static_cast<uint64_t>(record));
        aad[8] = k.password;
        if (!Unseal(key_, s.blob(1), aad, sizeof aad, s.blob(2), k.key.data())) {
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
