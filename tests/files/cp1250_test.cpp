// UTF-8 to Windows-1250 for file passwords: the code page's table (checked
// against the C library's converter), composition of decomposed letters, and
// refusal of what the code page cannot hold.
#include "files/cp1250.h"

#include <iconv.h>

#include <gtest/gtest.h>

#include <string>

namespace brevon {
namespace {

// The C library's own converter as an independent source of the table.
std::string IconvToUtf8(uint8_t byte, bool* ok) {
    // The target encoding comes first and the source second. Success here is all that ok reports;
    // whether the byte itself converts is told by the returned string.
    iconv_t cd = iconv_open("UTF-8", "CP1250");
    *ok = cd != reinterpret_cast<iconv_t>(-1);
    if (!*ok) return {};
    char in[1] = {static_cast<char>(byte)};
    // Eight bytes are ample, as one character takes at most four in UTF-8.
    char out[8] = {};
    char* inPtr = in;
    char* outPtr = out;
    size_t inLeft = 1, outLeft = sizeof out;
    // iconv moves the pointers and lowers the counts as it goes, so outLeft afterwards tells how
    // much was written.
    const size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    // Closed before the result is examined, so that the early return below does not leak the
    // descriptor.
    iconv_close(cd);
    // An empty string with ok still true means that the converter has no character for this byte.
    if (rc == static_cast<size_t>(-1)) return {};
    // The length is what was used of the buffer: the euro sign, byte 0x80, takes 3 bytes, leaving
    // 5, and 8 - 5 = 3. Passing the length also keeps byte 0 as a string of one character.
    return std::string(out, sizeof out - outLeft);
}

// Two checks for each of the 256 bytes: the table agrees with the C library wherever that has a
// character, and encoding the decoded text gives the byte back.
TEST(Cp1250, EveryByteMatchesTheSystemConverterAndRoundTrips) {
    int compared = 0;
    for (int b = 0; b < 256; ++b) {
        const std::string byte(1, static_cast<char>(b));
        const std::string utf8 = Cp1250ToUtf8(byte);
        bool haveIconv = false;
        const std::string reference = IconvToUtf8(static_cast<uint8_t>(b), &haveIconv);
        // Without a converter the whole test is skipped at the first byte, the round trip
        // included.
        if (!haveIconv) GTEST_SKIP() << "no CP1250 converter in the C library";
        // Bytes the converter rejects are not compared, and compared counts the rest. The minimum
        // after the loop keeps the test from passing when hardly anything was compared.
        if (!reference.empty()) {
            EXPECT_EQ(utf8, reference) << "byte " << b;
            ++compared;
        }
        // The round trip covers the unassigned bytes too, so each of them must decode to something
        // that encodes back to the same byte.
        const auto back = Utf8ToCp1250(utf8);
        ASSERT_TRUE(back.has_value()) << "byte " << b;
        EXPECT_EQ(back->view(), byte) << "byte " << b;
    }
    // 251 assigned bytes (the unassigned 0x81, 0x83, 0x88, 0x90, 0x98 map to C1 controls).
    EXPECT_GE(compared, 251);
}

// Input text and the exact bytes expected for it. The texts spell marks as escapes where the
// decomposed form matters, since both forms look alike in an editor.
struct EncodeCase {
    const char* what;
    std::string utf8;
    std::string cp1250;
};

class Cp1250Encode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Cp1250Encode, GivesTheBytes) {
    // Seeded with a word so that the failure message below shows whether a refusal wrote a
    // character here.
    platform::SecureString bad("untouched");
    const auto out = Utf8ToCp1250(GetParam().utf8, &bad);
    // ASSERT, because reading the value of an empty optional on the next line would be undefined.
    ASSERT_TRUE(out.has_value()) << "refused " << bad.view();
    EXPECT_EQ(out->view(), GetParam().cp1250);
}

// Decomposed forms: base letter + combining mark (U+0301 acute, U+0307 dot
// above, U+0328 ogonek, U+030C caron, U+0308 diaeresis, U+030A ring, U+030B
// double acute, U+0327 cedilla, U+0302 circumflex, U+0306 breve).
const EncodeCase kEncodeCases[] = {
    {"ascii", "Haslo 123!~", "Haslo 123!~"},
    {"empty", "", ""},
    {"polish lower precomposed", "ąćęłńóśźż", "\xB9\xE6\xEA\xB3\xF1\xF3\x9C\x9F\xBF"},
    {"polish upper precomposed", "ĄĆĘŁŃÓŚŹŻ", "\xA5\xC6\xCA\xA3\xD1\xD3\x8C\x8F\xAF"},
    {"polish lower decomposed", "a\u0328c\u0301e\u0328n\u0301o\u0301s\u0301z\u0301z\u0307",
     "\xB9\xE6\xEA\xF1\xF3\x9C\x9F\xBF"},
    {"polish upper decomposed", "A\u0328C\u0301E\u0328N\u0301O\u0301S\u0301Z\u0301Z\u0307",
     "\xA5\xC6\xCA\xD1\xD3\x8C\x8F\xAF"},
    {"zazolc precomposed", "zażółć", "za\xBF\xF3\xB3\xE6"},
    {"zazolc decomposed", "zaz\u0307o\u0301\u0142c\u0301", "za\xBF\xF3\xB3\xE6"},
    {"czech and slovak", "S\u030Cs\u030CT\u030Ct\u030CZ\u030Cz\u030CL\u030Cl\u030CD\u030Cd\u030CN\u030Cn\u030CR\u030Cr\u030C"
                         "E\u030Ce\u030CC\u030Cc\u030C",
     "\x8A\x9A\x8D\x9D\x8E\x9E\xBC\xBE\xCF\xEF\xD2\xF2\xD8\xF8\xCC\xEC\xC8\xE8"},
    {"hungarian", "O\u030Bo\u030BU\u030Bu\u030BO\u0308o\u0308U\u0308u\u0308", "\xD5\xF5\xDB\xFB\xD6\xF6\xDC\xFC"},
    {"acute row", "A\u0301a\u0301E\u0301e\u0301I\u0301i\u0301U\u0301u\u0301Y\u0301y\u0301R\u0301r\u0301L\u0301l\u0301",
     "\xC1\xE1\xC9\xE9\xCD\xED\xDA\xFA\xDD\xFD\xC0\xE0\xC5\xE5"},
    {"others", "A\u0302a\u0302I\u0302i\u0302O\u0302o\u0302A\u0306a\u0306A\u0308a\u0308E\u0308e\u0308U\u030Au\u030A",
     "\xC2\xE2\xCE\xEE\xD4\xF4\xC3\xE3\xC4\xE4\xCB\xEB\xD9\xF9"},
    {"cedilla", "S\u0327s\u0327T\u0327t\u0327C\u0327c\u0327", "\xAA\xBA\xDE\xFE\xC7\xE7"},
    {"symbols", "€„”–—…™§©®°±«»", "\x80\x84\x94\x96\x97\x85\x99\xA7\xA9\xAE\xB0\xB1\xAB\xBB"},
    {"singletons that normalise into the code page", "\u212A\u1FFD\u0387\u037E", "K\xB4\xB7;"},
    {"tone mark composes like the acute", "o\u0341", "\xF3"},
    {"mark after a letter that is not a base keeps order", "1a\u0328b", "1\xB9" "b"},
};

// Each row of the table runs as a test of its own, so one wrong mapping does not hide the others.
INSTANTIATE_TEST_SUITE_P(Table, Cp1250Encode, ::testing::ValuesIn(kEncodeCases));

// An input that must be refused, with the text expected in the second argument of Utf8ToCp1250.
struct RefuseCase {
    const char* what;
    std::string utf8;
    std::string bad;  // what the refusal names
};

class Cp1250Refuse : public ::testing::TestWithParam<RefuseCase> {};

// Only the first offending character is named: for "пароль" that is the first letter alone. A
// letter is named together with its marks, and malformed bytes appear as readable escapes.
TEST_P(Cp1250Refuse, NamesTheCharacter) {
    platform::SecureString bad;
    EXPECT_FALSE(Utf8ToCp1250(GetParam().utf8, &bad).has_value()) << GetParam().what;
    EXPECT_EQ(bad.view(), GetParam().bad) << GetParam().what;
}

// The expected escapes have doubled backslashes because they are text: a lone byte C5 is named by
// the four characters \xC5. The overlong and surrogate cases name their whole sequence, the
// five-byte lead only its first byte.
const RefuseCase kRefuseCases[] = {
    {"A with ring (not in the code page)", "xÅy", "Å"},
    {"A + ring decomposed", "xA\u030Ay", "A\u030A"},
    {"two marks on one letter", "a\u0328\u0301", "a\u0328\u0301"},
    {"lone mark at the start", "\u0301a", "\u0301"},
    {"cyrillic", "пароль", "п"},
    {"emoji", "ab😀", "😀"},
    {"greek with its own mark", "\u03B1\u0301", "\u03B1\u0301"},
    {"truncated sequence", "ab\xC5", "\\xC5"},
    {"stray continuation byte", "a\x80" "b", "\\x80"},
    {"overlong slash", "\xC0\xAF", "\\xC0\\xAF"},
    {"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
    {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
    {"five-byte lead", "\xF8\x88\x80\x80\x80", "\\xF8"},
};

INSTANTIATE_TEST_SUITE_P(Table, Cp1250Refuse, ::testing::ValuesIn(kRefuseCases));

TEST(Cp1250, DecodesThePolishLetters) {
    // A hex escape in C++ takes in all hex digits that follow it, so each one here is ended by a
    // backslash, a space or the closing quote.
    EXPECT_EQ(Cp1250ToUtf8("za\xBF\xF3\xB3\xE6 \xA3\xD3\xAF"), "zażółć ŁÓŻ");
}

}  // namespace
}  // namespace brevon
