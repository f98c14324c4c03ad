#include "programming/format.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <cstdio>
#include <thread>

#include "cipher/aes.h"
#include "platform/platform.h"
#include "platform/text_codec.h"
#include "programming/program_session.h"
#include "project/project.h"
#include "token/commands.h"
#include "token/exchange.h"
#include "frame/frame.h"
#include "frame/settings.h"

namespace brevon {

namespace {

void Warn(UserInterface& ui, const std::string& caption, const char* text) {
    ui.showMessage(Message{text, caption, MessageIcon::Warning, MessageOwner::FormatWindow});
}

// The confirming session's messages are not the operator's: the format says its own.
class QuietUi final : public UserInterface {
public:
    void showMessage(const Message&) override {}
    bool askYesNo(const Message&) override { return false; }
    void beep() override {}
};

// The reply came from the token: the library passed it, it carries a reply
// counter and its check field verified (which leaves the fill byte in place).
bool Authenticated(const TokenSession& s) {
    if (s.lastStatus != 0 || s.replyCounter == 0) return false;
    for (int i = 4; i < 16; ++i)
        if (s.replyControl[i] != Settings().checkFieldFill) return false;
    return true;
}

// What a freshly formatted token answers under the formatted-token password
// (password 0, every right): every sector reads back as zeros, the password's
// key encrypts and decrypts as ours does, and every counter, its
// configuration cleared, refuses a read as not allowed. A token that still
// holds data, keys or counter rights from before was not wiped, whatever the
// library said. Each refusal ends its session, as everywhere else; nothing
// is written.
class FreshProbe {
public:
    FreshProbe(ProgramSessionContext& ctx, TokenSession& s, RandomSource& random) : ctx_(ctx), s_(s), random_(random) {}

    // nullptr when the token answered every probe as a fresh one does.
    const char* run(const TokenProperties& props) {
        if (!OpenProgramSession(ctx_, s_, "").ok()) return kFormatMsgNotFresh;
        for (uint32_t i = 0; i < std::min(props.NVMemorySize, kMaxFormatProbeRows); ++i) {
            BuildCommand(s_, Opcode::MemRead, static_cast<uint8_t>(i));
            if (!exchange()) return closed(failure());
            for (uint8_t b : s_.replyData)
                if (b != 0) return closed(kFormatMsgNotWiped);
        }
        for (const Opcode command : {Opcode::Encrypt, Opcode::Decrypt}) {
            uint8_t block[16];
            random_.GenerateRandomBlock(block);
            BuildCommand(s_, command, 0, std::span<const uint8_t>(block, 16));
            if (!exchange()) return closed(failure());
            uint8_t key[16];
            std::copy(Settings().formattedTokenPassword.begin(), Settings().formattedTokenPassword.end(), key);
            if (command == Opcode::Encrypt)
                AesEncryptBlock(key, block);
            else
                AesDecryptBlock(key, block);
            platform::SecureWipe(key, sizeof key);
            const bool same = std::equal(block, block + 16, s_.replyData);
            platform::SecureWipe(block, sizeof block);
            if (!same) return closed(kFormatMsgNotWiped);
        }
        if (!CloseProgramSession(ctx_, s_, std::nullopt).ok()) return kFormatMsgNotFresh;
        for (uint32_t i = 0; i < std::min(props.CounterTableSize, kMaxFormatProbeRows); ++i) {
            if (!OpenProgramSession(ctx_, s_, "").ok()) return kFormatMsgNotFresh;
            BuildCommand(s_, Opcode::CntRead, static_cast<uint8_t>(i));
            const bool answered = exchange();
            const bool notAllowed = !answered && Authenticated(s_) && s_.replyControl[0] == kReplyNotAllowed;
            const char* why = answered || notAllowed ? kFormatMsgNotWiped : failure();
            const bool closeOk = CloseProgramSession(ctx_, s_, std::nullopt).ok();
            if (!notAllowed) return why;
            if (!closeOk) return kFormatMsgNotFresh;
        }
        return nullptr;
    }

private:
    bool exchange() { return ProgramExchange(ctx_, s_, "").ok(); }
    // A refusal the token authenticated is an answer a fresh token would not
    // give; one that never got through says the session is not the fresh one.
    const char* failure() const { return Authenticated(s_) ? kFormatMsgNotWiped : kFormatMsgNotFresh; }
    const char* closed(const char* why) {
        (void)CloseProgramSession(ctx_, s_, std::nullopt);
        return why;
    }

    ProgramSessionContext& ctx_;
    TokenSession& s_;
    RandomSource& random_;
};

// Waits for the formatted token under its (possibly new) ID, then proves it
// fresh (FreshProbe). Returns the failure message, or nullptr when the token
// is confirmed.
const char* ConfirmFormatted(const TokenLibraryTable& lib, UserInterface& ui, const FormatRequest& req) {
    void* handle = nullptr;
    uint32_t props[8] = {};
    uint32_t count = 8;
    const auto start = std::chrono::steady_clock::now();
    while (lib.BRVN_FindToken(&handle, kFindTimeout, req.targetId, kMaskExact, 0, &count, props) != 0) {
        handle = nullptr;
        count = 8;
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(req.reappearMs))
            return kFormatMsgNotBack;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ui.processEvents();
    }
    TokenProperties properties;
    for (uint32_t i = 0; i < std::min<uint32_t>(count, 8); ++i) properties[i] = props[i];

    RandomGenerator own;
    RandomSource* random = req.random;
    if (random == nullptr) {
        if (!own.SeedFromOs()) {
            lib.BRVN_FreeToken(handle);
            return kFormatMsgNotFresh;
        }
        random = &own;
    }
    QuietUi quiet;
    ProgramSessionContext ctx{lib, *random, quiet, req.caption, {}};
    TokenSession s;
    s.tokenHandle = handle;
    // Without its sizes the token cannot be shown to be empty.
    const char* why = count < 8 ? kFormatMsgNotFresh : FreshProbe(ctx, s, *random).run(properties);
    lib.BRVN_FreeToken(handle);
    return why;
}

// A status with no bit above its low byte means a second matching token.
bool FoundSecond(uint32_t status) { return StatusClass(status) == 0; }

// Value of the two hex digits at 1-based positions p and p+1.
uint8_t HexPairAt(std::string_view text, size_t p) {
    return static_cast<uint8_t>((HexValue(text[p - 1]) << 4) | HexValue(text[p]));
}

}  // namespace

FormatOutcome FormatToken(const TokenLibraryTable& lib, UserInterface& ui, FormatNotice& notice,
                          const FormatRequest& req, uint32_t* talkStatus) {
    void* second = nullptr;
    const uint32_t probe = lib.BRVN_FindToken(&second, kFindTimeout, req.targetId, req.mask, 1, nullptr, nullptr);
    if (FoundSecond(probe)) {
        if (second != nullptr) lib.BRVN_FreeToken(second);
        Warn(ui, req.caption, kFormatMsgSecondToken);
        return FormatOutcome::SecondToken;
    }

    void* handle = nullptr;
    if (lib.BRVN_FindToken(&handle, kFindTimeout, req.targetId, req.mask, 0, nullptr, nullptr) != 0) {
        Warn(ui, req.caption, kFormatMsgNotFound);
        return FormatOutcome::NotFound;
    }

    // The token blocks us for a while; let the notice paint first.
    notice.show(req.caption);
    ui.processEvents();

    if (lib.BRVN_StartSession(handle, 1) != 0) {
        lib.BRVN_FreeToken(handle);
        notice.hide();
        Warn(ui, req.caption, kFormatMsgSessionFailed);
        return FormatOutcome::SessionNotStarted;
    }

    uint8_t requestData[16]{};
    uint8_t requestControl[16]{};
    uint8_t replyData[16]{};
    uint8_t replyControl[16]{};
    uint32_t replyCounter = 0;
    requestControl[0] = OpcodeByte(Opcode::Format);
    requestControl[1] = static_cast<uint8_t>(req.targetId & 0xFF);
    for (size_t k = 0; k < req.password.size(); ++k) requestData[k] = req.password[k];
    MakeCheckField(requestData, requestControl, Settings().checkFieldFill);

    // Sent in the clear with sequence number 0; the reply is never looked at.
    const uint32_t status = TalkInClear(lib, handle, kFormatTimeout, requestData, requestControl, &replyCounter,
                                        replyData, replyControl);
    platform::SecureWipe(requestData, sizeof requestData);
    platform::SecureWipe(requestControl, sizeof requestControl);

    lib.BRVN_EndSession(handle);
    lib.BRVN_FreeToken(handle);
    if (talkStatus != nullptr) *talkStatus = status;
    // A pulled token, or one that lost the bus for another reason, gives the same status.
    const char* unconfirmed = status == kStatusNotConnected ? ConfirmFormatted(lib, ui, req) : nullptr;
    notice.hide();

    // The library reports a finished format as "not connected"; a plain
    // answer from the token is its refusal of the password.
    switch (status) {
    case 0:
        Warn(ui, req.caption, kFormatMsgWrongPassword);
        return FormatOutcome::WrongPassword;
    case kStatusNotConnected:
        if (unconfirmed != nullptr) {
            Warn(ui, req.caption, unconfirmed);
            return FormatOutcome::NotConfirmed;
        }
        ui.showMessage(Message{kFormatMsgSuccess, req.caption, MessageIcon::Information, MessageOwner::FormatWindow});
        return FormatOutcome::Formatted;
    default:
        Warn(ui, req.caption, kFormatMsgUnrecognised);
        return FormatOutcome::Unrecognised;
    }
}

bool AskFormatQuestion(UserInterface& ui, const std::string& caption) {
    return ui.askYesNo(Message{kFormatQuestion, caption, MessageIcon::Question, MessageOwner::FormatWindow});
}

bool IsValidHexFieldText(std::string_view text, size_t length) {
    if (text.size() != length) return false;
    for (size_t p = 2; p <= length; ++p) {
        if ((p - 1) % 3 == 0) continue;  // leading blank and the dots
        if (HexValue(text[p - 1]) == 0xFF) return false;
    }
    return true;
}

std::optional<uint32_t> ParseIdText(std::string_view text) {
    if (!IsValidHexFieldText(text, kIdTextLength)) return std::nullopt;
    uint32_t id = 0;
    for (size_t p = 2; p <= kIdTextLength; ++p) {
        if ((p - 1) % 3 == 0) continue;
        id = (id << 4) | HexValue(text[p - 1]);
    }
    return id;
}

std::optional<uint8_t> ParseMaskText(std::string_view text) {
    if (!IsValidHexFieldText(text, kMaskTextLength)) return std::nullopt;
    return HexPairAt(text, 2);
}

std::optional<std::array<uint8_t, 5>> ParsePasswordText(std::string_view text) {
    if (!IsValidHexFieldText(text, kPasswordTextLength)) return std::nullopt;
    std::array<uint8_t, 5> pw{};
    for (size_t k = 0; k < pw.size(); ++k) pw[k] = HexPairAt(text, 3 * k + 2);
    return pw;
}

std::string FormatIdText(uint32_t id) { return " " + IdText(id); }

std::string FormatMaskText(uint8_t mask) { return HexEncode({&mask, 1}, " ", ""); }

std::string FormatPasswordText(const std::array<uint8_t, 5>& pw) { return " " + HexEncode(pw, "", "", "."); }

}  // namespace brevon
