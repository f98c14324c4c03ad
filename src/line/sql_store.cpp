/*
 * Keeps batches, token records, sealed keys and exports in SQL, through three helpers: `each`
 * reads rows, `change` runs a statement and gives its row count, and `work` wraps a body as one
 * unit of a given kind. Bodies that fill a result clear it first, so one run again does not add to
 * an earlier attempt. A record starts as pending and leaves that state once, by complete, drop or
 * interruptRun; their updates test for it, so a late writer cannot overwrite a finished record.
 * Token keys pass through vault_, which unlockKeys must open before reserve can take keys or
 * keys() can return them.
 */
#include "line/sql_store.h"

#include <ctime>

#include "line/hashing.h"
#include "line/stations.h"

namespace brevon::line {

namespace {

// ReadRecord reads these columns by position, so the two change together. The text stops after
// "status " because query() adds IN or NOT IN.
constexpr const char* kRecordColumns =
    "SELECT id, batch, token_id, serial, label, time, station, status, step, message, duration_ms, data_hash, data_row"
    " FROM tokens WHERE status ";
// The order is that of BatchRecord's fields, which ReadBatch fills by position.
constexpr const char* kBatchColumns = "SELECT id, project_hash, options, started, station, run_id, name FROM batches";
// The alias b is needed by the EXISTS condition in judgeRuns, which refers to b.id.
constexpr const char* kRunColumns = "SELECT id, pid, boot_id, process_start, pid_ns, machine_id, station FROM batches b";

std::string Text(MessageId id) { return std::string(MessageText(id)); }

// The pending runs the store knows, as markRuns judges them.
struct PendingRun {
    int64_t batch = 0;
    RunIdentity identity;
};

// Column 0 is the batch's id, so the identity starts at 1. The order must match both kRunColumns
// and the fields of RunIdentity.
RunIdentity ReadRun(const SqlRow& row) {
    return RunIdentity{row.integer(1), row.text(2), row.integer(3), row.text(4), row.text(5), row.text(6)};
}

}  // namespace

TokenRecord SqlRecordsStore::ReadRecord(const SqlRow& s) {
    TokenRecord r;
    r.id = s.integer(0);
    r.batch = s.integer(1);
    // NULL means that no token has come for the record yet. It stays unset, so it is not confused
    // with a token ID of 0.
    if (!s.null(2)) r.tokenId = static_cast<uint32_t>(s.integer(2));
    // The value is read as a signed 64-bit number: -1 becomes 18446744073709551615.
    // recordsBySerial makes the same cast the other way. After drop the column is NULL and the
    // serial stays unset.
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
    return r;
}

BatchRecord SqlRecordsStore::ReadBatch(const SqlRow& s) {
    return BatchRecord{s.integer(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5), s.text(6)};
}

// ---- runs that ended without finishing their records

ResultOr<int> SqlRecordsStore::markInterrupted() { return markRuns(std::nullopt); }

// Naming a station changes the rule as well as the set of runs: a doubtful run is marked or
// refused here, where markInterrupted passes over it.
ResultOr<int> SqlRecordsStore::recoverStation(const std::string& station) { return markRuns(station); }

ResultOr<int> SqlRecordsStore::markRuns(const std::optional<std::string>& station) {
    int marked = 0;
    Result r = work(SqlWork::Write, MessageId::LineInterruptedCheckFailed, MessageId::LineStoreMarking,
                    [&] { return judgeRuns(station, marked); });
    if (!r) return r;
    return marked;
}

Result SqlRecordsStore::judgeRuns(const std::optional<std::string>& station, int& marked) {
    // Set back on each call, so a repeated attempt does not add to the count of the one before.
    marked = 0;
    std::vector<PendingRun> runs;
    // Only runs that still have a pending record matter; one whose records are all finished is not
    // judged at all.
    const std::string pending = " EXISTS (SELECT 1 FROM tokens t WHERE t.batch = b.id AND t.status = 'pending')";
    const auto collect = [&](const SqlRow& row) { runs.push_back(PendingRun{row.integer(0), ReadRun(row)}); };
    // The runs are gathered first and updated in the loop below, so no UPDATE is sent from inside
    // the callback of a query still being read.
    Result listed = station ? each(std::string(kRunColumns) + " WHERE station = ? AND" + pending, {*station}, collect)
                            : each(std::string(kRunColumns) + " WHERE" + pending, {}, collect);
    if (!listed) return listed;
    const std::string host = HostName();
    const std::string boot = CurrentProcess().bootId;
    const auto refuse = [&](std::string why) { return Result::Fail(MessageId::LineRecoverRefused, std::move(why)); };
    for (const PendingRun& run : runs) {
        const RunLiveness judged = JudgeRun(run.identity, host);
        const auto pid = static_cast<long long>(run.identity.pid);
        // A station named by the operator: all its runs, unless one is seen alive.
        if (station && judged == RunLiveness::Alive)
            return refuse(FormatMessage(MessageId::LineStoreRunAlive, station->c_str(), pid));
        // Running now on this very kernel, in a PID namespace we cannot see into: perhaps alive.
        if (station && !seesLiveRuns() && judged == RunLiveness::Unknown && !run.identity.bootId.empty() &&
            run.identity.bootId == boot)
            return refuse(FormatMessage(MessageId::LineStoreRunElsewhere, station->c_str(), pid));
        // Without a station, only a run known to be gone is marked. With one, a run judged Unknown
        // that got past the checks above is marked too, on the operator's word.
        if (!station && judged != RunLiveness::Gone) continue;
        const auto n = interruptRun(run.batch);
        if (!n) return n.result();
        // An empty optional means that the run is still connected and nothing was marked. That
        // stops a named recovery, but the general check goes on to the next run.
        if (*n) {
            marked += **n;
        } else if (station) {
            return refuse(FormatMessage(MessageId::LineStoreRunConnected, station->c_str(),
                                        static_cast<long long>(run.batch)));
        }
    }
    return {};
}

ResultOr<std::optional<int>> SqlRecordsStore::interruptRun(int64_t batch) {
    int marked = 0;
    // Two updates, because the message depends on whether a token was named. Their conditions
    // exclude each other, so no row counts twice: with three pending records, two of them with a
    // token ID, the result is 2 + 1 = 3. The serials stay on the rows, unlike in drop.
    for (const bool touched : {true, false}) {
        const auto n = change(touched ? "UPDATE tokens SET status = 'interrupted', message = ? WHERE batch = ? AND"
                                        " status = 'pending' AND token_id IS NOT NULL"
                                      : "UPDATE tokens SET status = 'interrupted', message = ? WHERE batch = ? AND"
                                        " status = 'pending' AND token_id IS NULL",
                              {std::string(touched ? kInterruptedMessage : kUnusedMessage), batch});
        if (!n) return n.result();
        marked += static_cast<int>(*n);
    }
    return std::optional<int>(marked);
}

// ---- a run's batch

ResultOr<int64_t> SqlRecordsStore::beginBatch(const std::string& projectHash, const std::string& options,
                                              const std::string& station, const std::string& name,
                                              const std::string& sharedOptions) {
    const MessageId code = MessageId::LineBatchFailed;
    // Drawn before the work starts, so that every attempt looks for and inserts the same run ID.
    const auto runId = NewRunId();
    if (!runId) return Result::Fail(code, Text(MessageId::LineStoreNoRandom));
    // The store's station is switched before any SQL of this batch runs, and stationChanged is
    // called only on a real change.
    if (station != station_) {
        station_ = station;
        stationChanged();
    }
    const RunIdentity me = CurrentProcess();
    const std::string now = IsoTimeUtc(std::time(nullptr));
    std::optional<int64_t> id;
    Result r = work(SqlWork::Write, code, MessageId::LineStoreStartingBatch, [&]() -> Result {
        // An ID from an attempt that did not last must not be taken for this one's.
        id.reset();
        if (!name.empty()) {
            // Done in the same unit of work as the insert below, so the join and the run's own row
            // belong together. If an earlier attempt did commit, the run finds its own row here,
            // and liveRunNamed passes over it as belonging to this process.
            if (Result joined = joinNamed(projectHash, station, name, sharedOptions, now); !joined) return joined;
        }
        // The run ID is its key: a run whose COMMIT was lost with a connection is found, not begun twice.
        const auto read = [&](const SqlRow& row) { id = row.integer(0); };
        if (Result found = each("SELECT id FROM batches WHERE run_id = ?", {*runId}, read); !found) return found;
        // The row is there from an earlier attempt: batchInserted is called only by the attempt
        // that inserts it.
        if (id) return {};
        // Sent through `each`, not `change`, because RETURNING yields a row, and the new ID is
        // read from it by the same callback.
        if (Result made = each("INSERT INTO batches(project_hash, options, started, station, pid, boot_id,"
                               " process_start, run_id, pid_ns, machine_id, name) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?,"
                               " ?) RETURNING id",
                               {projectHash, options, now, station, me.pid, me.bootId, me.processStart, *runId,
                                me.pidNamespace, me.machineId, name},
                               read);
            !made)
            return made;
        if (!id) return Result::Fail(code, Text(MessageId::LineStoreStartingBatch));
        return batchInserted(*id);
    });
    if (!r) return r;
    // The run ID is kept and batchBegun called only after the work has succeeded, so a failed
    // start leaves the old run ID in place.
    runId_ = *runId;
    batchBegun(*id);
    return *id;
}

Result SqlRecordsStore::joinNamed(const std::string& projectHash, const std::string& station, const std::string& name,
                                  const std::string& sharedOptions, const std::string& now) {
    // The first station makes the named batch; the others join only the same project and options.
    if (auto made = change("INSERT INTO named_batches(name, project_hash, options, created, station)"
                           " VALUES(?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
                           {name, projectHash, sharedOptions, now, station});
        !made)
        return made.result();
    // The row is read back whether or not this station made it. If A made the batch with hash H1,
    // A reads H1 and passes; B, coming with H2, inserts nothing, reads H1 and gets the mismatch
    // text. Only the shared options are compared; each run's full options go into its own row in
    // batches.
    std::optional<std::string> mismatch;
    bool found = false;
    const auto judge = [&](const SqlRow& b) {
        found = true;
        if (b.text(0) != projectHash || b.text(1) != sharedOptions)
            mismatch = BatchMismatchText(name, b.text(0), b.text(1), b.text(2), projectHash, sharedOptions);
    };
    if (Result read = each("SELECT project_hash, options, station FROM named_batches WHERE name = ?", {name}, judge);
        !read)
        return read;
    // Neither inserted nor found: there is nothing to compare with, so the station does not join.
    if (!found) return Result::Fail(MessageId::LineBatchFailed, Text(MessageId::LineStoreNamedBatchGone));
    if (mismatch) return Result::Fail(MessageId::LineBatchJoinRefused, *mismatch);
    // Two live runs under one station name would add up in the report as one station.
    const auto live = liveRunNamed(name, station);
    if (!live) return live.result();
    if (*live) return Result::Fail(MessageId::LineBatchJoinRefused, StationTakenText(station, name, **live));
    return {};
}

ResultOr<std::optional<int64_t>> SqlRecordsStore::liveRunNamed(const std::string& name, const std::string& station) {
    const RunIdentity me = CurrentProcess();
    const std::string host = HostName();
    std::optional<int64_t> live;
    Result r = each(std::string(kRunColumns) + " WHERE name = ? AND station = ?", {name, station}, [&](const SqlRow& row) {
        const RunIdentity run = ReadRun(row);
        // An earlier run of this very process has ended: one process runs one line at a time.
        const bool thisProcess = run.pid == me.pid && run.bootId == me.bootId && run.pidNamespace == me.pidNamespace;
        // The first live run found is kept. Only Alive blocks the name; a run judged Unknown does
        // not, so a station can come back after a run whose end nobody could establish.
        if (!live && !thisProcess && JudgeRun(run, host) == RunLiveness::Alive) live = row.integer(0);
    });
    if (!r) return r;
    return live;
}

// ---- the key protection

ResultOr<std::optional<KeyProtection>> SqlRecordsStore::keyProtection() {
    std::optional<KeyProtection> found;
    Result r = work(SqlWork::Read, MessageId::LineRecordsKeysFailed, MessageId::LineStoreReadingProtection, [&] {
        found.reset();
        // The table's one row has id 1. No row means that no records password has been set yet,
        // which is a normal answer and not a failure.
        return each("SELECT salt, iterations, check_value FROM key_protection WHERE id = 1", {}, [&](const SqlRow& s) {
            found = KeyProtection{s.bytes(0), static_cast<uint32_t>(s.integer(1)), s.bytes(2)};
        });
    });
    if (!r) return r;
    return found;
}

Result SqlRecordsStore::unlockKeys(std::string_view password) {
    const MessageId code = MessageId::LineRecordsKeysFailed;
    // Locked first, so that every failure below leaves no key open, not even one from an earlier
    // unlock.
    vault_.lock();
    if (password.empty()) return Result::Fail(MessageId::LineRecordsPasswordEmpty, Text(MessageId::LineStorePasswordEmpty));
    auto stored = keyProtection();
    if (!stored) return stored.result();
    if (!*stored) {
        // A read-only store cannot take a new protection, and without one there are no keys to
        // open.
        if (readOnly_) return Result::Fail(code, Text(MessageId::LineStoreNoKeys));
        // First use: derive outside any lock, then keep ours unless another station was quicker.
        KeyProtection protection;
        if (Result r = vault_.create(password, protection); !r) return r;
        int64_t inserted = 0;
        Result put = work(SqlWork::OneWrite, code, MessageId::LineStoreStoringProtection, [&]() -> Result {
            auto n = change("INSERT INTO key_protection(id, salt, iterations, check_value) VALUES(1, ?, ?, ?)"
                            " ON CONFLICT DO NOTHING",
                            {protection.salt, int64_t{protection.iterations}, protection.check});
            if (!n) return n.result();
            inserted = *n;
            return {};
        });
        // If the insert fails, the vault is locked again, since its key is not known to be the
        // store's. If our row went in, the vault stays open with the key just made. With 0 rows
        // inserted there was a protection already: when A and B start together and A is first, B
        // drops its own key, reads A's salt and check, and opens with those, so B's password must
        // be the same as A's.
        if (!put || inserted == 1) {
            if (!put) vault_.lock();
            return put;
        }
        vault_.lock();
        stored = keyProtection();
        if (!stored) return stored.result();
        if (!*stored) return Result::Fail(code, Text(MessageId::LineStoreReadingProtection));
    }
    return vault_.open(password, **stored);
}

// ---- a token's record

ResultOr<Reservation> SqlRecordsStore::reserve(int64_t batch, std::optional<uint64_t> from, uint64_t maxSerial,
                                               std::optional<uint32_t> tokenId, const std::string& label,
                                               const std::vector<TokenKey>& keys,
                                               const std::optional<DataOrigin>& data) {
    const MessageId code = MessageId::LineRecordWriteFailed;
    // Tested before anything is reserved, so a locked vault uses up no serial.
    if (!keys.empty() && !vault_.isOpen()) return Result::Fail(code, Text(MessageId::LineStoreKeysNeedPassword));
    // Ask carries pointers to this call's arguments and must not outlive it. An empty answer means
    // that no serial up to maxSerial is left, which gets a code of its own, apart from a failed
    // write.
    const auto reserved = reserveRecord(Ask{batch, from, maxSerial, tokenId, &label, &keys, &data});
    if (!reserved) return reserved.result();
    if (!*reserved)
        return Result::Fail(MessageId::LineSerialsExhausted,
                            FormatMessage(MessageId::LineStoreSerialsLeft, static_cast<unsigned long long>(maxSerial)));
    return **reserved;
}

Result SqlRecordsStore::claim(int64_t record, uint32_t tokenId) {
    const MessageId code = MessageId::LineRecordWriteFailed;
    // Durable before the token is touched: after a power cut its record must
    // name it, or a token carrying the serial is recorded as none.
    Result r = work(SqlWork::OneWrite, code, MessageId::LineStoreClaiming, [&]() -> Result {
        auto n = change("UPDATE tokens SET token_id = ? WHERE id = ? AND status = 'pending'", {int64_t{tokenId}, record});
        if (!n) return n.result();
        // The count shows whether the claim took effect: 0 means that the record has left pending,
        // for example because recoverStation marked its run, and then the claim fails.
        if (*n != 1) return Result::Fail(code, Text(MessageId::LineStoreNoLongerPending));
        return {};
    });
    return r;
}

Result SqlRecordsStore::drop(int64_t record, bool reservedAhead, MessageId code) {
    // A status update, as a station may not delete: the serial is given back
    // (NULL) and the keys blanked; the row stays for the audit.
    const std::string which = reservedAhead ? "token_id IS NULL" : "token_id IS NOT NULL";
    return work(SqlWork::Write, code, MessageId::LineStoreDropping, [&]() -> Result {
        // The keys must go first. This statement finds its record by status 'pending', which the
        // next one ends; in the other order the sealed keys would stay.
        auto keys = change("UPDATE token_keys SET nonce = ?, sealed = ? WHERE token = ? AND EXISTS (SELECT 1 FROM tokens"
                           " WHERE id = ? AND status = 'pending' AND " + which + ")",
                           {std::vector<uint8_t>(), std::vector<uint8_t>(), record, record});
        if (!keys) return keys.result();
        // SQL computes all the new values from the old row, so the message can still quote the
        // serial that the same statement sets to NULL: 1042 ends up between the two texts. Without
        // coalesce, a record with no serial would get a NULL message, as joining text with NULL
        // gives NULL.
        auto token = change("UPDATE tokens SET status = ?, message = ? || coalesce(CAST(serial AS TEXT), '-') || ?,"
                            " serial = NULL WHERE id = ? AND status = 'pending' AND " + which,
                            {std::string(reservedAhead ? "discarded" : "withdrawn"),
                             std::string(reservedAhead ? kDiscardedBefore : kWithdrawnBefore),
                             std::string(reservedAhead ? kDiscardedAfter : kWithdrawnAfter), record});
        if (!token) return token.result();
        // The row count is not looked at, unlike in claim and complete: dropping a record that is
        // no longer pending succeeds and changes nothing.
        return {};
    });
}

Result SqlRecordsStore::discard(int64_t record) { return drop(record, true, MessageId::LineRecordWriteFailed); }

Result SqlRecordsStore::withdraw(int64_t record) { return drop(record, false, MessageId::LineNotNewWithdrawFailed); }

Result SqlRecordsStore::complete(int64_t record, RecordStatus status, const std::string& step,
                                 const std::string& message, int64_t durationMs) {
    const MessageId code = MessageId::LineRecordCompleteFailed;
    // Committed before the line says "ok"; its sync is carried by the next
    // reservation's or the store's close, which keeps the line's own time
    // inside a token small. A power cut before then leaves the record
    // pending, which the next run marks interrupted: an explained gap.
    return work(SqlWork::Unsynced, code, MessageId::LineStoreCompleting, [&]() -> Result {
        auto n = change("UPDATE tokens SET status = ?, step = ?, message = ?, duration_ms = ? WHERE id = ? AND"
                        " status = 'pending'",
                        {std::string(StatusName(status)), step, message, durationMs, record});
        if (!n) return n.result();
        // A record already completed or marked interrupted keeps its first outcome, and the caller
        // gets a failure instead of a silent overwrite.
        if (*n != 1) return Result::Fail(code, Text(MessageId::LineStoreNoLongerPending));
        return {};
    });
}

// ---- reading

ResultOr<std::vector<TokenRecord>> SqlRecordsStore::query(const std::string& where,
                                                          const std::vector<SqlValue>& params, bool dropped) {
    // `where` follows the status condition, so it must be empty or start with " AND"; its values
    // travel in `params`. For batch 7 the query ends "NOT IN ('discarded', 'withdrawn') AND batch
    // = ? ORDER BY id", with 7 bound.
    const std::string sql = std::string(kRecordColumns) + (dropped ? "IN" : "NOT IN") + " ('discarded', 'withdrawn')" +
                            where + " ORDER BY id";
    std::vector<TokenRecord> out;
    Result r = work(SqlWork::Read, MessageId::LineRecordsReadFailed, MessageId::LineStoreReadingRecords, [&] {
        out.clear();
        return each(sql, params, [&](const SqlRow& row) { out.push_back(ReadRecord(row)); });
    });
    if (!r) return r;
    return out;
}

ResultOr<std::vector<int64_t>> SqlRecordsStore::doneDataRows(const std::string& dataHash) {
    std::vector<int64_t> rows;
    Result r = work(SqlWork::Read, MessageId::LineRowsUnreadable, MessageId::LineStoreReadingRows, [&] {
        rows.clear();
        // Counts over all batches, by the file's hash, so an edited file starts with no row done.
        // Rows whose records are pending, interrupted or of another status are left out and can be
        // programmed again. DISTINCT is needed because one row may have been done more than once.
        return each("SELECT DISTINCT data_row FROM tokens WHERE data_hash = ? AND data_row IS NOT NULL AND status IN"
                    " ('ok', 'not-verified', 'unconfirmed') ORDER BY data_row",
                    {dataHash}, [&](const SqlRow& row) { rows.push_back(row.integer(0)); });
    });
    if (!r) return r;
    return rows;
}

ResultOr<std::vector<TokenRecord>> SqlRecordsStore::records(std::optional<int64_t> batch) {
    return batch ? query(" AND batch = ?", {*batch}) : query("", {});
}

ResultOr<std::vector<TokenRecord>> SqlRecordsStore::givenBack(std::optional<int64_t> batch) {
    return batch ? query(" AND batch = ?", {*batch}, true) : query("", {}, true);
}

ResultOr<std::vector<TokenRecord>> SqlRecordsStore::recordsBySerial(uint64_t serial) {
    // Records given back have no serial any more, so the one that later took the number is not
    // mixed up with them.
    return query(" AND serial = ?", {static_cast<int64_t>(serial)});
}

ResultOr<std::vector<TokenRecord>> SqlRecordsStore::recordsByTokenId(uint32_t tokenId) {
    // A withdrawn record keeps its token ID, yet it does not appear here because query() leaves
    // out its status; givenBack lists it.
    return query(" AND token_id = ?", {int64_t{tokenId}});
}

ResultOr<BatchRecord> SqlRecordsStore::batch(int64_t id) {
    auto found = batchesWhere(" WHERE id = ?", {id});
    if (!found) return found.result();
    // The shared query returns an empty list for an unknown ID; only here does that become a
    // failure that names the batch.
    if (found->empty())
        return Result::Fail(MessageId::LineRecordsReadFailed,
                            FormatMessage(MessageId::LineStoreNoBatch, static_cast<long long>(id)));
    return std::move(found->front());
}

ResultOr<std::vector<BatchRecord>> SqlRecordsStore::batches() { return batchesWhere("", {}); }

ResultOr<std::vector<BatchRecord>> SqlRecordsStore::batchesWhere(const std::string& where,
                                                                 const std::vector<SqlValue>& params) {
    // `where` must bring its own " WHERE" here, unlike in query(), where a condition is already in
    // place.
    const std::string sql = std::string(kBatchColumns) + where + " ORDER BY id";
    std::vector<BatchRecord> out;
    Result r = work(SqlWork::Read, MessageId::LineRecordsReadFailed, MessageId::LineStoreReadingBatches, [&] {
        out.clear();
        return each(sql, params, [&](const SqlRow& row) { out.push_back(ReadBatch(row)); });
    });
    if (!r) return r;
    return out;
}

ResultOr<std::vector<TokenKey>> SqlRecordsStore::keys(int64_t record) {
    const MessageId code = MessageId::LineRecordsReadFailed;
    if (!vault_.isOpen()) return Result::Fail(code, Text(MessageId::LineStoreKeysNeedPassword));
    // The sealed keys are collected first and opened after the work has ended, so no decryption
    // takes place while the rows are being read.
    std::vector<std::pair<uint8_t, SealedKey>> sealed;
    Result r = work(SqlWork::Read, code, MessageId::LineStoreReadingKeys, [&] {
        sealed.clear();
        return each("SELECT password, nonce, sealed FROM token_keys WHERE token = ? ORDER BY password", {record},
                    [&](const SqlRow& s) {
                        sealed.emplace_back(static_cast<uint8_t>(s.integer(0)), SealedKey{s.bytes(1), s.bytes(2)});
                    });
    });
    if (!r) return r;
    std::vector<TokenKey> out;
    for (const auto& [password, key] : sealed) {
        // The record and the password number go in with the sealed bytes, as the key was sealed
        // for both. One key that does not open fails the whole call, so the caller never gets a
        // partial list.
        auto k = vault_.unseal(record, password, key);
        if (!k) return k.result();
        out.push_back(*k);
    }
    return out;
}

Result SqlRecordsStore::recordExport(const ExportRecord& e) {
    return work(SqlWork::OneWrite, MessageId::LineRecordWriteFailed, MessageId::LineStoreRecordingExport,
                [&]() -> Result {
                    auto n = change("INSERT INTO exports(time, batch, subject, fingerprint, station, tokens)"
                                    " VALUES(?, ?, ?, ?, ?, ?)",
                                    {e.time, e.batch, e.subject, e.fingerprint, e.station, e.tokens});
                    // The row count needs no check: with no conflict clause, the insert either
                    // adds its row or fails.
                    return n ? Result() : n.result();
                });
}

ResultOr<std::vector<ExportRecord>> SqlRecordsStore::exports() {
    std::vector<ExportRecord> out;
    Result r = work(SqlWork::Read, MessageId::LineRecordsReadFailed, MessageId::LineStoreReadingExports, [&] {
        out.clear();
        return each("SELECT id, time, batch, subject, fingerprint, station, tokens FROM exports ORDER BY id", {},
                    [&](const SqlRow& s) {
                        // Filled by position: the column order in the SELECT must stay that of
                        // ExportRecord's fields, with the row's ID first, which recordExport
                        // leaves to the database.
                        out.push_back(ExportRecord{s.integer(0), s.text(1), s.text(2), s.text(3), s.text(4),
                                                   s.text(5), s.integer(6)});
                    });
    });
    if (!r) return r;
    return out;
}

}  // namespace brevon::line
