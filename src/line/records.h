#pragma once
#ifndef BREVON_LAYER_USES_LINE
#error "this target's layer may not use line/ (cmake/BrevonLayers.cmake)"
#endif
// The production line's records, as the line and the frontends see them,
// whatever engine holds them: one row per batch (a `line run`) and one per
// token. A token's record is allocated, with its serial reserved, before the
// token is touched and completed after verification, so the trail has no
// hole that cannot be explained. Per-token random keys are kept only sealed
// (key_vault.h) under the records password.
//
// A record's status is 'pending' (allocated, token in work), 'ok', 'failed',
// 'interrupted' (its run ended before completing it), 'not-verified'
// (programmed, but its check proved nothing) or 'unconfirmed' (verified, but
// its completion could not be written when it was due), 'discarded' (reserved
// ahead for a token that never came) or 'withdrawn' (its token was not a new
// one); the last two give their serial back and are a status update, never a
// DELETE, so a station needs no right to delete. A run is told apart
// by its random run ID; whether its process still lives is judged only from
// the same kernel (boot ID) and PID namespace (process_identity.h). Times are
// ISO 8601 UTC.
//
// Every operation answers with a Result: a catalogue code to branch on, the
// text for the operator (unchanged from engine to engine where the cause is
// the same) and the engine's or the system's number.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/secure.h"

namespace brevon::line {

// The layout version both engines keep in `schema_version`.
inline constexpr int kSchemaVersion = 5;

// NotVerified: programmed without a failure, but the check afterwards could
// prove nothing of substance (the project grants no read or cipher right).
enum class RecordStatus { Pending, Ok, Failed, Interrupted, NotVerified, Unconfirmed, Discarded, Withdrawn };
const char* StatusName(RecordStatus status);
// The status a stored name stands for (an unknown one reads as pending).
RecordStatus StatusFromName(std::string_view name);

struct TokenRecord {
    int64_t id = 0;
    int64_t batch = 0;
    std::optional<uint32_t> tokenId;
    std::optional<uint64_t> serial;
    std::string label;
    std::string time;  // ISO 8601 UTC, when the record was allocated
    std::string station;
    RecordStatus status = RecordStatus::Pending;
    std::string step;
    std::string message;
    int64_t durationMs = 0;
    std::string dataHash;
    std::optional<int64_t> dataRow;
};

// Where a token's per-token data came from: the CSV file's hash and its 1-based data row.
struct DataOrigin {
    std::string hash;
    int64_t row = 0;
};

struct BatchRecord {
    int64_t id = 0;
    std::string projectHash;
    std::string options;
    std::string started;
    std::string station;
    std::string runId;
    std::string name;  // the shared batch the run joined (empty: a batch of its own)
};

// One delivery of a batch's keys to one recipient (line export): when, which
// batch (a run's ID or a shared batch's name), for which certificate, from
// which station, how many tokens.
struct ExportRecord {
    int64_t id = 0;
    std::string time;  // ISO 8601 UTC
    std::string batch;
    std::string subject;      // the certificate's subject, RFC 2253
    std::string fingerprint;  // SHA-256 of the certificate, colon-separated upper-case hex
    std::string station;
    int64_t tokens = 0;
};

// Self-wiping: a key on the stack, or left behind when a vector of them grows, is wiped when it goes.
struct TokenKey {
    uint8_t password = 0;
    platform::SecureBlock key;
};

// The serial reservation's answer.
struct Reservation {
    int64_t record = 0;
    std::optional<uint64_t> serial;
};

// Create: a new store, refused when it exists. CreateIfMissing: a new one or
// the existing one (asked for on purpose). MustExist: an existing store, read
// and written. ReadOnly: an existing store that is never changed, nor
// anything created beside it.
enum class OpenMode { Create, CreateIfMissing, MustExist, ReadOnly };

// This machine's name: the station written into batches and records unless
// the run names another (for people; runs are told apart by their run ID).
std::string LocalStation();

class RecordsStore {
public:
    using OpenMode = line::OpenMode;
    virtual ~RecordsStore() = default;
    RecordsStore() = default;
    RecordsStore(const RecordsStore&) = delete;
    RecordsStore& operator=(const RecordsStore&) = delete;

    // The store as the operator named it (a path, or a URI without its
    // password): for messages, and to tell one store's run journals from another's.
    virtual const std::string& where() const = 0;

    // Pending records of runs whose process is known to be gone (same
    // machine and boot with the process gone, or the machine rebooted since)
    // become interrupted; a run in another PID namespace or on another
    // machine is left alone. How many. Failure: LineInterruptedCheckFailed.
    virtual ResultOr<int> markInterrupted() = 0;
    // The operator's word that `station` is down (`line recover`): every
    // pending record of its runs becomes interrupted, unless one of them is
    // seen alive on this machine. How many. Failure: LineRecoverRefused
    // (alive), else LineInterruptedCheckFailed.
    virtual ResultOr<int> recoverStation(const std::string& station) = 0;

    // A new batch under this process's identity, its records written as
    // made at `station`. Failure: LineBatchFailed.
    // With `name`, the run joins the batch of that name shared by stations:
    // the first one makes it with this project hash and `sharedOptions`,
    // the others join only with the same; otherwise LineBatchJoinRefused.
    virtual ResultOr<int64_t> beginBatch(const std::string& projectHash, const std::string& options,
                                         const std::string& station = LocalStation(), const std::string& name = {},
                                         const std::string& sharedOptions = {}) = 0;
    // The random ID of the batch this store began (empty before beginBatch).
    virtual const std::string& runId() const = 0;

    // Derives the key for per-token keys from the records password; the first
    // call on a writable store fixes its salt (a read-only store without keys
    // refuses). Failure: LineRecordsPasswordWrong on the password itself,
    // LineRecordsPasswordEmpty, else LineRecordsKeysFailed.
    virtual Result unlockKeys(std::string_view password) = 0;
    virtual bool keysUnlocked() const = 0;

    // In one transaction: the first unused serial >= `from` (when given), the
    // pending record and the sealed keys, durable before it answers.
    // Failure: LineSerialsExhausted when no unused serial <= maxSerial is
    // left, else LineRecordWriteFailed. tokenId may be unknown yet (a record
    // reserved ahead of its token); claim() fills it in.
    virtual ResultOr<Reservation> reserve(int64_t batch, std::optional<uint64_t> from, uint64_t maxSerial,
                                          std::optional<uint32_t> tokenId, const std::string& label,
                                          const std::vector<TokenKey>& keys,
                                          const std::optional<DataOrigin>& data = std::nullopt) = 0;
    // The token of a record reserved ahead has been found; durable before
    // the token is touched. Failure: LineRecordWriteFailed.
    virtual Result claim(int64_t record, uint32_t tokenId) = 0;
    // A record reserved ahead for a token that never came: 'discarded', its
    // keys blanked and its serial free again.
    virtual Result discard(int64_t record) = 0;
    // A record whose token turned out not to be a new one, refused before
    // anything was written to it: 'withdrawn', its keys blanked and its
    // serial free again. Failure: LineNotNewWithdrawFailed.
    virtual Result withdraw(int64_t record) = 0;
    // A pending record gets its outcome. Failure: LineRecordCompleteFailed
    // (also when the record is no longer pending).
    virtual Result complete(int64_t record, RecordStatus status, const std::string& step, const std::string& message,
                            int64_t durationMs) = 0;
    // Every completion written so far is on the store's disk when this
    // returns (a store that syncs each one has nothing to do). Asked at a
    // run's end, before its outcome journal goes. Failure:
    // LineRecordCompleteFailed.
    virtual Result flush() { return {}; }

    // The data rows of the CSV file with this hash that a token already
    // carries (an ok, not-verified or unconfirmed record), ascending.
    // Failure: LineRowsUnreadable.
    virtual ResultOr<std::vector<int64_t>> doneDataRows(const std::string& dataHash) = 0;

    // Oldest first; discarded and withdrawn records (no token carries them)
    // are left out. Failures: LineRecordsReadFailed.
    virtual ResultOr<std::vector<TokenRecord>> records(std::optional<int64_t> batch) = 0;
    // The discarded and withdrawn records (a serial reserved and given back,
    // which explains a gap until the serial is issued again), oldest first.
    virtual ResultOr<std::vector<TokenRecord>> givenBack(std::optional<int64_t> batch) = 0;
    virtual ResultOr<std::vector<TokenRecord>> recordsBySerial(uint64_t serial) = 0;
    virtual ResultOr<std::vector<TokenRecord>> recordsByTokenId(uint32_t tokenId) = 0;
    virtual ResultOr<BatchRecord> batch(int64_t id) = 0;
    // Every run's batch, oldest first.
    virtual ResultOr<std::vector<BatchRecord>> batches() = 0;
    // Needs unlockKeys; fails also on a key that does not open.
    virtual ResultOr<std::vector<TokenKey>> keys(int64_t record) = 0;

    // A delivery of keys, kept for the audit (durable before it answers).
    // Failure: LineRecordWriteFailed.
    virtual Result recordExport(const ExportRecord& exported) = 0;
    // Every delivery, oldest first. Failure: LineRecordsReadFailed.
    virtual ResultOr<std::vector<ExportRecord>> exports() = 0;
};

// Whether `where` names a PostgreSQL store (a postgresql:// or postgres:// URI).
bool IsPostgresUri(std::string_view where);

// The store `where` names: a file path opens the SQLite store, a
// postgresql:// or postgres:// URI the PostgreSQL one. Failure:
// LineRecordsMissing (MustExist/ReadOnly on a store that does not exist),
// else LineRecordsUnusable with the reason.
ResultOr<std::unique_ptr<RecordsStore>> OpenRecordsStore(const std::string& where, OpenMode mode);

}  // namespace brevon::line
