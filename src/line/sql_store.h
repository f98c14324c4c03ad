#pragma once
#ifndef BREVON_LAYER_USES_LINE
#error "this target's layer may not use line/ (cmake/BrevonLayers.cmake)"
#endif
// The records store's logic, once for both engines, over a small SQL seam
// that each engine gives: one statement with '?' placeholders and the rows it
// answers or the rows it changed, and a unit of work (a read, one write, a
// transaction) that the engine runs again where it must (a busy file, a
// serialization failure, a lost connection). The engine's failures come back
// under the step's catalogue code and words, with the engine's own text and
// number as detail; a failure of the step's own (a refusal) ends the work as
// it is.
//
// What each engine does in its own way stays with it behind named steps:
// the serial reservation (SQLite in a local transaction, PostgreSQL in one
// call of a server-side function), a record's completion, whether a run
// still lives (a server sees its sessions), the lock a run holds on a server.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "line/key_vault.h"
#include "line/process_identity.h"
#include "line/records.h"

namespace brevon::line {

// A value bound to a '?': NULL, an integer, a text or bytes.
using SqlValue = std::variant<std::monostate, int64_t, std::string, std::vector<uint8_t>>;

// One answered row; columns from 0.
class SqlRow {
public:
    virtual ~SqlRow() = default;
    virtual bool null(int column) const = 0;
    virtual int64_t integer(int column) const = 0;
    virtual std::string text(int column) const = 0;
    virtual std::vector<uint8_t> bytes(int column) const = 0;
};

// Read: statements outside a transaction. OneWrite: a single statement that
// changes the store (a server commits it as it is). Write: a transaction.
// Unsynced: a transaction whose durability the next synced one carries.
// Every write is durable before it answers unless Unsynced.
enum class SqlWork { Read, OneWrite, Write, Unsynced };

class SqlRecordsStore : public RecordsStore {
public:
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

protected:
    explicit SqlRecordsStore(bool readOnly, std::string station = {})
        : readOnly_(readOnly), station_(std::move(station)) {}

    // The seam. One statement, each answered row handed to `row` in turn.
    virtual Result each(std::string_view sql, const std::vector<SqlValue>& params,
                        const std::function<void(const SqlRow&)>& row) = 0;
    // One statement; how many rows it changed.
    virtual ResultOr<int64_t> change(std::string_view sql, const std::vector<SqlValue>& params) = 0;
    // `body` as one unit of `kind`; a failure of the engine's comes back under
    // `code` after `what` (a catalogue text), one of body's own as it is.
    virtual Result work(SqlWork kind, MessageId code, MessageId what, const std::function<Result()>& body) = 0;

    // Named steps that an engine may do its own way.
    struct Ask {
        int64_t batch = 0;
        std::optional<uint64_t> from;
        uint64_t maxSerial = 0;
        std::optional<uint32_t> tokenId;
        const std::string* label = nullptr;
        const std::vector<TokenKey>* keys = nullptr;
        const std::optional<DataOrigin>* data = nullptr;
    };
    // The record and its sealed keys with the first unused serial >= from;
    // nullopt: no unused serial up to maxSerial is left.
    virtual ResultOr<std::optional<Reservation>> reserveRecord(const Ask& ask) = 0;
    // Marks the pending records of the run of `batch` interrupted (inside the
    // work of markRuns): how many, or nullopt when the run still holds them.
    virtual ResultOr<std::optional<int>> interruptRun(int64_t batch);
    // Whether interruptRun itself tells a live run from a gone one (a server
    // sees its sessions); else a run this machine cannot see may be alive.
    virtual bool seesLiveRuns() const { return false; }
    // The batch of another live run of `station` on the named batch (inside beginBatch's work).
    virtual ResultOr<std::optional<int64_t>> liveRunNamed(const std::string& name, const std::string& station);
    // A new run's batch, within beginBatch's work and after it.
    virtual Result batchInserted(int64_t) { return {}; }
    virtual void batchBegun(int64_t) {}
    virtual void stationChanged() {}

    // The shared row readers.
    static TokenRecord ReadRecord(const SqlRow& row);
    static BatchRecord ReadBatch(const SqlRow& row);
    std::string stationName() const { return station_.empty() ? LocalStation() : station_; }

    bool readOnly_ = false;
    std::string station_;
    std::string runId_;
    KeyVault vault_;

private:
    ResultOr<int> markRuns(const std::optional<std::string>& station);
    Result judgeRuns(const std::optional<std::string>& station, int& marked);
    Result joinNamed(const std::string& projectHash, const std::string& station, const std::string& name,
                     const std::string& sharedOptions, const std::string& now);
    Result drop(int64_t record, bool reservedAhead, MessageId code);
    ResultOr<std::vector<TokenRecord>> query(const std::string& where, const std::vector<SqlValue>& params,
                                             bool dropped = false);
    ResultOr<std::vector<BatchRecord>> batchesWhere(const std::string& where, const std::vector<SqlValue>& params);
    ResultOr<std::optional<KeyProtection>> keyProtection();
};

}  // namespace brevon::line
