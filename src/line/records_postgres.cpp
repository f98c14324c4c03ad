#include "line/records_postgres.h"

#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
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
#include <vector>

#include "line/hashing.h"
#include "line/key_vault.h"
#include "line/process_identity.h"
#include "line/records_schema.h"
#include "line/records.h"
#include "line/stations.h"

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

bool Transient(const std::string& state) { return state == "40001" || state == "40P01"; }

// The connection is gone or the server is going away: worth connecting again.
bool ConnectionTrouble(const std::string& state) {
    return state.rfind("08", 0) == 0 || state == "57P01" || state == "57P02" || state == "57P03";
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

std::vector<uint8_t> UnhexBytes(const char* text) {
    std::vector<uint8_t> out;
    if (text == nullptr || text[0] != '\\' || text[1] != 'x') return out;
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (const char* p = text + 2; p[0] != '\0' && p[1] != '\0'; p += 2) {
        const int hi = nibble(p[0]);
        const int lo = nibble(p[1]);
        if (hi < 0 || lo < 0) return {};
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return out;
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
    int64_t integer(int row, int col) const { return std::strtoll(PQgetvalue(r_, row, col), nullptr, 10); }
    std::vector<uint8_t> bytes(int row, int col) const { return UnhexBytes(PQgetvalue(r_, row, col)); }

private:
    PGresult* r_ = nullptr;
};

class PostgresRecordsStore final : public RecordsStore {
public:
    PostgresRecordsStore(std::string uri, bool readOnly)
        : uri_(std::move(uri)), shown_(PostgresDisplayName(uri_)), readOnly_(readOnly) {}
    ~PostgresRecordsStore() override {
        if (conn_ != nullptr) PQfinish(conn_);
    }

    // Connects and brings the schema up to date (or makes it, for Create).
    Result open(OpenMode mode);

    const std::string& where() const override { return shown_; }
    ResultOr<int> markInterrupted() override;
    ResultOr<int> recoverStation(const std::string& station) override;
    ResultOr<int64_t> beginBatch(const std::string& projectHash, const std::string& options, const std::string& station,
                                 const std::string& name, const std::string& sharedOptions) override;
    const std::string& runId() const override { return runId_; }
    Result unlockKeys(std::string_view password) override;
    bool keysUnlocked() const override { return vault_.isOpen(); }
    ResultOr<Reservation> reserve(int64_t batch, std::optional<uint64_t> from, uint64_t maxSerial,
                                  std::optional<uint32_t> tokenId, const std::string& label,
                                  const std::vector<TokenKey>& keys, const std::optional<DataOrigin>& data) override;
    Result claim(int64_t record, uint32_t tokenId) override;
    Result discard(int64_t record) override;
    Result withdraw(int64_t record) override;
    Result complete(int64_t record, RecordStatus status, const std::string& step, const std::string& message,
                    int64_t durationMs) override;
    Result flush() override;
    ResultOr<std::vector<int64_t>> doneDataRows(const std::string& dataHash) override;
    ResultOr<std::vector<TokenRecord>> records(std::optional<int64_t> batch) override;
    ResultOr<std::vector<TokenRecord>> givenBack(std::optional<int64_t> batch) override;
    ResultOr<std::vector<TokenRecord>> recordsBySerial(uint64_t serial) override;
    ResultOr<std::vector<TokenRecord>> recordsByTokenId(uint32_t tokenId) override;
    ResultOr<BatchRecord> batch(int64_t id) override;
    ResultOr<std::vector<BatchRecord>> batches() override;
    ResultOr<std::vector<TokenKey>> keys(int64_t record) override;
    Result recordExport(const ExportRecord& exported) override;
    ResultOr<std::vector<ExportRecord>> exports() override;

private:
    bool connect();
    void applySession();
    // Runs `body` as one transaction (or, with transaction false, as it is),
    // again after a serialization failure or deadlock, and after a lost
    // connection until the retry budget is spent. `body` says false with
    // error_ and state_ set by q(); the failure comes back under `code`.
    Result run(MessageId code, const std::string& what, const std::function<bool()>& body, bool transaction = true);
    // One statement; false (error_, state_ set) on failure.
    bool q(const char* sql, const std::vector<Param>& params, Res* out = nullptr);
    // Waits for the query's result until deadline_; false: the connection was given up.
    bool awaitResult();
    // The last failure under `code`, with the server's words and SQLSTATE.
    Result failure(MessageId code, const std::string& what) const;
    // create: make the schema where there is none; mustBeNew: refuse one that is there (line init).
    Result migrate(bool create, bool mustBeNew, MessageId code);
    Result markRuns(const std::optional<std::string>& station, int& marked);
    // Takes the lock of a run's batch for this session (false: another session holds it).
    bool lockRun(int64_t batch, bool& got);
    // The run locks this session held before its connection was lost.
    bool relock();
    Result drop(int64_t record, bool reservedAhead, MessageId code);
    ResultOr<std::vector<TokenRecord>> query(const std::string& where, const std::vector<Param>& params,
                                             bool dropped = false);
    ResultOr<std::vector<BatchRecord>> batchesWhere(const std::string& where, const std::vector<Param>& params);

    std::string uri_;
    std::string shown_;
    bool readOnly_;
    PGconn* conn_ = nullptr;
    std::string station_ = LocalStation();
    std::string runId_;
    std::string error_;
    std::string state_;  // the last failure's SQLSTATE
    std::chrono::milliseconds budget_ = RetryBudget();
    // Until when a call may wait for the server (run() sets it from the budget).
    Clock::time_point deadline_ = Clock::now();
    // What every call may wait at least, its budget spent or not.
    std::chrono::milliseconds leastWait_ = std::chrono::seconds(10);
    KeyVault vault_;
    std::vector<int64_t> held_;  // the batches whose run lock this session holds
    std::optional<int64_t> nextId_;  // the record ID the next reservation with keys takes
    std::vector<std::string> grantTo_;  // station roles named for this store (init, upgrade)

public:
    void grantTo(std::vector<std::string> roles) { grantTo_ = std::move(roles); }
};

bool PostgresRecordsStore::connect() {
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
        error_ = "cannot connect: " + why;
        state_ = "08001";
        if (conn_ != nullptr) {
            PQfinish(conn_);
            conn_ = nullptr;
        }
        return false;
    }
    PQsetNoticeProcessor(conn_, ShowNotice, nullptr);
    applySession();
    if (!relock()) {
        const std::string why = error_;
        PQfinish(conn_);
        conn_ = nullptr;
        error_ = why;
        return false;
    }
    return true;
}

bool PostgresRecordsStore::lockRun(int64_t batch, bool& got) {
    Res r;
    if (!q((std::string("SELECT pg_try_advisory_lock(") + kRunLockClass + ", $1::integer)").c_str(),
           {std::to_string(batch)}, &r))
        return false;
    got = r.rows() == 1 && r.text(0, 0) == "t";
    if (got && std::find(held_.begin(), held_.end(), batch) == held_.end()) held_.push_back(batch);
    return true;
}

bool PostgresRecordsStore::relock() {
    for (const int64_t batch : held_) {
        bool got = false;
        if (!lockRun(batch, got)) return false;
        if (got) continue;
        // This run's earlier session, cut off from us, may live on in the
        // server until it notices: it is ours (same role, same name), so it goes.
        const std::string name = "brevon " + station_;
        if (!q((std::string("SELECT pg_terminate_backend(l.pid) FROM pg_locks l JOIN pg_stat_activity a ON a.pid ="
                            " l.pid WHERE l.locktype = 'advisory' AND ") +
                kThisDatabase + " AND l.classid = " + kRunLockClass +
                " AND l.objid::bigint = $1 AND l.objsubid = 2 AND l.granted AND a.usename = current_user AND"
                " a.application_name = $2")
                   .c_str(),
               {std::to_string(batch), name}))
            return false;
        for (int tries = 0; tries < 50 && !got; ++tries) {
            if (!lockRun(batch, got)) return false;
            if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!got) {
            error_ = "another session holds this run's records (batch " + std::to_string(batch) + ")";
            state_ = "55P03";
            return false;
        }
    }
    return true;
}

void PostgresRecordsStore::applySession() {
    // The station's sessions are found by their name (pg_stat_activity).
    const std::string name = "brevon " + station_;
    const char* values[] = {name.c_str()};
    (void)values;
    (void)q("SELECT set_config('application_name', $1, false)", {name});
    // A transaction of this station left open by a frozen connection holds
    // its locks (a reservation's serial_lock row) no longer than the budget.
    if (budget_.count() > 0)
        (void)q(("SET idle_in_transaction_session_timeout = " + std::to_string(std::max<int64_t>(budget_.count(), 1000)))
                    .c_str(),
                {});
    if (readOnly_) (void)q("SET default_transaction_read_only = on", {});
}

bool PostgresRecordsStore::q(const char* sql, const std::vector<Param>& params, Res* out) {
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
            if (!awaitResult()) {
                r = Res();
                break;
            }
            Res next(PQgetResult(conn_));
            if (next.get() == nullptr) break;
            const ExecStatusType st = PQresultStatus(next.get());
            if (failed) continue;
            failed = st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK;
            r = std::move(next);
        }
    }
    if (conn_ == nullptr) {
        state_ = "08006";
        return false;
    }
    const ExecStatusType status = r.get() != nullptr ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        if (out != nullptr) *out = std::move(r);
        return true;
    }
    std::string why = ServerText(r.get() != nullptr ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn_));
    if (why.rfind("ERROR: ", 0) == 0) why.erase(0, 7);
    if (why.rfind("FATAL: ", 0) == 0) why.erase(0, 7);
    state_ = SqlState(r.get());
    if (state_.empty() && PQstatus(conn_) != CONNECTION_OK) state_ = "08006";
    error_ = why.empty() ? "the server gave no reason" : why;
    return false;
}

bool PostgresRecordsStore::awaitResult() {
    while (PQisBusy(conn_) == 1) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        // Every call gets a moment, also when the budget is spent (a report asks once).
        const int64_t wait = std::clamp<int64_t>(left, leastWait_.count(), 86400000);
        pollfd watch{PQsocket(conn_), POLLIN, 0};
        const int ready = ::poll(&watch, 1, static_cast<int>(wait));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || PQconsumeInput(conn_) != 1) {
            error_ = ready == 0 ? "the server did not answer within " + std::to_string((wait + 999) / 1000) +
                                      " s; the connection is given up"
                                : std::string("the connection broke: ") + PQerrorMessage(conn_);
            while (!error_.empty() && (error_.back() == '\n' || error_.back() == ' ')) error_.pop_back();
            PQfinish(conn_);
            conn_ = nullptr;
            return false;
        }
    }
    return true;
}

Result PostgresRecordsStore::failure(MessageId code, const std::string& what) const {
    const int number = state_.size() == 5 ? SqlStateCode(state_.c_str()) : 0;
    return Result::Fail(code, what, error_, number != 0 ? ErrorSource::Postgres : ErrorSource::None, number);
}

Result PostgresRecordsStore::run(MessageId code, const std::string& what, const std::function<bool()>& body,
                                 bool transaction) {
    const auto deadline = Clock::now() + budget_;
    deadline_ = deadline;
    auto pauseFor = std::chrono::milliseconds(50);
    int conflicts = 0;
    for (;;) {
        bool ok = conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK;
        if (!ok) ok = connect();
        if (ok) {
            state_.clear();
            ok = (!transaction || q("BEGIN", {})) && body() && (!transaction || q("COMMIT", {}));
            if (ok) return {};
            if (transaction && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE) {
                const std::string keepError = error_, keepState = state_;
                (void)q("ROLLBACK", {});
                error_ = keepError;
                state_ = keepState;
            }
        }
        const bool lost = conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK || ConnectionTrouble(state_);
        if (Transient(state_) && ++conflicts < 20) {
            // Another station's transaction won; a short, growing wait spreads the next tries.
            std::this_thread::sleep_for(std::chrono::milliseconds(1 + conflicts * 2 + (std::rand() % 5)));
            continue;
        }
        if (lost && Clock::now() + pauseFor < deadline) {
            std::this_thread::sleep_for(pauseFor);
            pauseFor = std::min(pauseFor * 2, std::chrono::milliseconds(500));
            continue;
        }
        if (lost && budget_.count() > 0)
            error_ += " (retried for " + std::to_string((budget_.count() + 500) / 1000) + " s)";
        return failure(code, what);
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
    if (authority.find('@') != authority.rfind('@'))
        return refuse("the URI's user part holds an '@' that is not written as %40");
    char* parseError = nullptr;
    PQconninfoOption* options = PQconninfoParse(uri_.c_str(), &parseError);
    if (options == nullptr) {
        const std::string why = ServerText(WithoutQuoted(parseError != nullptr ? parseError : "not a connection URI"));
        PQfreemem(parseError);
        return refuse(why);
    }
    bool hasPassword = false;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o)
        if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr && o->val[0] != '\0') hasPassword = true;
    PQconninfoFree(options);
    if (hasPassword)
        return refuse(std::string(MessageText(MessageId::LineStoreUriPassword)));
    // Reading needs no patience: a report on a server that is away says so at once.
    const auto patient = budget_;
    budget_ = std::chrono::milliseconds(0);
    deadline_ = Clock::now() + std::chrono::seconds(10);
    if (!connect()) return refuse(error_);
    // A migration of a large store may take its time.
    leastWait_ = std::chrono::minutes(10);
    Result migrated = migrate(mode == OpenMode::Create || mode == OpenMode::CreateIfMissing, mode == OpenMode::Create,
                              MessageId::LineRecordsUnusable);
    leastWait_ = std::chrono::seconds(10);
    budget_ = mode == OpenMode::ReadOnly ? std::chrono::milliseconds(0) : patient;
    if (migrated) return {};
    if (mode == OpenMode::Create && state_ == "exists")
        return refuse(std::string(MessageText(MessageId::LineStoreServerExists)));
    if (state_ == "missing") {
        // The schema is the migration role's to make, not this (station's) role's.
        const size_t scheme = shown_.find("://") + 3;
        const size_t at = shown_.find('@', scheme);
        const std::string user = at != std::string::npos ? shown_.substr(scheme, at - scheme) : std::string();
        const std::string migrationUri =
            shown_.substr(0, scheme) + "MIGRATION_ROLE@" + (at != std::string::npos ? shown_.substr(at + 1) : shown_.substr(scheme));
        return Result::Fail(MessageId::LineRecordsMissing,
                            "No records in the database '" + shown_ + "'. The migration role makes them: 'brevonctl line init " +
                                migrationUri + (user.empty() ? std::string() : " --station-role " + user) +
                                "' (or 'line run --create-records' where one role does everything).");
    }
    return refuse(migrated.text());
}

Result PostgresRecordsStore::migrate(bool create, bool mustBeNew, MessageId code) {
    // state_ "missing": no records schema and not asked to make one; "exists": asked to make one where one is.
    const auto version = [&](int64_t& found) -> int {
        Res has;
        if (!q("SELECT to_regclass('schema_version') IS NOT NULL", {}, &has)) return -1;
        if (has.text(0, 0) != "t") return 0;
        Res v;
        if (!q("SELECT count(*), min(version) FROM schema_version", {}, &v)) return -1;
        if (v.integer(0, 0) != 1 || v.null(0, 1)) return -3;
        found = v.integer(0, 1);
        if (found < 1) return -3;
        return found > kSchemaVersion ? kSchemaVersion + 1 : static_cast<int>(found);
    };
    int64_t found = 0;
    const int v = version(found);
    if (v == -1) return failure(code, "cannot read its schema version");
    if (v == -3)
        return Result::Fail(code, "its schema_version table is damaged (one whole number from 1 to " +
                                      std::to_string(kSchemaVersion) + " expected)");
    if (v > kSchemaVersion)
        return Result::Fail(code, FormatMessage(MessageId::LineStoreNewerSchema, static_cast<long long>(found)));
    if (v == 0 && !create) {
        state_ = "missing";
        return Result::Fail(MessageId::LineRecordsMissing, "it holds no records");
    }
    if (v != 0 && mustBeNew) {
        state_ = "exists";
        return Result::Fail(code, "it already holds records");
    }
    if (v == kSchemaVersion && grantTo_.empty()) return {};
    if (readOnly_) return Result::Fail(code, "it is opened read-only and needs its schema brought up to date");
    std::vector<std::string> named;
    for (const std::string& role : grantTo_) {
        char* quoted = PQescapeIdentifier(conn_, role.c_str(), role.size());
        if (quoted == nullptr) return Result::Fail(code, "the role name '" + role + "' cannot be quoted");
        named.emplace_back(quoted);
        PQfreemem(quoted);
    }
    // One transaction for every step; the advisory lock keeps two stations
    // that start together from migrating at once.
    Result done = run(code, "cannot bring its schema up to date", [&] {
        if (!q("SELECT pg_advisory_xact_lock(4242001)", {})) return false;
        int64_t again = 0;
        int at = version(again);
        if (at < 0 || at > kSchemaVersion) {
            error_ = "its schema changed while it was being brought up to date";
            return false;
        }
        for (; at < kSchemaVersion; ++at) {
            if (!q(SchemaSteps()[at].postgres, {})) return false;
            if (!q("UPDATE schema_version SET version = $1", {std::to_string(at + 1)})) return false;
        }
        // The station roles, those the store grants to already and those
        // named, get exactly what a station needs of the tables as they are now.
        Res roles;
        if (!q("SELECT DISTINCT a.grantee::regrole::text FROM pg_class c CROSS JOIN LATERAL aclexplode(c.relacl) a"
               " WHERE c.oid = 'tokens'::regclass AND a.grantee <> c.relowner AND a.grantee <> 0",
               {}, &roles))
            return false;
        std::vector<std::string> all = named;
        for (int i = 0; i < roles.rows(); ++i)
            if (std::find(all.begin(), all.end(), roles.text(i, 0)) == all.end()) all.push_back(roles.text(i, 0));
        for (const std::string& role : all)
            if (!q(StationGrants(role).c_str(), {})) return false;
        return true;
    });
    if (!done && state_ == "42501")
        return Result::Fail(code, done.message(),
                            done.detail() + "; bringing the schema up to date needs the migration role (brevonctl line "
                                            "upgrade with its URI)",
                            done.source(), done.number());
    return done;
}

Result PostgresRecordsStore::markRuns(const std::optional<std::string>& station, int& marked) {
    const MessageId code = MessageId::LineInterruptedCheckFailed;
    std::string refused;
    const std::string host = HostName();
    Result r = run(code, "cannot mark interrupted records", [&] {
        marked = 0;
        refused.clear();
        Res runs;
        const bool ok =
            station ? q("SELECT id, pid, boot_id, process_start, pid_ns, machine_id, station FROM batches b WHERE"
                        " station = $1 AND EXISTS (SELECT 1 FROM tokens t WHERE t.batch = b.id AND t.status ="
                        " 'pending')",
                        {*station}, &runs)
                    : q("SELECT id, pid, boot_id, process_start, pid_ns, machine_id, station FROM batches b WHERE"
                        " EXISTS (SELECT 1 FROM tokens t WHERE t.batch = b.id AND t.status = 'pending')",
                        {}, &runs);
        if (!ok) return false;
        for (int i = 0; i < runs.rows(); ++i) {
            const RunIdentity identity{runs.integer(i, 1), runs.text(i, 2), runs.integer(i, 3), runs.text(i, 4),
                                       runs.text(i, 5), runs.text(i, 6)};
            const RunLiveness judged = JudgeRun(identity, host);
            if (station && judged == RunLiveness::Alive) {
                refused = "a run of station '" + *station + "' still works on this machine (process " +
                          runs.text(i, 1) + ")";
                state_ = "refused";  // rolled back: nothing of the station is marked
                return false;
            }
            if (!station && judged != RunLiveness::Gone) continue;
            // The server knows best: a run whose session still holds its lock lives, wherever it is.
            Res done;
            if (!q("SELECT brevon_interrupt_run($1, $2, $3)",
                   {runs.text(i, 0), std::string(kInterruptedMessage), std::string(kUnusedMessage)}, &done))
                return false;
            const int64_t n = done.integer(0, 0);
            if (n >= 0) {
                marked += static_cast<int>(n);
            } else if (station) {
                refused = "a run of station '" + *station + "' (batch " + runs.text(i, 0) +
                          ") is still connected to the server";
                state_ = "refused";
                return false;
            }
        }
        return true;
    });
    if (!refused.empty()) return Result::Fail(MessageId::LineRecoverRefused, refused);
    return r;
}

ResultOr<int> PostgresRecordsStore::markInterrupted() {
    int marked = 0;
    if (Result r = markRuns(std::nullopt, marked); !r) return r;
    return marked;
}

ResultOr<int> PostgresRecordsStore::recoverStation(const std::string& station) {
    int marked = 0;
    if (Result r = markRuns(station, marked); !r) return r;
    return marked;
}

ResultOr<int64_t> PostgresRecordsStore::beginBatch(const std::string& projectHash, const std::string& options,
                                                   const std::string& station, const std::string& name,
                                                   const std::string& sharedOptions) {
    const MessageId code = MessageId::LineBatchFailed;
    const auto runId = NewRunId();
    if (!runId) return Result::Fail(code, "no random bytes from the operating system");
    if (station != station_) {
        station_ = station;
        if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) applySession();
    }
    const RunIdentity me = CurrentProcess();
    const std::string now = IsoTimeUtc(std::time(nullptr));
    std::optional<int64_t> id;
    std::string mismatch;
    Result r = run(code, "cannot start a batch", [&] {
        mismatch.clear();
        if (!name.empty()) {
            // The first station makes the named batch; the others join only the same project and options.
            if (!q("INSERT INTO named_batches(name, project_hash, options, created, station) VALUES($1, $2, $3, $4, $5)"
                   " ON CONFLICT (name) DO NOTHING",
                   {name, projectHash, sharedOptions, now, station}))
                return false;
            Res b;
            if (!q("SELECT project_hash, options, station FROM named_batches WHERE name = $1", {name}, &b)) return false;
            if (b.rows() != 1) {
                error_ = "the named batch vanished";
                return false;
            }
            if (b.text(0, 0) != projectHash || b.text(0, 1) != sharedOptions) {
                mismatch = BatchMismatchText(name, b.text(0, 0), b.text(0, 1), b.text(0, 2), projectHash, sharedOptions);
                return true;
            }
            // Two live runs under one station name would add up in the report
            // as one station: the name is taken while a run of it is connected.
            Res live;
            if (!q((std::string("SELECT pg_advisory_xact_lock(") + kJoinLockClass + ", hashtext($1))").c_str(), {name}) ||
                !q((std::string("SELECT b.id FROM batches b JOIN pg_locks l ON l.locktype = 'advisory' AND ") +
                    kThisDatabase + " AND l.classid = " + kRunLockClass +
                    " AND l.objid::bigint = b.id AND l.objsubid = 2 AND l.granted WHERE b.name = $1 AND b.station = $2"
                    " LIMIT 1")
                       .c_str(),
                   {name, station}, &live))
                return false;
            if (live.rows() == 1) {
                mismatch = StationTakenText(station, name, live.integer(0, 0));
                return true;
            }
        }
        // The run ID is its key: a run whose COMMIT was lost with the connection is found, not begun twice.
        Res found;
        if (!q("SELECT id FROM batches WHERE run_id = $1", {*runId}, &found)) return false;
        if (found.rows() == 1) {
            id = found.integer(0, 0);
            return true;
        }
        Res made;
        if (!q("INSERT INTO batches(project_hash, options, started, station, pid, boot_id, process_start, run_id,"
               " pid_ns, machine_id, name) VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) RETURNING id",
               {projectHash, options, now, station, std::to_string(me.pid), me.bootId, std::to_string(me.processStart),
                *runId, me.pidNamespace, me.machineId, name},
               &made))
            return false;
        id = made.integer(0, 0);
        // The run's lock, held by its session for as long as it lives: its
        // records are its own to write, and nobody marks them interrupted.
        bool got = false;
        if (!lockRun(*id, got)) return false;
        if (!got) {
            error_ = "the new batch's lock is taken";
            return false;
        }
        return true;
    });
    if (!r) return r;
    if (!mismatch.empty()) return Result::Fail(MessageId::LineBatchJoinRefused, mismatch);
    runId_ = *runId;
    // Only this run's lock stays (one begun in a transaction that was run again is dropped).
    for (const int64_t other : held_)
        if (other != *id)
            q((std::string("SELECT pg_advisory_unlock(") + kRunLockClass + ", $1::integer)").c_str(),
              {std::to_string(other)});
    std::erase_if(held_, [&](int64_t b) { return b != *id; });
    return *id;
}

Result PostgresRecordsStore::unlockKeys(std::string_view password) {
    const MessageId code = MessageId::LineRecordsKeysFailed;
    vault_.lock();
    if (password.empty()) return Result::Fail(MessageId::LineRecordsPasswordEmpty, "the records password must not be empty");
    KeyProtection protection;
    bool have = false;
    const auto stored = [&] {
        return run(code, "cannot read the key protection", [&] {
            Res r;
            if (!q("SELECT salt, iterations, check_value FROM key_protection WHERE id = 1", {}, &r)) return false;
            have = r.rows() == 1;
            if (have) {
                protection.salt = r.bytes(0, 0);
                protection.iterations = static_cast<uint32_t>(r.integer(0, 1));
                protection.check = r.bytes(0, 2);
            }
            return true;
        }, false);
    };
    if (Result r = stored(); !r) return r;
    if (!have) {
        if (readOnly_) return Result::Fail(code, "the store holds no per-token keys (no records password was ever set)");
        // First use: derive before the insert, then keep ours unless another station was quicker.
        if (Result r = vault_.create(password, protection); !r) return r;
        bool inserted = false;
        Result put = run(code, "cannot store the key protection", [&] {
            Res r;
            if (!q("INSERT INTO key_protection(id, salt, iterations, check_value) VALUES(1, $1, $2, $3)"
                   " ON CONFLICT (id) DO NOTHING",
                   {HexBytes(protection.salt), std::to_string(protection.iterations), HexBytes(protection.check)}, &r))
                return false;
            inserted = std::atoi(PQcmdTuples(r.get())) == 1;
            return true;
        }, false);
        if (!put) {
            vault_.lock();
            return put;
        }
        if (inserted) return {};
        vault_.lock();
        if (Result r = stored(); !r) return r;
    }
    return vault_.open(password, protection);
}

ResultOr<Reservation> PostgresRecordsStore::reserve(int64_t batch, std::optional<uint64_t> from, uint64_t maxSerial,
                                                    std::optional<uint32_t> tokenId, const std::string& label,
                                                    const std::vector<TokenKey>& keys,
                                                    const std::optional<DataOrigin>& data) {
    const MessageId code = MessageId::LineRecordWriteFailed;
    if (!keys.empty() && !vault_.isOpen()) return Result::Fail(code, "per-token keys need the records password");
    const auto key = NewRunId();
    if (!key) return Result::Fail(code, "no random bytes from the operating system");
    const std::string now = IsoTimeUtc(std::time(nullptr));
    const uint64_t max = std::min<uint64_t>(maxSerial, INT64_MAX);
    Reservation r;
    bool none = false;
    std::optional<Result> sealFailure;
    // One statement, one round trip: the server finds the serial, writes the
    // record and its keys and commits (synchronously) in brevon_reserve. Its
    // key finds a reservation whose COMMIT was lost with the connection.
    Result done = run(code, "cannot reserve a serial", [&] {
        none = false;
        r = Reservation{};
        // Keys are sealed to their record: its ID comes first, handed out by the last reservation.
        std::optional<int64_t> id;
        std::string passwords = "{", nonces = "{", sealedKeys = "{";
        if (!keys.empty()) {
            if (!nextId_) {
                Res got;
                if (!q("SELECT brevon_record_id()", {}, &got)) return false;
                nextId_ = got.integer(0, 0);
            }
            id = nextId_;
            for (size_t i = 0; i < keys.size(); ++i) {
                const auto sealed = vault_.seal(*id, keys[i]);
                if (!sealed) {
                    sealFailure = sealed.result();
                    error_ = sealed.result().text();
                    state_.clear();
                    return false;
                }
                const char* comma = i == 0 ? "" : ",";
                passwords += comma + std::to_string(keys[i].password);
                nonces += comma + HexText(sealed->nonce.data(), sealed->nonce.size());
                sealedKeys += comma + HexText(sealed->sealed.data(), sealed->sealed.size());
            }
        }
        passwords += "}";
        nonces += "}";
        sealedKeys += "}";
        const auto number = [](auto v) { return Param(std::to_string(v)); };
        Res reserved;
        if (!q("SELECT rec, ser, next_id FROM brevon_reserve($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)",
               {id ? number(*id) : std::nullopt, number(batch), from ? number(*from) : std::nullopt, number(max),
                tokenId ? number(*tokenId) : std::nullopt, label, now, station_, data ? data->hash : std::string(),
                data ? number(data->row) : std::nullopt, *key, passwords, nonces, sealedKeys},
               &reserved))
            return false;
        if (reserved.rows() != 1 || reserved.null(0, 0)) {
            none = true;
            return true;
        }
        r.record = reserved.integer(0, 0);
        if (!reserved.null(0, 1)) r.serial = static_cast<uint64_t>(reserved.integer(0, 1));
        if (reserved.null(0, 2)) nextId_.reset();
        else nextId_ = reserved.integer(0, 2);
        return true;
    }, false);
    if (sealFailure) return *sealFailure;
    if (!done) return done;
    if (none)
        return Result::Fail(MessageId::LineSerialsExhausted,
                            "no unused serial up to " + std::to_string(maxSerial) + " is left");
    return r;
}

Result PostgresRecordsStore::claim(int64_t record, uint32_t tokenId) {
    const MessageId code = MessageId::LineRecordWriteFailed;
    bool gone = false;
    // One statement, committed synchronously before the token is touched.
    Result r = run(code, "cannot write the token's ID into its record", [&] {
        Res changed;
        if (!q("UPDATE tokens SET token_id = $1 WHERE id = $2 AND status = 'pending'",
               {std::to_string(tokenId), std::to_string(record)}, &changed))
            return false;
        gone = std::atoi(PQcmdTuples(changed.get())) != 1;
        return true;
    }, false);
    if (!r) return r;
    if (gone) return Result::Fail(code, "the token's record is no longer pending");
    return {};
}

Result PostgresRecordsStore::drop(int64_t record, bool reservedAhead, MessageId code) {
    // A status update: a station has no right to delete. The serial is given
    // back (NULL) and the keys blanked; the row stays for the audit.
    const std::string which = reservedAhead ? "token_id IS NULL" : "token_id IS NOT NULL";
    const std::string keysSql = "UPDATE token_keys SET nonce = '', sealed = '' WHERE token = $1 AND EXISTS (SELECT 1"
                                " FROM tokens WHERE id = $1 AND status = 'pending' AND " + which + ")";
    const std::string tokenSql = "UPDATE tokens SET status = $2, message = $3 || coalesce(serial::text, '-') || $4,"
                                 " serial = NULL WHERE id = $1 AND status = 'pending' AND " + which;
    return run(code, "cannot drop an unused record", [&] {
        return q(keysSql.c_str(), {std::to_string(record)}) &&
               q(tokenSql.c_str(), {std::to_string(record), std::string(reservedAhead ? "discarded" : "withdrawn"),
                                    std::string(reservedAhead ? kDiscardedBefore : kWithdrawnBefore),
                                    std::string(reservedAhead ? kDiscardedAfter : kWithdrawnAfter)});
    });
}

Result PostgresRecordsStore::discard(int64_t record) { return drop(record, true, MessageId::LineRecordWriteFailed); }

Result PostgresRecordsStore::withdraw(int64_t record) {
    return drop(record, false, MessageId::LineNotNewWithdrawFailed);
}

Result PostgresRecordsStore::complete(int64_t record, RecordStatus status, const std::string& step,
                                      const std::string& message, int64_t durationMs) {
    const MessageId code = MessageId::LineRecordCompleteFailed;
    bool gone = false;
    const std::string name = StatusName(status);
    Result r = run(code, "cannot complete the token's record", [&] {
        gone = false;
        // As on SQLite, the completion does not wait for the disk on its
        // own: the next synchronous commit (this station's or another's next
        // reservation, the WAL being one sequence) or the WAL writer within
        // a fraction of a second carries it, and a completion lost to the
        // server's crash leaves a pending record that the next run marks
        // interrupted, an explained gap. The reservation and the claim,
        // before the token is touched, are synchronous, and a run's end
        // waits for its last completions (flush()). brevon_complete turns
        // synchronous_commit off for its own statement: one round trip.
        const auto update = [&](bool& written) {
            Res changed;
            if (!q("SELECT brevon_complete($5, $1, $2, $3, $4)",
                   {name, step, message, std::to_string(durationMs), std::to_string(record)}, &changed))
                return false;
            written = changed.rows() == 1 && changed.integer(0, 0) == 1;
            return true;
        };
        bool written = false;
        if (!update(written)) return false;
        if (written) return true;
        // Done already: a COMMIT lost with the connection that did reach the server.
        Res now;
        if (!q("SELECT status, step, message, batch FROM tokens WHERE id = $1", {std::to_string(record)}, &now))
            return false;
        if (now.rows() == 1 && now.text(0, 0) == "pending") {
            // A record of an earlier run (completed from its journal): its
            // run's lock first, which only a run that is gone leaves free.
            bool got = false;
            if (!lockRun(now.integer(0, 3), got)) return false;
            if (got && !update(written)) return false;
            gone = !written;
            return true;
        }
        gone = now.rows() != 1 || now.text(0, 0) != name || now.text(0, 1) != step || now.text(0, 2) != message;
        return true;
    }, false);
    if (!r) return r;
    if (gone) return Result::Fail(code, "the token's record is no longer pending");
    return {};
}

Result PostgresRecordsStore::flush() {
    // A transaction that writes and commits synchronously returns only once
    // the log is on the server's disk up to its commit, which follows every
    // completion committed before it without waiting. brevon_flush writes
    // (the serial lock's row, as the schema's owner): the station needs no
    // right on the table.
    return run(MessageId::LineRecordCompleteFailed, "cannot make the last completions durable", [&] {
        return q("SET LOCAL synchronous_commit TO on", {}) && q("SELECT brevon_flush()", {});
    });
}

ResultOr<std::vector<TokenRecord>> PostgresRecordsStore::query(const std::string& where,
                                                               const std::vector<Param>& params, bool dropped) {
    const std::string sql =
        std::string("SELECT id, batch, token_id, serial, label, time, station, status, step, message, duration_ms,"
                    " data_hash, data_row FROM tokens WHERE status ") +
        (dropped ? "IN" : "NOT IN") + " ('discarded', 'withdrawn')" + where + " ORDER BY id";
    std::vector<TokenRecord> out;
    Result r = run(MessageId::LineRecordsReadFailed, "cannot read the records", [&] {
        out.clear();
        Res s;
        if (!q(sql.c_str(), params, &s)) return false;
        for (int i = 0; i < s.rows(); ++i) {
            TokenRecord t;
            t.id = s.integer(i, 0);
            t.batch = s.integer(i, 1);
            if (!s.null(i, 2)) t.tokenId = static_cast<uint32_t>(s.integer(i, 2));
            if (!s.null(i, 3)) t.serial = static_cast<uint64_t>(s.integer(i, 3));
            t.label = s.text(i, 4);
            t.time = s.text(i, 5);
            t.station = s.text(i, 6);
            t.status = StatusFromName(s.text(i, 7));
            t.step = s.text(i, 8);
            t.message = s.text(i, 9);
            t.durationMs = s.integer(i, 10);
            t.dataHash = s.text(i, 11);
            if (!s.null(i, 12)) t.dataRow = s.integer(i, 12);
            out.push_back(std::move(t));
        }
        return true;
    }, false);
    if (!r) return r;
    return out;
}

ResultOr<std::vector<int64_t>> PostgresRecordsStore::doneDataRows(const std::string& dataHash) {
    std::vector<int64_t> rows;
    Result r = run(MessageId::LineRowsUnreadable, "cannot read which data rows are done", [&] {
        rows.clear();
        Res s;
        if (!q("SELECT DISTINCT data_row FROM tokens WHERE data_hash = $1 AND data_row IS NOT NULL AND status IN"
               " ('ok', 'not-verified', 'unconfirmed') ORDER BY data_row",
               {dataHash}, &s))
            return false;
        for (int i = 0; i < s.rows(); ++i) rows.push_back(s.integer(i, 0));
        return true;
    }, false);
    if (!r) return r;
    return rows;
}

ResultOr<std::vector<TokenRecord>> PostgresRecordsStore::records(std::optional<int64_t> batch) {
    return batch ? query(" AND batch = $1", {std::to_string(*batch)}) : query("", {});
}

ResultOr<std::vector<TokenRecord>> PostgresRecordsStore::givenBack(std::optional<int64_t> batch) {
    return batch ? query(" AND batch = $1", {std::to_string(*batch)}, true) : query("", {}, true);
}

ResultOr<std::vector<TokenRecord>> PostgresRecordsStore::recordsBySerial(uint64_t serial) {
    return query(" AND serial = $1", {std::to_string(serial)});
}

ResultOr<std::vector<TokenRecord>> PostgresRecordsStore::recordsByTokenId(uint32_t tokenId) {
    return query(" AND token_id = $1", {std::to_string(tokenId)});
}

ResultOr<BatchRecord> PostgresRecordsStore::batch(int64_t id) {
    auto found = batchesWhere(" WHERE id = $1", {std::to_string(id)});
    if (!found) return found.result();
    if (found->empty()) return Result::Fail(MessageId::LineRecordsReadFailed, "no batch " + std::to_string(id));
    return std::move(found->front());
}

ResultOr<std::vector<BatchRecord>> PostgresRecordsStore::batches() { return batchesWhere("", {}); }

ResultOr<std::vector<BatchRecord>> PostgresRecordsStore::batchesWhere(const std::string& where,
                                                                      const std::vector<Param>& params) {
    const std::string sql = "SELECT id, project_hash, options, started, station, run_id, name FROM batches" + where +
                            " ORDER BY id";
    std::vector<BatchRecord> out;
    Result r = run(MessageId::LineRecordsReadFailed, "cannot read the batches", [&] {
        out.clear();
        Res s;
        if (!q(sql.c_str(), params, &s)) return false;
        for (int i = 0; i < s.rows(); ++i)
            out.push_back(BatchRecord{s.integer(i, 0), s.text(i, 1), s.text(i, 2), s.text(i, 3), s.text(i, 4),
                                      s.text(i, 5), s.text(i, 6)});
        return true;
    }, false);
    if (!r) return r;
    return out;
}

ResultOr<std::vector<TokenKey>> PostgresRecordsStore::keys(int64_t record) {
    const MessageId code = MessageId::LineRecordsReadFailed;
    if (!vault_.isOpen()) return Result::Fail(code, "the keys need the records password");
    std::vector<SealedKey> sealed;
    std::vector<uint8_t> numbers;
    Result r = run(code, "cannot read the keys", [&] {
        sealed.clear();
        numbers.clear();
        Res s;
        if (!q("SELECT password, nonce, sealed FROM token_keys WHERE token = $1 ORDER BY password",
               {std::to_string(record)}, &s))
            return false;
        for (int i = 0; i < s.rows(); ++i) {
            numbers.push_back(static_cast<uint8_t>(s.integer(i, 0)));
            sealed.push_back(SealedKey{s.bytes(i, 1), s.bytes(i, 2)});
        }
        return true;
    }, false);
    if (!r) return r;
    std::vector<TokenKey> out;
    for (size_t i = 0; i < sealed.size(); ++i) {
        auto k = vault_.unseal(record, numbers[i], sealed[i]);
        if (!k) return k.result();
        out.push_back(*k);
    }
    return out;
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

Result PostgresRecordsStore::recordExport(const ExportRecord& e) {
    return run(MessageId::LineRecordWriteFailed, "cannot record the export", [&] {
        return q("INSERT INTO exports(time, batch, subject, fingerprint, station, tokens) VALUES($1, $2, $3, $4, $5, $6)",
                 {e.time, e.batch, e.subject, e.fingerprint, e.station, std::to_string(e.tokens)});
    });
}

ResultOr<std::vector<ExportRecord>> PostgresRecordsStore::exports() {
    std::vector<ExportRecord> out;
    Result r = run(MessageId::LineRecordsReadFailed, "cannot read the exports", [&] {
        out.clear();
        Res s;
        if (!q("SELECT id, time, batch, subject, fingerprint, station, tokens FROM exports ORDER BY id", {}, &s))
            return false;
        for (int i = 0; i < s.rows(); ++i)
            out.push_back(ExportRecord{s.integer(i, 0), s.text(i, 1), s.text(i, 2), s.text(i, 3), s.text(i, 4),
                                       s.text(i, 5), s.integer(i, 6)});
        return true;
    }, false);
    if (!r) return r;
    return out;
}

}  // namespace brevon::line
