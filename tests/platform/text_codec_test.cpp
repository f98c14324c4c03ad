// The shared text codecs: each row is a text some caller reads or writes,
// with its separators, blanks, letter case and limits.
#include "platform/text_codec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brevon {
namespace {

// Lets the tables below write bytes as plain numbers; each is cut to its low eight bits. An empty
// list gives an empty vector, which in an optional is still a value and differs from nullopt.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

// Goes through all 256 characters and works out each value by arithmetic, independently of the
// table: 'b' is 98 - 97 + 10 = 11. The mark 0xFF cannot be mistaken for a digit, whose values end
// at 15.
TEST(HexDigitValue, MapsHexDigitsOfEitherCaseAndNothingElse) {
    for (int c = 0; c < 256; ++c) {
        uint8_t expected = 0xFF;
        if (c >= '0' && c <= '9') expected = static_cast<uint8_t>(c - '0');
        if (c >= 'A' && c <= 'F') expected = static_cast<uint8_t>(c - 'A' + 10);
        if (c >= 'a' && c <= 'f') expected = static_cast<uint8_t>(c - 'a' + 10);
        EXPECT_EQ(kHexDigitValue[static_cast<size_t>(c)], expected) << "character " << c;
        EXPECT_EQ(IsHexDigit(static_cast<char>(c)), expected != 0xFF) << "character " << c;
    }
    // Characters with the top bit set index the table as unsigned.
    EXPECT_EQ(HexValue(static_cast<char>(0xC1)), 0xFF);
}

TEST(HexEncode, LaysOutEveryByteAsAsked) {
    // The values cover a byte that needs zero padding, both ends of the range, and letters in
    // either half of a byte.
    const std::vector<uint8_t> bytes = Bytes({0x00, 0x7F, 0xA5, 0xFF});
    EXPECT_EQ(HexEncode(bytes), "007FA5FF");
    EXPECT_EQ(HexEncode(bytes, HexCase::Lower), "007fa5ff");
    const struct {
        const char* before;
        const char* after;
        const char* between;
        std::string text;
    } cases[] = {
        {"", "", "", "007FA5FF"},
        {"", " ", "", "00 7F A5 FF "},
        {" ", "", "", " 00 7F A5 FF"},
        {"", "", ".", "00.7F.A5.FF"},
        {"<", ">", ",", "<00>,<7F>,<A5>,<FF>"},
    };
    // The texts before and after go around every byte, the text between only where another byte
    // follows. Four bytes therefore get four trailing blanks in the second row but three dots in
    // the fourth.
    for (const auto& c : cases) EXPECT_EQ(HexEncode(bytes, c.before, c.after, c.between), c.text);
    // No bytes give no text at all, not a lone separator.
    EXPECT_EQ(HexEncode({}, "", "", "."), "");

    // The text already in the string stays, and each call adds exactly two digits, so 0x0B keeps
    // its leading zero.
    std::string appended = "\\x";
    AppendHex(appended, 0xC3);
    AppendHex(appended, 0x0B, HexCase::Lower);
    EXPECT_EQ(appended, "\\xC30b");
}

// The digit count is a minimum, not a width to cut to: 0x12345 asked for with 3 digits keeps all
// five.
TEST(HexNumber, PadsToTheDigitsAsked) {
    EXPECT_EQ(HexNumber(0x5, 2), "0x05");
    EXPECT_EQ(HexNumber(0xA05, 3), "0xA05");
    EXPECT_EQ(HexNumber(0x12345, 3), "0x12345");
    EXPECT_EQ(HexNumber(0xDEADBEEF, 8), "0xDEADBEEF");
}

TEST(HexDecode, TakesExactlyTheDigitsOfTheBytesWithTheAllowedSeparators) {
    // The size of the output decides how much text is needed: two digits for each byte, not
    // counting separators. The last literal is split in two because a hex escape takes in every
    // hex digit that follows it.
    const struct {
        const char* text;
        size_t size;
        const char* skip;
        std::optional<std::vector<uint8_t>> bytes;
    } cases[] = {
        {"00FFa5", 3, "", Bytes({0x00, 0xFF, 0xA5})},
        {"0A.0B.0C.0D", 4, ".", Bytes({0x0A, 0x0B, 0x0C, 0x0D})},
        {"0A:0B 0C.0D", 4, " .:", Bytes({0x0A, 0x0B, 0x0C, 0x0D})},
        // A separator may stand anywhere, even inside a byte, and repeat.
        {"A.B", 1, ".", Bytes({0xAB})},
        {"..AB..", 1, ".", Bytes({0xAB})},
        {"", 0, "", Bytes({})},
        {"0A.0B", 2, "", std::nullopt},          // a separator not allowed
        {"0A 0B", 2, ".", std::nullopt},          // blanks only where allowed
        {"0A0", 2, "", std::nullopt},             // an odd digit
        {"0A0B0C", 2, "", std::nullopt},          // too many digits
        {"0A", 2, "", std::nullopt},              // too few
        {"0G", 1, "", std::nullopt},              // not a hex digit
        {"0x0A", 2, "", std::nullopt},            // no prefix
        {"\xC3\x81" "0A", 1, "", std::nullopt},   // a byte with the top bit set
    };
    for (const auto& c : cases) {
        // Filled with 0x55 rather than zeros, so that a failed decode that left the buffer
        // untouched would show up in the comparison below.
        std::vector<uint8_t> out(c.size, 0x55);
        const bool ok = HexDecode(c.text, out, c.skip);
        // Must be fatal: a decode that succeeded where none was expected would otherwise go on to
        // read an empty optional below.
        ASSERT_EQ(ok, c.bytes.has_value()) << '"' << c.text << '"';
        // What a failed decode wrote is wiped: the bytes may be a password.
        EXPECT_EQ(out, ok ? *c.bytes : std::vector<uint8_t>(c.size, 0)) << '"' << c.text << '"';
    }
}

// Positions count from 0 and only the first offender is reported: "00g0h" gives 2, though the h at
// 4 is wrong as well. Empty text has no offender, so a caller that needs digits has to check the
// length separately.
TEST(FindNonHexDigit, NamesTheFirstOtherCharacter) {
    EXPECT_EQ(FindNonHexDigit("0123456789abcdefABCDEF"), std::string_view::npos);
    EXPECT_EQ(FindNonHexDigit(""), std::string_view::npos);
    EXPECT_EQ(FindNonHexDigit("00g0h"), 2u);
    EXPECT_EQ(FindNonHexDigit(" 00"), 0u);
}

TEST(ParseUnsigned, AcceptsTheWholeTextAsANumberWithinItsLimits) {
    // The largest 64-bit value, 18446744073709551615, used as a maximum that rules out nothing the
    // type can hold.
    constexpr uint64_t kAny = ~uint64_t{0};
    const struct {
        const char* text;
        uint64_t max;
        NumberBase base;
        size_t maxDigits;
        std::optional<uint64_t> value;
    } cases[] = {
        {"0", kAny, NumberBase::Decimal, 20, 0},
        {"42", 42, NumberBase::Decimal, 20, 42},
        {"43", 42, NumberBase::Decimal, 20, std::nullopt},
        {"007", kAny, NumberBase::Decimal, 20, 7},
        {"18446744073709551615", kAny, NumberBase::Decimal, 20, kAny},
        {"18446744073709551616", kAny, NumberBase::Decimal, 20, std::nullopt},  // past 64 bits
        {"000000000000000000001", kAny, NumberBase::Decimal, 20, std::nullopt},  // 21 digits
        {"000000000000000000001", kAny, NumberBase::Decimal, kAnyDigits, 1},
        {"1234567890123456789", kAny, NumberBase::Decimal, 19, 1234567890123456789u},
        {"12345678901234567890", kAny, NumberBase::Decimal, 19, std::nullopt},
        {"", kAny, NumberBase::Decimal, 20, std::nullopt},
        {" 1", kAny, NumberBase::Decimal, 20, std::nullopt},
        {"1 ", kAny, NumberBase::Decimal, 20, std::nullopt},
        {"\t1", kAny, NumberBase::Decimal, kAnyDigits, std::nullopt},
        {"+1", kAny, NumberBase::Decimal, 20, std::nullopt},
        {"-1", kAny, NumberBase::Decimal, 20, std::nullopt},
        {"1e3", kAny, NumberBase::Decimal, 20, std::nullopt},
        {"0x1F", kAny, NumberBase::Decimal, 20, std::nullopt},  // no prefix unless allowed
        {"0x1F", kAny, NumberBase::DecimalOrHex, 20, 0x1F},
        {"0Xff", kAny, NumberBase::DecimalOrHex, 20, 0xFF},
        {"0x", kAny, NumberBase::DecimalOrHex, 20, std::nullopt},
        {"0x0x5", kAny, NumberBase::DecimalOrHex, kAnyDigits, std::nullopt},
        {"0x-5", kAny, NumberBase::DecimalOrHex, 20, std::nullopt},
        {"0x100000000", 0xFFFFFFFF, NumberBase::DecimalOrHex, 20, std::nullopt},
        {"0xFFFFFFFF", 0xFFFFFFFF, NumberBase::DecimalOrHex, 20, 0xFFFFFFFF},
        {"1F", kAny, NumberBase::DecimalOrHex, 20, std::nullopt},  // hex digits need the prefix
    };
    // The value limit and the digit limit apply separately. The maximum is inclusive, so 42 passes
    // and 43 does not. Leading zeros count as digits, which is why 21 of them fail at a limit of
    // 20, and 12345678901234567890 fits in 64 bits but fails at 19 digits. One past the 64-bit
    // maximum would wrap to 0, so overflow has to be noticed, not just compared with the maximum
    // afterwards.
    for (const auto& c : cases) EXPECT_EQ(ParseUnsigned(c.text, c.max, c.base, c.maxDigits), c.value) << '"' << c.text << '"';
}

TEST(Utf8, AcceptsWellFormedTextOnly) {
    // The text is a std::string, not a pointer, so the row with an embedded NUL keeps its full
    // length of three.
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ASCII", true},
        {"Żółw zażółć gęślą jaźń", true},
        {"\xE2\x82\xAC", true},          // U+20AC, three bytes
        {"\xF0\x9F\x98\x80", true},      // U+1F600, four bytes
        {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF, the last
        {std::string("a\0b", 3), true},  // NUL is a character
        {"\x80", false},                 // a stray continuation byte
        {"\xC3", false},                 // cut short
        {"\xE2\x82", false},
        {"\xC3\x28", false},             // no continuation byte
        {"\xC0\xAF", false},             // overlong
        {"\xE0\x80\xAF", false},
        {"\xF0\x80\x80\xAF", false},
        {"\xED\xA0\x80", false},         // a UTF-16 surrogate
        {"\xF4\x90\x80\x80", false},     // past U+10FFFF
        {"\xFF", false},
        {"ok\xFE", false},
    };
    // Correct bit patterns are not enough. C0 AF would decode to 0x2F, a slash, which has a
    // one-byte form; ED A0 80 gives U+D800, the first surrogate; F4 90 80 80 gives 0x110000, one
    // past the last code point.
    for (const auto& c : cases) EXPECT_EQ(IsUtf8(c.text), c.valid) << '"' << c.text << '"';
    // The result is the length of the sequence starting at that index, and 0 where none starts:
    // index 1 is the lead byte of three, index 2 a continuation byte inside it.
    EXPECT_EQ(Utf8SequenceAt("a\xE2\x82\xAC", 1), 3u);
    EXPECT_EQ(Utf8SequenceAt("a\xE2\x82\xAC", 2), 0u);
}

// The second argument is a set of characters, not a string to match as a whole: " \t" removes
// blanks and tabs in whatever order they come. Trimming stops at the first other character from
// each end, so the tab inside "a\t b" stays.
TEST(Trim, RemovesTheGivenBlanksAtBothEndsOnly) {
    const struct {
        const char* text;
        const char* blanks;
        const char* trimmed;
    } cases[] = {
        {"  a b\t", " \t", "a b"},
        {"\ta\t b \t", " \t", "a\t b"},
        {"a\r", " \t", "a\r"},  // a carriage return is kept unless named
        {" a\r", " \t\r", "a"},
        {"\n a", " \t", "\n a"},
        {"   ", " \t", ""},
        {"", " \t", ""},
        {"x", " \t", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(Trim(c.text, c.blanks), c.trimmed) << '"' << c.text << '"';
    // Without a set, blanks and tabs are among the characters removed.
    EXPECT_EQ(Trim(" \tdefault\t "), "default");
}

// The order comes from the value of the number, not from how it lies in memory, so 0x12AB03CD
// begins with 12 on any machine. Each byte keeps two digits, so zero still gives four full groups.
TEST(IdText, DottedUpperCaseBytesMostSignificantFirst) {
    EXPECT_EQ(IdText(0x00000000), "00.00.00.00");
    EXPECT_EQ(IdText(0x12AB03CD), "12.AB.03.CD");
    EXPECT_EQ(IdText(0xFFFFFFFF), "FF.FF.FF.FF");
}

}  // namespace
}  // namespace brevon
