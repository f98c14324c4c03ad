// The texts the token and programming layers show are put together from
// shared sentences of the message catalogue; what the user reads must stay
// byte for byte what it always was.
#include <gtest/gtest.h>

#include <string>

#include "common/messages.h"
#include "frame/protocol.h"
#include "programming/program_session.h"
#include "token/exchange.h"

namespace brevon {
namespace {

// The table pairs the bare sentence about a second token with the format and program versions that
// extend it. A change to a shared sentence therefore shows in several rows, while a change to one
// ending shows in just the rows that use it.
TEST(Messages, ComposedTextsReadAsBefore) {
    struct Case {
        MessageId id;
        const char* text;
    };
    const Case cases[] = {
        {MessageId::SecondToken, "Podłączono więcej niż jeden Brevon o podanym ID odbiorcy!"},
        {MessageId::FormatSecondToken,
         "Podłączono więcej niż jeden Brevon o podanym ID odbiorcy!\nFormatowanie Brevonu nie zostanie przeprowadzone!"},
        {MessageId::ProgramSecondToken,
         "Podłączono więcej niż jeden Brevon o podanym ID odbiorcy!\nProgramowanie Brevonu nie zostanie "
         "przeprowadzone!"},
        {MessageId::FormatNotFound,
         "Brevon o podanym ID odbiorcy nie został odnaleziony!\nFormatowanie Brevonu nie zostanie przeprowadzone!"},
        {MessageId::ProgramNotFound,
         "Brevon o podanym ID odbiorcy nie został odnaleziony!\nProgramowanie Brevonu nie zostanie przeprowadzone!"},
        {MessageId::FormatSessionFailed,
         "Wystąpił nierozpoznany błąd!\nFormatowanie Brevonu nie zostanie przeprowadzone!"},
        {MessageId::FormatNotBack,
         "Brevon nie został odnaleziony po formatowaniu!\nFormatowanie Brevonu nie zostało potwierdzone!"},
        {MessageId::FormatNotFresh,
         "Brevon po formatowaniu nie otwiera sesji z hasłem sformatowanego Brevonu!\nFormatowanie Brevonu nie "
         "zostało potwierdzone!"},
    };
    // An expectation does not stop the loop, so one run reports every text that differs.
    for (const auto& c : cases) EXPECT_EQ(MessageText(c.id), c.text);
}

// Covers arguments of different kinds: a name placed between quotes, two numbers whose order
// matters (2 before 5), and a name followed by the byte count the setting needs.
TEST(Messages, FilledInTextsReadAsBefore) {
    EXPECT_EQ(FormatMessage(MessageId::LibraryOpenFailed, "libbrevon.so"), "Błąd otwarcia biblioteki \"libbrevon.so\"!");
    EXPECT_EQ(FormatMessage(MessageId::VerifyKeysNotOpening, 2u, 5u),
              "Klucze haseł 2 i 5 z projektu nie otwierają sesji z Brevonem!");
    EXPECT_EQ(FormatMessage(MessageId::SettingMalformed, "BREVON_FORMAT_PASSWORD", 5u),
              "Zmienna środowiskowa BREVON_FORMAT_PASSWORD ma błędną wartość: oczekiwano 5 bajtów szesnastkowo "
              "(HH.HH...).");
}

// The caption "Krok 3:" is passed with its colon and without a trailing space, so the function
// itself has to put the space before the sentence. The text then goes on with a line saying that
// programming will not be completed; Programmed adds a third line of advice.
TEST(Messages, ProgrammingFailuresNameTheStep) {
    struct Case {
        ProgramFailure failure;
        const char* text;
    };
    const Case cases[] = {
        {ProgramFailure::Access, "Krok 3: Wystąpił problem z dostępem do Brevonu!\nProgramowanie Brevonu nie zostanie zakończone!"},
        {ProgramFailure::Unrecognised, "Krok 3: Wystąpił nierozpoznany błąd!\nProgramowanie Brevonu nie zostanie zakończone!"},
        {ProgramFailure::Hardware, "Krok 3: Wytąpił poważny problem ze sprzetem!\nProgramowanie Brevonu nie zostanie zakończone!"},
        {ProgramFailure::Busy, "Krok 3: Brevon jest używany przez inny program!\nProgramowanie Brevonu nie zostanie zakończone!"},
        // The Part's text stays whole; what to do about a half-programmed token follows it.
        {ProgramFailure::Programmed, "Krok 3: Brevon jest już zaprogramowany!\nProgramowanie Brevonu nie zostanie zakończone!\n"
                                     "Jeśli poprzednie programowanie zostało przerwane, sformatuj Brevon przed ponownym programowaniem."},
        {ProgramFailure::Damaged, "Krok 3: Brevon jest uszkodzony!\nProgramowanie Brevonu nie zostanie zakończone!"},
    };
    // No note is passed here, so nothing may stand between the exclamation mark and the line
    // break.
    for (const auto& c : cases) EXPECT_EQ(ProgramFailureText(c.failure, "Krok 3:"), c.text);
}

// A status only the library can name (the token gone mid-exchange) follows the
// Part's sentence in the library's own words; other failures carry no note.
TEST(Messages, LibraryStatusFollowsTheUnrecognisedSentence) {
    // The note lands between the first sentence and the line break. It brings its own leading
    // space, so an empty note leaves no stray blank behind.
    EXPECT_EQ(ProgramFailureText(ProgramFailure::Unrecognised, "Krok 3:",
                                 LibraryStatusNote(ExchangeFailure::LibraryError, kStatusNotConnected)),
              "Krok 3: Wystąpił nierozpoznany błąd! (Brevon nie podłączony)\nProgramowanie Brevonu nie zostanie zakończone!");
    EXPECT_EQ(LibraryStatusNote(ExchangeFailure::LibraryError, kStatusTooMany), " (Za dużo Brevonów)");
    EXPECT_EQ(LibraryStatusNote(ExchangeFailure::LibraryError, 0x123), "");  // not an error to the library
    // Busy already has a sentence of its own, so repeating it in the library's words would say the
    // same thing twice.
    EXPECT_EQ(LibraryStatusNote(ExchangeFailure::Busy, kStatusBusy), "");
    // The kind of failure decides, not the number: kStatusNotConnected yields a note under
    // LibraryError above and none here, where the failure lies in the token's reply.
    EXPECT_EQ(LibraryStatusNote(ExchangeFailure::OtherReplyStatus, kStatusNotConnected), "");
}

}  // namespace
}  // namespace brevon
