#pragma once
#ifndef BREVON_LAYER_USES_PROGRAMMING
#error "this target's layer may not use programming/ (cmake/BrevonLayers.cmake)"
#endif
// The programming dialog's own secure session with a freshly formatted token:
// opened with the formatted-token password (both sides, index 0), it spots a
// token that is no longer fresh, prefixes every message with the current
// step's caption, can close silently, and never releases the token handle
// (the programming procedure does that on every way out).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/user_interface.h"
#include "token/library.h"
#include "token/random.h"
#include "token/session.h"

namespace brevon {

// What went wrong, by the message that was (or, silently, would have been) shown.
enum class ProgramFailure { None, Access, Unrecognised, Hardware, Busy, Programmed, Damaged };

// The message text for a failure in the step with the given caption.
// `note` follows the failure's sentence (the library's words for a status of its own).
std::string ProgramFailureText(ProgramFailure failure, std::string_view stepCaption, std::string_view note = {});

// Everything the session reaches outside itself, passed in so tests can fix it.
struct ProgramSessionContext {
    const TokenLibraryTable& library;
    RandomSource& random;
    UserInterface& ui;
    std::string caption;                  // the programming dialog's caption
    std::function<uint32_t()> tickCount;  // empty: the platform tick counter
    ProgramFailure lastFailure = ProgramFailure::None;  // of the last failing call
};

// A step caption, or none for a silent close.
using StepCaption = std::optional<std::string_view>;

// Each fails after its one message (owned by the progress window, warning
// icon, the dialog's caption), which the failed Result carries too; a silent
// call's Result carries the message that was not shown.
// session.tokenHandle must hold the found token.
Result OpenProgramSession(ProgramSessionContext& ctx, TokenSession& session, std::string_view stepCaption);
// Sends what the caller put into the request blocks (opcode, index, data).
Result ProgramExchange(ProgramSessionContext& ctx, TokenSession& session, std::string_view stepCaption);
// Ends the library session only when the close exchange got through.
Result CloseProgramSession(ProgramSessionContext& ctx, TokenSession& session, StepCaption stepCaption);

}  // namespace brevon
