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
#include "line/records_schema.h"
#include "line/stations.h"
#include "platform/files.h"

namespace brevon::line {

namespace {

// SQLite's write lock is not handed out in turn: with sixteen stations
// reserving back to back one of them waited over 2 s while the others took
// the lock again and again. A station on the server waits 9 s for a lock.
constexpr int kBusyTimeoutMs = 8000;

// A prepared statement that finalises itself.
class Statement {
public:
    Statement(sqlite3* db, std::string_view sql) {
        rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    }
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
    // The seam's values, from the first '?' on; an empty blob is a blob, not NULL.
    void bind(const std::vector<SqlValue>& values) {
        for (size_t i = 0; i < values.size(); ++i) {
            const int at = static_cast<int>(i) + 1;
            const SqlValue& v = values[i];
            if (const auto* n = std::get_if<int64_t>(&v)) bind(at, *n);
            else if (const auto* t = std::get_if<std::string>(&v)) bind(at, *t);
            else if (const auto* b = std::get_if<std::vector<uint8_t>>(&v))
                b->empty() ? (void)sqlite3_bind_zeroblob(stmt_, at, 0) : (void)bindBlob(at, b->data(), b->size());
            else bindNull(at);
        }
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

// The row a statement stands on, as the shared store reads it.
class StatementRow final : public SqlRow {
public:
    explicit StatementRow(const Statement& s) : s_(s) {}
    bool null(int c) const override { return s_.null(c); }
    int64_t integer(int c) const override { return s_.integer(c); }
    std::string text(int c) const override { return s_.text(c); }
    std::vector<uint8_t> bytes(int c) const override { return s_.blob(c); }

private:
    const Statement& s_;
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

bool IoFailure(int primary) {
    return primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN || primary == SQLITE_FULL ||
           primary == SQLITE_NOLFS || primary == SQLITE_PROTOCOL;
}

}  // namespace

// SQLite's own text, plus the operating system's reason where there is one
// (a full disk reaches SQLite as a bare "disk I/O error"); the number is the
// system's errno then, else SQLite's extended code.
Result SqliteFailure(sqlite3* db, MessageId code, const std::string& what, const char* message) {
    std::string words = message != nullptr ? message : (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    // The one engine word an operator meets on a wrong file: said in ours.
    if (db != nullptr && (sqlite3_extended_errcode(db) & 0xFF) == SQLITE_NOTADB)
        words = MessageText(MessageId::LineStoreNotDatabase);
    // The system's errno belongs to I/O failures only: SQLite keeps the last
    // one it saw, and a constraint failure after an earlier I/O hiccup is no I/O failure.
    const int primary = db != nullptr ? sqlite3_extended_errcode(db) & 0xFF : SQLITE_NOMEM;
    int err = IoFailure(primary) ? sqlite3_system_errno(db) : 0;
    // A journal's write that found the disk full reaches SQLite's caller
    // without the system's errno; it is that errno all the same.
    if (err == 0 && primary == SQLITE_FULL) err = ENOSPC;
    if (err != 0) words += std::string(" (") + std::strerror(err) + ")";
    const ErrorSource source = err != 0 ? ErrorSource::System : ErrorSource::Sqlite;
    const int number = err != 0 ? err : (db != nullptr ? sqlite3_extended_errcode(db) : SQLITE_NOMEM);
    if (what.empty()) return Result::Fail(code, std::move(words), std::string(), source, number);
    return Result::Fail(code, what, std::move(words), source, number);
}

namespace {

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

JournalState StateOf(const std::string& journal) {
    struct stat st {};
    if (::lstat(journal.c_str(), &st) != 0) return {};
    return JournalState{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

// Why the journal beside the store may not be played into it, if it may
// not: judged again while it changes (a live writer's changes or goes; one
// left behind stays as it is).
std::optional<std::string> JournalRefusal(const std::string& journal, int storeFd, const StoreHeader& store,
                                          bool readOnly) {
    JournalState seen;
    int sameForeign = 0;
    for (int waited = 0; waited < kBusyTimeoutMs; waited += 10) {
        if (WriterActive(storeFd)) {
            sameForeign = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        const JournalState now = StateOf(journal);
        if (!now.exists) return std::nullopt;
        const int fd = ::open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            if (errno == ENOENT) return std::nullopt;
            return FormatMessage(MessageId::LineStoreJournalUnreadable, journal.c_str(), std::strerror(errno));
        }
        struct stat st {};
        const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        const JournalPairing pairing = regular ? JudgeJournal(fd, storeFd, store) : JournalPairing::Foreign;
        ::close(fd);
        if (pairing == JournalPairing::None) return std::nullopt;
        if (pairing == JournalPairing::Ours) {
            if (!readOnly || WriterActive(storeFd)) return std::nullopt;
            return FormatMessage(MessageId::LineStoreWriterStopped, journal.c_str());
        }
        sameForeign = now == seen ? sameForeign + 1 : 1;
        seen = now;
        if (sameForeign >= 3) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Foreign when last judged, whether or not it kept changing: never played into this store.
    if (sameForeign > 0) return FormatMessage(MessageId::LineStoreForeignJournal, journal.c_str());
    return std::nullopt;  // a writer held the store throughout: its journal is live
}

// Refuses a store beside which lies a companion file that is not its own:
// SQLite would otherwise replay it over this store. A live writer's journal
// is left alone (it is its own, and it changes).
Result CheckCompanions(const std::string& path, int storeFd, bool readOnly, const std::string& refusal) {
    const auto refuse = [&](const std::string& why) { return Result::Fail(MessageId::LineRecordsUnusable, refusal + why); };
    const StoreHeader store = ReadStoreHeader(storeFd);
    const std::string wal = path + "-wal";
    const std::string journal = path + "-journal";
    if (Exists(wal)) {
        if (!store.walMode) return refuse(FormatMessage(MessageId::LineStoreForeignWal, wal.c_str()));
        if (readOnly) return refuse(FormatMessage(MessageId::LineStoreRecordsInWal, wal.c_str()));
    }
    if (!Exists(journal)) return {};
    if (!store.database) return refuse(FormatMessage(MessageId::LineStoreJournalNoDatabase, journal.c_str()));
    if (const auto why = JournalRefusal(journal, storeFd, store, readOnly)) return refuse(*why);
    return {};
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
    : SqlRecordsStore(readOnly), db_(db), path_(std::move(path)), fd_(fd) {}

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
        return Result::Fail(code, FormatMessage(MessageId::LineStoreMoved, path_.c_str()));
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
    if (err != 0) return Result::FailErrno(code, FormatMessage(MessageId::LineStoreJournalSync, path_.c_str()), err);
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
    if (!RandomIdentity(first, second)) return Result::Fail(code, std::string(MessageText(MessageId::LineStoreNoRandom)));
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

namespace {

// A refusal to use the store at `path`, `why` after the catalogue's words.
Result Refused(const std::string& path, const Result& why) {
    return Result::Fail(MessageId::LineRecordsUnusable,
                        FormatMessage(MessageId::LineStoreFileUnusable, path.c_str(), why.message().c_str()),
                        why.detail(), why.source(), why.number());
}

Result Refused(const std::string& path, const std::string& why) {
    return Refused(path, Result::Fail(MessageId::LineRecordsUnusable, why));
}

// A new store's file, made here, exclusively, so a store appears only where one was asked for.
Result MakeStoreFile(const std::string& path) {
    // A companion without its store is a moved or deleted store's: a new
    // store under that name would be paired with it.
    // (An empty journal, the end of a write, holds nothing.)
    for (const char* suffix : {"-journal", "-wal"})
        if (NonEmpty(path + suffix))
            return Refused(path, FormatMessage(MessageId::LineStoreCompanionAlone, (path + suffix).c_str()));
    const int made = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (made < 0) {
        const int err = errno;
        return Refused(path, Result::Fail(MessageId::LineRecordsUnusable,
                                          FormatMessage(MessageId::LineStoreCannotCreate, ErrnoReason(err, path).c_str()),
                                          std::string(), ErrorSource::System, err));
    }
    ::close(made);
    return {};
}

// The store's descriptor: a regular file like every other file the program
// reads (a FIFO or a device is refused before SQLite touches it), with no
// companion beside it that is not its own.
ResultOr<int> OpenStoreFile(const std::string& path, bool create, bool readOnly) {
    platform::OpenOptions options;
    auto opened = platform::OpenRegularFile(path, options);
    if (!opened) return Refused(path, FileReason(opened.result(), path));
    platform::RegularFile& file = *opened;
    if (readOnly && file.size() == 0) return Refused(path, std::string(MessageText(MessageId::LineStoreEmpty)));
    const int fd = file.release();
    if (!create) {
        if (Result r = CheckCompanions(path, fd, readOnly, FormatMessage(MessageId::LineStoreFileUnusable, path.c_str(), ""));
            !r) {
            ::close(fd);
            return r;
        }
    }
    return fd;
}

// SQLite's connection to the store behind `fd`.
ResultOr<sqlite3*> OpenDatabase(const std::string& path, int fd, bool readOnly) {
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
        sqlite3_close_v2(db);
        return Refused(path, Result::Fail(MessageId::LineRecordsUnusable, why.message(), std::string(), why.source(),
                                          why.number()));
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    return db;
}

}  // namespace

ResultOr<std::unique_ptr<RecordsStore>> SqliteRecordsStore::Open(const std::string& path, OpenMode mode) {
    const bool exists = Exists(path);
    if (mode == OpenMode::Create && exists) return Refused(path, std::string(MessageText(MessageId::LineStoreFileExists)));
    if ((mode == OpenMode::MustExist || mode == OpenMode::ReadOnly) && !exists)
        return Result::Fail(MessageId::LineRecordsMissing,
                            FormatMessage(MessageId::LineStoreFileMissing, path.c_str(), path.c_str()));
    const bool create = !exists;
    const bool readOnly = mode == OpenMode::ReadOnly;
    if (create) {
        if (Result r = MakeStoreFile(path); !r) return r;
    }
    const auto fd = OpenStoreFile(path, create, readOnly);
    if (!fd) {
        if (create) ::unlink(path.c_str());
        return fd.result();
    }
    const auto db = OpenDatabase(path, *fd, readOnly);
    if (!db) {
        ::close(*fd);
        if (create) ::unlink(path.c_str());
        return db.result();
    }
    std::unique_ptr<SqliteRecordsStore> store(new SqliteRecordsStore(*db, path, *fd, readOnly));
    if (Result r = store->prepare(create); !r) {
        store.reset();
        if (create) ::unlink(path.c_str());
        return Refused(path, r);
    }
    return std::unique_ptr<RecordsStore>(std::move(store));
}

Result SqliteRecordsStore::prepare(bool create) {
    const MessageId code = MessageId::LineRecordsUnusable;
    if (!readOnly_ && sqlite3_db_readonly(db_, "main") == 1)
        return Result::Fail(code, std::string(MessageText(MessageId::LineStoreReadOnly)));
    // Any first read tells a file that is not a database.
    if (Result r = exec("SELECT count(*) FROM sqlite_master", code); !r) return r;
    if (!create) {
        // Nothing is changed in a file until it has shown it is a records store.
        Statement has(db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'");
        if (!has.ok() || has.step() != SQLITE_ROW) return failure(code);
        if (has.integer(0) == 0) return Result::Fail(code, std::string(MessageText(MessageId::LineStoreNotRecords)));
    }
    if (!readOnly_) {
        // A store of an earlier version leaves write-ahead logging here: its
        // log is taken into the file and removed.
        Statement journal(db_, "PRAGMA journal_mode=TRUNCATE");
        if (!journal.ok() || journal.step() != SQLITE_ROW) return failure(code);
        if (journal.text(0) != "truncate")
            return Result::Fail(code, std::string(MessageText(MessageId::LineStoreWalElsewhere)));
        // An audit trail must survive a power cut as committed: sync every
        // commit unless a step says otherwise (see complete()).
        if (Result r = exec("PRAGMA synchronous=FULL", code); !r) return r;
    }
    if (Result r = migrate(); !r) return r;
    if (!readOnly_) {
        if (Result r = giveIdentity(); !r) return r;
        settle();  // an empty journal a killed or moved-away run left
    }
    return exec("PRAGMA foreign_keys=ON", code);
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
    if (v == -1) return failure(code, std::string(MessageText(MessageId::LineStoreVersionUnreadable)));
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
    if (v == -1) return abandon(failure(code, std::string(MessageText(MessageId::LineStoreVersionUnreadable))));
    if (v < 0) return abandon(Result::Fail(code, std::string(MessageText(MessageId::LineStoreSchemaDamaged))));
    for (; v < kSchemaVersion; ++v) {
        if (Result r = exec(SchemaSteps()[v].sqlite, code); !r) return abandon(r);
        Statement set(db_, "UPDATE schema_version SET version = ?");
        set.bind(1, v + 1);
        if (!set.ok() || set.step() != SQLITE_DONE) return abandon(failure(code, std::string(MessageText(MessageId::LineStoreVersionUnwritable))));
    }
    {
        Statement check(db_, "PRAGMA foreign_key_check");
        if (!check.ok() || check.step() != SQLITE_DONE)
            return abandon(failure(code, std::string(MessageText(MessageId::LineStoreKeysMismatch))));
    }
    if (Result r = exec("COMMIT", code); !r) return abandon(r);
    return {};
}

// ---- the seam

Result SqliteRecordsStore::each(std::string_view sql, const std::vector<SqlValue>& params,
                                const std::function<void(const SqlRow&)>& row) {
    Statement s(db_, sql);
    s.bind(params);
    const StatementRow read(s);
    int rc = SQLITE_ROW;
    while (s.ok() && (rc = s.step()) == SQLITE_ROW) row(read);
    if (!s.ok() || rc != SQLITE_DONE) return failure(workCode_, std::string(MessageText(workWhat_)));
    return {};
}

ResultOr<int64_t> SqliteRecordsStore::change(std::string_view sql, const std::vector<SqlValue>& params) {
    Statement s(db_, sql);
    s.bind(params);
    if (!s.ok() || s.step() != SQLITE_DONE) return failure(workCode_, std::string(MessageText(workWhat_)));
    return int64_t{sqlite3_changes(db_)};
}

Result SqliteRecordsStore::work(SqlWork kind, MessageId code, MessageId what, const std::function<Result()>& body) {
    workCode_ = code;
    workWhat_ = what;
    // A read needs no transaction: each statement reads one committed state.
    if (kind == SqlWork::Read) return body();
    if (Result r = begin(code, kind != SqlWork::Unsynced); !r) return r;
    if (Result r = body(); !r) {
        rollback();
        return r;
    }
    return commit(code);
}

// ---- the reservation: in one immediate transaction, synced before the token is touched

ResultOr<std::optional<Reservation>> SqliteRecordsStore::reserveRecord(const Ask& ask) {
    const MessageId code = MessageId::LineRecordWriteFailed;
    // Synced before the token is touched: a power cut can lose nothing that a token already carries.
    std::optional<Reservation> reserved;
    Result r = work(SqlWork::Write, code, MessageId::LineStoreReserving, [&]() -> Result {
        std::optional<uint64_t> serial;
        if (ask.from) {
            auto found = findSerial(*ask.from, ask.maxSerial);
            if (!found) return found.result();
            if (!*found) return {};  // none left: nothing written, the commit changes nothing
            serial = *found;
        }
        auto record = insertRecord(ask, serial);
        if (!record) return record.result();
        reserved = Reservation{*record, serial};
        return {};
    });
    if (!r) return r;
    return reserved;
}

// The first unused serial from `from` (taken, and the mark moved past it),
// or nullopt when none up to maxSerial is left.
ResultOr<std::optional<uint64_t>> SqliteRecordsStore::findSerial(uint64_t from, uint64_t maxSerial) {
    // A serial given back below the mark goes first; else the mark, or
    // the first unused above it where it is used (by another series).
    std::optional<uint64_t> givenBack;
    for (bool stale = true; stale && !givenBack;) {
        std::optional<std::pair<int64_t, bool>> gap;
        if (Result r = each("SELECT serial, EXISTS (SELECT 1 FROM tokens t WHERE t.serial = g.serial) FROM serial_gaps g"
                            " WHERE serial >= ? ORDER BY serial LIMIT 1",
                            {static_cast<int64_t>(from)}, [&](const SqlRow& row) {
                                gap = std::pair(row.integer(0), row.integer(1) != 0);
                            });
            !r)
            return r;
        stale = gap && gap->second;
        if (gap && !stale) givenBack = static_cast<uint64_t>(gap->first);
        if (stale)
            if (auto gone = change("DELETE FROM serial_gaps WHERE serial = ?", {gap->first}); !gone) return gone.result();
    }
    std::optional<uint64_t> marked;
    if (Result r = each("SELECT next FROM serial_marks WHERE start = ?", {static_cast<int64_t>(from)},
                        [&](const SqlRow& row) { marked = static_cast<uint64_t>(row.integer(0)); });
        !r)
        return r;
    const uint64_t mark = marked.value_or(from);
    uint64_t candidate = givenBack && *givenBack < mark ? *givenBack : mark;
    bool used = false;
    if (Result r = each("SELECT 1 FROM tokens WHERE serial = ?", {static_cast<int64_t>(candidate)},
                        [&](const SqlRow&) { used = true; });
        !r)
        return r;
    if (used) {
        // The first gap above: a used serial whose successor is free. The
        // successor is taken here, not in SQL, where the largest serial
        // plus one would leave the integers.
        std::optional<uint64_t> lastUsed;
        if (Result r = each("SELECT min(serial) FROM tokens t WHERE serial >= ? AND (serial = 9223372036854775807 OR"
                            " NOT EXISTS (SELECT 1 FROM tokens u WHERE u.serial = t.serial + 1))",
                            {static_cast<int64_t>(candidate)}, [&](const SqlRow& row) {
                                if (!row.null(0)) lastUsed = static_cast<uint64_t>(row.integer(0));
                            });
            !r)
            return r;
        if (!lastUsed) return failure(workCode_, std::string(MessageText(workWhat_)));
        if (*lastUsed >= maxSerial) return std::optional<uint64_t>();
        candidate = *lastUsed + 1;
    }
    if (candidate > maxSerial) return std::optional<uint64_t>();
    if (Result r = takeSerial(from, candidate, mark); !r) return r;
    return std::optional<uint64_t>(candidate);
}

Result SqliteRecordsStore::takeSerial(uint64_t from, uint64_t serial, uint64_t mark) {
    if (auto taken = change("DELETE FROM serial_gaps WHERE serial = ?", {static_cast<int64_t>(serial)}); !taken)
        return taken.result();
    if (serial < mark) return {};
    const uint64_t next = serial < static_cast<uint64_t>(INT64_MAX) ? serial + 1 : serial;
    auto advanced = change("INSERT INTO serial_marks(start, next) VALUES(?, ?) ON CONFLICT(start) DO UPDATE SET"
                           " next = max(next, excluded.next)",
                           {static_cast<int64_t>(from), static_cast<int64_t>(next)});
    return advanced ? Result() : advanced.result();
}

// The pending record and its sealed keys; its ID.
ResultOr<int64_t> SqliteRecordsStore::insertRecord(const Ask& ask, std::optional<uint64_t> serial) {
    const auto orNull = [](const auto& v) { return v ? SqlValue(static_cast<int64_t>(*v)) : SqlValue(); };
    const std::optional<DataOrigin>& data = *ask.data;
    if (auto made = change("INSERT INTO tokens(batch, token_id, serial, label, time, station, status, data_hash,"
                           " data_row) VALUES(?, ?, ?, ?, ?, ?, 'pending', ?, ?)",
                           {ask.batch, orNull(ask.tokenId), orNull(serial), *ask.label,
                            IsoTimeUtc(std::time(nullptr)), stationName(), data ? data->hash : std::string(),
                            data ? SqlValue(data->row) : SqlValue()});
        !made)
        return made.result();
    const int64_t record = sqlite3_last_insert_rowid(db_);
    for (const TokenKey& k : *ask.keys) {
        const auto sealed = vault_.seal(record, k);
        if (!sealed) return sealed.result();
        if (auto put = change("INSERT INTO token_keys(token, password, nonce, sealed) VALUES(?, ?, ?, ?)",
                              {record, int64_t{k.password}, sealed->nonce, sealed->sealed});
            !put)
            return put.result();
    }
    return record;
}

}  // namespace brevon::line
