#pragma once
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

#include "common/user_interface.h"
#include "token/library.h"
#include "token/random.h"
#include "token/session.h"

namespace brevon {

// What went wrong, by the message that was (or, silently, would have been) shown.
enum class ProgramFailure { None, Access, Unrecognised, Hardware, Busy, Programmed, Damaged };

// Message formats; %s is the step caption.
inline constexpr const char* kProgramMsgAccess =
    "%s Wystąpił problem z dostępem do Brevonu!\nProgramowanie Brevonu nie zostanie zakończone!";
inline constexpr const char* kProgramMsgUnrecognised =
    "%s Wystąpił nierozpoznany błąd!\nProgramowanie Brevonu nie zostanie zakończone!";
inline constexpr const char* kProgramMsgHardware =
    "%s Wytąpił poważny problem ze sprzetem!\nProgramowanie Brevonu nie zostanie zakończone!";
inline constexpr const char* kProgramMsgBusy =
    "%s Brevon jest używany przez inny program!\nProgramowanie Brevonu nie zostanie zakończone!";
inline constexpr const char* kProgramMsgProgrammed =
    "%s Brevon jest już zaprogramowany!\nProgramowanie Brevonu nie zostanie zakończone!";
inline constexpr const char* kProgramMsgDamaged =
    "%s Brevon jest uszkodzony!\nProgramowanie Brevonu nie zostanie zakończone!";

// The message text for a failure in the step with the given caption.
std::string ProgramFailureText(ProgramFailure failure, std::string_view stepCaption);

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

// Each returns false on success and true on failure, after its one message
// (owned by the progress window, warning icon, the dialog's caption).
// session.tokenHandle must hold the found token.
bool OpenProgramSession(ProgramSessionContext& ctx, TokenSession& session, std::string_view stepCaption);
// Sends what the caller put into the request blocks (opcode, index, data).
bool ProgramExchange(ProgramSessionContext& ctx, TokenSession& session, std::string_view stepCaption);
// Ends the library session only when the close exchange got through.
bool CloseProgramSession(ProgramSessionContext& ctx, TokenSession& session, StepCaption stepCaption);

}  // namespace brevon
