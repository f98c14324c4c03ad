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

#include "line/records.h"
#include "line/sql_store.h"

struct sqlite3;

namespace brevon::line {

// The last failure of `db` under `code`: SQLite's words (after `what` when
// given) or `message` in their place; the number is the system's errno for
// an I/O failure (an I/O error, a file that cannot be opened, a full disk),
// else SQLite's extended code.
Result SqliteFailure(sqlite3* db, MessageId code, const std::string& what, const char* message = nullptr);

class SqliteRecordsStore final : public SqlRecordsStore {
public:
    // Failure: LineRecordsMissing, or LineRecordsUnusable when the file
    // cannot be used as a records store (not a regular file, not a database,
    // locked, read-only where writing is needed, newer or damaged schema).
    static ResultOr<std::unique_ptr<RecordsStore>> Open(const std::string& path, OpenMode mode);
    ~SqliteRecordsStore() override;

    const std::string& where() const override { return path_; }
    Result flush() override;

protected:
    Result each(std::string_view sql, const std::vector<SqlValue>& params,
                const std::function<void(const SqlRow&)>& row) override;
    ResultOr<int64_t> change(std::string_view sql, const std::vector<SqlValue>& params) override;
    Result work(SqlWork kind, MessageId code, MessageId what, const std::function<Result()>& body) override;
    ResultOr<std::optional<Reservation>> reserveRecord(const Ask& ask) override;

private:
    SqliteRecordsStore(sqlite3* db, std::string path, int fd, bool readOnly);
    // The steps of Open once SQLite has the file.
    Result prepare(bool create);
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
    // The reservation's steps, inside its transaction.
    ResultOr<std::optional<uint64_t>> findSerial(uint64_t from, uint64_t maxSerial);
    Result takeSerial(uint64_t from, uint64_t serial, uint64_t mark);
    ResultOr<int64_t> insertRecord(const Ask& ask, std::optional<uint64_t> serial);

    sqlite3* db_;
    std::string path_;
    int fd_ = -1;  // held open to see the opened file's link count; closed only after SQLite's
    bool synced_ = true;  // PRAGMA synchronous=FULL in force
    // The unit of work under way: what a failure of the seam is told as.
    MessageId workCode_ = MessageId::LineRecordsUnusable;
    MessageId workWhat_ = MessageId::None;
};

}  // namespace brevon::line
