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

    // Why the token is not a fresh one, or ok when it answered as one; then
    // notes() says what could not be read back or seen.
    Outcome run(const TokenProperties& props) {
        bool memoryRefused = false;
        for (uint32_t i = 0; i < std::min(props.NVMemorySize, kMaxFormatProbeRows); ++i) {
            const Answer a = ask(Opcode::MemRead, static_cast<uint8_t>(i));
            if (a == Answer::Failed) return failure_;
            if (a == Answer::Refused) {
                memoryRefused = true;
                continue;
            }
            for (uint8_t b : s_.replyData)
                if (b != 0) return done(MessageId::FormatNotWiped);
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
            if (!same) return done(MessageId::FormatNotWiped);
        }
        for (uint32_t i = 0; i < std::min(props.CounterTableSize, kMaxFormatProbeRows); ++i) {
            const Answer a = ask(Opcode::CntRead, static_cast<uint8_t>(i));
            if (a == Answer::Failed) return failure_;
            if (a == Answer::Data) return done(MessageId::FormatNotWiped);
        }
        if (open_ && !close()) return failure_;
        if (!authenticated_) return Outcome::Failed(MessageId::FormatNotFresh);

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
        return Outcome();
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
            if (Outcome opened = OpenProgramSession(ctx_, s_, ""); !opened) {
                failure_ = cause(opened);
                (void)CloseProgramSession(ctx_, s_, "");
                return Answer::Failed;
            }
            open_ = true;
        }
        if (data != nullptr)
            BuildCommand(s_, command, index, std::span<const uint8_t>(data, 16));
        else
            BuildCommand(s_, command, index);
        Outcome exchanged = ProgramExchange(ctx_, s_, "");
        if (exchanged) {
            authenticated_ = true;
            return Answer::Data;
        }
        // A refusal, but for the token saying it is damaged, which is a failure of its own.
        if (Authenticated(s_) && s_.replyControl[0] != kReplyDamaged) {
            authenticated_ = true;
            return close() ? Answer::Refused : Answer::Failed;
        }
        failure_ = cause(exchanged);
        (void)close();
        return Answer::Failed;
    }

    // The close after a failure must not replace why it failed.
    bool close() {
        open_ = false;
        Outcome closed = CloseProgramSession(ctx_, s_, "");
        if (closed) return true;
        if (failure_.ok()) failure_ = cause(closed);
        return false;
    }

    Outcome done(MessageId why) {
        if (open_) (void)close();
        return Outcome::Failed(why);
    }

    // Why the last call failed: a token that is not the fresh one, or what
    // the library or the token said, in the words reads use for it; the
    // call's statuses go with it.
    Outcome cause(const Outcome& call) const {
        Outcome why = Outcome::Failed(MessageId::FormatNotFresh);
        if (ctx_.lastFailure != ProgramFailure::Programmed)
            why = Outcome::FailedMessage(MessageId::FormatConfirmFailed, reason().c_str());
        if (call.libraryStatus()) why.withLibraryStatus(*call.libraryStatus());
        if (call.tokenStatus()) why.withTokenStatus(*call.tokenStatus());
        if (!call.detail().empty()) why.withDetail(call.detail());
        return why;
    }

    // The sentence reads use for the last failure, with the library's words for its status.
    std::string reason() const {
        const MessageId sentence = ctx_.lastFailure == ProgramFailure::Access     ? MessageId::TokenAccess
                                   : ctx_.lastFailure == ProgramFailure::Hardware ? MessageId::TokenHardware
                                   : ctx_.lastFailure == ProgramFailure::Busy     ? MessageId::TokenBusy
                                   : ctx_.lastFailure == ProgramFailure::Damaged  ? MessageId::TokenDamaged
                                                                                  : MessageId::Unrecognised;
        return std::string(MessageText(sentence)) +
               LibraryStatusNote(ClassifyLibraryStatus(s_.lastStatus), s_.lastStatus);
    }

    ProgramSessionContext& ctx_;
    TokenSession& s_;
    RandomSource& random_;
    bool open_ = false;
    bool authenticated_ = false;  // some reply came under the formatted-token password's session key
    Outcome failure_;
    std::string notes_;
};

// Waits for the formatted token under its (possibly new) ID, then proves it
// fresh (FreshProbe). Ok when the token is confirmed; `notes` gets what the
// confirmation could not read back or see.
Outcome ConfirmFormatted(const TokenLibraryTable& lib, UserInterface& ui, const FormatRequest& req,
                         std::string& notes) {
    void* handle = nullptr;
    uint32_t props[8] = {};
    uint32_t count = 8;
    const auto start = std::chrono::steady_clock::now();
    while (lib.BRVN_FindToken(&handle, kFindTimeout, req.targetId, kMaskExact, 0, &count, props) != 0) {
        handle = nullptr;
        count = 8;
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(req.reappearMs))
            return Outcome::Failed(MessageId::FormatNotBack);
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
            return Outcome::Failed(MessageId::FormatNotFresh);
        }
        random = &own;
    }
    ProgramSessionContext ctx{lib, *random, {}};
    TokenSession s;
    s.tokenHandle = handle;
    // Without its sizes the token cannot be shown to be empty.
    Outcome why = Outcome::Failed(MessageId::FormatNotFresh);
    if (count >= 8) {
        FreshProbe probe(ctx, s, *random);
        why = probe.run(properties);
        notes = probe.notes();
    }
    lib.BRVN_FreeToken(handle);
    return why;
}

// A status with no bit above its low byte means a second matching token.
bool FoundSecond(uint32_t status) { return StatusClass(status) == 0; }

FormatResult Failure(FormatOutcome kind, MessageId message, const char* step) {
    return FormatResult{kind, Outcome::Failed(message).at(step)};
}

// Exactly one token under the ID and mask; its handle in `handle`.
std::optional<FormatResult> FindTheToken(const TokenLibraryTable& lib, const FormatRequest& req, void*& handle) {
    void* second = nullptr;
    const uint32_t probe = lib.BRVN_FindToken(&second, kFindTimeout, req.targetId, req.mask, 1, nullptr, nullptr);
    if (FoundSecond(probe)) {
        if (second != nullptr) lib.BRVN_FreeToken(second);
        FormatResult r = Failure(FormatOutcome::SecondToken, MessageId::FormatSecondToken, "search");
        r.outcome.withLibraryStatus(probe);
        return r;
    }
    if (const uint32_t found = lib.BRVN_FindToken(&handle, kFindTimeout, req.targetId, req.mask, 0, nullptr, nullptr);
        found != 0) {
        FormatResult r = Failure(FormatOutcome::NotFound, MessageId::FormatNotFound, "search");
        r.outcome.withLibraryStatus(found);
        return r;
    }
    return std::nullopt;
}

// The format request, in the clear with sequence number 0 (the reply is
// never looked at), in the session already started; ends the session and
// releases the token. The library's status of the request.
uint32_t SendFormatRequest(const TokenLibraryTable& lib, void* handle, const FormatRequest& req) {
    uint8_t requestData[16]{};
    uint8_t requestControl[16]{};
    uint8_t replyData[16]{};
    uint8_t replyControl[16]{};
    uint32_t replyCounter = 0;
    requestControl[0] = OpcodeByte(Opcode::Format);
    requestControl[1] = static_cast<uint8_t>(req.targetId & 0xFF);
    for (size_t k = 0; k < req.password.size(); ++k) requestData[k] = req.password[k];
    MakeCheckField(requestData, requestControl, Settings().checkFieldFill);
    const uint32_t status = TalkInClear(lib, handle, kFormatTimeout, requestData, requestControl, &replyCounter,
                                        replyData, replyControl);
    platform::SecureWipe(requestData, sizeof requestData);
    platform::SecureWipe(requestControl, sizeof requestControl);
    lib.BRVN_EndSession(handle);
    lib.BRVN_FreeToken(handle);
    return status;
}

// The library reports a finished format as "not connected"; a plain answer
// from the token is its refusal of the password. `confirmed` is the
// confirmation's verdict after "not connected".
FormatResult Verdict(uint32_t status, Outcome confirmed, const std::string& notes) {
    FormatResult r;
    switch (status) {
        case 0: r = Failure(FormatOutcome::WrongPassword, MessageId::FormatWrongPassword, "request"); break;
        case kStatusNotConnected:
            if (!confirmed) {
                r = FormatResult{FormatOutcome::NotConfirmed, std::move(confirmed).at("confirm")};
                break;
            }
            // What the confirmation could not read back or see follows the success.
            r = FormatResult{FormatOutcome::Formatted,
                             Outcome::Succeeded(MessageId::FormatSucceeded, std::string(kFormatMsgSuccess) + notes)};
            break;
        default: r = Failure(FormatOutcome::Unrecognised, MessageId::Unrecognised, "request"); break;
    }
    r.outcome.withLibraryStatus(status);
    return r;
}

// Value of the two hex digits at 1-based positions p and p+1.
uint8_t HexPairAt(std::string_view text, size_t p) {
    return static_cast<uint8_t>((HexValue(text[p - 1]) << 4) | HexValue(text[p]));
}

}  // namespace

FormatResult FormatToken(const TokenLibraryTable& lib, UserInterface& ui, FormatNotice& notice,
                         const FormatRequest& req) {
    void* handle = nullptr;
    if (std::optional<FormatResult> refused = FindTheToken(lib, req, handle)) return std::move(*refused);

    // The token blocks us for a while; let the notice paint first.
    notice.show(req.caption);
    ui.processEvents();

    if (const uint32_t started = lib.BRVN_StartSession(handle, 1); started != 0) {
        lib.BRVN_FreeToken(handle);
        notice.hide();
        FormatResult r = Failure(FormatOutcome::SessionNotStarted, MessageId::FormatSessionFailed, "session");
        r.outcome.withLibraryStatus(started);
        return r;
    }
    const uint32_t status = SendFormatRequest(lib, handle, req);
    // A pulled token, or one that lost the bus for another reason, gives the same status.
    std::string notes;
    Outcome confirmed = status == kStatusNotConnected ? ConfirmFormatted(lib, ui, req, notes) : Outcome();
    notice.hide();
    return Verdict(status, std::move(confirmed), notes);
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
