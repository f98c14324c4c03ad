#pragma once
#ifndef BREVON_LAYER_USES_PROJECT
#error "this target's layer may not use project/ (cmake/BrevonLayers.cmake)"
#endif
// The main window's live token operations, over the project model: whole-table
// and selected-row reads and writes of memory and counters, increment and
// decrement, the encrypted counter read, and encrypt/decrypt with a table
// password. Each opens its own session, closes it on every way out, and
// returns its failure as an outcome for the front end to show. The GUI
// disables its main window around the whole-table ones; progress.end() is
// called on every way out.
#include <cstdint>
#include <functional>
#include <string>

#include "common/user_interface.h"
#include "project/project.h"
#include "project/project_model.h"
#include "token/session.h"

namespace brevon {

enum class OperationResult {
    NotRun,  // no project, or the selected row lies outside the table: nothing happened
    Failed,  // the session or an exchange failed; the outcome says why
    Done,
};

struct OperationOutcome {
    OperationResult result = OperationResult::NotRun;
    // Failed: the session's or the exchange's failure, its message ending
    // with the row it was for when the context asks for rows named.
    Outcome outcome;
    bool done() const { return result == OperationResult::Done; }
};

// Everything an operation reaches outside itself, passed in so tests can fix it.
struct TokenOperationContext {
    const TokenLibraryTable& library;
    RandomSource& random;
    UserInterface& ui;                    // its processEvents between the rows of a whole table
    std::function<uint32_t()> tickCount;  // empty: the platform tick counter
    // A failed exchange's message ends with the table row it was for
    // ("(sektor nr 5)"); the GUI asks for it, scripts keep the bare texts.
    bool nameRows = false;
};

// The table entry of a grid's selected row (1 = entry 0) as the handlers
// compare it: row 0 (the header) wraps to a huge number, so it counts as out
// of range.
inline uint32_t SelectedEntry(int selectedRow) { return static_cast<uint32_t>(selectedRow - 1); }

// The session always takes its password from the project. The reads write
// their rows through the model, one by one, so the views show each row as it
// arrives.

// Whole tables, row 0 upwards, one session; the first failed exchange stops the
// run and leaves the rows already read as they were written.
OperationOutcome ReadAllMemory(TokenOperationContext& ctx, ProjectModel& model, ProgressSink& progress);
OperationOutcome WriteAllMemory(TokenOperationContext& ctx, const Project& project, ProgressSink& progress);
OperationOutcome ReadAllCounters(TokenOperationContext& ctx, ProjectModel& model, ProgressSink& progress);
OperationOutcome WriteAllCounters(TokenOperationContext& ctx, const Project& project, ProgressSink& progress);
OperationOutcome WriteAllCounterConfig(TokenOperationContext& ctx, const Project& project, ProgressSink& progress);

// One entry (0-based); NotRun when it is not below the table's size.
OperationOutcome ReadMemoryRow(TokenOperationContext& ctx, ProjectModel& model, uint32_t row);
OperationOutcome WriteMemoryRow(TokenOperationContext& ctx, const Project& project, uint32_t row);
OperationOutcome ReadCounterRow(TokenOperationContext& ctx, ProjectModel& model, uint32_t row);
OperationOutcome WriteCounterRow(TokenOperationContext& ctx, const Project& project, uint32_t row);
OperationOutcome WriteCounterConfigRow(TokenOperationContext& ctx, const Project& project, uint32_t row);
// The token's value after the step lands in the row and in newValue (only on Done).
OperationOutcome IncrementCounterRow(TokenOperationContext& ctx, ProjectModel& model, uint32_t row, uint16_t& newValue);
OperationOutcome DecrementCounterRow(TokenOperationContext& ctx, ProjectModel& model, uint32_t row, uint16_t& newValue);

// The counter's encrypted form under password passwordNumber (its low byte is
// sent); out is written only on Done.
OperationOutcome ReadCounterEncrypted(TokenOperationContext& ctx, const Project& project, uint32_t row,
                                      uint32_t passwordNumber, uint8_t out[16]);
// The token's cipher with table password passwordRow (its low byte is sent, no
// range check: the token judges it); out is written only on Done.
OperationOutcome EncryptBlock(TokenOperationContext& ctx, const Project& project, uint32_t passwordRow,
                              const uint8_t in[16], uint8_t out[16]);
OperationOutcome DecryptBlock(TokenOperationContext& ctx, const Project& project, uint32_t passwordRow,
                              const uint8_t in[16], uint8_t out[16]);

// The reads on a project nobody watches (the command line, tests): the same
// through a model without observers.
inline OperationOutcome ReadAllMemory(TokenOperationContext& ctx, Project& project, ProgressSink& progress) {
    ProjectModel model(project);
    return ReadAllMemory(ctx, model, progress);
}
inline OperationOutcome ReadAllCounters(TokenOperationContext& ctx, Project& project, ProgressSink& progress) {
    ProjectModel model(project);
    return ReadAllCounters(ctx, model, progress);
}
inline OperationOutcome ReadMemoryRow(TokenOperationContext& ctx, Project& project, uint32_t row) {
    ProjectModel model(project);
    return ReadMemoryRow(ctx, model, row);
}
inline OperationOutcome ReadCounterRow(TokenOperationContext& ctx, Project& project, uint32_t row) {
    ProjectModel model(project);
    return ReadCounterRow(ctx, model, row);
}
inline OperationOutcome IncrementCounterRow(TokenOperationContext& ctx, Project& project, uint32_t row,
                                            uint16_t& newValue) {
    ProjectModel model(project);
    return IncrementCounterRow(ctx, model, row, newValue);
}
inline OperationOutcome DecrementCounterRow(TokenOperationContext& ctx, Project& project, uint32_t row,
                                            uint16_t& newValue) {
    ProjectModel model(project);
    return DecrementCounterRow(ctx, model, row, newValue);
}

// Result field texts: " %02X" per byte (48 chars) for the encrypted read and
// for decryption; " " then "%02X " per byte (49 chars) for encryption.
std::string EncryptedReadText(const uint8_t bytes[16]);
std::string EncryptResultText(const uint8_t bytes[16]);
std::string DecryptResultText(const uint8_t bytes[16]);

}  // namespace brevon
