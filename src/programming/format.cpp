#include "programming/format.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <cstdio>
#include <thread>
#include <vector>

#include "cipher/aes.h"
#include "frame/frame.h"
#include "frame/settings.h"
#include "platform/platform.h"
#include "platform/text_codec.h"
#include "programming/program_session.h"
#include "project/project.h"
#include "token/commands.h"
#include "token/exchange.h"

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

// What a freshly formatted token is: one that opens the programming session
// under the formatted-token password and answers in it as a fresh token
// (which the first authenticated reply proves). Every read it allows then
// confirms it further: a sector that reads back must be zeros, password 0's
// key must encrypt and decrypt as ours does, and no counter may be read (a
// wiped counter has no rights; one that answers kept them from before). A
// read the token refuses is not a failure, only not read back: a fresh token
// may grant its session no rights at all. Each refusal ends its session, as
// everywhere else; nothing is written.
class FreshProbe {
public:
    FreshProbe(ProgramSessionContext& ctx, TokenSession& s, RandomSource& random) : ctx_(ctx), s_(s), random_(random) {}

    // The failure message, or nullopt when the token answered as a fresh one;
    // then notes() says what could not be read back or seen.
    std::optional<std::string> run(const TokenProperties& props) {
        bool memoryRefused = false;
        for (uint32_t i = 0; i < std::min(props.NVMemorySize, kMaxFormatProbeRows); ++i) {
            const Answer a = ask(Opcode::MemRead, static_cast<uint8_t>(i));
            if (a == Answer::Failed) return failure_;
            if (a == Answer::Refused) {
                memoryRefused = true;
                continue;
            }
            for (uint8_t b : s_.replyData)
                if (b != 0) return done(kFormatMsgNotWiped);
        }
        bool keyRefused = false;
        for (const Opcode command : {Opcode::Encrypt, Opcode::Decrypt}) {
            uint8_t block[16];
            random_.GenerateRandomBlock(block);
            const Answer a = ask(command, 0, block);
            if (a != Answer::Data) {
                platform::SecureWipe(block, sizeof block);
                if (a == Answer::Failed) return failure_;
                keyRefused = true;
                continue;
            }
            uint8_t key[16];
            std::copy(Settings().formattedTokenPassword.begin(), Settings().formattedTokenPassword.end(), key);
            if (command == Opcode::Encrypt)
                AesEncryptBlock(key, block);
            else
                AesDecryptBlock(key, block);
            platform::SecureWipe(key, sizeof key);
            const bool same = std::equal(block, block + 16, s_.replyData);
            platform::SecureWipe(block, sizeof block);
            if (!same) return done(kFormatMsgNotWiped);
        }
        for (uint32_t i = 0; i < std::min(props.CounterTableSize, kMaxFormatProbeRows); ++i) {
            const Answer a = ask(Opcode::CntRead, static_cast<uint8_t>(i));
            if (a == Answer::Failed) return failure_;
            if (a == Answer::Data) return done(kFormatMsgNotWiped);
        }
        if (open_ && !close()) return failure_;
        if (!authenticated_) return std::string(kFormatMsgNotFresh);

        std::vector<std::string> notRead;
        if (memoryRefused) notRead.emplace_back(MessageText(MessageId::FormatWordMemory));
        if (keyRefused) notRead.emplace_back(MessageText(MessageId::FormatWordKey));
        if (!notRead.empty()) notes_ += FormatMessage(MessageId::FormatNotReadBack, Joined(notRead).c_str());
        std::vector<std::string> notSeen;
        if (std::min(props.NVMemorySize, props.ProtectMemorySize) > 0)
            notSeen.emplace_back(MessageText(MessageId::FormatWordLocks));
        if (props.PasswordTableSize == 2)
            notSeen.emplace_back(MessageText(MessageId::FormatWordOneOtherSlot));
        else if (props.PasswordTableSize > 2)
            notSeen.push_back(FormatMessage(MessageId::FormatWordOtherSlots, props.PasswordTableSize - 1));
        if (!notSeen.empty()) notes_ += FormatMessage(MessageId::FormatNotSeen, Joined(notSeen).c_str());
        return std::nullopt;
    }

    const std::string& notes() const { return notes_; }

private:
    enum class Answer { Data, Refused, Failed };

    static std::string Joined(const std::vector<std::string>& words) {
        std::string text;
        for (const std::string& w : words) text += (text.empty() ? "" : "; ") + w;
        return text;
    }

    // One read in the session (opened first when none is): answered, refused
    // by the token (the session is then closed), or failed (failure_ says why).
    Answer ask(Opcode command, uint8_t index, const uint8_t* data = nullptr) {
        if (!open_) {
            if (!OpenProgramSession(ctx_, s_, "").ok()) {
                failure_ = cause();
                (void)CloseProgramSession(ctx_, s_, std::nullopt);
                return Answer::Failed;
            }
            open_ = true;
        }
        if (data != nullptr)
            BuildCommand(s_, command, index, std::span<const uint8_t>(data, 16));
        else
            BuildCommand(s_, command, index);
        if (ProgramExchange(ctx_, s_, "").ok()) {
            authenticated_ = true;
            return Answer::Data;
        }
        // A refusal, but for the token saying it is damaged, which is a failure of its own.
        if (Authenticated(s_) && s_.replyControl[0] != kReplyDamaged) {
            authenticated_ = true;
            return close() ? Answer::Refused : Answer::Failed;
        }
        failure_ = cause();
        (void)close();
        return Answer::Failed;
    }

    // The close after a failure must not replace why it failed.
    bool close() {
        open_ = false;
        if (CloseProgramSession(ctx_, s_, std::nullopt).ok()) return true;
        if (failure_.empty()) failure_ = cause();
        return false;
    }

    std::optional<std::string> done(const char* why) {
        if (open_) (void)close();
        return std::string(why);
    }

    // Why the last call failed: a token that is not the fresh one, or what
    // the library or the token said, in the words reads use for it.
    std::string cause() const {
        if (ctx_.lastFailure == ProgramFailure::Programmed) return kFormatMsgNotFresh;
        const MessageId sentence = ctx_.lastFailure == ProgramFailure::Access     ? MessageId::TokenAccess
                                   : ctx_.lastFailure == ProgramFailure::Hardware ? MessageId::TokenHardware
                                   : ctx_.lastFailure == ProgramFailure::Busy     ? MessageId::TokenBusy
                                   : ctx_.lastFailure == ProgramFailure::Damaged  ? MessageId::TokenDamaged
                                                                                  : MessageId::Unrecognised;
        const std::string why =
            std::string(MessageText(sentence)) + LibraryStatusNote(ClassifyLibraryStatus(s_.lastStatus), s_.lastStatus);
        return FormatMessage(MessageId::FormatConfirmFailed, why.c_str());
    }

    ProgramSessionContext& ctx_;
    TokenSession& s_;
    RandomSource& random_;
    bool open_ = false;
    bool authenticated_ = false;  // some reply came under the formatted-token password's session key
    std::string failure_;
    std::string notes_;
};

// Waits for the formatted token under its (possibly new) ID, then proves it
// fresh (FreshProbe). The failure message, or nullopt when the token is
// confirmed; `notes` gets what the confirmation could not read back or see.
std::optional<std::string> ConfirmFormatted(const TokenLibraryTable& lib, UserInterface& ui, const FormatRequest& req,
                                            std::string& notes) {
    void* handle = nullptr;
    uint32_t props[8] = {};
    uint32_t count = 8;
    const auto start = std::chrono::steady_clock::now();
    while (lib.BRVN_FindToken(&handle, kFindTimeout, req.targetId, kMaskExact, 0, &count, props) != 0) {
        handle = nullptr;
        count = 8;
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(req.reappearMs))
            return std::string(kFormatMsgNotBack);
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
            return std::string(kFormatMsgNotFresh);
        }
        random = &own;
    }
    QuietUi quiet;
    ProgramSessionContext ctx{lib, *random, quiet, req.caption, {}};
    TokenSession s;
    s.tokenHandle = handle;
    // Without its sizes the token cannot be shown to be empty.
    std::optional<std::string> why;
    if (count < 8) {
        why = kFormatMsgNotFresh;
    } else {
        FreshProbe probe(ctx, s, *random);
        why = probe.run(properties);
        notes = probe.notes();
    }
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
    std::string notes;
    const std::optional<std::string> unconfirmed =
        status == kStatusNotConnected ? ConfirmFormatted(lib, ui, req, notes) : std::nullopt;
    notice.hide();

    // The library reports a finished format as "not connected"; a plain
    // answer from the token is its refusal of the password.
    switch (status) {
    case 0:
        Warn(ui, req.caption, kFormatMsgWrongPassword);
        return FormatOutcome::WrongPassword;
    case kStatusNotConnected:
        if (unconfirmed) {
            Warn(ui, req.caption, unconfirmed->c_str());
            return FormatOutcome::NotConfirmed;
        }
        // What the confirmation could not read back or see follows the success.
        ui.showMessage(Message{std::string(kFormatMsgSuccess) + notes, req.caption, MessageIcon::Information,
                               MessageOwner::FormatWindow});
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
