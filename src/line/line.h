#pragma once
#ifndef BREVON_LAYER_USES_LINE
#error "this target's layer may not use line/ (cmake/BrevonLayers.cmake)"
#endif
// The production line: token after token from one project, each with its own
// variations (data row, serial, random keys). For every token: wait until one
// matching token is connected, allocate its record (serial reserved), format
// it if asked, program, verify, complete the record, then wait for its
// removal. The run ends after the planned tokens, or on a stop request
// between tokens (never mid-token). Shared by brevonctl and the GUI.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/user_interface.h"
#include "line/plan.h"
#include "line/records.h"
#include "project/project.h"
#include "token/library.h"
#include "token/random.h"

namespace brevon::line {

// Where a token's work stopped; the names are the records' `step` values.
inline constexpr const char* kStepSearch = "search";
inline constexpr const char* kStepFormat = "format";
inline constexpr const char* kStepProgram = "program";
inline constexpr const char* kStepVerify = "verify";
inline constexpr const char* kStepRecord = "record";

struct TokenResult {
    uint32_t tokenId = 0;
    std::optional<uint64_t> serial;
    std::string label;
    bool ok = false;  // programmed and verified equal, record completed
    // Programmed without a failure, but the check afterwards proved nothing
    // of substance: neither ok nor failed; message says what was not checked.
    bool notVerified = false;
    std::string step;     // failed (or, not verified: the verify) step, empty when ok
    std::string message;  // the failure's message, on one line
    double seconds = 0;
};

class LineObserver {
public:
    virtual ~LineObserver() = default;
    virtual void notice(const std::string& text) = 0;  // e.g. a serial that was already used
    virtual void waitingForToken() {}
    // The token's record (and its 1-based CSV data row, if any), just before tokenStarted.
    virtual void tokenReserved(int64_t /*record*/, std::optional<int64_t> /*dataRow*/) {}
    virtual void tokenStarted(uint32_t /*tokenId*/, std::optional<uint64_t> /*serial*/, const std::string& /*label*/) {}
    virtual void formatted() {}
    virtual void programmingStep(int /*step*/) {}  // 1..8 succeeded
    virtual void verified() {}
    virtual void tokenFinished(const TokenResult& result) = 0;
    // A started token that was not a new one: its record is withdrawn, no tokenFinished follows.
    virtual void tokenWithdrawn(uint32_t /*tokenId*/) {}
    virtual void waitingForRemoval() {}
};

struct LineContext {
    const TokenLibraryTable& library;
    RandomSource& random;  // session blocks and the per-token keys
    UserInterface& ui;     // processEvents between polls; the token procedures' outcomes go to the records
    LineObserver& observer;
    const std::atomic<bool>& stop;  // set: end after the current token
    std::string caption;
    std::chrono::milliseconds poll{10};
    std::function<uint32_t()> tickCount;  // empty: the platform tick counter
    // Where the run keeps its outcome journal (outcome_journal.h); empty: DefaultJournalDirectory().
    std::string journalDirectory;
};

struct LineSummary {
    uint32_t ok = 0;
    uint32_t failed = 0;
    uint32_t notVerified = 0;
    bool aborted = false;      // stopped by something other than the plan's end or a stop request
    std::string abortMessage;  // why
    // Success only when every token was checked as well as programmed.
    int exitCode() const { return failed == 0 && notVerified == 0 && !aborted ? 0 : 1; }
};

// Runs the line into `batch` of `store`. `base` is the project as loaded; the
// plan has passed CheckPlan. Before the first token it completes the records
// of gone runs from their outcome journals, marks the rest of their pending
// records interrupted, and makes its own journal.
LineSummary RunLine(LineContext& ctx, const Project& base, const LinePlan& plan, RecordsStore& store, int64_t batch);

}  // namespace brevon::line
