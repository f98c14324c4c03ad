// Cell texts of the three tables: written forms and the lenient read rules.
#include "project/cell_format.h"
#include "support/cell_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace brevon {
namespace {

using test::ParseBlock;
using test::ParseConfig;
using test::ParseCounter;
using test::ParseLock;

TEST(CellFormat, BlockIsWrittenUpperCaseWithClosingSpace) {
    uint8_t bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(FormatBlock(bytes), "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ");
    uint8_t high[16];
    for (int i = 0; i < 16; ++i) high[i] = static_cast<uint8_t>(0xF0 + i);
    EXPECT_EQ(FormatBlock(high), "F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF ");
}

// Reading goes by position and reports no error. The last case holds fifteen bytes, so the
// sixteenth comes out as 0xFF, not as zero.
TEST(CellFormat, BlockReadRules) {
    struct Case {
        const char* text;
        uint8_t first, tenth, last;
    };
    const Case cases[] = {
        {"00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ", 0x00, 0x09, 0x0F},
        {kZeroBlockText, 0, 0, 0},                                                // 47 characters, no closing space
        {"ab cd ef 01 23 45 67 89 aB Cd eF 00 11 22 33 44", 0xAB, 0xCD, 0x44},  // lower case decodes alike
        {"FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00", 0xFF, 0x00, 0xFF},     // past the end reads as non-digits
    };
    for (const auto& c : cases) {
        uint8_t bytes[16];
        ParseBlock(c.text, bytes);
        EXPECT_EQ(bytes[0], c.first) << c.text;
        EXPECT_EQ(bytes[9], c.tenth) << c.text;
        EXPECT_EQ(bytes[15], c.last) << c.text;
    }
    // Here i * 0x11 doubles the digit, as in 10 * 0x11 = 0xAA, which checks all sixteen positions.
    // Equal digits cannot reveal swapped halves; cases such as 0xAB above do that.
    uint8_t all[16];
    ParseBlock("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF ", all);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(all[i], static_cast<uint8_t>(i * 0x11));
}

// Character n stands for bit n, lowest bit first: 0x05 has bits 0 and 2 set and becomes
// "0-2-----".
TEST(CellFormat, ConfigWrittenFormRoundTripsForEveryByte) {
    EXPECT_EQ(FormatConfig(0x00), "--------");
    EXPECT_EQ(FormatConfig(0x05), "0-2-----");
    EXPECT_EQ(FormatConfig(0xFF), "01234567");
    EXPECT_EQ(FormatConfig(0x80), "-------7");
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
    for (int v = 0; v < 256; ++v) EXPECT_EQ(ParseConfig(FormatConfig(static_cast<uint8_t>(v))), v);
}

// The position picks the bit, not the digit written there: '7' in the first place gives 0x01 and
// '0' in the last gives 0x80. The usual '-' reads as clear because it lies below '0' in ASCII.
TEST(CellFormat, ConfigReadRules) {
    struct Case {
        std::string text;
        uint8_t expected;
    };
    const Case cases[] = {
        {"7-------", 0x01},                            // any character from '0' up sets the bit
        {"-------0", 0x80},
        {"ABCDEFGH", 0xFF},
        {" /------", 0x00},                            // ' ' and '/' are below '0'
        {"", 0x00},                                    // short cells read as clear
        {"01", 0x03},
        {std::string("\x80\xFF\xC5-----", 8), 0x00},  // signed characters: bytes 0x80-0xFF are clear
        {std::string("\x7F", 1), 0x01},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseConfig(c.text), c.expected) << '"' << c.text << '"';
}

// The high byte comes first, so 0x1234 is "12 34". Reading accepts the cell with or without a
// closing space and in either letter case.
TEST(CellFormat, CounterForms) {
    EXPECT_EQ(FormatCounter(0x1234), "12 34");
    EXPECT_EQ(FormatCounter(0x0000), "00 00");
    EXPECT_EQ(FormatCounter(0xABCD), "AB CD");
    struct Case {
        const char* text;
        uint32_t expected;
    };
    const Case cases[] = {{"12 34", 0x1234}, {"12 34 ", 0x1234}, {"ab cd ", 0xABCD}, {"00 00", 0}, {"FF FF", 0xFFFF}};
    for (const auto& c : cases) EXPECT_EQ(ParseCounter(c.text), c.expected) << c.text;
}

// The read yields just two states, so a row that cannot be locked reads the same as an unlocked
// one.
TEST(CellFormat, LockReadRule) {
    struct Case {
        const char* text;
        bool locked;
    };
    const Case cases[] = {{kLockedText, true}, {kUnlockedText, false}, {kNotLockableText, false},
                          {"", false},         {"0", false},          {"1", true}};
    for (const auto& c : cases) EXPECT_EQ(ParseLock(c.text), c.locked) << '"' << c.text << '"';
}

// Two is the least width, not a limit: 9 gets a leading space, while 254 keeps its three digits.
TEST(CellFormat, IndexIsTwoWideDecimal) {
    EXPECT_EQ(FormatIndex(0), " 0");
    EXPECT_EQ(FormatIndex(9), " 9");
    EXPECT_EQ(FormatIndex(10), "10");
    EXPECT_EQ(FormatIndex(254), "254");
}

}  // namespace
}  // namespace brevon
