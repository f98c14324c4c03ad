#pragma once
#ifndef BREVON_LAYER_USES_PROGRAMMING
#error "this target's layer may not use programming/ (cmake/BrevonLayers.cmake)"
#endif
// Programming a freshly formatted token with the whole project, in eight steps
// of fixed order: search, preparation, memory, counter preparation, counter
// values, counter configuration, passwords, password configuration. Each step
// from the second runs in its own programming session, except that the
// password configuration continues the password step's session. The first
// failure ends the run; nothing already written is rolled back.
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "common/messages.h"
#include "common/outcome.h"
#include "common/user_interface.h"
#include "programming/program_session.h"
#include "programming/verify.h"
#include "project/project.h"
#include "token/library.h"
#include "token/random.h"

namespace brevon {

inline constexpr int kProgrammingSteps = 8;

// Captions of steps 1-8 (index 0 is step 1); each also prefixes the messages of its step.
inline constexpr std::array<const char*, kProgrammingSteps> kProgrammingStepCaptions = {
    MessageText(MessageId::ProgramStepSearch).data(),
    MessageText(MessageId::ProgramStepPrepare).data(),
    MessageText(MessageId::ProgramStepMemory).data(),
    MessageText(MessageId::ProgramStepCounterPrepare).data(),
    MessageText(MessageId::ProgramStepCounters).data(),
    MessageText(MessageId::ProgramStepCounterConfig).data(),
    MessageText(MessageId::ProgramStepPasswords).data(),
    MessageText(MessageId::ProgramStepPasswordConfig).data(),
};
inline constexpr const char* kProgrammingStepDone = MessageText(MessageId::ProgramStepDone).data();
inline constexpr const char* kProgrammingFinished = MessageText(MessageId::ProgramFinished).data();

inline constexpr const char* kProgramMsgSecondToken = MessageText(MessageId::ProgramSecondToken).data();
inline constexpr const char* kProgramMsgNotFound = MessageText(MessageId::ProgramNotFound).data();

// Fixed payloads: all rights but BRVNPC0_TOKEN, BRVNPC0_DEC_WRITE, BRVNPC1_WRITE_ENABLED and
// BRVNPC1_CONFIG_ENABLED for password 0; BRVNCC0_WRITE and BRVNCC1_CONFIG_ENABLED for every
// counter, the rights the counter steps that follow rely on.
inline constexpr std::array<uint8_t, 2> kProgramPreparePayload{0x7E, 0x3F};
inline constexpr std::array<uint8_t, 2> kCounterPreparePayload{0x01, 0x80};

// The progress window's view of a run. The core pumps events itself after
// each call; the GUI shows labels and, after finished(), waits for the user's
// Close itself (the core has returned by then). A failure is the returned
// outcome's: the front end shows it and takes the progress window down.
class ProgrammingObserver {
public:
    virtual ~ProgrammingObserver() = default;
    virtual void stepSucceeded(int step) = 0;  // 1..8: show that step's "OK!"
    virtual void requestDone() = 0;            // after each successful request
    virtual void finished() = 0;  // success, handle released: LabelFinish, enable Close
};

// Mismatch: all eight steps went through, but the token read back afterwards
// is not what the project says (or could not be read back).
enum class ProgrammingOutcome { Succeeded, SecondToken, NotFound, Failed, Mismatch };
// Where in the failing step the run stopped; Verify: in the check after step 8.
enum class ProgrammingStop { None, Search, Open, Request, Close, Verify };

struct ProgrammingResult {
    ProgrammingOutcome kind = ProgrammingOutcome::Failed;
    int lastStep = 0;    // last step that succeeded, 0..8
    int failedStep = 0;  // 0 when none failed
    ProgrammingStop stop = ProgrammingStop::None;
    uint32_t rowsWritten = 0;  // requests the failing step completed before it stopped
    uint32_t rowsInStep = 0;   // requests the failing step would have sent
    ProgramFailure failure = ProgramFailure::None;
    VerifyReport verify;  // the check after step 8 (completed is false when it did not run)
    // The failure's message (step caption first, as the programming dialog
    // words it) with its catalogue entry and the library's or the token's
    // status; the step names where it stopped ("search", "open", "request",
    // "close", "verify"). Ok on success.
    Outcome outcome;
    bool ok() const { return kind == ProgrammingOutcome::Succeeded; }
};

struct ProgrammingContext {
    const TokenLibraryTable& library;
    RandomSource& random;
    UserInterface& ui;  // its processEvents between requests; the result is the return value
    ProgrammingObserver& observer;
    std::function<uint32_t()> tickCount;  // empty: the platform tick counter
    // After step 8 the token is read back and compared with the project; only
    // scripted stand-ins that cannot answer the main window's session turn it off.
    bool verify = true;
};

// The name of a stop, as the outcome's step and brevonctl's JSON give it.
const char* ProgrammingStopName(ProgrammingStop stop);

// Failure message of the check after step 8.
std::string ProgrammingMismatchText(const VerifyReport& report);
inline constexpr const char* kProgramMsgNotVerified = MessageText(MessageId::ProgramNotVerified).data();

// Runs the eight steps for the one token whose ID matches targetId with its
// lowest byte ignored, then (ctx.verify) checks the token against the project:
// a token found different, or one that cannot be checked, fails the run with
// kVerifyDifferentPrefix naming the differences or kProgramMsgNotVerified.
// Every failure has exactly one message, in the result's outcome; the token
// handle is released on every way out, and every row is read from the
// project at the moment its request is built.
ProgrammingResult ProgramToken(ProgrammingContext& ctx, const Project& project, uint32_t targetId);

}  // namespace brevon
