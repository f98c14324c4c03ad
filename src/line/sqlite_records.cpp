#include "line/sqlite_records.h"

#include "line/file_reason.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "line/file_reason.h"
#include "line/hashing.h"
#include "line/process_identity.h"
#include "line/stations.h"
#include "platform/files.h"

namespace brevon::line {

namespace {

constexpr int kBusyTimeoutMs = 2000;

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
    // 4 -> 5: every delivery of a batch's keys, one row per recipient.
    "CREATE TABLE exports(id INTEGER PRIMARY KEY AUTOINCREMENT, time TEXT NOT NULL, batch TEXT NOT NULL,"
    "  subject TEXT NOT NULL, fingerprint TEXT NOT NULL, station TEXT NOT NULL, tokens INTEGER NOT NULL);",
    // 5 -> 6: a finished record is final; of a pending one only the outcome,
    // the token ID (once) and the serial (given back) change.
    "CREATE TRIGGER tokens_guard BEFORE UPDATE ON tokens WHEN OLD.status <> 'pending' OR NEW.id IS NOT OLD.id"
    "  OR NEW.batch IS NOT OLD.batch OR NEW.label IS NOT OLD.label OR NEW.time IS NOT OLD.time"
    "  OR NEW.station IS NOT OLD.station OR NEW.data_hash IS NOT OLD.data_hash OR NEW.data_row IS NOT OLD.data_row"
    "  OR NEW.reservation IS NOT OLD.reservation"
    "  OR (OLD.token_id IS NOT NULL AND NEW.token_id IS NOT OLD.token_id)"
    "  OR (NEW.serial IS NOT OLD.serial AND NOT (NEW.serial IS NULL AND NEW.status IN ('discarded', 'withdrawn')))"
    "  BEGIN SELECT RAISE(ABORT, 'a finished record cannot be changed, nor more than the outcome of a pending one');"
    "  END;"
    "CREATE TRIGGER token_keys_guard BEFORE UPDATE ON token_keys WHEN NEW.token IS NOT OLD.token"
    "  OR NEW.password IS NOT OLD.password"
    "  OR NOT EXISTS (SELECT 1 FROM tokens WHERE id = OLD.token AND status = 'pending')"
    "  BEGIN SELECT RAISE(ABORT, 'the keys of a finished record are final'); END;",
    // 6 -> 7: the first unused serial without a search through the used
    // ones. Per START, `serial_marks.next`: every serial from START below it
    // is used or in `serial_gaps` (a serial given back).
    "CREATE TABLE serial_marks(start INTEGER PRIMARY KEY, next INTEGER NOT NULL);"
    "CREATE TABLE serial_gaps(serial INTEGER PRIMARY KEY);"
    // The series the store knows (its runs' START) get their marks now, once.
    "INSERT INTO serial_marks(start, next) SELECT s.start, CASE WHEN NOT EXISTS (SELECT 1 FROM tokens t WHERE"
    "  t.serial = s.start) THEN s.start ELSE coalesce((SELECT min(t.serial) + 1 FROM tokens t WHERE t.serial >="
    "  s.start AND t.serial < 9223372036854775807 AND NOT EXISTS (SELECT 1 FROM tokens u WHERE u.serial ="
    "  t.serial + 1)), s.start) END FROM (SELECT DISTINCT CAST(substr(options, instr(options, 'serial=') + 7) AS"
    "  INTEGER) AS start FROM batches WHERE instr(options, 'serial=') > 0) s;"
    "CREATE TRIGGER tokens_serial_given_back AFTER UPDATE OF serial ON tokens"
    "  WHEN OLD.serial IS NOT NULL AND NEW.serial IS NULL"
    "  BEGIN INSERT OR IGNORE INTO serial_gaps(serial) VALUES(OLD.serial); END;",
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

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool NonEmpty(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size > 0);
}

// SQLite's own text, plus the operating system's reason where there is one
// (a full disk reaches SQLite as a bare "disk I/O error"); the number is the
// system's errno then, else SQLite's extended code.
Result SqliteFailure(sqlite3* db, MessageId code, const std::string& what, const char* message = nullptr) {
    std::string words = message != nullptr ? message : (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    // The one engine word an operator meets on a wrong file: said in ours.
    if (db != nullptr && (sqlite3_extended_errcode(db) & 0xFF) == SQLITE_NOTADB)
        words = MessageText(MessageId::LineStoreNotDatabase);
    int err = db != nullptr ? sqlite3_system_errno(db) : 0;
    // A journal's write that found the disk full reaches SQLite's caller
    // without the system's errno; it is that errno all the same.
    if (err == 0 && db != nullptr && (sqlite3_extended_errcode(db) & 0xFF) == SQLITE_FULL) err = ENOSPC;
    if (err != 0) words += std::string(" (") + std::strerror(err) + ")";
    const ErrorSource source = err != 0 ? ErrorSource::System : ErrorSource::Sqlite;
    const int number = err != 0 ? err : (db != nullptr ? sqlite3_extended_errcode(db) : SQLITE_NOMEM);
    if (what.empty()) return Result::Fail(code, std::move(words), std::string(), source, number);
    return Result::Fail(code, what, std::move(words), source, number);
}

// The store keeps no lasting companion file: it runs in rollback-journal
// mode, where "<store>-journal" exists only while a write is under way, and
// a committed record is always in the store's own file (a write-ahead log
// would hold it apart, under a name that stays behind when the store is
// moved, and be replayed over whatever file later takes that name).
// A journal left by a writer that was killed mid-write is rolled back by the
// next opener; before SQLite may do that, it must be shown to be this
// store's: its image of page 1 carries the store's identity (the header's
// user_version and application_id, random per store) and a change counter
// the store's is equal to or one past, or, without page 1, rolling it back
// would change no byte of the store.
constexpr off_t kReservedByte = 0x40000001;  // SQLite's write lock, held while a journal is live
constexpr uint8_t kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};

uint32_t Be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

bool ReadAt(int fd, void* out, size_t n, off_t at) {
    auto* p = static_cast<uint8_t*>(out);
    while (n > 0) {
        const ssize_t got = ::pread(fd, p, n, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
        at += got;
    }
    return true;
}

// The store file's header: page size and whether it is kept in WAL mode.
struct StoreHeader {
    bool database = false;
    uint32_t pageSize = 0;
    bool walMode = false;
    uint8_t page1[100] = {};
};

StoreHeader ReadStoreHeader(int fd) {
    StoreHeader h;
    if (!ReadAt(fd, h.page1, sizeof h.page1, 0) || std::memcmp(h.page1, "SQLite format 3", 16) != 0) return h;
    const uint32_t size = uint32_t{h.page1[16]} << 8 | h.page1[17];
    h.pageSize = size == 1 ? 65536 : size;
    h.walMode = h.page1[18] == 2 || h.page1[19] == 2;
    h.database = h.pageSize >= 512;
    return h;
}

// Whether another connection (in any process, this one included) holds the
// store's write lock: then its journal is live, not left behind.
bool WriterActive(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kReservedByte;
    lock.l_len = 1;
    return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

enum class JournalPairing { None, Ours, Foreign };

// Reads every whole page record of the journal and judges whether it belongs
// to the store behind `storeFd`.
JournalPairing JudgeJournal(int journalFd, int storeFd, const StoreHeader& store) {
    struct stat st {};
    if (::fstat(journalFd, &st) != 0 || st.st_size < 28) return JournalPairing::None;
    const auto journalSize = static_cast<off_t>(st.st_size);
    uint8_t header[28];
    if (!ReadAt(journalFd, header, sizeof header, 0) || std::memcmp(header, kJournalMagic, 8) != 0)
        return JournalPairing::None;  // not hot: SQLite plays back nothing of it
    const uint32_t originalPages = Be32(header + 16);
    const uint32_t sector = Be32(header + 20);
    const uint32_t pageSize = Be32(header + 24);
    if (pageSize != store.pageSize || sector < 512 || sector > 65536) return JournalPairing::Foreign;
    if (::fstat(storeFd, &st) != 0) return JournalPairing::Foreign;
    const auto storePages = static_cast<uint64_t>(st.st_size) / pageSize;
    std::vector<uint8_t> record(size_t{pageSize} + 8);
    std::vector<uint8_t> current(pageSize);
    bool sawPageOne = false;
    bool changesNothing = storePages == originalPages;
    // Segments: each begins with its header at a sector boundary.
    for (off_t segment = 0; segment + 28 <= journalSize;) {
        uint8_t h[28];
        if (!ReadAt(journalFd, h, sizeof h, segment) || std::memcmp(h, kJournalMagic, 8) != 0) break;
        off_t at = segment + sector;
        while (at + static_cast<off_t>(record.size()) <= journalSize) {
            if (!ReadAt(journalFd, record.data(), record.size(), at)) break;
            if (std::memcmp(record.data(), kJournalMagic, 8) == 0) break;  // the next segment's header
            const uint32_t page = Be32(record.data());
            const uint8_t* image = record.data() + 4;
            if (page == 1) {
                sawPageOne = true;
                const uint32_t theirs = Be32(image + 24);
                const uint32_t ours = Be32(store.page1 + 24);
                const bool sameIdentity = std::memcmp(image + 60, store.page1 + 60, 4) == 0 &&
                                          std::memcmp(image + 68, store.page1 + 68, 4) == 0;
                if (!sameIdentity || (ours != theirs && ours != theirs + 1)) return JournalPairing::Foreign;
            } else if (changesNothing) {
                changesNothing = page >= 1 && page <= storePages &&
                                 ReadAt(storeFd, current.data(), current.size(), off_t{page - 1} * pageSize) &&
                                 std::memcmp(current.data(), image, pageSize) == 0;
            }
            at += static_cast<off_t>(record.size());
        }
        segment = (at + sector - 1) / sector * sector;
    }
    return sawPageOne || changesNothing ? JournalPairing::Ours : JournalPairing::Foreign;
}

struct JournalState {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const JournalState& o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

// Refuses a store beside which lies a companion file that is not its own:
// SQLite would otherwise replay it over this store. A live writer's journal
// is left alone (it is its own, and it changes).
Result CheckCompanions(const std::string& path, int storeFd, bool readOnly, const std::string& refusal) {
    const auto refuse = [&](const std::string& why) { return Result::Fail(MessageId::LineRecordsUnusable, refusal + why); };
    const StoreHeader store = ReadStoreHeader(storeFd);
    const std::string wal = path + "-wal";
    const std::string journal = path + "-journal";
    if (Exists(wal)) {
        if (!store.walMode)
            return refuse("'" + wal + "' beside it is a write-ahead log, which this store does not keep: it is another "
                          "store's. Put it back beside its own store, or move it away; nothing was read.");
        if (readOnly)
            return refuse("records are still in its write-ahead log '" + wal + "' (a store of an earlier version), "
                          "which cannot be read without writing beside it; the next line run or line recover on it "
                          "takes them into the store itself.");
    }
    if (!Exists(journal)) return {};
    if (!store.database)
        return refuse("'" + journal + "' beside it is another store's unfinished transaction (this file holds no "
                      "database). Put it back beside its own store, or move it away.");
    const auto state = [&]() {
        JournalState s;
        struct stat st {};
        if (::lstat(journal.c_str(), &st) == 0) {
            s = JournalState{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
        }
        return s;
    };
    // A left-behind journal stays as it is; a live writer's changes or goes.
    JournalState seen;
    int sameForeign = 0;
    for (int waited = 0; waited < kBusyTimeoutMs; waited += 10) {
        if (WriterActive(storeFd)) {
            sameForeign = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        const JournalState now = state();
        if (!now.exists) return {};
        const int fd = ::open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            if (errno == ENOENT) return {};
            return refuse("its journal '" + journal + "' cannot be read (" + std::strerror(errno) + ")");
        }
        struct stat st {};
        const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        const JournalPairing pairing = regular ? JudgeJournal(fd, storeFd, store) : JournalPairing::Foreign;
        ::close(fd);
        if (pairing == JournalPairing::None) return {};
        if (pairing == JournalPairing::Ours) {
            if (!readOnly || WriterActive(storeFd)) return {};
            return refuse("a writer was stopped in the middle of a write ('" + journal + "' holds what it had "
                          "changed); the next line run or line recover on it puts the last committed state back. "
                          "This command changes no file.");
        }
        sameForeign = now == seen ? sameForeign + 1 : 1;
        seen = now;
        if (sameForeign >= 3) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Foreign when last judged, whether or not it kept changing: never played into this store.
    if (sameForeign > 0)
        return refuse("'" + journal + "' beside it is the unfinished transaction of another records database "
                      "(a writer was killed, and the store was moved or replaced since). Put that journal back "
                      "beside its own store, or move it away if that store is gone; nothing was read.");
    return {};  // a writer held the store throughout: its journal is live
}

// A random identity for a store that has none yet (both numbers zero).
bool RandomIdentity(int32_t& a, int32_t& b) {
    uint32_t words[2] = {};
    for (;;) {
        if (getrandom(words, sizeof words, 0) != sizeof words) return false;
        if (words[0] != 0 && words[1] != 0) break;
    }
    a = static_cast<int32_t>(words[0]);
    b = static_cast<int32_t>(words[1]);
    return true;
}

}  // namespace

SqliteRecordsStore::SqliteRecordsStore(sqlite3* db, std::string path, int fd, bool readOnly)
    : db_(db), path_(std::move(path)), fd_(fd), readOnly_(readOnly) {}

SqliteRecordsStore::~SqliteRecordsStore() {
    vault_.lock();
    if (!readOnly_) settle();
    sqlite3_close_v2(db_);
    // Only now: closing a descriptor of the file drops this process's POSIX
    // locks on it, SQLite's included.
    if (fd_ >= 0) ::close(fd_);
}

Result SqliteRecordsStore::failure(MessageId code, const std::string& what) const {
    return SqliteFailure(db_, code, what);
}

Result SqliteRecordsStore::exec(const char* sql, MessageId code) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
    Result failed = SqliteFailure(db_, code, std::string(), message);
    sqlite3_free(message);
    return failed;
}

void SqliteRecordsStore::rollback() {
    // The first failure says why (a full disk at COMMIT); the rollback's own
    // complaint ("no transaction is active") would only hide it.
    if (sqlite3_get_autocommit(db_) != 0) return;
    (void)exec("ROLLBACK", MessageId::LineRecordWriteFailed);
}

Result SqliteRecordsStore::stillThere(MessageId code) const {
    struct stat opened {};
    struct stat named {};
    if (fd_ < 0) return {};
    if (fstat(fd_, &opened) != 0 || opened.st_nlink == 0 || ::stat(path_.c_str(), &named) != 0 ||
        named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
        return Result::Fail(code, "the records database '" + path_ +
                                      "' was deleted, moved or replaced while in use; its records are no longer where "
                                      "the next run looks for them");
    return {};
}

Result SqliteRecordsStore::flush() {
    // A completion's commit ends by emptying the journal without a sync;
    // synced now, no power cut can bring the emptied journal back and roll
    // the completion back with it.
    const MessageId code = MessageId::LineRecordCompleteFailed;
    if (readOnly_) return {};
    if (Result r = begin(code); !r) return r;
    const int fd = ::open((path_ + "-journal").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    const int err = fd < 0 ? (errno == ENOENT ? 0 : errno) : (::fsync(fd) == 0 ? 0 : errno);
    if (fd >= 0) ::close(fd);
    rollback();
    if (err != 0) return Result::FailErrno(code, "cannot sync the journal of '" + path_ + "'", err);
    return {};
}

void SqliteRecordsStore::settle() {
    // Under the write lock and while the path is still this store's, nobody
    // else writes the journal: its emptiness (the last commit's end) is
    // synced, and then it goes, so no file is left beside the store.
    if (!begin(MessageId::LineRecordCompleteFailed)) return;
    const std::string journal = path_ + "-journal";
    const int fd = ::open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 && ::fsync(fd) == 0 &&
        ::unlink(journal.c_str()) == 0) {
        const size_t slash = path_.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
        const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0) {
            (void)::fsync(dirFd);
            ::close(dirFd);
        }
    }
    if (fd >= 0) ::close(fd);
    rollback();
}

Result SqliteRecordsStore::begin(MessageId code, bool synced) {
    // Every commit is synced, journal end included, but a completion's: the
    // next synced commit, or the store's close, carries it.
    if (synced != synced_) {
        if (Result r = exec(synced ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", code); !r) return r;
        synced_ = synced;
    }
    // The check comes once the write lock is held: from here to the commit
    // the journal is written beside the file that is checked.
    if (Result r = exec("BEGIN IMMEDIATE", code); !r) return r;
    if (Result r = stillThere(code); !r) {
        rollback();
        return r;
    }
    return {};
}

Result SqliteRecordsStore::commit(MessageId code) {
    if (Result r = exec("COMMIT", code); !r) {
        rollback();
        return r;
    }
    return {};
}

Result SqliteRecordsStore::giveIdentity() {
    const MessageId code = MessageId::LineRecordsUnusable;
    const auto identity = [&]() {
        Statement a(db_, "PRAGMA user_version");
        Statement b(db_, "PRAGMA application_id");
        return a.ok() && b.ok() && a.step() == SQLITE_ROW && b.step() == SQLITE_ROW && (a.integer(0) != 0 || b.integer(0) != 0);
    };
    if (identity()) return {};
    int32_t first = 0;
    int32_t second = 0;
    if (!RandomIdentity(first, second)) return Result::Fail(code, "no random bytes from the operating system");
    if (Result r = begin(code); !r) return r;
    if (!identity()) {
        const std::string sql = "PRAGMA user_version = " + std::to_string(first) +
                                "; PRAGMA application_id = " + std::to_string(second);
        if (Result r = exec(sql.c_str(), code); !r) {
            rollback();
            return r;
        }
    }
    return commit(code);
}

ResultOr<std::unique_ptr<RecordsStore>> SqliteRecordsStore::Open(const std::string& path, OpenMode mode) {
    const auto refusal = [&](const std::string& why) {
        return FormatMessage(MessageId::LineStoreFileUnusable, path.c_str(), why.c_str());
    };
    const auto refuse = [&](const std::string& why) { return Result::Fail(MessageId::LineRecordsUnusable, refusal(why)); };
    const bool exists = Exists(path);
    if (mode == OpenMode::Create && exists) return refuse(std::string(MessageText(MessageId::LineStoreFileExists)));
    if ((mode == OpenMode::MustExist || mode == OpenMode::ReadOnly) && !exists)
        return Result::Fail(MessageId::LineRecordsMissing, "No records database '" + path +
                                                               "'. A new one is made with 'brevonctl line init " + path +
                                                               "' or 'line run --create-records'.");
    const bool create = !exists;
    if (create) {
        // A companion without its store is a moved or deleted store's: a new
        // store under that name would be paired with it.
        // (An empty journal, the end of a write, holds nothing.)
        for (const char* suffix : {"-journal", "-wal"})
            if (NonEmpty(path + suffix))
                return refuse("'" + path + suffix + "' lies there without its store (moved or deleted); put it back "
                              "beside its own store, or move it away");
        // Made here, exclusively, so a store appears only where one was asked for.
        const int made = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
        if (made < 0) {
            const int err = errno;
            return Result::Fail(MessageId::LineRecordsUnusable,
                                refusal(FormatMessage(MessageId::LineStoreCannotCreate, ErrnoReason(err, path).c_str())),
                                std::string(),
                                ErrorSource::System, err);
        }
        ::close(made);
    }
    // The store is a regular file like every other file the program reads: a
    // FIFO or a device is refused before SQLite touches it.
    platform::OpenOptions options;
    auto opened = platform::OpenRegularFile(path, options);
    if (!opened) {
        if (create) ::unlink(path.c_str());
        return refuse(FileReason(opened.result(), path));
    }
    platform::RegularFile& file = *opened;
    const bool readOnly = mode == OpenMode::ReadOnly;
    if (readOnly && file.size() == 0) return refuse(std::string(MessageText(MessageId::LineStoreEmpty)));
    const int fd = file.release();
    if (!create) {
        if (Result r = CheckCompanions(path, fd, readOnly, refusal(std::string())); !r) {
            ::close(fd);
            return r;
        }
    }

    std::string name = path;
    int flags = SQLITE_OPEN_NOMUTEX;
    if (readOnly) {
        // Read-only in every sense: a rollback-journal store is read under
        // SQLite's shared lock and needs no file beside it. Only a closed
        // store of an earlier version, still marked for a write-ahead log it
        // no longer has, is read as immutable (its mode would want a -shm).
        flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
        const bool immutable = ReadStoreHeader(fd).walMode && !Exists(path + "-wal");
        name = "file:" + UriPath(path) + "?mode=ro" + (immutable ? "&immutable=1" : "");
    } else {
        flags |= SQLITE_OPEN_READWRITE;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(name.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        const Result why = SqliteFailure(db, MessageId::LineRecordsUnusable, std::string());
        Result failed = Result::Fail(MessageId::LineRecordsUnusable, refusal(why.message()), std::string(), why.source(),
                                     why.number());
        sqlite3_close_v2(db);
        ::close(fd);
        if (create) ::unlink(path.c_str());
        return failed;
    }
    std::unique_ptr<SqliteRecordsStore> store(new SqliteRecordsStore(db, path, fd, readOnly));
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    const auto refuseOpened = [&](const Result& why) {
        Result refused = Result::Fail(MessageId::LineRecordsUnusable, refusal(why.message()), why.detail(),
                                      why.source(), why.number());
        store.reset();
        if (create) ::unlink(path.c_str());
        return refused;
    };
    const MessageId code = MessageId::LineRecordsUnusable;
    if (!readOnly && sqlite3_db_readonly(db, "main") == 1) return refuseOpened(Result::Fail(code, std::string(MessageText(MessageId::LineStoreReadOnly))));
    // Any first read tells a file that is not a database.
    if (Result r = store->exec("SELECT count(*) FROM sqlite_master", code); !r) return refuseOpened(r);
    if (!create) {
        // Nothing is changed in a file until it has shown it is a records store.
        Statement has(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'");
        if (!has.ok() || has.step() != SQLITE_ROW) return refuseOpened(store->failure(code));
        if (has.integer(0) == 0)
            return refuseOpened(Result::Fail(code, std::string(MessageText(MessageId::LineStoreNotRecords))));
    }
    if (!readOnly) {
        // A store of an earlier version leaves write-ahead logging here: its
        // log is taken into the file and removed.
        Statement journal(db, "PRAGMA journal_mode=TRUNCATE");
        if (!journal.ok() || journal.step() != SQLITE_ROW) return refuseOpened(store->failure(code));
        if (journal.text(0) != "truncate")
            return refuseOpened(Result::Fail(code, "it is still open in write-ahead mode elsewhere (a station of an "
                                                   "earlier version); stop that station first"));
        // An audit trail must survive a power cut as committed: sync every
        // commit unless a step says otherwise (see complete()).
        if (Result r = store->exec("PRAGMA synchronous=FULL", code); !r) return refuseOpened(r);
    }
    if (Result r = store->migrate(); !r) return refuseOpened(r);
    if (!readOnly) {
        if (Result r = store->giveIdentity(); !r) return refuseOpened(r);
        store->settle();  // an empty journal a killed or moved-away run left
    }
    if (Result r = store->exec("PRAGMA foreign_keys=ON", code); !r) return refuseOpened(r);
    return std::unique_ptr<RecordsStore>(std::move(store));
}

Result SqliteRecordsStore::migrate() {
    const MessageId code = MessageId::LineRecordsUnusable;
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
    if (v == kSchemaVersion) return {};
    if (v == -2) return Result::Fail(code, std::string(MessageText(MessageId::LineStoreNotRecords)));
    if (v == -3)
        return Result::Fail(code, std::string(MessageText(MessageId::LineStoreSchemaDamaged)));
    if (v == -1) return failure(code, "cannot read its schema version");
    if (v > kSchemaVersion)
        return Result::Fail(code, FormatMessage(MessageId::LineStoreNewerSchema, static_cast<long long>(found)));
    if (readOnly_ || sqlite3_db_readonly(db_, "main") == 1)
        return Result::Fail(code, std::string(MessageText(MessageId::LineStoreReadOnlyOld)));
    // A step may rebuild a table that others reference; the references are
    // checked as a whole before the commit instead.
    if (Result r = exec("PRAGMA foreign_keys=OFF", code); !r) return r;
    struct KeysBackOn {
        SqliteRecordsStore& store;
        ~KeysBackOn() { (void)store.exec("PRAGMA foreign_keys=ON", MessageId::LineRecordsUnusable); }
    } keysBackOn{*this};
    if (Result r = begin(code); !r) return r;
    const auto abandon = [&](Result why) {
        rollback();
        return why;
    };
    v = version();  // another station may have done it meanwhile
    if (v == -1) return abandon(failure(code, "cannot read its schema version"));
    if (v < 0) return abandon(Result::Fail(code, "its schema_version table is damaged"));
    for (; v < kSchemaVersion; ++v) {
        if (Result r = exec(kMigrations[v], code); !r) return abandon(r);
        Statement set(db_, "UPDATE schema_version SET version = ?");
        set.bind(1, v + 1);
        if (!set.ok() || set.step() != SQLITE_DONE) return abandon(failure(code, "cannot record the schema version"));
    }
    {
        Statement check(db_, "PRAGMA foreign_key_check");
        if (!check.ok() || check.step() != SQLITE_DONE)
            return abandon(failure(code, "its records no longer match their batches and keys"));
    }
    if (Result r = exec("COMMIT", code); !r) return abandon(r);
    return {};
}

ResultOr<int> SqliteRecordsStore::markInterrupted() { return markRuns({}); }

ResultOr<int> SqliteRecordsStore::recoverStation(const std::string& station) { return markRuns(station); }

ResultOr<int> SqliteRecordsStore::markRuns(const std::optional<std::string>& station) {
    const MessageId code = MessageId::LineInterruptedCheckFailed;
    if (Result r = begin(code); !r) return r;
    const auto abandon = [&](Result why) {
        rollback();
        return why;
    };
    int marked = 0;
    {
        // A station named by the operator: all its runs, unless one is seen alive here.
        Statement runs(db_, station ? "SELECT id, pid, boot_id, process_start, pid_ns, machine_id, station FROM batches b"
                                      " WHERE station = ? AND EXISTS (SELECT 1 FROM tokens t WHERE t.batch = b.id AND"
                                      " t.status = 'pending')"
                                    : "SELECT id, pid, boot_id, process_start, pid_ns, machine_id, station FROM batches b"
                                      " WHERE EXISTS (SELECT 1 FROM tokens t WHERE t.batch = b.id AND t.status ="
                                      " 'pending')");
        if (station) runs.bind(1, *station);
        std::vector<int64_t> dead;
        const std::string local = HostName();
        const std::string boot = CurrentProcess().bootId;
        int rc = SQLITE_ROW;
        while (runs.ok() && (rc = runs.step()) == SQLITE_ROW) {
            const RunIdentity run{runs.integer(1), runs.text(2), runs.integer(3), runs.text(4), runs.text(5), runs.text(6)};
            const RunLiveness judged = JudgeRun(run, local);
            if (station && judged == RunLiveness::Alive)
                return abandon(Result::Fail(MessageId::LineRecoverRefused,
                                            "a run of station '" + *station + "' still works on this machine (process " +
                                                std::to_string(runs.integer(1)) + ")"));
            // Running now on this very kernel, in a PID namespace we cannot see into: perhaps alive.
            if (station && judged == RunLiveness::Unknown && !run.bootId.empty() && run.bootId == boot)
                return abandon(Result::Fail(
                    MessageId::LineRecoverRefused,
                    "a run of station '" + *station + "' (process " + std::to_string(runs.integer(1)) +
                        " in another PID namespace of this machine) may still work; recover it from there"));
            if (station || judged == RunLiveness::Gone) dead.push_back(runs.integer(0));
        }
        if (!runs.ok() || rc != SQLITE_DONE) return abandon(failure(code, "cannot look for interrupted records"));
        for (int64_t batch : dead) {
            for (const bool touched : {true, false}) {
                Statement mark(db_, touched ? "UPDATE tokens SET status = 'interrupted', message = ? WHERE batch = ? "
                                              "AND status = 'pending' AND token_id IS NOT NULL"
                                            : "UPDATE tokens SET status = 'interrupted', message = ? WHERE batch = ? "
                                              "AND status = 'pending' AND token_id IS NULL");
                mark.bind(1, std::string(touched ? kInterruptedMessage : kUnusedMessage)).bind(2, batch);
                if (!mark.ok() || mark.step() != SQLITE_DONE) return abandon(failure(code, "cannot mark interrupted records"));
                marked += sqlite3_changes(db_);
            }
        }
    }
    if (Result r = exec("COMMIT", code); !r) return abandon(r);
    return marked;
}

ResultOr<int64_t> SqliteRecordsStore::beginBatch(const std::string& projectHash, const std::string& options,
                                                 const std::string& station, const std::string& name,
                                                 const std::string& sharedOptions) {
    const MessageId code = MessageId::LineBatchFailed;
    const auto runId = NewRunId();
    if (!runId) return Result::Fail(code, "no random bytes from the operating system");
    const RunIdentity me = CurrentProcess();
    const std::string now = IsoTimeUtc(std::time(nullptr));
    if (Result r = begin(code); !r) return r;
    const auto abandon = [&](Result why) {
        rollback();
        return why;
    };
    if (!name.empty()) {
        // The first station makes the named batch; the others join only the same project and options.
        Statement make(db_, "INSERT OR IGNORE INTO named_batches(name, project_hash, options, created, station)"
                            " VALUES(?, ?, ?, ?, ?)");
        make.bind(1, name).bind(2, projectHash).bind(3, sharedOptions).bind(4, now).bind(5, station);
        if (!make.ok() || make.step() != SQLITE_DONE) return abandon(failure(code, "cannot start a batch"));
        Statement read(db_, "SELECT project_hash, options, station FROM named_batches WHERE name = ?");
        read.bind(1, name);
        if (!read.ok() || read.step() != SQLITE_ROW) return abandon(failure(code, "cannot start a batch"));
        if (read.text(0) != projectHash || read.text(1) != sharedOptions)
            return abandon(Result::Fail(MessageId::LineBatchJoinRefused,
                                        BatchMismatchText(name, read.text(0), read.text(1), read.text(2), projectHash,
                                                          sharedOptions)));
        // Two live runs under one station name would add up in the report as one station.
        Statement same(db_, "SELECT id, pid, boot_id, process_start, pid_ns, machine_id, station FROM batches WHERE"
                            " name = ? AND station = ?");
        same.bind(1, name).bind(2, station);
        int rc = SQLITE_ROW;
        while (same.ok() && (rc = same.step()) == SQLITE_ROW) {
            const RunIdentity run{same.integer(1), same.text(2), same.integer(3), same.text(4), same.text(5), same.text(6)};
            // An earlier run of this very process has ended: one process runs one line at a time.
            const bool thisProcess = run.pid == me.pid && run.bootId == me.bootId && run.pidNamespace == me.pidNamespace;
            if (!thisProcess && JudgeRun(run, HostName()) == RunLiveness::Alive)
                return abandon(Result::Fail(MessageId::LineBatchJoinRefused,
                                            StationTakenText(station, name, same.integer(0))));
        }
        if (!same.ok() || rc != SQLITE_DONE) return abandon(failure(code, "cannot start a batch"));
    }
    Statement insert(db_,
                     "INSERT INTO batches(project_hash, options, started, station, pid, boot_id, process_start, run_id,"
                     " pid_ns, machine_id, name) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, projectHash).bind(2, options).bind(3, now).bind(4, station);
    insert.bind(5, me.pid).bind(6, me.bootId).bind(7, me.processStart).bind(8, *runId).bind(9, me.pidNamespace);
    insert.bind(10, me.machineId).bind(11, name);
    if (!insert.ok() || insert.step() != SQLITE_DONE) return abandon(failure(code, "cannot start a batch"));
    const auto id = static_cast<int64_t>(sqlite3_last_insert_rowid(db_));
    if (Result r = exec("COMMIT", code); !r) return abandon(r);
    runId_ = *runId;
    station_ = station;
    return id;
}

Result SqliteRecordsStore::unlockKeys(std::string_view password) {
    const MessageId code = MessageId::LineRecordsKeysFailed;
    vault_.lock();
    if (password.empty()) return Result::Fail(MessageId::LineRecordsPasswordEmpty, "the records password must not be empty");
    const auto stored = [&](KeyProtection& out) {
        Statement s(db_, "SELECT salt, iterations, check_value FROM key_protection WHERE id = 1");
        if (!s.ok() || s.step() != SQLITE_ROW) return false;
        out.salt = s.blob(0);
        out.iterations = static_cast<uint32_t>(s.integer(1));
        out.check = s.blob(2);
        return true;
    };
    KeyProtection protection;
    if (!stored(protection)) {
        if (readOnly_) return Result::Fail(code, "the store holds no per-token keys (no records password was ever set)");
        // First use: derive outside the write lock, then keep ours unless another station was quicker.
        if (Result r = vault_.create(password, protection); !r) return r;
        Statement insert(db_, "INSERT OR IGNORE INTO key_protection(id, salt, iterations, check_value) VALUES(1, ?, ?, ?)");
        insert.bindBlob(1, protection.salt.data(), protection.salt.size()).bind(2, int64_t{protection.iterations});
        insert.bindBlob(3, protection.check.data(), protection.check.size());
        if (!insert.ok() || insert.step() != SQLITE_DONE) {
            vault_.lock();
            return failure(code, "cannot store the key protection");
        }
        if (sqlite3_changes(db_) == 1) return {};
        vault_.lock();
        if (!stored(protection)) return failure(code, "cannot read the key protection");
    }
    return vault_.open(password, protection);
}

ResultOr<Reservation> SqliteRecordsStore::reserve(int64_t batch, std::optional<uint64_t> from, uint64_t maxSerial,
                                                  std::optional<uint32_t> tokenId, const std::string& label,
                                                  const std::vector<TokenKey>& keys,
                                                  const std::optional<DataOrigin>& data) {
    const MessageId code = MessageId::LineRecordWriteFailed;
    if (!keys.empty() && !vault_.isOpen()) return Result::Fail(code, "per-token keys need the records password");
    // The reservation is synced before the token is touched: a power cut can
    // lose nothing that a token already carries.
    if (Result r = begin(code); !r) return r;
    const auto abandon = [&](Result why) {
        rollback();
        return why;
    };
    Reservation r;
    if (from) {
        // A serial given back below the mark goes first; else the mark, or
        // the first unused above it where it is used (by another series).
        std::optional<uint64_t> givenBack;
        for (;;) {
            Statement first(db_, "SELECT serial, EXISTS (SELECT 1 FROM tokens t WHERE t.serial = g.serial) FROM"
                                 " serial_gaps g WHERE serial >= ? ORDER BY serial LIMIT 1");
            first.bind(1, static_cast<int64_t>(*from));
            const int rc = first.step();
            if (!first.ok() || (rc != SQLITE_ROW && rc != SQLITE_DONE)) return abandon(failure(code, "cannot reserve a serial"));
            if (rc == SQLITE_DONE) break;
            if (first.integer(1) == 0) {
                givenBack = static_cast<uint64_t>(first.integer(0));
                break;
            }
            Statement stale(db_, "DELETE FROM serial_gaps WHERE serial = ?");
            stale.bind(1, first.integer(0));
            if (!stale.ok() || stale.step() != SQLITE_DONE) return abandon(failure(code, "cannot reserve a serial"));
        }
        Statement marked(db_, "SELECT next FROM serial_marks WHERE start = ?");
        marked.bind(1, static_cast<int64_t>(*from));
        const int mrc = marked.step();
        if (!marked.ok() || (mrc != SQLITE_ROW && mrc != SQLITE_DONE)) return abandon(failure(code, "cannot reserve a serial"));
        const uint64_t mark = mrc == SQLITE_ROW ? static_cast<uint64_t>(marked.integer(0)) : *from;
        uint64_t candidate = givenBack && *givenBack < mark ? *givenBack : mark;
        Statement used(db_, "SELECT 1 FROM tokens WHERE serial = ?");
        used.bind(1, static_cast<int64_t>(candidate));
        const int rc = used.step();
        if (!used.ok() || (rc != SQLITE_ROW && rc != SQLITE_DONE)) return abandon(failure(code, "cannot reserve a serial"));
        bool noneLeft = false;
        if (rc == SQLITE_ROW) {
            // The first gap above: a used serial whose successor is free. The
            // successor is taken here, not in SQL, where the largest serial
            // plus one would leave the integers.
            Statement gap(db_,
                          "SELECT min(serial) FROM tokens t WHERE serial >= ? AND (serial = 9223372036854775807 OR"
                          " NOT EXISTS (SELECT 1 FROM tokens u WHERE u.serial = t.serial + 1))");
            gap.bind(1, static_cast<int64_t>(candidate));
            if (!gap.ok() || gap.step() != SQLITE_ROW || gap.null(0)) return abandon(failure(code, "cannot reserve a serial"));
            const auto lastUsed = static_cast<uint64_t>(gap.integer(0));
            noneLeft = lastUsed >= maxSerial;
            candidate = noneLeft ? maxSerial : lastUsed + 1;
        }
        if (noneLeft || candidate > maxSerial)
            return abandon(Result::Fail(MessageId::LineSerialsExhausted,
                                        "no unused serial up to " + std::to_string(maxSerial) + " is left"));
        r.serial = candidate;
        Statement taken(db_, "DELETE FROM serial_gaps WHERE serial = ?");
        taken.bind(1, static_cast<int64_t>(candidate));
        if (!taken.ok() || taken.step() != SQLITE_DONE) return abandon(failure(code, "cannot reserve a serial"));
        if (candidate >= mark) {
            Statement advance(db_, "INSERT INTO serial_marks(start, next) VALUES(?, ?) ON CONFLICT(start) DO UPDATE SET"
                                   " next = max(next, excluded.next)");
            const uint64_t next = candidate < static_cast<uint64_t>(INT64_MAX) ? candidate + 1 : candidate;
            advance.bind(1, static_cast<int64_t>(*from)).bind(2, static_cast<int64_t>(next));
            if (!advance.ok() || advance.step() != SQLITE_DONE) return abandon(failure(code, "cannot reserve a serial"));
        }
    }
    Statement insert(db_,
                     "INSERT INTO tokens(batch, token_id, serial, label, time, station, status, data_hash, data_row)"
                     " VALUES(?, ?, ?, ?, ?, ?, 'pending', ?, ?)");
    insert.bind(1, batch);
    if (tokenId) insert.bind(2, int64_t{*tokenId});
    else insert.bindNull(2);
    if (r.serial) insert.bind(3, static_cast<int64_t>(*r.serial));
    else insert.bindNull(3);
    insert.bind(4, label).bind(5, IsoTimeUtc(std::time(nullptr))).bind(6, station_.empty() ? LocalStation() : station_);
    insert.bind(7, data ? data->hash : std::string());
    if (data) insert.bind(8, data->row);
    else insert.bindNull(8);
    if (!insert.ok() || insert.step() != SQLITE_DONE) return abandon(failure(code, "cannot write the token's record"));
    r.record = sqlite3_last_insert_rowid(db_);
    for (const TokenKey& k : keys) {
        const auto sealed = vault_.seal(r.record, k);
        if (!sealed) return abandon(sealed.result());
        Statement put(db_, "INSERT INTO token_keys(token, password, nonce, sealed) VALUES(?, ?, ?, ?)");
        put.bind(1, r.record).bind(2, int64_t{k.password}).bindBlob(3, sealed->nonce.data(), sealed->nonce.size());
        put.bindBlob(4, sealed->sealed.data(), sealed->sealed.size());
        if (!put.ok() || put.step() != SQLITE_DONE) return abandon(failure(code, "cannot write a token key"));
    }
    if (Result c = exec("COMMIT", code); !c) return abandon(c);
    return r;
}

Result SqliteRecordsStore::claim(int64_t record, uint32_t tokenId) {
    const MessageId code = MessageId::LineRecordWriteFailed;
    // Synced (every commit is): the token is written next, and after a power
    // cut its record must name it, or a token carrying the serial is recorded
    // as none.
    if (Result r = begin(code); !r) return r;
    Statement update(db_, "UPDATE tokens SET token_id = ? WHERE id = ? AND status = 'pending'");
    update.bind(1, int64_t{tokenId}).bind(2, record);
    if (!update.ok() || update.step() != SQLITE_DONE) {
        Result why = failure(code, "cannot write the token's ID into its record");
        rollback();
        return why;
    }
    if (sqlite3_changes(db_) != 1) {
        rollback();
        return Result::Fail(code, "the token's record is no longer pending");
    }
    return commit(code);
}

Result SqliteRecordsStore::drop(int64_t record, bool reservedAhead, MessageId code) {
    // A status update, as on the server, where a station may not delete: the
    // serial is given back (NULL) and the keys blanked; the row stays.
    if (Result r = begin(code); !r) return r;
    const std::string which = reservedAhead ? "token_id IS NULL" : "token_id IS NOT NULL";
    const std::string keysSql = "UPDATE token_keys SET nonce = x'', sealed = x'' WHERE token = ? AND EXISTS (SELECT 1"
                                " FROM tokens WHERE id = ? AND status = 'pending' AND " + which + ")";
    const std::string tokenSql = std::string("UPDATE tokens SET status = ?, message = ? || coalesce(serial, '-') || ?,"
                                             " serial = NULL WHERE id = ? AND status = 'pending' AND ") + which;
    Statement keys(db_, keysSql.c_str());
    keys.bind(1, record).bind(2, record);
    Statement token(db_, tokenSql.c_str());
    token.bind(1, std::string(reservedAhead ? "discarded" : "withdrawn"));
    token.bind(2, std::string(reservedAhead ? kDiscardedBefore : kWithdrawnBefore));
    token.bind(3, std::string(reservedAhead ? kDiscardedAfter : kWithdrawnAfter)).bind(4, record);
    if (!keys.ok() || keys.step() != SQLITE_DONE || !token.ok() || token.step() != SQLITE_DONE) {
        Result why = failure(code, "cannot drop an unused record");
        rollback();
        return why;
    }
    return commit(code);
}

Result SqliteRecordsStore::discard(int64_t record) { return drop(record, true, MessageId::LineRecordWriteFailed); }

Result SqliteRecordsStore::withdraw(int64_t record) { return drop(record, false, MessageId::LineNotNewWithdrawFailed); }

Result SqliteRecordsStore::complete(int64_t record, RecordStatus status, const std::string& step,
                                    const std::string& message, int64_t durationMs) {
    const MessageId code = MessageId::LineRecordCompleteFailed;
    // Committed before the line says "ok"; its sync is carried by the next
    // reservation's or the store's close, which keeps the line's own time
    // inside a token small. A power cut before then leaves the record
    // pending, which the next run marks interrupted: an explained gap.
    if (Result r = begin(code, false); !r) return r;
    Statement update(db_,
                     "UPDATE tokens SET status = ?, step = ?, message = ?, duration_ms = ? WHERE id = ? AND status = "
                     "'pending'");
    update.bind(1, std::string(StatusName(status))).bind(2, step).bind(3, message).bind(4, durationMs).bind(5, record);
    if (!update.ok() || update.step() != SQLITE_DONE) {
        Result why = failure(code, "cannot complete the token's record");
        rollback();
        return why;
    }
    if (sqlite3_changes(db_) != 1) {
        rollback();
        return Result::Fail(code, "the token's record is no longer pending");
    }
    return commit(code);
}

ResultOr<std::vector<TokenRecord>> SqliteRecordsStore::query(const std::string& where, int64_t value, bool haveValue,
                                                           bool dropped) {
    const std::string sql =
        std::string("SELECT id, batch, token_id, serial, label, time, station, status, step, message, duration_ms,"
                    " data_hash, data_row FROM tokens WHERE status ") +
        (dropped ? "IN" : "NOT IN") + " ('discarded', 'withdrawn') " + where + " ORDER BY id";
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
        r.status = StatusFromName(s.text(7));
        r.step = s.text(8);
        r.message = s.text(9);
        r.durationMs = s.integer(10);
        r.dataHash = s.text(11);
        if (!s.null(12)) r.dataRow = s.integer(12);
        out.push_back(std::move(r));
    }
    if (!s.ok() || rc != SQLITE_DONE) return failure(MessageId::LineRecordsReadFailed, "cannot read the records");
    return out;
}

ResultOr<std::vector<int64_t>> SqliteRecordsStore::doneDataRows(const std::string& dataHash) {
    Statement s(db_,
                "SELECT DISTINCT data_row FROM tokens WHERE data_hash = ? AND data_row IS NOT NULL AND status IN "
                "('ok', 'not-verified', 'unconfirmed') ORDER BY data_row");
    s.bind(1, dataHash);
    std::vector<int64_t> rows;
    int rc = SQLITE_ROW;
    while (s.ok() && (rc = s.step()) == SQLITE_ROW) rows.push_back(s.integer(0));
    if (!s.ok() || rc != SQLITE_DONE) return failure(MessageId::LineRowsUnreadable, "cannot read which data rows are done");
    return rows;
}

ResultOr<std::vector<TokenRecord>> SqliteRecordsStore::records(std::optional<int64_t> batch) {
    return batch ? query("AND batch = ?", *batch, true) : query("", 0, false);
}

ResultOr<std::vector<TokenRecord>> SqliteRecordsStore::givenBack(std::optional<int64_t> batch) {
    return batch ? query("AND batch = ?", *batch, true, true) : query("", 0, false, true);
}

ResultOr<std::vector<TokenRecord>> SqliteRecordsStore::recordsBySerial(uint64_t serial) {
    return query("AND serial = ?", static_cast<int64_t>(serial), true);
}

ResultOr<std::vector<TokenRecord>> SqliteRecordsStore::recordsByTokenId(uint32_t tokenId) {
    return query("AND token_id = ?", int64_t{tokenId}, true);
}

ResultOr<BatchRecord> SqliteRecordsStore::batch(int64_t id) {
    Statement s(db_, "SELECT id, project_hash, options, started, station, run_id, name FROM batches WHERE id = ?");
    s.bind(1, id);
    if (!s.ok() || s.step() != SQLITE_ROW) return failure(MessageId::LineRecordsReadFailed, "no batch " + std::to_string(id));
    return BatchRecord{s.integer(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5), s.text(6)};
}

ResultOr<std::vector<BatchRecord>> SqliteRecordsStore::batches() {
    Statement s(db_, "SELECT id, project_hash, options, started, station, run_id, name FROM batches ORDER BY id");
    std::vector<BatchRecord> out;
    int rc = SQLITE_ROW;
    while (s.ok() && (rc = s.step()) == SQLITE_ROW)
        out.push_back(BatchRecord{s.integer(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5), s.text(6)});
    if (!s.ok() || rc != SQLITE_DONE) return failure(MessageId::LineRecordsReadFailed, "cannot read the batches");
    return out;
}

ResultOr<std::vector<TokenKey>> SqliteRecordsStore::keys(int64_t record) {
    const MessageId code = MessageId::LineRecordsReadFailed;
    if (!vault_.isOpen()) return Result::Fail(code, "the keys need the records password");
    Statement s(db_, "SELECT password, nonce, sealed FROM token_keys WHERE token = ? ORDER BY password");
    s.bind(1, record);
    std::vector<TokenKey> out;
    int rc = SQLITE_ROW;
    while (s.ok() && (rc = s.step()) == SQLITE_ROW) {
        auto key = vault_.unseal(record, static_cast<uint8_t>(s.integer(0)), SealedKey{s.blob(1), s.blob(2)});
        if (!key) return key.result();
        out.push_back(*key);
    }
    if (!s.ok() || rc != SQLITE_DONE) return failure(code, "cannot read the keys");
    return out;
}

Result SqliteRecordsStore::recordExport(const ExportRecord& e) {
    const MessageId code = MessageId::LineRecordWriteFailed;
    if (Result r = begin(code); !r) return r;
    Statement insert(db_, "INSERT INTO exports(time, batch, subject, fingerprint, station, tokens) VALUES(?, ?, ?, ?, ?, ?)");
    insert.bind(1, e.time).bind(2, e.batch).bind(3, e.subject).bind(4, e.fingerprint).bind(5, e.station);
    insert.bind(6, e.tokens);
    if (!insert.ok() || insert.step() != SQLITE_DONE) {
        Result why = failure(code, "cannot record the export");
        rollback();
        return why;
    }
    return commit(code);
}

ResultOr<std::vector<ExportRecord>> SqliteRecordsStore::exports() {
    Statement s(db_, "SELECT id, time, batch, subject, fingerprint, station, tokens FROM exports ORDER BY id");
    std::vector<ExportRecord> out;
    int rc = SQLITE_ROW;
    while (s.ok() && (rc = s.step()) == SQLITE_ROW)
        out.push_back(ExportRecord{s.integer(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5), s.integer(6)});
    if (!s.ok() || rc != SQLITE_DONE) return failure(MessageId::LineRecordsReadFailed, "cannot read the exports");
    return out;
}

}  // namespace brevon::line
