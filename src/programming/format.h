#pragma once
#ifndef BREVON_LAYER_USES_PROGRAMMING
#error "this target's layer may not use programming/ (cmake/BrevonLayers.cmake)"
#endif
// Formatting a token: one request sent in the clear (check field only) that
// erases the token and may give it a new lowest recipient-ID byte. Plus the
// pure helpers behind the format dialog's three masked hex fields.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/messages.h"
#include "common/outcome.h"
#include "common/user_interface.h"
#include "frame/protocol.h"
#include "token/library.h"
#include "token/random.h"

namespace brevon {

// Asked before formatting; the GUI asks it, the CLI's command states the intent.
inline constexpr const char* kFormatQuestion = MessageText(MessageId::FormatQuestion).data();

inline constexpr const char* kFormatMsgNotFound = MessageText(MessageId::FormatNotFound).data();
inline constexpr const char* kFormatMsgSessionFailed = MessageText(MessageId::FormatSessionFailed).data();
inline constexpr const char* kFormatMsgWrongPassword = MessageText(MessageId::FormatWrongPassword).data();
inline constexpr const char* kFormatMsgSuccess = MessageText(MessageId::FormatSucceeded).data();
inline constexpr const char* kFormatMsgUnrecognised = MessageText(MessageId::Unrecognised).data();
// The library's "not connected" after a format is only a claim: these say the
// token did not come back as a freshly formatted one.
inline constexpr const char* kFormatMsgNotBack = MessageText(MessageId::FormatNotBack).data();
inline constexpr const char* kFormatMsgNotFresh = MessageText(MessageId::FormatNotFresh).data();
// Rows the confirmation reads at most per table (a row number is one byte).
inline constexpr uint32_t kMaxFormatProbeRows = 256;

// Mask bytes of the three radio choices: exact match, lowest byte ignored.
inline constexpr uint8_t kMaskExact = 0xFF;
inline constexpr uint8_t kMaskIgnoreLow = 0x00;
// The custom mask field's value before the user changes it.
inline constexpr uint8_t kInitialCustomMask = 0xF0;

// How long a formatted token may take to come back on the bus (it restarts).
inline constexpr uint32_t kFormatReappearMs = 3000;

// The "Trwa formatowanie Brevonu" notice: shown (with the dialog's caption)
// before the token starts working, always hidden before the result message.
class FormatNotice {
public:
    virtual ~FormatNotice() = default;
    virtual void show(const std::string& caption) = 0;
    virtual void hide() = 0;
};

struct FormatRequest {
    uint32_t targetId = 0;  // its lowest byte is the token's new lowest ID byte
    uint8_t mask = kMaskExact;
    std::array<uint8_t, 5> password{};  // in the order the field shows them
    std::string caption;                // the format dialog's caption, for the notice
    // For the confirming session's random block; null: a generator seeded from the OS.
    RandomSource* random = nullptr;
    uint32_t reappearMs = kFormatReappearMs;
};

enum class FormatOutcome {
    Formatted,          // library status 0x600 after the request, and the token confirmed fresh
    NotConfirmed,       // 0x600, but the token is not back under the ID, not fresh, or could not be asked
    WrongPassword,      // library status 0 (the token answered, i.e. refused)
    SecondToken,        // two tokens match; nothing touched
    NotFound,           // no token matches; nothing touched
    SessionNotStarted,  // BRVN_StartSession failed; nothing sent
    Unrecognised,       // any other status after the request
};

struct FormatResult {
    FormatOutcome kind = FormatOutcome::Unrecognised;
    // The one message for the operator, the success's too (what the
    // confirmation could not read back or see follows its text), with the
    // library's status of the call it is about (the request's once it was
    // sent) and the step ("search", "session", "request", "confirm").
    Outcome outcome;
    bool ok() const { return kind == FormatOutcome::Formatted; }
};

// The format procedure after the user has said Yes. After the library's 0x600
// the token must be found again under targetId (exactly) and must answer as a
// freshly formatted one does: a session opened with the formatted-token
// password that the token answers in, every sector it lets be read zeros,
// that password's key, where the token lets it be used, proven by an
// encryption and a decryption, and no counter readable. Only then is the
// format a success; what the token refused to show, and what no read can
// show (locks, the other slots), follows the success text. A token gone or a
// library status meanwhile is named as reads name it. Shows nothing itself
// (the front end shows the result's one message: the information icon for
// the success, the warning icon otherwise) and releases every handle it got.
FormatResult FormatToken(const TokenLibraryTable& lib, UserInterface& ui, FormatNotice& notice,
                         const FormatRequest& req);

// Asks kFormatQuestion (question icon, owned by the format dialog); true is Yes.
bool AskFormatQuestion(UserInterface& ui, const std::string& caption);

// The format dialog's field texts. Lengths 12, 3 and 15; the digit positions
// are every position but the first and each third after it (blank and dots);
// only the length and the digit positions are checked.
inline constexpr size_t kIdTextLength = 12;
inline constexpr size_t kMaskTextLength = 3;
inline constexpr size_t kPasswordTextLength = 15;

// True when text has the given length and a hex digit (kHexDigitValue) in every digit position.
bool IsValidHexFieldText(std::string_view text, size_t length);

std::optional<uint32_t> ParseIdText(std::string_view text);                     // " HH.HH.HH.HH"
std::optional<uint8_t> ParseMaskText(std::string_view text);                    // " HH"
std::optional<std::array<uint8_t, 5>> ParsePasswordText(std::string_view text);  // " HH.HH.HH.HH.HH"

std::string FormatIdText(uint32_t id);                            // " %02X.%02X.%02X.%02X"
std::string FormatMaskText(uint8_t mask);                         // " %02X"
std::string FormatPasswordText(const std::array<uint8_t, 5>& pw);  // " %02X.%02X.%02X.%02X.%02X"

}  // namespace brevon
