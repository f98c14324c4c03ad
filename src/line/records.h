#pragma once
// The production line's records: one row per batch (a `line run`) and one
// per token, in an embedded SQLite database (WAL mode) or on a PostgreSQL
// server. A token's record is allocated, with its serial reserved, before the
// token is touched and completed after verification, so the trail has no hole
// that cannot be explained. Per-token random keys are kept only encrypted
// (AES-256-GCM) under a key derived with PBKDF2-HMAC-SHA256 from the records
// password.
//
// Schema (version 4, the same on both engines; `schema_version` holds the
// number, the migrations bring an older store up step by step in one
// transaction, a newer one is refused):
//   schema_version(version)                                -- exactly one integer row
//   key_protection(id = 1, salt, iterations, check)        -- at most one row
//   batches(id, project_hash, options, started, station, pid, boot_id, process_start,
//           run_id, pid_ns, machine_id, name)
//   named_batches(name, project_hash, options, created, station)   -- since 4: batches shared by stations
//   tokens(id, batch, token_id, serial UNIQUE, label, time, station, status, step, message, duration_ms,
//          data_hash, data_row, reservation)
//   token_keys(token, password, nonce, sealed)              -- sealed = ciphertext || tag
//   serial_lock(id = 1)                                     -- since 4: the row a reservation locks
// status is 'pending' (allocated, token in work), 'ok', 'failed',
// 'interrupted' (its run ended before completing it), 'not-verified'
// (since version 2: programmed, but its check proved nothing),
// 'unconfirmed' (since version 3: verified, but its completion could not be
// written when it was due), 'discarded' and 'withdrawn' (since version 4:
// reserved ahead for a token that never came, or refused as not new; serial
// given back). A run is told apart by its random run ID; whether its process
// still lives is judged only from the same kernel (boot ID) and PID
// namespace. data_hash/data_row: the CSV file's SHA-256 and the 1-based data
// row the token got; reservation: the random key of the reservation (a retry
// after a lost COMMIT finds it). Times are ISO 8601 UTC.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secure.h"

namespace brevon::line {

inline constexpr int kSchemaVersion = 4;
inline constexpr uint32_t kKeyDerivationIterations = 600'000;

// NotVerified: programmed without a failure, but the check afterwards could
// prove nothing of substance (the project grants no read or cipher right).
enum class RecordStatus { Pending, Ok, Failed, Interrupted, NotVerified, Unconfirmed, Discarded, Withdrawn };
const char* StatusName(RecordStatus status);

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
    std::string name;  // the shared batch the run joined, empty for none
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

// One records store: the embedded SQLite file (one station, or several on
// one machine) or a PostgreSQL database shared by stations on several
// machines (records_postgres.h). Both keep the same tables, statuses and
// migrations; Open picks the engine from the name.
class RecordsStore {
public:
    // Create: a new store, refused when the path exists. CreateIfMissing: a
    // new one or the existing one (asked for on purpose). MustExist: an
    // existing store, read and written. ReadOnly: an existing store that is
    // never changed, nor any file created beside it.
    enum class OpenMode { Create, CreateIfMissing, MustExist, ReadOnly };
    // `records`: a file path (SQLite) or a postgresql:// URI. nullptr and a
    // message when it cannot be used as a records store (missing, not a
    // regular file, not a database, locked, read-only where writing is
    // needed, newer or damaged schema, no connection).
    static std::unique_ptr<RecordsStore> Open(const std::string& records, OpenMode mode, std::string& error);
    virtual ~RecordsStore() = default;
    RecordsStore(const RecordsStore&) = delete;
    RecordsStore& operator=(const RecordsStore&) = delete;

    // The reason of the last failure, the engine's words included.
    virtual const std::string& lastError() const = 0;

    // This machine's name, the default station name.
    static std::string LocalStation();
    // The station written into batches and records from now on (default: LocalStation()).
    virtual void setStation(const std::string& station) = 0;
    virtual const std::string& station() const = 0;

    // Pending records of runs whose process is known to be gone (same
    // machine and boot with the process gone, or the machine rebooted since)
    // become interrupted; a run in another PID namespace or on another
    // machine is left alone. Returns how many, or -1 on failure.
    virtual int markInterrupted() = 0;
    // The operator's word that `station` is down: every pending record of its
    // runs becomes interrupted, unless one of them is seen alive on this
    // machine (then -1 and the reason). Returns how many.
    virtual int recoverStation(const std::string& station) = 0;

    // A run's batch. With `name`, the run joins the shared batch of that
    // name, made by the first station with this project hash and
    // `sharedOptions`; another hash or other options are refused (nullopt,
    // *mismatch set, the reason in lastError()).
    virtual std::optional<int64_t> beginBatch(const std::string& projectHash, const std::string& options,
                                              const std::string& name = {}, const std::string& sharedOptions = {},
                                              bool* mismatch = nullptr) = 0;
    // The random ID of the batch this store began (empty before beginBatch).
    virtual const std::string& runId() const = 0;

    // Derives the key for per-token keys from the records password; the first
    // call on a writable store fixes its salt (a read-only store without keys
    // refuses). False on a wrong password or failure.
    virtual bool unlockKeys(std::string_view password) = 0;
    virtual bool keysUnlocked() const = 0;
    // The last unlockKeys failed on the password itself (not on the store).
    virtual bool wrongPassword() const = 0;

    // In one transaction: the first unused serial >= `from` (when given), the
    // pending record and the encrypted keys. nullopt on failure; with
    // `exhausted` set when no unused serial <= maxSerial is left.
    // tokenId may be unknown yet (a record reserved ahead of its token); claim() fills it in.
    virtual std::optional<Reservation> reserve(int64_t batch, std::optional<uint64_t> from, uint64_t maxSerial,
                                               std::optional<uint32_t> tokenId, const std::string& label,
                                               const std::vector<TokenKey>& keys, bool* exhausted,
                                               const std::optional<DataOrigin>& data = std::nullopt) = 0;
    // The token of a record reserved ahead has been found; synced before the
    // token is touched.
    virtual bool claim(int64_t record, uint32_t tokenId) = 0;
    // A record reserved ahead for a token that never came: it becomes
    // `discarded`, its serial free again and its keys blanked. A status
    // update, never a DELETE: a station needs no right to delete records.
    virtual bool discard(int64_t record) = 0;
    // A record whose token turned out not to be a new one, refused before
    // anything was written to it: `withdrawn`, its serial free again, its keys blanked.
    virtual bool withdraw(int64_t record) = 0;
    virtual bool complete(int64_t record, RecordStatus status, const std::string& step, const std::string& message,
                          int64_t durationMs) = 0;

    // The data rows of the CSV file with this hash that a token already
    // carries (an ok, not-verified or unconfirmed record), ascending.
    virtual std::optional<std::vector<int64_t>> doneDataRows(const std::string& dataHash) = 0;

    // Oldest first; discarded and withdrawn records (no token carries them) are left out.
    virtual std::optional<std::vector<TokenRecord>> records(std::optional<int64_t> batch) = 0;
    virtual std::optional<std::vector<TokenRecord>> recordsBySerial(uint64_t serial) = 0;
    virtual std::optional<std::vector<TokenRecord>> recordsByTokenId(uint32_t tokenId) = 0;
    virtual std::optional<BatchRecord> batch(int64_t id) = 0;
    // Every run's batch, oldest first.
    virtual std::optional<std::vector<BatchRecord>> batches() = 0;
    // Needs unlockKeys; nullopt on failure (including a key that does not open).
    virtual std::optional<std::vector<TokenKey>> keys(int64_t record) = 0;

protected:
    RecordsStore() = default;
};

// The engines behind Open.
std::unique_ptr<RecordsStore> OpenSqliteStore(const std::string& path, RecordsStore::OpenMode mode, std::string& error);
std::unique_ptr<RecordsStore> OpenPostgresStore(const std::string& uri, RecordsStore::OpenMode mode,
                                                std::string& error);

// SHA-256 of a file's bytes as 64 lower-case hex digits; empty when unreadable.
std::string FileSha256(const std::string& path);
std::string TextSha256(std::string_view text);
// "2026-12-16T05:39:30Z"
std::string IsoTimeUtc(int64_t unixSeconds);

}  // namespace brevon::line
