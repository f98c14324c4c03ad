#pragma once
#ifndef BREVON_LAYER_USES_LINE
#error "this target's layer may not use line/ (cmake/BrevonLayers.cmake)"
#endif
// The records in an embedded SQLite database (rollback journal, no file
// beside it that outlives a write), one file that several processes may
// share; serials are reserved in an immediate transaction.
//
// The schema and its steps are records_schema.h's, shared with PostgreSQL.
//
// The store holds a descriptor of the file it opened and checks before each
// write that its path still names that file (not deleted, moved or replaced):
// records written into a file nobody will find again would be lost to the
// next run.
#include <memory>
#include <optional>
#include <string>

#include "line/key_vault.h"
#include "line/records.h"

struct sqlite3;

namespace brevon::line {

// The last failure of `db` under `code`: SQLite's words (after `what` when
// given) or `message` in their place; the number is the system's errno for
// an I/O failure (an I/O error, a file that cannot be opened, a full disk),
// else SQLite's extended code.
Result SqliteFailure(sqlite3* db, MessageId code, const std::string& what, const char* message = nullptr);

class SqliteRecordsStore final : public RecordsStore {
public:
    // Failure: LineRecordsMissing, or LineRecordsUnusable when the file
    // cannot be used as a records store (not a regular file, not a database,
    // locked, read-only where writing is needed, newer or damaged schema).
    static ResultOr<std::unique_ptr<RecordsStore>> Open(const std::string& path, OpenMode mode);
    ~SqliteRecordsStore() override;

    const std::string& where() const override { return path_; }
    ResultOr<int> markInterrupted() override;
    ResultOr<int> recoverStation(const std::string& station) override;
    ResultOr<int64_t> beginBatch(const std::string& projectHash, const std::string& options,
                                 const std::string& station, const std::string& name,
                                 const std::string& sharedOptions) override;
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
    SqliteRecordsStore(sqlite3* db, std::string path, int fd, bool readOnly);
    Result exec(const char* sql, MessageId code);
    // SQLite's words for the last failure under `code`, after `what` when given.
    Result failure(MessageId code, const std::string& what = {}) const;
    // Ends a transaction after a failure; the failure in hand says why.
    void rollback();
    Result migrate();
    // The path still names the file that was opened, and it is not deleted.
    Result stillThere(MessageId code) const;
    // BEGIN IMMEDIATE, then stillThere under the write lock; a failure rolls back.
    // `synced`: the commit reaches the disk before COMMIT returns.
    Result begin(MessageId code, bool synced = true);
    // At the close: the last commit synced, the empty journal removed.
    void settle();
    Result commit(MessageId code);
    // Gives a store without one its random identity (see CheckCompanions).
    Result giveIdentity();
    Result drop(int64_t record, bool reservedAhead, MessageId code);
    // Marks the pending records of gone runs (or of every run of `station`) interrupted.
    ResultOr<int> markRuns(const std::optional<std::string>& station);
    ResultOr<std::vector<TokenRecord>> query(const std::string& where, int64_t value, bool haveValue,
                                             bool dropped = false);

    sqlite3* db_;
    std::string path_;
    int fd_ = -1;  // held open to see the opened file's link count; closed only after SQLite's
    bool readOnly_ = false;
    bool synced_ = true;  // PRAGMA synchronous=FULL in force
    std::string runId_;
    std::string station_;
    KeyVault vault_;
};

}  // namespace brevon::line
