#pragma once
#ifndef BREVON_LAYER_USES_PROGRAMMING
#error "this target's layer may not use programming/ (cmake/BrevonLayers.cmake)"
#endif
// The programming dialog's own secure session with a freshly formatted token:
// opened with the formatted-token password (both sides, index 0), it spots a
// token that is no longer fresh, prefixes every failure's message with the
// current step's caption, and never releases the token handle (the
// programming procedure does that on every way out). It shows nothing.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/outcome.h"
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
    std::function<uint32_t()> tickCount;  // empty: the platform tick counter
    ProgramFailure lastFailure = ProgramFailure::None;  // of the last failing call
};

// Each failure's Outcome carries the message for the step with the given
// caption (ProgramFailureText), the catalogue entry of its sentence and the
// library's or the token's status. session.tokenHandle must hold the found token.
Outcome OpenProgramSession(ProgramSessionContext& ctx, TokenSession& session, std::string_view stepCaption);
// Sends what the caller put into the request blocks (opcode, index, data).
Outcome ProgramExchange(ProgramSessionContext& ctx, TokenSession& session, std::string_view stepCaption);
// Ends the library session only when the close exchange got through.
Outcome CloseProgramSession(ProgramSessionContext& ctx, TokenSession& session, std::string_view stepCaption);

}  // namespace brevon
