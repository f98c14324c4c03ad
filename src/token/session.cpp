#include "token/session.h"

#include <cstring>

#include "platform/platform.h"
#include "token/frame.h"
#include "token/settings.h"

namespace brevon {

namespace {

constexpr uint32_t kTalkTimeout = 10;
constexpr uint32_t kFindTimeout = 10;
constexpr uint8_t kOpcodeSessionOpen = 0x01;
constexpr uint8_t kOpcodeSessionClose = 0x02;

constexpr const char* kMsgNoPassword = "Brak właściwego hasła w tablicy!";
constexpr const char* kMsgSecondToken = "Podłączono więcej niż jeden Brevon o podanym ID odbiorcy!";
constexpr const char* kMsgNotFound = "Brevon o podanym ID odbiorcy nie został odnaleziony!";
constexpr const char* kMsgAccess = "Wystąpił problem z dostępem do Brevonu!";
constexpr const char* kMsgUnrecognised = "Wystąpił nierozpoznany błąd!";
constexpr const char* kMsgHardware = "Wytąpił poważny problem ze sprzetem!";
constexpr const char* kMsgBusy = "Brevon jest używany przez inny program!";
constexpr const char* kMsgProposalOutside = "Brevon zaproponował hasło z poza tablicy!";
constexpr const char* kMsgDamaged = "Brevon jest uszkodzony!";
constexpr const char* kMsgNoRight = "Podane hasło nie może być użyte do tej operacji!";
constexpr const char* kMsgNotAllowed = "Operacja nie dozwolona!";
constexpr const char* kMsgExhausted = "Przekroczono dopuszczalną ilość operacji!";

// Shows one warning and reports the routine as failed.
bool Fail(SessionContext& ctx, const char* text) {
    Message m;
    m.text = text;
    m.caption = ctx.caption;
    m.icon = MessageIcon::Warning;
    m.owner = ctx.owner;
    ctx.ui.showMessage(m);
    return true;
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
        const bool tokenMayPropose = (config1 & 0x01) != 0;  // BRVNPC0_TOKEN
        if (hasRight && !(avoidTokenPasswords && tokenMayPropose)) {
            platform::SecureWipe(key, sizeof key);
            return static_cast<uint8_t>(row);
        }
    }
    platform::SecureWipe(key, sizeof key);
    return std::nullopt;
}

}  // namespace

uint32_t SendProtectedRequest(const TokenLibraryTable& library, TokenSession& s) {
    MakeCheckField(s.requestData, s.requestControl, Settings().checkFieldFill);
    ApplyKeystream(s.requestData, s.sequenceNumber, s.sessionKey, 0, 0);
    ApplyKeystream(s.requestControl, s.sequenceNumber, s.sessionKey, 1, 0);
    return library.BRVN_Talk(s.tokenHandle, kTalkTimeout, s.sequenceNumber, s.requestData, s.requestControl,
                             &s.replyCounter, s.replyData, s.replyControl);
}

void TokenSession::clearBlocks() {
    platform::SecureWipe(requestData, sizeof requestData);
    platform::SecureWipe(requestControl, sizeof requestControl);
    platform::SecureWipe(replyData, sizeof replyData);
    platform::SecureWipe(replyControl, sizeof replyControl);
}

TokenSession::~TokenSession() {
    clearBlocks();
    platform::SecureWipe(sessionKey, sizeof sessionKey);
}

std::optional<uint8_t> ChooseSessionPassword(const PasswordTableView& passwords, uint8_t mask1, uint8_t mask2) {
    if (auto row = FindPassword(passwords, mask1, mask2, true)) return row;
    return FindPassword(passwords, mask1, mask2, false);
}

bool OpenTokenSession(SessionContext& ctx, TokenSession& s, uint8_t mask1, uint8_t mask2) {
    const auto chosen = ChooseSessionPassword(ctx.passwords, mask1, mask2);
    if (!chosen) return Fail(ctx, kMsgNoPassword);

    const uint32_t ownerId = ctx.passwords.OwnerID();
    // A handle written here is released by the caller's close.
    uint32_t status = ctx.library.BRVN_FindToken(&s.tokenHandle, kFindTimeout, ownerId, 0x00, 1, nullptr, nullptr);
    if ((status & ~0xFFu) == 0) return Fail(ctx, kMsgSecondToken);

    status = ctx.library.BRVN_FindToken(&s.tokenHandle, kFindTimeout, ownerId, 0x00, 0, nullptr, nullptr);
    if (status != 0) return Fail(ctx, kMsgNotFound);

    s.lastStatus = ctx.library.BRVN_StartSession(s.tokenHandle, 1);
    if (s.lastStatus == kStatusAccess) return Fail(ctx, kMsgAccess);
    if (s.lastStatus != 0) return Fail(ctx, kMsgUnrecognised);

    s.clearBlocks();
    s.sequenceNumber = 0;
    ctx.random.GenerateRandomBlock(s.requestData);
    s.requestControl[0] = kOpcodeSessionOpen;
    s.requestControl[1] = *chosen;
    const uint8_t fill = Settings().checkFieldFill;
    MakeCheckField(s.requestData, s.requestControl, fill);
    // The open goes in the clear: no key exists yet.
    s.lastStatus = ctx.library.BRVN_Talk(s.tokenHandle, kTalkTimeout, 0, s.requestData, s.requestControl,
                                         &s.replyCounter, s.replyData, s.replyControl);

    if (s.lastStatus == kStatusHardware) return Fail(ctx, kMsgHardware);
    if (s.lastStatus == kStatusAccess) return Fail(ctx, kMsgAccess);
    if (s.lastStatus == kStatusBusy) return Fail(ctx, kMsgBusy);
    if (s.lastStatus != 0) return Fail(ctx, kMsgUnrecognised);
    if (s.replyCounter != 0) return Fail(ctx, kMsgUnrecognised);
    if (VerifyCheckField(s.replyData, s.replyControl, fill)) return Fail(ctx, kMsgUnrecognised);
    const uint8_t proposed = s.replyControl[1];
    if (proposed >= ctx.passwords.PasswordTableSize()) return Fail(ctx, kMsgProposalOutside);
    const uint8_t statusByte = s.replyControl[0];
    if (statusByte == 0x13) return Fail(ctx, kMsgDamaged);
    if (statusByte != 0) return Fail(ctx, kMsgUnrecognised);

    uint8_t programPassword[16];
    uint8_t tokenPassword[16];
    uint8_t config1 = 0;
    uint8_t config2 = 0;
    ctx.passwords.GetPassRow(*chosen, programPassword, config1, config2);
    ctx.passwords.GetPassRow(proposed, tokenPassword, config1, config2);
    DeriveSessionKey(s.sessionKey, programPassword, s.requestData, tokenPassword, s.replyData);
    platform::SecureWipe(programPassword, sizeof programPassword);
    platform::SecureWipe(tokenPassword, sizeof tokenPassword);

    s.sequenceNumber = InitialSequenceNumber(Tick(ctx));
    return false;
}

bool TokenExchange(SessionContext& ctx, TokenSession& s) {
    ++s.sequenceNumber;
    s.lastStatus = SendProtectedRequest(ctx.library, s);
    // The reply is decrypted before anything in it is looked at.
    ApplyKeystream(s.replyData, s.replyCounter, s.sessionKey, 0, 1);
    ApplyKeystream(s.replyControl, s.replyCounter, s.sessionKey, 1, 1);

    if (s.lastStatus == kStatusHardware) return Fail(ctx, kMsgHardware);
    if (s.lastStatus == kStatusAccess) return Fail(ctx, kMsgAccess);
    if (s.lastStatus != 0) return Fail(ctx, kMsgUnrecognised);
    // A zero counter means the token could not authenticate the request.
    if (s.replyCounter == 0) return Fail(ctx, kMsgUnrecognised);
    if (VerifyCheckField(s.replyData, s.replyControl, Settings().checkFieldFill)) return Fail(ctx, kMsgUnrecognised);
    switch (s.replyControl[0]) {
        case 0x00: return false;
        case 0x13: return Fail(ctx, kMsgDamaged);
        case 0x31: return Fail(ctx, kMsgNoRight);
        case 0x32: return Fail(ctx, kMsgNotAllowed);
        case 0x33: return Fail(ctx, kMsgExhausted);
        default: return Fail(ctx, kMsgUnrecognised);
    }
}

void CloseTokenSession(SessionContext& ctx, TokenSession& s) {
    s.clearBlocks();
    ++s.sequenceNumber;
    s.requestControl[0] = kOpcodeSessionClose;
    // Nothing of the reply is read: the close is sent even after a failed open.
    (void)SendProtectedRequest(ctx.library, s);
    (void)ctx.library.BRVN_EndSession(s.tokenHandle);
    if (s.tokenHandle != nullptr) (void)ctx.library.BRVN_FreeToken(s.tokenHandle);
    s.tokenHandle = nullptr;
    // The key and the last reply are of no use once the token is released.
    platform::SecureWipe(s.sessionKey, sizeof s.sessionKey);
    platform::SecureWipe(s.replyData, sizeof s.replyData);
    platform::SecureWipe(s.replyControl, sizeof s.replyControl);
}

}  // namespace brevon
