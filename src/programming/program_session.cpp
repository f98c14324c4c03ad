#include "programming/program_session.h"

#include <cstring>

#include "platform/platform.h"
#include "token/commands.h"
#include "token/frame.h"
#include "token/settings.h"

namespace brevon {

namespace {

constexpr uint32_t kTalkTimeout = 10;
// A fresh token proposes this password index in its open reply; anything else
// means it has been programmed since it was formatted.
constexpr uint8_t kFreshTokenProposal = 1;
constexpr uint8_t kReplyDamaged = 0x13;
// Refusals of a programming command by a token that is no longer fresh.
constexpr uint8_t kReplyWrongPassword = 0x31;
constexpr uint8_t kReplyNotAllowed = 0x32;

const char* FormatFor(ProgramFailure failure) {
    switch (failure) {
    case ProgramFailure::Access: return kProgramMsgAccess;
    case ProgramFailure::Hardware: return kProgramMsgHardware;
    case ProgramFailure::Busy: return kProgramMsgBusy;
    case ProgramFailure::Programmed: return kProgramMsgProgrammed;
    case ProgramFailure::Damaged: return kProgramMsgDamaged;
    case ProgramFailure::Unrecognised:
    case ProgramFailure::None: break;
    }
    return kProgramMsgUnrecognised;
}

// Records the failure and shows its one message unless the call is silent.
bool Fail(ProgramSessionContext& ctx, ProgramFailure failure, StepCaption stepCaption) {
    ctx.lastFailure = failure;
    if (stepCaption) {
        ctx.ui.showMessage(Message{ProgramFailureText(failure, *stepCaption), ctx.caption, MessageIcon::Warning,
                                   MessageOwner::ProgramInfoWindow});
    }
    return true;
}

bool Succeed(ProgramSessionContext& ctx) {
    ctx.lastFailure = ProgramFailure::None;
    return false;
}

// Library statuses every exchange singles out; 0 when the status is success.
ProgramFailure TalkFailure(uint32_t status) {
    switch (status) {
    case 0: return ProgramFailure::None;
    case kStatusHardware: return ProgramFailure::Hardware;
    case kStatusAccess: return ProgramFailure::Access;
    default: return ProgramFailure::Unrecognised;
    }
}

}  // namespace

std::string ProgramFailureText(ProgramFailure failure, std::string_view stepCaption) {
    const std::string_view format = FormatFor(failure);
    const size_t at = format.find("%s");
    std::string text;
    text.reserve(format.size() + stepCaption.size());
    text.append(format.substr(0, at));
    text.append(stepCaption);
    text.append(format.substr(at + 2));
    return text;
}

bool OpenProgramSession(ProgramSessionContext& ctx, TokenSession& s, std::string_view stepCaption) {
    s.lastStatus = ctx.library.BRVN_StartSession(s.tokenHandle, 1);
    if (s.lastStatus != 0) {
        return Fail(ctx, s.lastStatus == kStatusAccess ? ProgramFailure::Access : ProgramFailure::Unrecognised,
                    stepCaption);
    }

    s.clearBlocks();
    s.sequenceNumber = 0;
    ctx.random.GenerateRandomBlock(s.requestData);
    s.requestControl[0] = static_cast<uint8_t>(Command::BRVN_CMD_SESSION_OPEN);
    s.requestControl[1] = 0;  // the formatted-token password is index 0
    const uint8_t fill = Settings().checkFieldFill;
    MakeCheckField(s.requestData, s.requestControl, fill);

    // Keep our random block: the request blocks are only what was sent.
    uint8_t programRandom[16];
    std::memcpy(programRandom, s.requestData, sizeof programRandom);

    s.lastStatus = ctx.library.BRVN_Talk(s.tokenHandle, kTalkTimeout, s.sequenceNumber, s.requestData,
                                         s.requestControl, &s.replyCounter, s.replyData, s.replyControl);

    ProgramFailure failure = ProgramFailure::None;
    if (s.lastStatus == kStatusBusy) failure = ProgramFailure::Busy;
    else failure = TalkFailure(s.lastStatus);
    // The open reply comes in the clear, so its counter must be 0.
    if (failure == ProgramFailure::None && s.replyCounter != 0) failure = ProgramFailure::Unrecognised;
    if (failure == ProgramFailure::None && VerifyCheckField(s.replyData, s.replyControl, fill))
        failure = ProgramFailure::Unrecognised;
    if (failure == ProgramFailure::None && s.replyControl[1] != kFreshTokenProposal)
        failure = ProgramFailure::Programmed;
    if (failure == ProgramFailure::None && s.replyControl[0] != 0)
        failure = s.replyControl[0] == kReplyDamaged ? ProgramFailure::Damaged : ProgramFailure::Unrecognised;
    if (failure != ProgramFailure::None) {
        platform::SecureWipe(programRandom, sizeof programRandom);
        return Fail(ctx, failure, stepCaption);
    }

    const auto& password = Settings().formattedTokenPassword;
    DeriveSessionKey(s.sessionKey, password.data(), programRandom, password.data(), s.replyData);
    platform::SecureWipe(programRandom, sizeof programRandom);
    const uint32_t tick = ctx.tickCount ? ctx.tickCount() : platform::TickCount();
    s.sequenceNumber = InitialSequenceNumber(tick);
    return Succeed(ctx);
}

bool ProgramExchange(ProgramSessionContext& ctx, TokenSession& s, std::string_view stepCaption) {
    ++s.sequenceNumber;
    const uint32_t status = s.lastStatus = SendProtectedRequest(ctx.library, s);
    // Decrypted whatever the status, before anything is looked at.
    ApplyKeystream(s.replyData, s.replyCounter, s.sessionKey, 0, 1);
    ApplyKeystream(s.replyControl, s.replyCounter, s.sessionKey, 1, 1);

    ProgramFailure failure = TalkFailure(status);
    // A reply counter of 0 is the mark of a token that is no longer fresh.
    if (failure == ProgramFailure::None && s.replyCounter == 0) failure = ProgramFailure::Programmed;
    if (failure == ProgramFailure::None && VerifyCheckField(s.replyData, s.replyControl, Settings().checkFieldFill))
        failure = ProgramFailure::Unrecognised;
    if (failure == ProgramFailure::None) {
        switch (s.replyControl[0]) {
        case 0x00: break;
        case kReplyDamaged: failure = ProgramFailure::Damaged; break;
        case kReplyWrongPassword:
        case kReplyNotAllowed: failure = ProgramFailure::Programmed; break;
        default: failure = ProgramFailure::Unrecognised; break;
        }
    }
    if (failure != ProgramFailure::None) return Fail(ctx, failure, stepCaption);
    return Succeed(ctx);
}

bool CloseProgramSession(ProgramSessionContext& ctx, TokenSession& s, StepCaption stepCaption) {
    s.clearBlocks();
    ++s.sequenceNumber;
    s.requestControl[0] = static_cast<uint8_t>(Command::BRVN_CMD_SESSION_CLOSE);
    // The close reply is neither decrypted nor examined.
    const uint32_t status = s.lastStatus = SendProtectedRequest(ctx.library, s);
    if (status != 0) return Fail(ctx, TalkFailure(status), stepCaption);
    if (ctx.library.BRVN_EndSession(s.tokenHandle) != 0) return Fail(ctx, ProgramFailure::Unrecognised, stepCaption);
    return Succeed(ctx);
}

}  // namespace brevon
