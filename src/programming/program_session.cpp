#include "programming/program_session.h"

#include "frame/protocol.h"
#include "frame/settings.h"
#include "platform/platform.h"

namespace brevon {

namespace {

// A fresh token proposes this password index in its open reply; anything else
// means it has been programmed since it was formatted.
constexpr uint8_t kFreshTokenProposal = 1;

MessageId SentenceFor(ProgramFailure failure) {
    switch (failure) {
    case ProgramFailure::Access: return MessageId::TokenAccess;
    case ProgramFailure::Hardware: return MessageId::TokenHardware;
    case ProgramFailure::Busy: return MessageId::TokenBusy;
    case ProgramFailure::Programmed: return MessageId::TokenProgrammed;
    case ProgramFailure::Damaged: return MessageId::TokenDamaged;
    case ProgramFailure::Unrecognised:
    case ProgramFailure::None: break;
    }
    return MessageId::Unrecognised;
}

// The programming session's reading of a failed step: a token that is no
// longer fresh refuses the programming requests (a reply counter of 0, or a
// wrong-password or not-allowed status), and that is what the operator is
// told. Only the open singles out a busy token.
ProgramFailure FailureFor(ExchangeFailure failure, bool open) {
    switch (failure) {
    case ExchangeFailure::None: return ProgramFailure::None;
    case ExchangeFailure::Hardware: return ProgramFailure::Hardware;
    case ExchangeFailure::Access: return ProgramFailure::Access;
    case ExchangeFailure::Busy: return open ? ProgramFailure::Busy : ProgramFailure::Unrecognised;
    case ExchangeFailure::Damaged: return ProgramFailure::Damaged;
    case ExchangeFailure::NotAuthenticated:
    case ExchangeFailure::WrongPassword:
    case ExchangeFailure::NotAllowed: return open ? ProgramFailure::Unrecognised : ProgramFailure::Programmed;
    case ExchangeFailure::LibraryError:
    case ExchangeFailure::CounterInClear:
    case ExchangeFailure::BadCheckField:
    case ExchangeFailure::Exhausted:
    case ExchangeFailure::OtherReplyStatus: break;
    }
    return ProgramFailure::Unrecognised;
}

// Records the failure; `note` follows the failure's sentence (the library's
// words for its status).
Outcome Fail(ProgramSessionContext& ctx, ProgramFailure failure, std::string_view stepCaption,
             const std::string& note = {}) {
    ctx.lastFailure = failure;
    return Outcome::Failed(SentenceFor(failure), ProgramFailureText(failure, stepCaption, note));
}

Outcome Succeed(ProgramSessionContext& ctx) {
    ctx.lastFailure = ProgramFailure::None;
    return Outcome();
}

}  // namespace

std::string ProgramFailureText(ProgramFailure failure, std::string_view stepCaption, std::string_view note) {
    std::string text(stepCaption);
    text += ' ';
    text += MessageText(SentenceFor(failure));
    text += note;
    text += '\n';
    text += MessageText(MessageId::ProgrammingNotCompleted);
    // A run that was interrupted leaves a token that no longer takes a fresh
    // programming: what to do about it follows.
    if (failure == ProgramFailure::Programmed) {
        text += '\n';
        text += MessageText(MessageId::ProgrammedFormatFirst);
    }
    return text;
}

Outcome OpenProgramSession(ProgramSessionContext& ctx, TokenSession& s, std::string_view stepCaption) {
    if (const ExchangeFailure f = StartLibrarySession(ctx.library, s); f != ExchangeFailure::None)
        return WithStatuses(Fail(ctx, FailureFor(f, true), stepCaption, LibraryStatusNote(f, s.lastStatus)), f, s);

    // The formatted-token password is index 0.
    ExchangeFailure f = SendSessionOpen(ctx.library, s, ctx.random, 0);
    if (f != ExchangeFailure::None)
        return WithStatuses(Fail(ctx, FailureFor(f, true), stepCaption, LibraryStatusNote(f, s.lastStatus)), f, s);
    if (s.replyControl[1] != kFreshTokenProposal) return Fail(ctx, ProgramFailure::Programmed, stepCaption);
    f = ClassifyReplyStatus(s.replyControl[0]);
    if (f != ExchangeFailure::None) return WithStatuses(Fail(ctx, FailureFor(f, true), stepCaption), f, s);

    const auto& password = Settings().formattedTokenPassword;
    EstablishSession(s, password.data(), password.data(), ctx.tickCount ? ctx.tickCount() : platform::TickCount());
    return Succeed(ctx);
}

Outcome ProgramExchange(ProgramSessionContext& ctx, TokenSession& s, std::string_view stepCaption) {
    const ExchangeFailure f = ProtectedExchange(ctx.library, s);
    const ProgramFailure failure = FailureFor(f, false);
    if (failure != ProgramFailure::None)
        return WithStatuses(Fail(ctx, failure, stepCaption, LibraryStatusNote(f, s.lastStatus)), f, s);
    return Succeed(ctx);
}

Outcome CloseProgramSession(ProgramSessionContext& ctx, TokenSession& s, std::string_view stepCaption) {
    // The close reply is neither decrypted nor examined.
    const uint32_t status = SendSessionClose(ctx.library, s);
    if (status != kStatusOk) {
        const ExchangeFailure f = ClassifyLibraryStatus(status);
        return Fail(ctx, FailureFor(f, false), stepCaption, LibraryStatusNote(f, status))
            .withLibraryStatus(status)
            .withDetail(LibraryStatusWords(f, status));
    }
    if (const uint32_t ended = ctx.library.BRVN_EndSession(s.tokenHandle); ended != kStatusOk)
        return Fail(ctx, ProgramFailure::Unrecognised, stepCaption).withLibraryStatus(ended);
    return Succeed(ctx);
}

}  // namespace brevon
