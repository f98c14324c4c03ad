#pragma once
#ifndef BREVON_LAYER_USES_LINE
#error "this target's layer may not use line/ (cmake/BrevonLayers.cmake)"
#endif
// A run's outcome journal: what the run knows of its tokens' outcomes
// before its records do. A token's completion can fail to be written (a lock
// held too long, a full disk) and its retries too; without the journal the
// next run would find the record pending and call it interrupted ("process
// killed or power lost"), a false history. So each run keeps a small file of
// its own in the station's state directory, made and filled with zeros (its
// blocks allocated and synced) before the first token: the outcome is
// written in place before the store is tried, which needs no free space,
// and synced once the store has refused it. The run holds an exclusive lock
// on the file while it lives; a later run on the same store finds the files
// nobody holds, completes their pending records from them, and removes them.
//
// Layout: a header block (store, station, batch, run ID), then two slots
// written in turn, each with its sequence number and a SHA-256 over its
// bytes, so a write torn by a kill leaves the other slot readable.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "line/records.h"

namespace brevon::line {

struct JournalEntry {
    int64_t record = 0;
    RecordStatus status = RecordStatus::Pending;
    std::string step;
    std::string message;
    int64_t durationMs = 0;
    // The completion was tried and refused: the entry is what the record
    // says instead (a verified token as unconfirmed, with the reason).
    bool refused = false;
    uint64_t sequence = 0;  // set by the journal
};

// $XDG_STATE_HOME/brevonedit/line-journals, else ~/.local/state/brevonedit/line-journals.
std::string DefaultJournalDirectory();

// The name a store's journals share in the directory: a digest of where the
// store is (a file store by its absolute path).
std::string JournalStoreKey(const std::string& where);

class OutcomeJournal {
public:
    // This run's journal, allocated and synced. Failure: LineJournalUnusable.
    static ResultOr<std::unique_ptr<OutcomeJournal>> Create(const std::string& directory, const std::string& store,
                                                            const std::string& station, int64_t batch,
                                                            const std::string& runId);
    // Whether a run's journal can be made in `directory` (made if missing):
    // asked before a batch is begun, so a run that could keep no journal
    // writes nothing into the store. Failure: LineJournalUnusable.
    static Result CheckDirectory(const std::string& directory);
    ~OutcomeJournal();
    OutcomeJournal(const OutcomeJournal&) = delete;
    OutcomeJournal& operator=(const OutcomeJournal&) = delete;

    // In place, into the blocks allocated at the start; synced when `sync`.
    Result write(JournalEntry entry, bool sync);
    // Every outcome is in the records: the file goes (it stays otherwise,
    // for the next run, once this one has let go of it).
    void remove();

    // A journal left by a run that is gone, locked by this process until it goes.
    struct Left {
        Left() = default;
        Left(Left&& other) noexcept;
        Left& operator=(Left&&) = delete;
        ~Left();
        std::string path;
        std::string station;
        int64_t batch = 0;
        std::string runId;
        std::vector<JournalEntry> entries;  // by sequence, the latest entry per record
        // Its outcomes are in the records: the file goes.
        void remove();

    private:
        friend class OutcomeJournal;
        int fd_ = -1;
    };
    // The journals in `directory` of runs on `store` that nobody holds. An
    // unreadable or damaged one is skipped and left where it is.
    static std::vector<Left> LeftBehind(const std::string& directory, const std::string& store);

private:
    OutcomeJournal(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
    uint64_t sequence_ = 0;
};

}  // namespace brevon::line
