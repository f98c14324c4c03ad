#include "token/exchange.h"

#include "frame/frame.h"
#include "frame/protocol.h"
#include "frame/settings.h"
#include "platform/platform.h"
#include "token/debug_log.h"

namespace brevon {

void TokenSession::clearBlocks() {
    platform::SecureWipe(requestData, sizeof requestData);
    platform::SecureWipe(requestControl, sizeof requestControl);
    platform::SecureWipe(replyData, sizeof replyData);
    platform::SecureWipe(replyControl, sizeof replyControl);
}

// Only wipes memory: it sends no close request and leaves tokenHandle alone, so both have to be
// dealt with before the session goes out of scope.
TokenSession::~TokenSession() {
    clearBlocks();
    platform::SecureWipe(sessionKey, sizeof sessionKey);
}

ExchangeFailure ClassifyLibraryStatus(uint32_t status) {
    switch (status) {
    case kStatusOk: return ExchangeFailure::None;
    case kStatusHardware: return ExchangeFailure::Hardware;
    case kStatusAccess: return ExchangeFailure::Access;
    case kStatusBusy: return ExchangeFailure::Busy;
    default: return ExchangeFailure::LibraryError;
    }
}

std::string LibraryStatusWords(ExchangeFailure failure, uint32_t status) {
    if (failure != ExchangeFailure::LibraryError) return {};
    return TokenStatusText(status).value_or(std::string());
}

std::string LibraryStatusNote(ExchangeFailure failure, uint32_t status) {
    const std::string words = LibraryStatusWords(failure, status);
    return words.empty() ? std::string() : " (" + words + ")";
}

ExchangeFailure ClassifyReplyStatus(uint8_t statusByte) {
    switch (statusByte) {
    case kReplyOk: return ExchangeFailure::None;
    case kReplyDamaged: return ExchangeFailure::Damaged;
    case kReplyWrongPassword: return ExchangeFailure::WrongPassword;
    case kReplyNotAllowed: return ExchangeFailure::NotAllowed;
    case kReplyExhausted: return ExchangeFailure::Exhausted;
    default: return ExchangeFailure::OtherReplyStatus;
    }
}

ExchangeFailure StartLibrarySession(const TokenLibraryTable& library, TokenSession& s) {
    s.lastStatus = library.BRVN_StartSession(s.tokenHandle, 1);
    if (s.lastStatus == kStatusOk) return ExchangeFailure::None;
    // Hardware and busy statuses count as LibraryError at this stage, unlike in
    // ClassifyLibraryStatus.
    return s.lastStatus == kStatusAccess ? ExchangeFailure::Access : ExchangeFailure::LibraryError;
}

uint32_t TalkInClear(const TokenLibraryTable& library, void* handle, uint32_t timeout, const uint8_t requestData[16],
                     const uint8_t requestControl[16], uint32_t* replyCounter, uint8_t replyData[16],
                     uint8_t replyControl[16]) {
    const uint32_t status = library.BRVN_Talk(handle, timeout, 0, requestData, requestControl, replyCounter,
                                              replyData, replyControl);
    LogTalk(requestControl[0], requestControl[1], status, std::nullopt);
    return status;
}

ExchangeFailure SendSessionOpen(const TokenLibraryTable& library, TokenSession& s, RandomSource& random,
                                uint8_t passwordIndex) {
    s.clearBlocks();
    s.sequenceNumber = 0;
    random.GenerateRandomBlock(s.requestData);
    s.requestControl[0] = OpcodeByte(Opcode::SessionOpen);
    s.requestControl[1] = passwordIndex;
    // Read once, so that the request's check field and the verification of the reply use the same
    // fill value.
    const uint8_t fill = Settings().checkFieldFill;
    MakeCheckField(s.requestData, s.requestControl, fill);
    s.lastStatus = library.BRVN_Talk(s.tokenHandle, kTalkTimeout, 0, s.requestData, s.requestControl,
                                     &s.replyCounter, s.replyData, s.replyControl);
    // The open reply comes in the clear, so its status byte can be shown as it is.
    LogTalk(s.requestControl[0], passwordIndex, s.lastStatus,
            s.lastStatus == kStatusOk ? std::optional<uint8_t>(s.replyControl[0]) : std::nullopt);

    if (const ExchangeFailure f = ClassifyLibraryStatus(s.lastStatus); f != ExchangeFailure::None) return f;
    if (s.replyCounter != 0) return ExchangeFailure::CounterInClear;
    // A true result from VerifyCheckField means a mismatch.
    if (VerifyCheckField(s.replyData, s.replyControl, fill)) return ExchangeFailure::BadCheckField;
    return ExchangeFailure::None;
}

void EstablishSession(TokenSession& s, const uint8_t programPassword[16], const uint8_t tokenPassword[16],
                      uint32_t tick) {
    // Both data blocks must still be as the open left them. Building the next request first would
    // zero them and yield a different key.
    DeriveSessionKey(s.sessionKey, programPassword, s.requestData, tokenPassword, s.replyData);
    s.sequenceNumber = InitialSequenceNumber(tick);
}

namespace {

// Check field, then the request keystream under the current sequence number,
// then the talk; the opcode and index are taken before the keystream hides them.
uint32_t SendProtected(const TokenLibraryTable& library, TokenSession& s, uint8_t& opcode, uint8_t& index) {
    opcode = s.requestControl[0];
    index = s.requestControl[1];
    // The check field is made over the plain blocks and then encrypted along with them. In the
    // last two keystream arguments, 0 and 1 separate data from control and then request from
    // reply, matching the calls in ProtectedExchange.
    MakeCheckField(s.requestData, s.requestControl, Settings().checkFieldFill);
    ApplyKeystream(s.requestData, s.sequenceNumber, s.sessionKey, 0, 0);
    ApplyKeystream(s.requestControl, s.sequenceNumber, s.sessionKey, 1, 0);
    s.lastStatus = library.BRVN_Talk(s.tokenHandle, kTalkTimeout, s.sequenceNumber, s.requestData,
                                     s.requestControl, &s.replyCounter, s.replyData, s.replyControl);
    return s.lastStatus;
}

}  // namespace

ExchangeFailure ProtectedExchange(const TokenLibraryTable& library, TokenSession& s) {
    // Incremented before sending, so a session established at 1000 sends its first protected
    // request as 1001. The number stays advanced when the exchange fails, so a retry does not
    // encrypt under the same one.
    ++s.sequenceNumber;
    uint8_t opcode = 0;
    uint8_t index = 0;
    const uint32_t status = SendProtected(library, s, opcode, index);
    // This also runs after a failed talk, when the result may be meaningless bytes; the log
    // therefore shows the reply status only for kStatusOk.
    ApplyKeystream(s.replyData, s.replyCounter, s.sessionKey, 0, 1);
    ApplyKeystream(s.replyControl, s.replyCounter, s.sessionKey, 1, 1);
    LogTalk(opcode, index, status, status == kStatusOk ? std::optional<uint8_t>(s.replyControl[0]) : std::nullopt);

    if (const ExchangeFailure f = ClassifyLibraryStatus(status); f != ExchangeFailure::None) return f;
    // Tested before the check field, so a zero counter is reported as NotAuthenticated whether or
    // not the check field would verify.
    if (s.replyCounter == 0) return ExchangeFailure::NotAuthenticated;
    if (VerifyCheckField(s.replyData, s.replyControl, Settings().checkFieldFill)) return ExchangeFailure::BadCheckField;
    return ClassifyReplyStatus(s.replyControl[0]);
}

uint32_t SendSessionClose(const TokenLibraryTable& library, TokenSession& s) {
    // The last reply is wiped here and SendProtected overwrites lastStatus, so a caller that still
    // needs either for a result or an error message must copy it before closing.
    s.clearBlocks();
    ++s.sequenceNumber;
    s.requestControl[0] = OpcodeByte(Opcode::SessionClose);
    uint8_t opcode = 0;
    uint8_t index = 0;
    const uint32_t status = SendProtected(library, s, opcode, index);
    LogTalk(opcode, index, status, std::nullopt);
    return status;
}

}  // namespace brevon
