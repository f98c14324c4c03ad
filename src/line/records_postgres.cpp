#include "line/records_postgres.h"

#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "line/hashing.h"
#include "line/key_vault.h"
#include "line/process_identity.h"
#include "line/records_schema.h"
#include "line/records.h"
#include "line/sql_store.h"
#include "line/stations.h"
#include "platform/text_codec.h"

namespace brevon::line {

namespace {

using Clock = std::chrono::steady_clock;
using Param = std::optional<std::string>;  // nullopt: SQL NULL

// Advisory lock classes: a run's batch (held by its session while it lives),
// the joining of a named batch, the serial reservation.
constexpr const char* kRunLockClass = "4243";
constexpr const char* kJoinLockClass = "4244";
constexpr const char* kSerialLockClass = "4245";
// Advisory locks are the database's own: the same keys in another database are another store's.
constexpr const char* kThisDatabase = "l.database = (SELECT oid FROM pg_database WHERE datname = current_database())";

// Every table of the schema, and what a station's role may do with each: read
// everything; add batches, records and their keys, deliveries of keys (and
// the key protection, once); write only a record's outcome, its token ID and its serial given
// back, and blank its keys. No DELETE, no TRUNCATE, nothing on the schema
// version, the key protection once made, or the serial lock.
constexpr const char* kTables =
    "schema_version, key_protection, batches, tokens, token_keys, named_batches, serial_lock, serial_marks, serial_gaps,"
    " exports";
std::string StationGrants(const std::string& role) {
    return "REVOKE ALL ON " + std::string(kTables) + " FROM " + role + ";"
           "REVOKE ALL ON ALL SEQUENCES IN SCHEMA public FROM " + role + ";"
           "GRANT USAGE ON SCHEMA public TO " + role + ";"
           "GRANT SELECT ON " + kTables + " TO " + role + ";"
           "GRANT INSERT ON key_protection, batches, named_batches, tokens, token_keys, exports TO " + role + ";"
           "GRANT UPDATE (status, step, message, duration_ms, token_id, serial) ON tokens TO " + role + ";"
           "GRANT UPDATE (nonce, sealed) ON token_keys TO " + role + ";"
           "GRANT EXECUTE ON FUNCTION brevon_interrupt_run(BIGINT, TEXT, TEXT), brevon_record_id(), brevon_flush(),"
           " brevon_reserve(BIGINT,"
           " BIGINT, BIGINT, BIGINT, BIGINT, TEXT, TEXT, TEXT, TEXT, BIGINT, TEXT, INTEGER[], TEXT[], TEXT[]) TO " + role + ";";
}

// The five-character SQLSTATE of a result, empty when there is none.
std::string SqlState(const PGresult* r) {
    const char* s = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    return s != nullptr ? s : "";
}

bool Transient(int state) { return state == SqlStateCode("40001") || state == SqlStateCode("40P01"); }

// The connection is gone or the server is going away: worth connecting again.
bool ConnectionTrouble(int state) {
    constexpr int kClass = 64 * 64 * 64;  // a SQLSTATE's class: its first two characters
    return (state != 0 && state / kClass == SqlStateCode("08")) || state == SqlStateCode("57P01") ||
           state == SqlStateCode("57P02") || state == SqlStateCode("57P03");
}

// What the server (or libpq about it) says, fit for a terminal and one line:
// line breaks and tabs become blanks, every other control character (C0,
// DEL, C1 as UTF-8) is shown as \xNN, so no escape sequence gets through.
std::string ServerText(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c == '\n' || c == '\r' || c == '\t') {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else if (c < 0x20 || c == 0x7F || c1) {
            const unsigned char shown = c1 ? static_cast<unsigned char>(text[++i]) : c;
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", shown);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// A notice the server sends on the way (a RAISE NOTICE in a trigger, a
// warning): shown as the server's words, never as raw bytes.
void ShowNotice(void*, const char* message) {
    std::fprintf(stderr, "records server: %s\n", ServerText(message != nullptr ? message : "").c_str());
}

// The part between "://" and the path or query: user, password, host, port.
std::string_view Authority(std::string_view uri) {
    const size_t scheme = uri.find("://");
    if (scheme == std::string_view::npos) return {};
    const std::string_view rest = uri.substr(scheme + 3);
    return rest.substr(0, rest.find_first_of("/?"));
}

// libpq quotes what it could not parse, which may be the password: every
// quoted part of its message goes.
std::string WithoutQuoted(const std::string& message) {
    std::string out;
    bool quoted = false;
    for (const char c : message) {
        if (c == '"') {
            if (!quoted) out += "\"…\"";
            quoted = !quoted;
        } else if (!quoted) {
            out += c;
        }
    }
    return out;
}

std::string HexBytes(const std::vector<uint8_t>& data) { return "\\x" + HexText(data.data(), data.size()); }

// A bytea in the server's hex output ("\\x0a1b..."); empty for anything else.
std::vector<uint8_t> UnhexBytes(std::string_view text) {
    if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2 != 0) return {};
    std::vector<uint8_t> out((text.size() - 2) / 2);
    if (!HexDecode(text.substr(2), out)) return {};
    return out;
}

int64_t Integer(std::string_view text) {
    int64_t v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

std::chrono::milliseconds RetryBudget() {
    if (const char* v = std::getenv("BREVON_RECORDS_RETRY_SECONDS"); v != nullptr && *v != '\0') {
        char* end = nullptr;
        const double s = std::strtod(v, &end);
        if (end != nullptr && *end == '\0' && s >= 0 && s <= 86400)
            return std::chrono::milliseconds(static_cast<int64_t>(s * 1000));
    }
    return std::chrono::seconds(60);
}

// A result that clears itself.
class Res {
public:
    Res() = default;
    explicit Res(PGresult* r) : r_(r) {}
    ~Res() { PQclear(r_); }
    Res(Res&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
    Res& operator=(Res&& o) noexcept {
        std::swap(r_, o.r_);
        return *this;
    }
    Res(const Res&) = delete;
    Res& operator=(const Res&) = delete;
    PGresult* get() const { return r_; }
    int rows() const { return r_ != nullptr ? PQntuples(r_) : 0; }
    bool null(int row, int col) const { return PQgetisnull(r_, row, col) == 1; }
    std::string text(int row, int col) const { return PQgetvalue(r_, row, col); }
    int64_t integer(int row, int col) const { return Integer(PQgetvalue(r_, row, col)); }
    std::vector<uint8_t> bytes(int row, int col) const { return UnhexBytes(PQgetvalue(r_, row, col)); }

private:
    PGresult* r_ = nullptr;
};

// One row of a result, as the shared store reads it.
class ResRow final : public SqlRow {
public:
    ResRow(const Res& r, int row) : r_(r), row_(row) {}
    bool null(int c) const override { return r_.null(row_, c); }
    int64_t integer(int c) const override { return r_.integer(row_, c); }
    std::string text(int c) const override { return r_.text(row_, c); }
    std::vector<uint8_t> bytes(int c) const override { return r_.bytes(row_, c); }

private:
    const Res& r_;
    int row_;
};

// The seam's SQL in the server's words: each '?' outside a quoted text becomes $1, $2, ...
std::string Numbered(std::string_view sql) {
    std::string out;
    out.reserve(sql.size() + 16);
    int n = 0;
    bool quoted = false;
    for (const char c : sql) {
        if (c == '\'') quoted = !quoted;
        if (c == '?' && !quoted) out += "$" + std::to_string(++n);
        else out += c;
    }
    return out;
}

Param AsParam(const SqlValue& v) {
    if (const auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
    if (const auto* t = std::get_if<std::string>(&v)) return *t;
    if (const auto* b = std::get_if<std::vector<uint8_t>>(&v)) return HexBytes(*b);
    return std::nullopt;
}

class PostgresRecordsStore final : public SqlRecordsStore {
public:
    PostgresRecordsStore(std::string uri, bool readOnly)
        : SqlRecordsStore(readOnly, LocalStation()), uri_(std::move(uri)), shown_(PostgresDisplayName(uri_)) {}
    ~PostgresRecordsStore() override {
        if (conn_ != nullptr) PQfinish(conn_);
    }

    // Connects and brings the schema up to date (or makes it, for Create).
    Result open(OpenMode mode);
    void grantTo(std::vector<std::string> roles) { grantTo_ = std::move(roles); }

    const std::string& where() const override { return shown_; }
    Result complete(int64_t record, RecordStatus status, const std::string& step, const std::string& message,
                    int64_t durationMs) override;
    Result flush() override;

protected:
    Result each(std::string_view sql, const std::vector<SqlValue>& params,
                const std::function<void(const SqlRow&)>& row) override;
    ResultOr<int64_t> change(std::string_view sql, const std::vector<SqlValue>& params) override;
    Result work(SqlWork kind, MessageId code, MessageId what, const std::function<Result()>& body) override;
    ResultOr<std::optional<Reservation>> reserveRecord(const Ask& ask) override;
    ResultOr<std::optional<int>> interruptRun(int64_t batch) override;
    bool seesLiveRuns() const override { return true; }
    ResultOr<std::optional<int64_t>> liveRunNamed(const std::string& name, const std::string& station) override;
    Result batchInserted(int64_t batch) override;
    void batchBegun(int64_t batch) override;
    void stationChanged() override;

private:
    // A failure of the server or of the connection to it (ErrorSource::Postgres,
    // the SQLSTATE as its number); run() tells it under the step's code.
    static Result ServerFailure(std::string words, const std::string& state);
    Result connect();
    void applySession();
    // Runs `body` as one transaction (or, with transaction false, as it is),
    // again after a serialization failure or deadlock, and after a lost
    // connection until the retry budget is spent. A failure of the server's
    // comes back under `code` after `what`, one of body's own as it is.
    Result run(MessageId code, const std::string& what, const std::function<Result()>& body, bool transaction = true);
    // One statement and its result.
    ResultOr<Res> q(const char* sql, const std::vector<Param>& params = {});
    // The seam's statement: '?' numbered as $1, $2, ..., the values as libpq's texts.
    ResultOr<Res> seamQuery(std::string_view sql, const std::vector<SqlValue>& params);
    // Waits for the query's result until deadline_; a failure: the connection was given up.
    Result awaitResult();
    // create: make the schema where there is none; mustBeNew: refuse one that is there (line init).
    Result migrate(bool create, bool mustBeNew, MessageId code);
    // The store's schema version: 0 none, kSchemaVersion + 1 newer; -2 no
    // schema_version among other tables (another program's database), -3 a
    // damaged one. `found` the number it holds.
    ResultOr<int> schemaVersion(int64_t& found);
    // Every station role gets exactly StationGrants.
    Result grantStations(const std::vector<std::string>& named);
    // The session's lock_timeout, from leastWait_.
    void setLockPatience();
    // Takes the lock of a run's batch for this session (false: another session holds it).
    ResultOr<bool> lockRun(int64_t batch);
    // The run locks this session held before its connection was lost.
    Result relock();
    // The reservation's record ID (nullopt without keys) and its keys as
    // brevon_reserve takes them: passwords, nonces, sealed.
    struct SealedKeys {
        std::optional<int64_t> id;
        std::vector<Param> arrays;
    };
    ResultOr<SealedKeys> sealKeys(const std::vector<TokenKey>& keys);

    std::string uri_;
    std::string shown_;
    PGconn* conn_ = nullptr;
    std::chrono::milliseconds budget_ = RetryBudget();
    // Until when a call may wait for the server (run() sets it from the budget).
    Clock::time_point deadline_ = Clock::now();
    // What every call may wait at least, its budget spent or not.
    std::chrono::milliseconds leastWait_ = std::chrono::seconds(10);
    std::vector<int64_t> held_;  // the batches whose run lock this session holds
    std::optional<int64_t> nextId_;  // the record ID the next reservation with keys takes
    std::vector<std::string> grantTo_;  // station roles named for this store (init, upgrade)
};

Result PostgresRecordsStore::ServerFailure(std::string words, const std::string& state) {
    const int number = state.size() == 5 ? SqlStateCode(state.c_str()) : 0;
    return Result::Fail(MessageId::LineRecordsUnusable, std::move(words), std::string(), ErrorSource::Postgres, number);
}

Result PostgresRecordsStore::connect() {
    if (conn_ != nullptr) {
        PQfinish(conn_);
        conn_ = nullptr;
    }
    // Defaults first: what the URI says wins. Keepalives notice a server
    // that vanished from the network instead of waiting forever.
    // No wait is longer than the retry budget: the connection's (libpq's
    // minimum is 2 s), and unacknowledged data on a TCP connection.
    const int64_t waitMs = std::clamp<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   deadline_ - Clock::now()).count(), 2000, 10000);
    const std::string connectTimeout = std::to_string((waitMs + 999) / 1000);
    const std::string userTimeout = std::to_string(waitMs);
    const char* keys[] = {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                          "keepalives_count", "tcp_user_timeout", "dbname", nullptr};
    const char* values[] = {connectTimeout.c_str(), "1", "10", "5", "3", userTimeout.c_str(), uri_.c_str(), nullptr};
    conn_ = PQconnectdbParams(keys, values, 1);
    if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
        const std::string why = ServerText(conn_ != nullptr ? PQerrorMessage(conn_) : "out of memory");
        if (conn_ != nullptr) {
            PQfinish(conn_);
            conn_ = nullptr;
        }
        return ServerFailure(FormatMessage(MessageId::LineStoreCannotConnect, why.c_str()), "08001");
    }
    PQsetNoticeProcessor(conn_, ShowNotice, nullptr);
    applySession();
    if (Result r = relock(); !r) {
        PQfinish(conn_);
        conn_ = nullptr;
        return r;
    }
    return {};
}

ResultOr<bool> PostgresRecordsStore::lockRun(int64_t batch) {
    auto r = q((std::string("SELECT pg_try_advisory_lock(") + kRunLockClass + ", $1::integer)").c_str(),
               {std::to_string(batch)});
    if (!r) return r.result();
    const bool got = r->rows() == 1 && r->text(0, 0) == "t";
    if (got && std::find(held_.begin(), held_.end(), batch) == held_.end()) held_.push_back(batch);
    return got;
}

Result PostgresRecordsStore::relock() {
    for (const int64_t batch : held_) {
        auto got = lockRun(batch);
        if (!got) return got.result();
        if (*got) continue;
        // This run's earlier session, cut off from us, may live on in the
        // server until it notices: it is ours (same role, same name), so it goes.
        const std::string name = "brevon " + station_;
        if (auto ended = q((std::string("SELECT pg_terminate_backend(l.pid) FROM pg_locks l JOIN pg_stat_activity a ON"
                                        " a.pid = l.pid WHERE l.locktype = 'advisory' AND ") +
                            kThisDatabase + " AND l.classid = " + kRunLockClass +
                            " AND l.objid::bigint = $1 AND l.objsubid = 2 AND l.granted AND a.usename = current_user"
                            " AND a.application_name = $2")
                               .c_str(),
                           {std::to_string(batch), name});
            !ended)
            return ended.result();
        for (int tries = 0; tries < 50 && !*got; ++tries) {
            got = lockRun(batch);
            if (!got) return got.result();
            if (!*got) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!*got) return ServerFailure(FormatMessage(MessageId::LineStoreRunHeld, static_cast<long long>(batch)), "55P03");
    }
    return {};
}

void PostgresRecordsStore::applySession() {
    // The station's sessions are found by their name (pg_stat_activity).
    (void)q("SELECT set_config('application_name', $1, false)", {"brevon " + station_});
    // A transaction of this station left open by a frozen connection holds
    // its locks (a reservation's serial_lock row) no longer than the budget.
    if (budget_.count() > 0)
        (void)q(("SET idle_in_transaction_session_timeout = " + std::to_string(std::max<int64_t>(budget_.count(), 1000)))
                    .c_str());
    if (readOnly_) (void)q("SET default_transaction_read_only = on");
    setLockPatience();
}

void PostgresRecordsStore::setLockPatience() {
    // The server gives up a wait for a lock a moment before this station
    // would give up waiting for its answer: a statement the station has
    // given up never takes its lock later and commits behind its back (a
    // reservation nobody knows of). A lock held longer is waited for again
    // within the retry budget.
    const int64_t ms = std::max<int64_t>(leastWait_.count() - 1000, 1000);
    (void)q(("SET lock_timeout = " + std::to_string(ms)).c_str());
}

ResultOr<Res> PostgresRecordsStore::q(const char* sql, const std::vector<Param>& params) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const Param& p : params) values.push_back(p ? p->c_str() : nullptr);
    // Without parameters a text may hold several statements (the migrations).
    // Sent and awaited by hand, never longer than the deadline: a server or a
    // network that stops answering is a lost connection, not a hang.
    const int sent = values.empty() ? PQsendQuery(conn_, sql)
                                    : PQsendQueryParams(conn_, sql, static_cast<int>(values.size()), nullptr,
                                                        values.data(), nullptr, nullptr, 0);
    Res r;
    if (sent == 1) {
        // As PQexec: the first failure, else the last result.
        bool failed = false;
        for (;;) {
            if (Result waited = awaitResult(); !waited) return waited;
            Res next(PQgetResult(conn_));
            if (next.get() == nullptr) break;
            const ExecStatusType st = PQresultStatus(next.get());
            if (failed) continue;
            failed = st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK;
            r = std::move(next);
        }
    }
    const ExecStatusType status = r.get() != nullptr ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return r;
    std::string why = ServerText(r.get() != nullptr ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn_));
    if (why.rfind("ERROR: ", 0) == 0) why.erase(0, 7);
    if (why.rfind("FATAL: ", 0) == 0) why.erase(0, 7);
    why.erase(0, why.find_first_not_of(' ') == std::string::npos ? why.size() : why.find_first_not_of(' '));
    std::string state = SqlState(r.get());
    if (state.empty() && PQstatus(conn_) != CONNECTION_OK) state = "08006";
    return ServerFailure(why.empty() ? std::string(MessageText(MessageId::LineStoreServerNoReason)) : why, state);
}

Result PostgresRecordsStore::awaitResult() {
    while (PQisBusy(conn_) == 1) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        // Every call gets a moment, also when the budget is spent (a report asks once).
        const int64_t wait = std::clamp<int64_t>(left, leastWait_.count(), 86400000);
        pollfd watch{PQsocket(conn_), POLLIN, 0};
        const int ready = ::poll(&watch, 1, static_cast<int>(wait));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || PQconsumeInput(conn_) != 1) {
            std::string why = ready == 0
                                  ? FormatMessage(MessageId::LineStoreServerSilent, static_cast<long long>((wait + 999) / 1000))
                                  : FormatMessage(MessageId::LineStoreConnectionBroke, PQerrorMessage(conn_));
            while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
            PQfinish(conn_);
            conn_ = nullptr;
            return ServerFailure(std::move(why), "08006");
        }
    }
    return {};
}

Result PostgresRecordsStore::run(MessageId code, const std::string& what, const std::function<Result()>& body,
                                 bool transaction) {
    const auto deadline = Clock::now() + budget_;
    deadline_ = deadline;
    auto pauseFor = std::chrono::milliseconds(50);
    int conflicts = 0;
    const auto statement = [&](const char* sql) {
        auto r = q(sql);
        return r ? Result() : r.result();
    };
    for (;;) {
        Result r = conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK ? Result() : connect();
        if (r && transaction) r = statement("BEGIN");
        if (r) r = body();
        if (r && transaction) r = statement("COMMIT");
        if (r) return {};
        if (transaction && conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK &&
            PQtransactionStatus(conn_) != PQTRANS_IDLE)
            (void)q("ROLLBACK");
        if (r.source() != ErrorSource::Postgres) return r;  // the step's own: a refusal, a key that cannot be sealed
        // A lock the server gave up waiting for is waited for again, as a lost connection is made again.
        const bool lost = conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK || ConnectionTrouble(r.number()) ||
                          r.number() == SqlStateCode("55P03");
        if (Transient(r.number()) && ++conflicts < 20) {
            // Another station's transaction won; a short, growing wait spreads the next tries.
            std::this_thread::sleep_for(std::chrono::milliseconds(1 + conflicts * 2 + (std::rand() % 5)));
            continue;
        }
        if (lost && Clock::now() + pauseFor < deadline) {
            std::this_thread::sleep_for(pauseFor);
            pauseFor = std::min(pauseFor * 2, std::chrono::milliseconds(500));
            continue;
        }
        std::string words = r.message();
        if (lost && budget_.count() > 0)
            words = FormatMessage(MessageId::LineStoreRetried, words.c_str(),
                                  static_cast<long long>((budget_.count() + 500) / 1000));
        return Result::Fail(code, what, std::move(words), r.number() != 0 ? ErrorSource::Postgres : ErrorSource::None,
                            r.number());
    }
}

Result PostgresRecordsStore::open(OpenMode mode) {
    const auto refuse = [&](const std::string& why) {
        return Result::Fail(MessageId::LineRecordsUnusable,
                            FormatMessage(MessageId::LineStoreServerUnusable, shown_.c_str(), why.c_str()));
    };
    // The password belongs in ~/.pgpass or PGPASSWORD, where ps and the logs never show it.
    // A raw '@' in the user part leaves libpq taking part of the password for the host.
    const std::string_view authority = Authority(uri_);
    if (authority.find('@') != authority.rfind('@')) return refuse(std::string(MessageText(MessageId::LineStoreUriAt)));
    char* parseError = nullptr;
    PQconninfoOption* options = PQconninfoParse(uri_.c_str(), &parseError);
    if (options == nullptr) {
        const std::string why = ServerText(WithoutQuoted(
            parseError != nullptr ? std::string(parseError) : std::string(MessageText(MessageId::LineStoreNotUri))));
        PQfreemem(parseError);
        return refuse(why);
    }
    bool hasPassword = false;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o)
        if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr && o->val[0] != '\0') hasPassword = true;
    PQconninfoFree(options);
    if (hasPassword) return refuse(std::string(MessageText(MessageId::LineStoreUriPassword)));
    // Reading needs no patience: a report on a server that is away says so at once.
    const auto patient = budget_;
    budget_ = std::chrono::milliseconds(0);
    deadline_ = Clock::now() + std::chrono::seconds(10);
    if (Result connected = connect(); !connected) return refuse(connected.message());
    // A migration of a large store may take its time.
    leastWait_ = std::chrono::minutes(10);
    setLockPatience();
    Result migrated = migrate(mode == OpenMode::Create || mode == OpenMode::CreateIfMissing, mode == OpenMode::Create,
                              MessageId::LineRecordsUnusable);
    leastWait_ = std::chrono::seconds(10);
    if (conn_ != nullptr) setLockPatience();
    budget_ = mode == OpenMode::ReadOnly ? std::chrono::milliseconds(0) : patient;
    if (migrated) return {};
    if (migrated.code() == MessageId::LineRecordsMissing) {
        // The schema is the migration role's to make, not this (station's) role's.
        const size_t scheme = shown_.find("://") + 3;
        const size_t at = shown_.find('@', scheme);
        const std::string user = at != std::string::npos ? shown_.substr(scheme, at - scheme) : std::string();
        const std::string migrationUri = shown_.substr(0, scheme) + "MIGRATION_ROLE@" +
                                         (at != std::string::npos ? shown_.substr(at + 1) : shown_.substr(scheme));
        const std::string role = user.empty() ? std::string() : " --station-role " + user;
        return Result::Fail(MessageId::LineRecordsMissing, FormatMessage(MessageId::LineStoreServerMissing, shown_.c_str(),
                                                                         migrationUri.c_str(), role.c_str()));
    }
    return refuse(migrated.text());
}

ResultOr<int> PostgresRecordsStore::schemaVersion(int64_t& found) {
    auto has = q("SELECT to_regclass('schema_version') IS NOT NULL, EXISTS (SELECT 1 FROM pg_catalog.pg_class c JOIN"
                 " pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = current_schema() AND"
                 " c.relkind IN ('r', 'p', 'v', 'm', 'f'))");
    if (!has) return has.result();
    if (has->text(0, 0) != "t") return has->text(0, 1) == "t" ? -2 : 0;
    auto v = q("SELECT count(*), min(version) FROM schema_version");
    if (!v) return v.result();
    if (v->integer(0, 0) != 1 || v->null(0, 1)) return -3;
    found = v->integer(0, 1);
    if (found < 1) return -3;
    return found > kSchemaVersion ? kSchemaVersion + 1 : static_cast<int>(found);
}

Result PostgresRecordsStore::migrate(bool create, bool mustBeNew, MessageId code) {
    const auto text = [](MessageId id) { return std::string(MessageText(id)); };
    int64_t found = 0;
    const auto v = schemaVersion(found);
    if (!v)
        return Result::Fail(code, text(MessageId::LineStoreVersionUnreadable), v.message(), v.result().source(),
                            v.result().number());
    if (*v == -2) return Result::Fail(code, text(MessageId::LineStoreNotRecords));
    if (*v == -3) return Result::Fail(code, text(MessageId::LineStoreSchemaDamaged));
    if (*v > kSchemaVersion)
        return Result::Fail(code, FormatMessage(MessageId::LineStoreNewerSchema, static_cast<long long>(found)));
    if (*v == 0 && !create) return Result::Fail(MessageId::LineRecordsMissing, text(MessageId::LineStoreServerNoRecords));
    if (*v != 0 && mustBeNew) return Result::Fail(code, text(MessageId::LineStoreServerExists));
    if (*v == kSchemaVersion && grantTo_.empty()) return {};
    if (readOnly_) return Result::Fail(code, text(MessageId::LineStoreReadOnlyOld));
    std::vector<std::string> named;
    for (const std::string& role : grantTo_) {
        char* quoted = PQescapeIdentifier(conn_, role.c_str(), role.size());
        if (quoted == nullptr) return Result::Fail(code, FormatMessage(MessageId::LineStoreRoleUnquotable, role.c_str()));
        named.emplace_back(quoted);
        PQfreemem(quoted);
    }
    // One transaction for every step; the advisory lock keeps two stations
    // that start together from migrating at once.
    Result done = run(code, text(MessageId::LineStoreUpgrading), [&]() -> Result {
        if (auto locked = q("SELECT pg_advisory_xact_lock(4242001)"); !locked) return locked.result();
        int64_t again = 0;
        auto at = schemaVersion(again);
        if (!at) return at.result();
        if (*at < 0 || *at > kSchemaVersion)
            return Result::Fail(code, text(MessageId::LineStoreUpgrading), text(MessageId::LineStoreSchemaChanged));
        for (int step = *at; step < kSchemaVersion; ++step) {
            if (auto made = q(SchemaSteps()[step].postgres); !made) return made.result();
            if (auto set = q("UPDATE schema_version SET version = $1", {std::to_string(step + 1)}); !set)
                return set.result();
        }
        return grantStations(named);
    });
    if (!done && done.number() == SqlStateCode("42501"))
        return Result::Fail(code, done.message(), done.detail() + "; " + text(MessageId::LineStoreNeedsMigrationRole),
                            done.source(), done.number());
    return done;
}

Result PostgresRecordsStore::grantStations(const std::vector<std::string>& named) {
    // The station roles, those the store grants to already and those
    // named, get exactly what a station needs of the tables as they are now.
    auto roles = q("SELECT DISTINCT a.grantee::regrole::text FROM pg_class c CROSS JOIN LATERAL aclexplode(c.relacl) a"
                   " WHERE c.oid = 'tokens'::regclass AND a.grantee <> c.relowner AND a.grantee <> 0");
    if (!roles) return roles.result();
    std::vector<std::string> all = named;
    for (int i = 0; i < roles->rows(); ++i)
        if (std::find(all.begin(), all.end(), roles->text(i, 0)) == all.end()) all.push_back(roles->text(i, 0));
    for (const std::string& role : all)
        if (auto granted = q(StationGrants(role).c_str()); !granted) return granted.result();
    return {};
}

// ---- the seam

ResultOr<Res> PostgresRecordsStore::seamQuery(std::string_view sql, const std::vector<SqlValue>& params) {
    std::vector<Param> values;
    values.reserve(params.size());
    for (const SqlValue& v : params) values.push_back(AsParam(v));
    return q(Numbered(sql).c_str(), values);
}

Result PostgresRecordsStore::each(std::string_view sql, const std::vector<SqlValue>& params,
                                  const std::function<void(const SqlRow&)>& row) {
    auto r = seamQuery(sql, params);
    if (!r) return r.result();
    for (int i = 0; i < r->rows(); ++i) row(ResRow(*r, i));
    return {};
}

ResultOr<int64_t> PostgresRecordsStore::change(std::string_view sql, const std::vector<SqlValue>& params) {
    auto r = seamQuery(sql, params);
    if (!r) return r.result();
    return Integer(PQcmdTuples(r->get()));
}

Result PostgresRecordsStore::work(SqlWork kind, MessageId code, MessageId what, const std::function<Result()>& body) {
    // A read and a single statement need no transaction around them.
    return run(code, std::string(MessageText(what)), body, kind == SqlWork::Write || kind == SqlWork::Unsynced);
}

// ---- steps of the server's own

ResultOr<std::optional<int>> PostgresRecordsStore::interruptRun(int64_t batch) {
    // The server knows best: a run whose session still holds its lock lives, wherever it is.
    auto done = q("SELECT brevon_interrupt_run($1, $2, $3)",
                  {std::to_string(batch), std::string(kInterruptedMessage), std::string(kUnusedMessage)});
    if (!done) return done.result();
    const int64_t n = done->integer(0, 0);
    if (n < 0) return std::optional<int>();
    return std::optional<int>(static_cast<int>(n));
}

ResultOr<std::optional<int64_t>> PostgresRecordsStore::liveRunNamed(const std::string& name,
                                                                   const std::string& station) {
    // The name is taken while a run of it is connected (holds its batch's lock).
    if (auto locked = q((std::string("SELECT pg_advisory_xact_lock(") + kJoinLockClass + ", hashtext($1))").c_str(), {name});
        !locked)
        return locked.result();
    auto live = q((std::string("SELECT b.id FROM batches b JOIN pg_locks l ON l.locktype = 'advisory' AND ") +
                   kThisDatabase + " AND l.classid = " + kRunLockClass +
                   " AND l.objid::bigint = b.id AND l.objsubid = 2 AND l.granted WHERE b.name = $1 AND b.station = $2"
                   " LIMIT 1")
                      .c_str(),
                  {name, station});
    if (!live) return live.result();
    if (live->rows() == 1) return std::optional<int64_t>(live->integer(0, 0));
    return std::optional<int64_t>();
}

Result PostgresRecordsStore::batchInserted(int64_t batch) {
    // The run's lock, held by its session for as long as it lives: its
    // records are its own to write, and nobody marks them interrupted.
    auto got = lockRun(batch);
    if (!got) return got.result();
    if (!*got) return ServerFailure(std::string(MessageText(MessageId::LineStoreBatchLockTaken)), "");
    return {};
}

void PostgresRecordsStore::batchBegun(int64_t batch) {
    // Only this run's lock stays (one begun in a transaction that was run again is dropped).
    for (const int64_t other : held_)
        if (other != batch)
            (void)q((std::string("SELECT pg_advisory_unlock(") + kRunLockClass + ", $1::integer)").c_str(),
                    {std::to_string(other)});
    std::erase_if(held_, [&](int64_t b) { return b != batch; });
}

void PostgresRecordsStore::stationChanged() {
    if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) applySession();
}

ResultOr<PostgresRecordsStore::SealedKeys> PostgresRecordsStore::sealKeys(const std::vector<TokenKey>& keys) {
    // Keys are sealed to their record: its ID comes first, handed out by the last reservation.
    SealedKeys out;
    std::string passwords = "{", nonces = "{", sealedKeys = "{";
    if (!keys.empty()) {
        if (!nextId_) {
            auto got = q("SELECT brevon_record_id()");
            if (!got) return got.result();
            nextId_ = got->integer(0, 0);
        }
        out.id = nextId_;
        for (size_t i = 0; i < keys.size(); ++i) {
            const auto sealed = vault_.seal(*out.id, keys[i]);
            if (!sealed) return sealed.result();
            const char* comma = i == 0 ? "" : ",";
            passwords += comma + std::to_string(keys[i].password);
            nonces += comma + HexText(sealed->nonce.data(), sealed->nonce.size());
            sealedKeys += comma + HexText(sealed->sealed.data(), sealed->sealed.size());
        }
    }
    out.arrays = {passwords + "}", nonces + "}", sealedKeys + "}"};
    return out;
}

ResultOr<std::optional<Reservation>> PostgresRecordsStore::reserveRecord(const Ask& ask) {
    const MessageId code = MessageId::LineRecordWriteFailed;
    const auto key = NewRunId();
    if (!key) return Result::Fail(code, std::string(MessageText(MessageId::LineStoreNoRandom)));
    const std::string now = IsoTimeUtc(std::time(nullptr));
    const uint64_t max = std::min<uint64_t>(ask.maxSerial, INT64_MAX);
    std::optional<Reservation> r;
    // One statement, one round trip: the server finds the serial, writes the
    // record and its keys and commits (synchronously) in brevon_reserve. Its
    // key finds a reservation whose COMMIT was lost with the connection.
    Result done = run(code, std::string(MessageText(MessageId::LineStoreReserving)), [&]() -> Result {
        r.reset();
        auto sealed = sealKeys(*ask.keys);
        if (!sealed) return sealed.result();
        const auto number = [](auto v) { return Param(std::to_string(v)); };
        const std::optional<DataOrigin>& data = *ask.data;
        const std::vector<Param>& arrays = sealed->arrays;
        auto reserved =
            q("SELECT rec, ser, next_id FROM brevon_reserve($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)",
              {sealed->id ? number(*sealed->id) : std::nullopt, number(ask.batch),
               ask.from ? number(*ask.from) : std::nullopt, number(max),
               ask.tokenId ? number(*ask.tokenId) : std::nullopt, *ask.label, now, station_,
               data ? data->hash : std::string(), data ? number(data->row) : std::nullopt, *key, arrays[0], arrays[1],
               arrays[2]});
        if (!reserved) return reserved.result();
        if (reserved->rows() != 1 || reserved->null(0, 0)) return {};  // no unused serial left
        r = Reservation{reserved->integer(0, 0), std::nullopt};
        if (!reserved->null(0, 1)) r->serial = static_cast<uint64_t>(reserved->integer(0, 1));
        if (reserved->null(0, 2)) nextId_.reset();
        else nextId_ = reserved->integer(0, 2);
        return {};
    }, false);
    if (!done) return done;
    return r;
}

Result PostgresRecordsStore::complete(int64_t record, RecordStatus status, const std::string& step,
                                      const std::string& message, int64_t durationMs) {
    const MessageId code = MessageId::LineRecordCompleteFailed;
    const std::string name = StatusName(status);
    const Result gone = Result::Fail(code, std::string(MessageText(MessageId::LineStoreNoLongerPending)));
    // As on SQLite, the completion does not wait for the disk on its own:
    // the next synchronous commit (this station's or another's next
    // reservation, the WAL being one sequence) or the WAL writer within a
    // fraction of a second carries it, and a completion lost to the server's
    // crash leaves a pending record that the next run marks interrupted, an
    // explained gap. The reservation and the claim, before the token is
    // touched, are synchronous, and a run's end waits for its last
    // completions (flush()). brevon_complete turns synchronous_commit off for
    // its own statement: one round trip.
    const auto update = [&]() -> ResultOr<bool> {
        auto changed = q("SELECT brevon_complete($5, $1, $2, $3, $4)",
                         {name, step, message, std::to_string(durationMs), std::to_string(record)});
        if (!changed) return changed.result();
        return changed->rows() == 1 && changed->integer(0, 0) == 1;
    };
    return run(code, std::string(MessageText(MessageId::LineStoreCompleting)), [&]() -> Result {
        auto written = update();
        if (!written) return written.result();
        if (*written) return {};
        // Done already: a COMMIT lost with the connection that did reach the server.
        auto now = q("SELECT status, step, message, batch FROM tokens WHERE id = $1", {std::to_string(record)});
        if (!now) return now.result();
        if (now->rows() == 1 && now->text(0, 0) == "pending") {
            // A record of an earlier run (completed from its journal): its
            // run's lock first, which only a run that is gone leaves free.
            auto got = lockRun(now->integer(0, 3));
            if (!got) return got.result();
            if (!*got) return gone;
            written = update();
            if (!written) return written.result();
            return *written ? Result() : gone;
        }
        const bool same = now->rows() == 1 && now->text(0, 0) == name && now->text(0, 1) == step &&
                          now->text(0, 2) == message;
        return same ? Result() : gone;
    }, false);
}

Result PostgresRecordsStore::flush() {
    // A transaction that writes and commits synchronously returns only once
    // the log is on the server's disk up to its commit, which follows every
    // completion committed before it without waiting. brevon_flush writes
    // (the serial lock's row, as the schema's owner): the station needs no
    // right on the table.
    return run(MessageId::LineRecordCompleteFailed, std::string(MessageText(MessageId::LineStoreFlushing)),
               [&]() -> Result {
                   auto on = q("SET LOCAL synchronous_commit TO on");
                   if (!on) return on.result();
                   auto flushed = q("SELECT brevon_flush()");
                   return flushed ? Result() : flushed.result();
               });
}

}  // namespace

std::string PostgresDisplayName(const std::string& uri) {
    char* parseError = nullptr;
    PQconninfoOption* options = PQconninfoParse(uri.c_str(), &parseError);
    PQfreemem(parseError);
    const std::string_view authority = Authority(uri);
    if (options == nullptr || authority.find('@') != authority.rfind('@')) {
        // Unparsable, or '@' unencoded in the user part: all before the last '@' may be password.
        PQconninfoFree(options);
        const size_t scheme = uri.find("://");
        if (scheme == std::string::npos) return "postgresql://…";
        const size_t at = authority.rfind('@');
        if (at == std::string_view::npos) return uri.substr(0, scheme) + "://…";
        return ServerText(uri.substr(0, scheme + 3) + "…" + uri.substr(scheme + 3 + at));
    }
    std::string user, host, port, dbname;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        const std::string value = o->val != nullptr ? o->val : "";
        if (std::strcmp(o->keyword, "user") == 0) user = value;
        else if (std::strcmp(o->keyword, "host") == 0) host = value;
        else if (std::strcmp(o->keyword, "port") == 0) port = value;
        else if (std::strcmp(o->keyword, "dbname") == 0) dbname = value;
    }
    PQconninfoFree(options);
    std::string out = "postgresql://";
    if (!user.empty()) out += user + "@";
    const bool socket = !host.empty() && host[0] == '/';
    if (!socket) out += host;
    if (!port.empty()) out += ":" + port;
    out += "/" + dbname;
    if (socket) out += "?host=" + host;
    return out;
}

std::string RecordsShownAs(const std::string& where) {
    return IsPostgresUri(where) ? PostgresDisplayName(where) : where;
}

ResultOr<std::unique_ptr<RecordsStore>> OpenPostgresStore(const std::string& uri, OpenMode mode,
                                                          const std::vector<std::string>& stationRoles) {
    auto store = std::make_unique<PostgresRecordsStore>(uri, mode == OpenMode::ReadOnly);
    store->grantTo(stationRoles);
    if (Result r = store->open(mode); !r) return r;
    return std::unique_ptr<RecordsStore>(std::move(store));
}

}  // namespace brevon::line
