#pragma once
#ifndef BREVON_LAYER_USES_LINE
#error "this target's layer may not use line/ (cmake/BrevonLayers.cmake)"
#endif
// The production line's records: an embedded SQLite database (WAL mode) with
// one row per batch (a `line run`) and one per token. A token's record is
// allocated, with its serial reserved, before the token is touched and
// completed after verification, so the trail has no hole that cannot be
// explained. Per-token random keys are kept only encrypted (AES-256-GCM)
// under a key derived with PBKDF2-HMAC-SHA256 from the records password.
//
// Schema (version 3; `schema_version` holds the number, `Migrate` brings an
// older store up step by step in one transaction):
//   schema_version(version)                                -- exactly one integer row
//   key_protection(id = 1, salt, iterations, check)        -- at most one row
//   batches(id, project_hash, options, started, station, pid, boot_id, process_start,
//           run_id, pid_ns, machine_id)
//   tokens(id, batch, token_id, serial UNIQUE, label, time, station, status, step, message, duration_ms,
//          data_hash, data_row)
//   token_keys(token, password, nonce, sealed)              -- sealed = ciphertext || tag
// status is 'pending' (allocated, token in work), 'ok', 'failed',
// 'interrupted' (its run ended before completing it), 'not-verified'
// (since version 2: programmed, but its check proved nothing) or
// 'unconfirmed' (since version 3: verified, but its completion could not be
// written when it was due). A run is told apart by its random run ID; whether
// its process still lives is judged only from the same kernel (boot ID) and
// PID namespace. data_hash/data_row: the CSV file's SHA-256 and the 1-based
// data row the token got. Times are ISO 8601 UTC.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secure.h"

struct sqlite3;

namespace brevon::line {

inline constexpr int kSchemaVersion = 3;
inline constexpr uint32_t kKeyDerivationIterations = 600'000;

// NotVerified: programmed without a failure, but the check afterwards could
// prove nothing of substance (the project grants no read or cipher right).
enum class RecordStatus { Pending, Ok, Failed, Interrupted, NotVerified, Unconfirmed };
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

class RecordsStore {
public:
    // Create: a new store, refused when the path exists. CreateIfMissing: a
    // new one or the existing one (asked for on purpose). MustExist: an
    // existing store, read and written. ReadOnly: an existing store that is
    // never changed, nor any file created beside it.
    enum class OpenMode { Create, CreateIfMissing, MustExist, ReadOnly };
    // nullptr and a message when the file cannot be used as a records store
    // (missing, not a regular file, not a database, locked, read-only where
    // writing is needed, newer or damaged schema).
    static std::unique_ptr<RecordsStore> Open(const std::string& path, OpenMode mode, std::string& error);
    ~RecordsStore();
    RecordsStore(const RecordsStore&) = delete;
    RecordsStore& operator=(const RecordsStore&) = delete;

    // The reason of the last failure, SQLite's words included.
    const std::string& lastError() const { return error_; }

    // This machine's name, as written into batches and records (for people;
    // runs are told apart by their run ID).
    static std::string LocalStation();

    // Pending records of runs whose process is known to be gone (same
    // machine and boot with the process gone, or the machine rebooted since)
    // become interrupted; a run in another PID namespace or on another
    // machine is left alone. Returns how many, or -1 on failure.
    int markInterrupted();

    std::optional<int64_t> beginBatch(const std::string& projectHash, const std::string& options);
    // The random ID of the batch this store began (empty before beginBatch).
    const std::string& runId() const { return runId_; }

    // Derives the key for per-token keys from the records password; the first
    // call on a writable store fixes its salt (a read-only store without keys
    // refuses). False on a wrong password or failure.
    bool unlockKeys(std::string_view password);
    bool keysUnlocked() const { return keyReady_; }
    // The last unlockKeys failed on the password itself (not on the store).
    bool wrongPassword() const { return wrongPassword_; }

    // In one transaction: the first unused serial >= `from` (when given), the
    // pending record and the encrypted keys. nullopt on failure; with
    // `exhausted` set when no unused serial <= maxSerial is left.
    // tokenId may be unknown yet (a record reserved ahead of its token); claim() fills it in.
    std::optional<Reservation> reserve(int64_t batch, std::optional<uint64_t> from, uint64_t maxSerial,
                                       std::optional<uint32_t> tokenId, const std::string& label,
                                       const std::vector<TokenKey>& keys, bool* exhausted,
                                       const std::optional<DataOrigin>& data = std::nullopt);
    // The token of a record reserved ahead has been found; synced before the
    // token is touched.
    bool claim(int64_t record, uint32_t tokenId);
    // A record reserved ahead for a token that never came: it goes, with its keys.
    bool discard(int64_t record);
    // A record whose token turned out not to be a new one, refused before
    // anything was written to it: it goes, with its keys, and its serial is free again.
    bool withdraw(int64_t record);
    bool complete(int64_t record, RecordStatus status, const std::string& step, const std::string& message,
                  int64_t durationMs);

    // The data rows of the CSV file with this hash that a token already
    // carries (an ok, not-verified or unconfirmed record), ascending.
    std::optional<std::vector<int64_t>> doneDataRows(const std::string& dataHash);

    // Oldest first.
    std::optional<std::vector<TokenRecord>> records(std::optional<int64_t> batch);
    std::optional<std::vector<TokenRecord>> recordsBySerial(uint64_t serial);
    std::optional<std::vector<TokenRecord>> recordsByTokenId(uint32_t tokenId);
    std::optional<BatchRecord> batch(int64_t id);
    // Needs unlockKeys; nullopt on failure (including a key that does not open).
    std::optional<std::vector<TokenKey>> keys(int64_t record);

private:
    RecordsStore(sqlite3* db, std::string path, int fd, bool readOnly);
    bool exec(const char* sql);
    // Ends a transaction after a failure, keeping the failure's own text.
    void rollback();
    bool fail(const std::string& what);
    bool migrate();
    // The path still names the file that was opened, and it is not deleted.
    bool stillThere();
    bool drop(int64_t record, const char* which);
    std::optional<std::vector<TokenRecord>> query(const std::string& where, int64_t value, bool haveValue);

    sqlite3* db_;
    std::string path_;
    int fd_ = -1;  // held open to see the opened file's link count; closed only after SQLite's
    bool readOnly_ = false;
    std::string runId_;
    std::string error_;
    std::array<uint8_t, 32> key_{};
    bool keyReady_ = false;
    bool wrongPassword_ = false;
};

// SHA-256 of a file's bytes as 64 lower-case hex digits; empty when unreadable.
std::string FileSha256(const std::string& path);
std::string TextSha256(std::string_view text);
// "2026-12-16T05:39:30Z"
std::string IsoTimeUtc(int64_t unixSeconds);

}  // namespace brevon::line
