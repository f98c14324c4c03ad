// The format procedure against a scripted library, and the format dialog's field helpers.
#include "programming/format.h"

#include <gtest/gtest.h>

#include <optional>

#include "frame/frame.h"
#include "frame/settings.h"
#include "support/fake_token.h"
#include "support/recording_ui.h"

namespace brevon {
namespace {

using test::FakeTokenLibrary;
using test::TalkFault;

// Logs notice and UI events into the fake's call log so one sequence shows the order of everything.
class OrderUi final : public UserInterface {
public:
    // The log is held by reference, so its owner must outlive this object.
    explicit OrderUi(std::vector<std::string>& log) : log_(log) {}
    std::vector<Message> messages;
    // The stored copy serves checks on text, icon and owner, while the log gets one fixed word, so
    // the position of a message can be checked apart from its content.
    void showMessage(const Message& m) override {
        messages.push_back(m);
        log_.push_back("message");
    }
    // The yes leaves no entry in the log, so a question would not show up in a checked call
    // sequence.
    bool askYesNo(const Message&) override { return true; }
    void beep() override {}
    void processEvents() override { log_.push_back("pump"); }

private:
    std::vector<std::string>& log_;
};

class OrderNotice final : public FormatNotice {
public:
    explicit OrderNotice(std::vector<std::string>& log) : log_(log) {}
    std::string caption;
    // The caption is kept outside the log, so the expected sequences do not depend on the caption
    // a request carries.
    void show(const std::string& c) override {
        caption = c;
        log_.push_back("show");
    }
    void hide() override { log_.push_back("hide"); }

private:
    std::vector<std::string>& log_;
};

class FormatTest : public ::testing::Test {
protected:
    FakeTokenLibrary fake;
    OrderUi ui{fake.calls};
    OrderNotice notice{fake.calls};

    static constexpr std::array<uint8_t, 5> kFormatPassword{0xA1, 0xB2, 0xC3, 0xD4, 0xE5};

    FormatRequest request(uint32_t id, uint8_t mask) {
        FormatRequest r;
        r.targetId = id;
        r.mask = mask;
        r.password = kFormatPassword;
        r.caption = "BrevonEdit - projekt";
        return r;
    }
    // The dialog shows the result's one message once the procedure has returned.
    FormatResult run(const FormatRequest& r) {
        FormatResult result = FormatToken(fake.table(), ui, notice, r);
        ShowOutcome(ui, result.outcome, r.caption, MessageOwner::FormatWindow);
        return result;
    }
    FormatOutcome format(const FormatRequest& r) { return run(r).kind; }
    // A token on the bus whose format password is the one the requests carry:
    // no sectors or counters and the one password, so confirming it takes
    // only that password's key through the cipher.
    void addToken(uint32_t id, bool fresh = true) {
        const sim::Properties small{id, 0, 0, 0, 1, 15, 0, 10};
        fake.addToken(id, fresh, small).formatPassword = kFormatPassword;
    }
};

// The token's ID ends in 44 and the requested one in 2A. Ignoring the lowest byte lets the search
// match anyway, so the test can tell the new byte from the old one in the control block.
TEST_F(FormatTest, RequestCarriesPasswordNewLowByteAndCheckFieldInTheClear) {
    addToken(0x11223344);
    ASSERT_EQ(format(request(0x1122332A, kMaskIgnoreLow)), FormatOutcome::Formatted);

    // Five bytes are given for sixteen places; the other eleven are zero-initialised, so the
    // comparison also demands that everything after the password is zero.
    const std::array<uint8_t, 16> data{0xA1, 0xB2, 0xC3, 0xD4, 0xE5};
    EXPECT_EQ(fake.formatData, data);
    EXPECT_EQ(fake.formatControl[0], 0x0F);
    EXPECT_EQ(fake.formatControl[1], 0x2A);  // the new lowest ID byte
    EXPECT_EQ(fake.formatControl[2], 0x00);
    EXPECT_EQ(fake.formatControl[3], 0x00);
    // The check works on a copy, which leaves the recorded control block as the fake stored it.
    uint8_t control[16];
    std::copy(fake.formatControl.begin(), fake.formatControl.end(), control);
    EXPECT_FALSE(VerifyCheckField(fake.formatData.data(), control, Settings().checkFieldFill));
    EXPECT_EQ(fake.formatTimeout, 200u);
    EXPECT_EQ(fake.formatSequence, 0u);
}

TEST_F(FormatTest, OrderOfCallsNoticeAndMessage) {
    addToken(0x01020304);
    ASSERT_EQ(format(request(0x01020304, kMaskExact)), FormatOutcome::Formatted);
    // The notice paints before the token blocks us and is gone before the
    // result; in between the token is found again under its ID and a session
    // with the formatted-token password proves it fresh (a token without
    // sectors or counters: the password's key through one encryption and one
    // decryption).
    const std::vector<std::string> expected{"find1",   "find0",   "show",    "pump", "start", "talk:0F",
                                            "end",     "free",    "find0",   "start", "talk:01", "talk:21",
                                            "talk:22", "talk:02", "end",     "free",  "hide",    "message"};
    // Comparing the whole list catches an extra or missing call as well as a wrong order. The
    // number after "find" is the match asked for: find1 looks for a second token and find0 for the
    // first, so the check for a duplicate comes before the token to format is taken.
    EXPECT_EQ(fake.calls, expected);
    EXPECT_EQ(notice.caption, "BrevonEdit - projekt");
}

struct StatusCase {
    uint32_t status;
    FormatOutcome outcome;
    const char* message;
};

class FormatStatusTest : public FormatTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(FormatStatusTest, OutcomeAndMessageFollowTheLibraryStatus) {
    const StatusCase& c = GetParam();
    addToken(0x01020304);
    fake.formatStatus = c.status;
    const FormatResult result = run(request(0x01020304, kMaskExact));
    EXPECT_EQ(result.kind, c.outcome);
    EXPECT_EQ(result.outcome.libraryStatus(), std::optional<uint32_t>(c.status));
    EXPECT_EQ(result.outcome.step(), c.outcome == FormatOutcome::Formatted ? "" : "request");
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].text, c.message);
    // Only the success carries no warning.
    EXPECT_EQ(ui.messages[0].icon, c.outcome == FormatOutcome::Formatted ? MessageIcon::Information : MessageIcon::Warning);
    EXPECT_EQ(ui.messages[0].owner, MessageOwner::FormatWindow);
    EXPECT_EQ(ui.messages[0].caption, "BrevonEdit - projekt");
    EXPECT_EQ(fake.liveHandles(), 0);
    EXPECT_EQ(fake.countCalls("end"), c.outcome == FormatOutcome::Formatted ? 2 : 1);
}

// 0x611 shares its high byte with the successful 0x600 but must come out as unrecognised, so the
// status has to be compared whole, not by its high byte.
INSTANTIATE_TEST_SUITE_P(
    Statuses, FormatStatusTest,
    ::testing::Values(
        // An answer from the token is its refusal of the password, not a success.
        StatusCase{0, FormatOutcome::WrongPassword,
                   "Podano niepoprawne hasło formatowania Brevonu!\nBrevon nie został sformatowany!"},
        StatusCase{0x600, FormatOutcome::Formatted, "Formatowanie Brevonu zakończone bez błędu"},
        StatusCase{0x611, FormatOutcome::Unrecognised, "Wystąpił nierozpoznany błąd!"},
        StatusCase{0x700, FormatOutcome::Unrecognised, "Wystąpił nierozpoznany błąd!"},
        StatusCase{0x500, FormatOutcome::Unrecognised, "Wystąpił nierozpoznany błąd!"},
        StatusCase{0x13, FormatOutcome::Unrecognised, "Wystąpił nierozpoznany błąd!"}));

// The library's "not connected" is believed only when the token comes back.
struct ConfirmCase {
    // Becomes the suffix of the test name, so it must be unique in the list and made of letters,
    // digits or underscores.
    const char* name;
    bool lands;               // the format request really formatted the token
    bool fresh;               // what the token was before
    uint32_t target;          // asked-for ID
    // Empty for cases in which each exchange runs undisturbed. Session 1 of a fault is the
    // confirming session: the format request has its own opcode and is not counted.
    std::optional<TalkFault> fault;
    FormatOutcome outcome;
    const char* message;
};

class FormatConfirmTest : public FormatTest, public ::testing::WithParamInterface<ConfirmCase> {};

TEST_P(FormatConfirmTest, NotConnectedCountsOnlyForATokenThatComesBackFresh) {
    const ConfirmCase& c = GetParam();
    addToken(0x01020304, c.fresh);
    fake.formatLands = c.lands;
    if (c.fault) fake.faults.push_back(*c.fault);
    FormatRequest r = request(c.target, kMaskIgnoreLow);
    r.reappearMs = 0;
    EXPECT_EQ(format(r), c.outcome);
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].text, c.message);
    EXPECT_EQ(ui.messages[0].owner, MessageOwner::FormatWindow);
    EXPECT_EQ(fake.liveHandles(), 0);
    EXPECT_EQ(fake.countCalls("hide"), 1);
    // Confirming reads and uses the cipher, it never writes.
    for (const auto& q : fake.requests) EXPECT_TRUE(q.opcode == 0x11 || q.opcode == 0x21 || q.opcode == 0x22) << int{q.opcode};
    EXPECT_EQ(fake.calls.back(), "message");
}

INSTANTIATE_TEST_SUITE_P(
    Confirmation, FormatConfirmTest,
    ::testing::Values(
        ConfirmCase{"Fresh", true, false, 0x01020304, std::nullopt, FormatOutcome::Formatted, kFormatMsgSuccess},
        ConfirmCase{"FreshUnderTheNewId", true, false, 0x0102032A, std::nullopt, FormatOutcome::Formatted, kFormatMsgSuccess},
        // The status without the format: nothing answers under the asked-for ID...
        ConfirmCase{"NotUnderTheNewId", false, true, 0x0102032A, std::nullopt, FormatOutcome::NotConfirmed, kFormatMsgNotBack},
        // ...and under the same ID the token is still programmed: the open proposes another password.
        ConfirmCase{"StillProgrammed", false, false, 0x01020304, std::nullopt, FormatOutcome::NotConfirmed, kFormatMsgNotFresh},
        // The open looks right but the token cannot authenticate the first request.
        ConfirmCase{"KeyNotShared", true, true, 0x01020304, TalkFault{1, test::Phase::Request, 0, {test::FaultEffect::ZeroCounter, 0}},
                    FormatOutcome::NotConfirmed, kFormatMsgNotFresh},
        // A reply that does not verify is named as reads name it.
        ConfirmCase{"ReplyDamaged", true, true, 0x01020304, TalkFault{1, test::Phase::Request, 0, {test::FaultEffect::BrokenCheck, 0}},
                    FormatOutcome::NotConfirmed,
                    "Nie udało się sprawdzić Brevonu po formatowaniu: Wystąpił nierozpoznany błąd!\nFormatowanie Brevonu "
                    "nie zostało potwierdzone!"},
        // A refusal the token authenticated proves the key; what it refused is only not read back.
        ConfirmCase{"CipherRefused", true, true, 0x01020304, TalkFault{1, test::Phase::Request, 0, {test::FaultEffect::StatusByte, 0x22}},
                    FormatOutcome::Formatted,
                    "Formatowanie Brevonu zakończone bez błędu\nNie odczytano (Brevon odmówił): klucz hasła 0"},
        ConfirmCase{"OpenFails", true, true, 0x01020304, TalkFault{1, test::Phase::Open, 0, {test::FaultEffect::LibraryStatus, 0x800}},
                    FormatOutcome::NotConfirmed,
                    "Nie udało się sprawdzić Brevonu po formatowaniu: Brevon jest używany przez inny program!\n"
                    "Formatowanie Brevonu nie zostało potwierdzone!"}),
    [](const auto& tp) { return std::string(tp.param.name); });

struct MaskCase {
    const char* name;
    uint32_t tokenId;
    uint32_t targetId;
    uint8_t mask;
    bool found;
};

class FormatMaskTest : public FormatTest, public ::testing::WithParamInterface<MaskCase> {};

// A match must format and a mismatch must stop before anything visible happens: no session is
// started and no notice is shown.
TEST_P(FormatMaskTest, MaskSelectsTheComparedBitsOfTheLowestByte) {
    const MaskCase& c = GetParam();
    addToken(c.tokenId);
    const FormatOutcome outcome = format(request(c.targetId, c.mask));
    if (c.found) {
        EXPECT_EQ(outcome, FormatOutcome::Formatted);
        // The request carries the lowest byte that was asked for, even where the mask let a token
        // with another one match.
        EXPECT_EQ(fake.formatControl[1], c.targetId & 0xFF);
    } else {
        EXPECT_EQ(outcome, FormatOutcome::NotFound);
        ASSERT_EQ(ui.messages.size(), 1u);
        EXPECT_EQ(ui.messages[0].text,
                  "Brevon o podanym ID odbiorcy nie został odnaleziony!\nFormatowanie Brevonu nie zostanie "
                  "przeprowadzone!");
        EXPECT_EQ(fake.countCalls("start"), 0);
        EXPECT_EQ(fake.countCalls("show"), 0);
    }
    EXPECT_EQ(fake.liveHandles(), 0);
}

// With mask F0, token byte 3A and target byte 35 both reduce to 30 and match, while 45 reduces to
// 40 and does not. The mask never reaches the upper three bytes: 03 against 04 in the third byte
// fails even with mask 00.
INSTANTIATE_TEST_SUITE_P(Masks, FormatMaskTest,
                         ::testing::Values(MaskCase{"ExactSame", 0x01020304, 0x01020304, 0xFF, true},
                                           MaskCase{"ExactLowDiffers", 0x01020304, 0x01020399, 0xFF, false},
                                           MaskCase{"IgnoreLow", 0x01020304, 0x01020399, 0x00, true},
                                           MaskCase{"IgnoreLowUpperDiffers", 0x01020304, 0x01020404, 0x00, false},
                                           MaskCase{"CustomHighNibbleSame", 0x0102033A, 0x01020335, 0xF0, true},
                                           MaskCase{"CustomHighNibbleDiffers", 0x0102033A, 0x01020345, 0xF0, false}),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(FormatTest, TwoMatchingTokensFormatNothingAndReleaseTheSecond) {
    addToken(0x01020304);  // matches exactly
    addToken(0x010203FF);  // matches only with the lowest byte ignored
    EXPECT_EQ(format(request(0x01020304, kMaskIgnoreLow)), FormatOutcome::SecondToken);
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].text,
              "Podłączono więcej niż jeden Brevon o podanym ID odbiorcy!\nFormatowanie Brevonu nie zostanie "
              "przeprowadzone!");
    // Only find1 appears: the search for a second match succeeds, its handle is freed, and the
    // first token is never taken.
    const std::vector<std::string> expected{"find1", "free", "message"};
    EXPECT_EQ(fake.calls, expected);
    EXPECT_EQ(fake.liveHandles(), 0);
}

// The first session start is refused, so there is no talk and no "end" for a session that never
// began. The handle is still freed, and the notice goes before the message appears.
TEST_F(FormatTest, SessionThatCannotStartSendsNothingAndHidesTheNoticeFirst) {
    addToken(0x01020304);
    fake.startStatus[1] = 0x700;
    EXPECT_EQ(format(request(0x01020304, kMaskExact)), FormatOutcome::SessionNotStarted);
    const std::vector<std::string> expected{"find1", "find0", "show", "pump", "start", "free", "hide", "message"};
    EXPECT_EQ(fake.calls, expected);
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].text, "Wystąpił nierozpoznany błąd!\nFormatowanie Brevonu nie zostanie przeprowadzone!");
    EXPECT_EQ(fake.liveHandles(), 0);
}

TEST(FormatQuestion, AskedWithQuestionIconAndAnswerPassedOn) {
    test::RecordingUi ui;
    // The answers are used in order, so a fixed result in place of the user's choice would fail
    // one of the two calls.
    ui.answers = {false, true};
    EXPECT_FALSE(AskFormatQuestion(ui, "cap"));
    EXPECT_TRUE(AskFormatQuestion(ui, "cap"));
    ASSERT_EQ(ui.questions.size(), 2u);
    EXPECT_EQ(ui.questions[0].icon, MessageIcon::Question);
    EXPECT_EQ(ui.questions[0].owner, MessageOwner::FormatWindow);
    EXPECT_EQ(ui.questions[0].caption, "cap");
    EXPECT_EQ(ui.questions[0].text,
              "Sformatowanie Brevonu spowoduje utratę wszystkich zapisanych w nim danych.\nCzy jesteś pewien że "
              "chcesz sformatować Brevon?\n\nUWAGA! Operacja formatowania Brevonu może trwać kilkanaście sekund i "
              "przez ten czas program nie bedzie odpowiadał.");
}

// Each form starts with a space and has two upper-case digits per byte, highest byte first. The
// parsers below expect that same space.
TEST(FormatFields, TextFormsOfIdMaskAndPassword) {
    EXPECT_EQ(FormatIdText(0x0A1B2C3D), " 0A.1B.2C.3D");
    EXPECT_EQ(FormatMaskText(0xF0), " F0");
    EXPECT_EQ(FormatPasswordText({0x12, 0x34, 0x56, 0x78, 0x9A}), " 12.34.56.78.9A");
}

TEST(FormatFields, ValidTextsParseWithEitherCase) {
    // The parser returns an optional; comparing it with a plain value also fails when it is empty.
    EXPECT_EQ(ParseIdText(" 0a.1B.2c.3D"), 0x0A1B2C3Du);
    EXPECT_EQ(ParseMaskText(" f0"), 0xF0);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(ParsePasswordText(" 12.34.56.78.9a"), (std::array<uint8_t, 5>{0x12, 0x34, 0x56, 0x78, 0x9A}));
    // Formatting and parsing must undo each other, including at both ends of the range, where all
    // digits are 0 or F.
    for (uint32_t id : {0u, 0xFFFFFFFFu, 0x01020304u}) EXPECT_EQ(ParseIdText(FormatIdText(id)), id);
}

TEST(FormatFields, RejectedTexts) {
    // A deleted digit shortens the text; a non-hex or unfilled position fails.
    for (const char* bad : {" 01.02.03.0", " 01.02.03.045", " 01.02.03.0G", " 01.0_.03.04", "  1.02.03.04", ""})
        EXPECT_FALSE(ParseIdText(bad).has_value()) << bad;
    // Where char is signed this code is negative, so a digit test that takes it unconverted as an
    // index or a character class would go out of range.
    EXPECT_FALSE(ParseIdText(std::string(" 01.02.03.0") + '\xB9').has_value());  // a code above 0x7F
    // The last text has the right length of three but no digits, so a check of length alone would
    // let it through.
    for (const char* bad : {" F", " FG", " F0 ", "   "}) EXPECT_FALSE(ParseMaskText(bad).has_value()) << bad;
    for (const char* bad : {" 12.34.56.78.9", " 12.34.56.78.9Z", " 12.34.56.78._A"})
        EXPECT_FALSE(ParsePasswordText(bad).has_value()) << bad;
}

}  // namespace
}  // namespace brevon
