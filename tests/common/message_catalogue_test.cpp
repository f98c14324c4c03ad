// The message catalogue: every text lives once, and FormatMessage fills the
// catalogue's placeholders without ever reading an argument as a format.
#include "common/messages.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace brevon {
namespace {

TEST(MessageCatalogue, EveryTextIsThereOnceUnderOneCode) {
    std::map<std::string_view, const char*> codeOf;
#define BREVON_CHECK_ENTRY(code, text)                                                                      \
    EXPECT_FALSE(std::string_view(text).empty()) << #code;                                                 \
    EXPECT_TRUE(codeOf.emplace(text, #code).second) << #code << " repeats the text of " << codeOf[text]; \
    EXPECT_EQ(MessageText(MessageId::code), text) << #code;
    BREVON_MESSAGES(BREVON_CHECK_ENTRY)
#undef BREVON_CHECK_ENTRY
    EXPECT_EQ(MessageText(MessageId::None), "");
}

TEST(MessageCatalogue, FormatMessageFillsThePlaceholdersOnly) {
    struct Case {
        std::string got;
        std::string expected;
    };
    const Case cases[] = {
        {FormatMessage(MessageId::WrongPassword), "Błędne hasło."},
        {FormatMessage(MessageId::StatusLineSectorRead, 7u), "Odczytano sektor nr 7"},
        // A file name is an argument, never a format: its % signs stay as they are.
        {FormatMessage(MessageId::StatusLineSaved, "/tmp/100%s%n.bvp"), "Zapisano projekt do /tmp/100%s%n.bvp"},
        {FormatMessage(MessageId::TableTooLarge, "Ilość liczników", "CounterTableSize", 4294967295ul, 255ul),
         "Ilość liczników (CounterTableSize = 4294967295) przekracza 255 pozycji obsługiwanych przez program!"},
        // Texts the tests elsewhere cannot reach word for word (a terminal's prompt
        // and notice, the series window's passing lines) keep the wording they had.
        {FormatMessage(MessageId::PasswordPrompt), "Hasło dostępu do pliku projektu: "},
        {FormatMessage(MessageId::FormatInProgress), "Trwa formatowanie Brevonu. Proszę czekać..."},
        {FormatMessage(MessageId::SeriesStarted, 12ll, "/tmp/r.db"), "Seria 12 w /tmp/r.db."},
        {FormatMessage(MessageId::SeriesConnectToken), "Podłącz Brevon..."},
        {FormatMessage(MessageId::SeriesTokenFailed, "program", "Brevon jest uszkodzony!"),
         "błąd (program): Brevon jest uszkodzony!"},
        {FormatMessage(MessageId::SeriesRemoveToken), " — odłącz Brevon"},
        {FormatMessage(MessageId::SeriesCounters, 7u, 2u, 1234ll), "OK: 7   Błędy: 2   Brevonów na godzinę: 1234"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

// The families callers act on: a wrong option of the line's set-up is a usage
// error, while a data file that cannot be read, the store or the token are not.
TEST(MessageFamilies, EachEntryTellsItsKind) {
    const struct Case {
        MessageId id;
        MessageFamily family;
    } cases[] = {
        {MessageId::LineSerialSyntax, MessageFamily::OptionRefused},
        {MessageId::LineKeyOutside, MessageFamily::OptionRefused},
        {MessageId::LineDataError, MessageFamily::OptionRefused},  // a data file that does not parse is a wrong option
        {MessageId::TableTooLarge, MessageFamily::OptionRefused},
        {MessageId::LineBatchNameInvalid, MessageFamily::OptionRefused},
        {MessageId::LineDataUnreadable, MessageFamily::File},  // one that cannot be read is not
        {MessageId::FileWriteError, MessageFamily::File},
        {MessageId::WrongPassword, MessageFamily::File},
        {MessageId::TokenNotFound, MessageFamily::Token},
        {MessageId::StatusNotConnected, MessageFamily::Token},
        {MessageId::LineRecordsMissing, MessageFamily::Store},
        {MessageId::LineBatchJoinRefused, MessageFamily::Store},
        {MessageId::LineCsvNotHex, MessageFamily::Other},  // told inside LineDataError
        {MessageId::PasswordsDiffer, MessageFamily::Other},
        {MessageId::None, MessageFamily::Other},
    };
    for (const Case& c : cases) EXPECT_EQ(FamilyOf(c.id), c.family) << MessageText(c.id);
}

}  // namespace
}  // namespace brevon
