#include "token/session.h"

#include <cstring>

#include "frame/protocol.h"
#include "platform/platform.h"

namespace brevon {

namespace {

// The routine's failure as a value; `note` follows the catalogue text (the
// library's words for a status of its own).
Outcome Fail(MessageId id, const std::string& note = {}) {
    return note.empty() ? Outcome::Failed(id) : Outcome::Failed(id, std::string(MessageText(id)) + note);
}

// The main window's words for a failed step. The open singles out fewer
// refusals than a request: a token that refuses the open by its status byte
// gives no reason the operator could act on, unless it is damaged.
MessageId MessageFor(ExchangeFailure failure, bool open) {
    switch (failure) {
    case ExchangeFailure::Hardware: return MessageId::TokenHardware;
    case ExchangeFailure::Access: return MessageId::TokenAccess;
    case ExchangeFailure::Busy: return open ? MessageId::TokenBusy : MessageId::Unrecognised;
    case ExchangeFailure::Damaged: return MessageId::TokenDamaged;
    case ExchangeFailure::WrongPassword: return open ? MessageId::Unrecognised : MessageId::PasswordWithoutRight;
    case ExchangeFailure::NotAllowed: return open ? MessageId::Unrecognised : MessageId::OperationNotAllowed;
    case ExchangeFailure::Exhausted: return open ? MessageId::Unrecognised : MessageId::OperationsExhausted;
    case ExchangeFailure::None:
    case ExchangeFailure::LibraryError:
    case ExchangeFailure::CounterInClear:
    case ExchangeFailure::NotAuthenticated:
    case ExchangeFailure::BadCheckField:
    case ExchangeFailure::OtherReplyStatus: break;
    }
    return MessageId::Unrecognised;
}

uint32_t Tick(const SessionContext& ctx) { return ctx.tickCount ? ctx.tickCount() : platform::TickCount(); }

// First pass skips passwords the token may propose itself, so the two sides
// tend to bring different keys into the derivation.
std::optional<uint8_t> FindPassword(const PasswordTableView& passwords, uint8_t mask1, uint8_t mask2,
                                    bool avoidTokenPasswords) {
    const uint32_t size = passwords.PasswordTableSize();
    uint8_t key[16];
    for (uint32_t row = 0; row < size && row <= 0xFF; ++row) {
        uint8_t config1 = 0;
        uint8_t config2 = 0;
        passwords.GetPassRow(static_cast<uint8_t>(row), key, config1, config2);
        const bool hasRight = (config1 & mask1) != 0 || (config2 & mask2) != 0;
        const bool tokenMayPropose = (config1 & BRVNPC0_TOKEN) != 0;
        if (hasRight && !(avoidTokenPasswords && tokenMayPropose)) {
            platform::SecureWipe(key, sizeof key);
            return static_cast<uint8_t>(row);
        }
    }
    platform::SecureWipe(key, sizeof key);
    return std::nullopt;
}

}  // namespace

Outcome WithStatuses(Outcome outcome, ExchangeFailure failure, const TokenSession& s) {
    switch (failure) {
        case ExchangeFailure::Hardware:
        case ExchangeFailure::Access:
        case ExchangeFailure::Busy:
        case ExchangeFailure::LibraryError:
            outcome.withLibraryStatus(s.lastStatus);
            if (const std::string words = LibraryStatusWords(failure, s.lastStatus); !words.empty())
                outcome.withDetail(words);
            return outcome;
        case ExchangeFailure::Damaged:
        case ExchangeFailure::WrongPassword:
        case ExchangeFailure::NotAllowed:
        case ExchangeFailure::Exhausted:
        case ExchangeFailure::OtherReplyStatus: return std::move(outcome).withTokenStatus(s.replyControl[0]);
        case ExchangeFailure::None:
        case ExchangeFailure::CounterInClear:
        case ExchangeFailure::NotAuthenticated:
        case ExchangeFailure::BadCheckField: break;
    }
    return outcome;
}

std::optional<uint8_t> ChooseSessionPassword(const PasswordTableView& passwords, uint8_t mask1, uint8_t mask2) {
    if (auto row = FindPassword(passwords, mask1, mask2, true)) return row;
    return FindPassword(passwords, mask1, mask2, false);
}

Outcome OpenTokenSession(SessionContext& ctx, TokenSession& s, uint8_t mask1, uint8_t mask2) {
    const auto chosen = ChooseSessionPassword(ctx.passwords, mask1, mask2);
    if (!chosen) return Fail(MessageId::SessionNoPassword);

    const uint32_t ownerId = ctx.passwords.OwnerID();
    // A handle written here is released by the caller's close.
    uint32_t status = ctx.library.BRVN_FindToken(&s.tokenHandle, kFindTimeout, ownerId, 0x00, 1, nullptr, nullptr);
    if (StatusClass(status) == 0) return Fail(MessageId::SecondToken).withLibraryStatus(status);

    status = ctx.library.BRVN_FindToken(&s.tokenHandle, kFindTimeout, ownerId, 0x00, 0, nullptr, nullptr);
    if (status != kStatusOk) return Fail(MessageId::TokenNotFound).withLibraryStatus(status);

    if (const ExchangeFailure f = StartLibrarySession(ctx.library, s); f != ExchangeFailure::None)
        return WithStatuses(Fail(MessageFor(f, true), LibraryStatusNote(f, s.lastStatus)), f, s);

    ExchangeFailure f = SendSessionOpen(ctx.library, s, ctx.random, *chosen);
    if (f != ExchangeFailure::None)
        return WithStatuses(Fail(MessageFor(f, true), LibraryStatusNote(f, s.lastStatus)), f, s);
    const uint8_t proposed = s.replyControl[1];
    if (proposed >= ctx.passwords.PasswordTableSize()) return Fail(MessageId::ProposalOutsideTable);
    f = ClassifyReplyStatus(s.replyControl[0]);
    if (f != ExchangeFailure::None) return WithStatuses(Fail(MessageFor(f, true)), f, s);

    uint8_t programPassword[16];
    uint8_t tokenPassword[16];
    uint8_t config1 = 0;
    uint8_t config2 = 0;
    ctx.passwords.GetPassRow(*chosen, programPassword, config1, config2);
    ctx.passwords.GetPassRow(proposed, tokenPassword, config1, config2);
    EstablishSession(s, programPassword, tokenPassword, Tick(ctx));
    platform::SecureWipe(programPassword, sizeof programPassword);
    platform::SecureWipe(tokenPassword, sizeof tokenPassword);
    return Outcome();
}

Outcome TokenExchange(SessionContext& ctx, TokenSession& s) {
    const ExchangeFailure f = ProtectedExchange(ctx.library, s);
    if (f != ExchangeFailure::None)
        return WithStatuses(Fail(MessageFor(f, false), LibraryStatusNote(f, s.lastStatus)), f, s);
    return Outcome();
}

void CloseTokenSession(SessionContext& ctx, TokenSession& s) {
    // Nothing of the reply is read: the close is sent even after a failed open.
    (void)SendSessionClose(ctx.library, s);
    (void)ctx.library.BRVN_EndSession(s.tokenHandle);
    if (s.tokenHandle != nullptr) (void)ctx.library.BRVN_FreeToken(s.tokenHandle);
    s.tokenHandle = nullptr;
    // The key and the last reply are of no use once the token is released.
    platform::SecureWipe(s.sessionKey, sizeof s.sessionKey);
    platform::SecureWipe(s.replyData, sizeof s.replyData);
    platform::SecureWipe(s.replyControl, sizeof s.replyControl);
}

}  // namespace brevon
