// File passwords with Polish letters through brevonctl: a project saved with
// one opens with the same password whatever the locale (LANG=C.UTF-8 or
// LANG=C) and whether the letters arrive composed (NFC) or decomposed (NFD),
// from a password file or from standard input. The file is keyed with the
// Windows-1250 bytes of the password, checked here against a table of our
// own. A character outside Windows-1250 is refused at save time with a clear
// message and nothing is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "files/record_file.h"
#include "reliability/cli_support.h"
#include "support/file_fixtures.h"

namespace brevon {
namespace {

namespace fs = std::filesystem;

// Every Polish letter, small and capital, composed.
const std::string kPassword = "Zażółć GĘŚLĄ jaźń ąćęłńóśźż ĄĆĘŁŃÓŚŹŻ";

// The same text decomposed: base letter plus combining ogonek (U+0328),
// acute (U+0301) or dot above (U+0307); ł and Ł have no decomposition.
std::string Decomposed(const std::string& text) {
    struct Letter {
        const char* composed;
        const char* decomposed;
    };
    static const Letter kLetters[] = {
        {"ą", "a\u0328"}, {"ć", "c\u0301"}, {"ę", "e\u0328"}, {"ń", "n\u0301"}, {"ó", "o\u0301"},
        {"ś", "s\u0301"}, {"ź", "z\u0301"}, {"ż", "z\u0307"}, {"Ą", "A\u0328"}, {"Ć", "C\u0301"},
        {"Ę", "E\u0328"}, {"Ń", "N\u0301"}, {"Ó", "O\u0301"}, {"Ś", "S\u0301"}, {"Ź", "Z\u0301"},
        {"Ż", "Z\u0307"},
    };
    std::string out = text;
    for (const Letter& l : kLetters) {
        for (size_t at = out.find(l.composed); at != std::string::npos; at = out.find(l.composed, at))
            out.replace(at, std::string(l.composed).size(), l.decomposed);
    }
    return out;
}

// The password's bytes in Windows-1250, written out by hand from the code page.
std::string Cp1250Bytes() {
    return std::string("Za\xBF\xF3\xB3\xE6 G\xCA\x8CL\xA5 ja\x9F\xF1 \xB9\xE6\xEA\xB3\xF1\xF3\x9C\x9F\xBF "
                       "\xA5\xC6\xCA\xA3\xD1\xD3\x8C\x8F\xAF");
}

class CliPasswordTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!cli.ready()) GTEST_SKIP() << "BREVON_BIN_DIR with a built brevonctl is needed (ctest sets it)";
        test::WriteText(cli.file("nfc.txt"), kPassword + "\n");
        test::WriteText(cli.file("nfd.txt"), Decomposed(kPassword) + "\n");
        test::WriteText(cli.file("wrong.txt"), "Zazolc GESLA jazn acelnoszz ACELNOSZZ\n");
    }
    test::CliWorkDir cli;
};

TEST_F(CliPasswordTest, DecomposedTextReallyDiffersFromComposed) {
    EXPECT_NE(Decomposed(kPassword), kPassword);
    EXPECT_EQ(Decomposed(kPassword).size(), kPassword.size() + 24);  // 24 letters (all but ł, Ł) grow by a byte
}

TEST_F(CliPasswordTest, PolishPasswordOpensUnderEveryLocaleAndEitherNormalisation) {
    const std::vector<std::string> locales = {"C.UTF-8", "C"};
    for (const std::string& saveLocale : locales) {
        for (const char* saveForm : {"nfc.txt", "nfd.txt"}) {
            SCOPED_TRACE("saved under " + saveLocale + " with " + std::string(saveForm));
            fs::remove(cli.file("p.bvp"));
            const auto saved = cli.run({"project", "new", "--id", "01.02.03.04", "--defaults", "--out", "p.bvp",
                                        "--password-file", saveForm},
                                       saveLocale);
            ASSERT_EQ(saved.exitCode, 0) << saved.err;

            // Keyed with the Windows-1250 bytes, not with the UTF-8 text.
            test::CountingRandom random;
            RecordFile file(random);
            EXPECT_EQ(file.Open(cli.file("p.bvp").string(), Cp1250Bytes()).code(), MessageId::None);
            EXPECT_EQ(file.Open(cli.file("p.bvp").string(), kPassword).code(), MessageId::WrongPassword);
            (void)file.Close();

            for (const std::string& openLocale : locales) {
                for (const char* openForm : {"nfc.txt", "nfd.txt"}) {
                    SCOPED_TRACE("opened under " + openLocale + " with " + std::string(openForm));
                    const auto shown = cli.run({"project", "show", "p.bvp", "--password-file", openForm}, openLocale);
                    EXPECT_EQ(shown.exitCode, 0) << shown.err;
                    EXPECT_NE(shown.out.find("\"OwnerID\": 16909060"), std::string::npos) << shown.out;
                }
                // Typed at the prompt: without a terminal, the first line of standard input.
                const auto typed = cli.run({"project", "show", "p.bvp"}, openLocale, Decomposed(kPassword) + "\n");
                EXPECT_EQ(typed.exitCode, 0) << typed.err;
                const auto wrong = cli.run({"project", "show", "p.bvp", "--password-file", "wrong.txt"}, openLocale);
                EXPECT_EQ(wrong.exitCode, 7);
                EXPECT_NE(wrong.err.find("Błędne hasło."), std::string::npos) << wrong.err;
            }
        }
    }
}

TEST_F(CliPasswordTest, CharacterOutsideWindows1250IsRefusedAtSave) {
    struct Case {
        const char* password;
        const char* character;
    };
    const Case cases[] = {
        {"hasło日本", "日"},
        {"Привет", "П"},
        {"ząb\U0001F600", "\U0001F600"},
    };
    for (const std::string& locale : {std::string("C.UTF-8"), std::string("C")}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.password) + " under " + locale);
            test::WriteText(cli.file("bad.txt"), std::string(c.password) + "\n");
            const auto r = cli.run({"project", "new", "--id", "01.02.03.04", "--defaults", "--out", "bad.bvp",
                                    "--password-file", "bad.txt"},
                                   locale);
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_NE(r.err.find("Windows-1250"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find(c.character), std::string::npos) << "no part of the password on stderr: " << r.err;
            EXPECT_FALSE(fs::exists(cli.file("bad.bvp"))) << "nothing may be written";
        }
    }
    // Only the files this test made are there: no temporary was left behind.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(cli.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"bad.txt", "io", "nfc.txt", "nfd.txt", "wrong.txt"}));
}

// The file key pads a password with zero bytes, so a NUL in a password is
// refused wherever it comes from: "abc\0" would open a file saved with "abc",
// and "\0\0\0" would save a file keyed like one with no password at all.
TEST_F(CliPasswordTest, PasswordHoldingNulIsRefused) {
    test::WriteText(cli.file("abc.txt"), "abc\n");
    ASSERT_EQ(cli.run({"project", "new", "--id", "01.02.03.04", "--defaults", "--out", "p.bvp", "--password-file",
                       "abc.txt"})
                  .exitCode,
              0);
    const std::string kMessage = "The password contains a NUL byte";
    struct Case {
        const char* what;
        std::string password;
    };
    const Case cases[] = {
        {"a trailing NUL", std::string("abc\0", 4)},
        {"NULs only", std::string("\0\0\0", 3)},
        {"a NUL inside", std::string("ab\0c", 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::WriteText(cli.file("nul.txt"), c.password + "\n");
        const auto fromFile = cli.run({"project", "show", "p.bvp", "--password-file", "nul.txt"});
        EXPECT_EQ(fromFile.exitCode, 1);
        EXPECT_NE(fromFile.err.find(kMessage), std::string::npos) << fromFile.err;
        EXPECT_TRUE(fromFile.out.empty()) << "the file was opened";
        const auto fromStdin = cli.run({"project", "show", "p.bvp"}, "C.UTF-8", c.password + "\n");
        EXPECT_EQ(fromStdin.exitCode, 1);
        EXPECT_NE(fromStdin.err.find(kMessage), std::string::npos) << fromStdin.err;
        EXPECT_TRUE(fromStdin.out.empty()) << "the file was opened";
        // Not saved either, not even where an empty password is allowed.
        const auto saved = cli.run({"project", "new", "--id", "01.02.03.04", "--defaults", "--out", "nul.bvp",
                                    "--password-file", "nul.txt", "--empty-password"});
        EXPECT_EQ(saved.exitCode, 1);
        EXPECT_NE(saved.err.find(kMessage), std::string::npos) << saved.err;
        EXPECT_FALSE(fs::exists(cli.file("nul.bvp")));
    }
}

}  // namespace
}  // namespace brevon
