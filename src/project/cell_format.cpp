#include "project/cell_format.h"

#include <cstdio>

namespace brevon {

namespace {

constexpr std::array<uint8_t, 256> MakeHexDigitValues() {
    std::array<uint8_t, 256> table{};
    for (auto& v : table) v = 0xFF;
    for (int c = '0'; c <= '9'; ++c) table[static_cast<size_t>(c)] = static_cast<uint8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) table[static_cast<size_t>(c)] = static_cast<uint8_t>(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c) table[static_cast<size_t>(c)] = static_cast<uint8_t>(c - 'a' + 10);
    return table;
}

// Readers do not validate: a position past the end of the text reads as '\0'.
char CharAt(std::string_view text, size_t i) { return i < text.size() ? text[i] : '\0'; }

constexpr char kDigits[] = "0123456789ABCDEF";

}  // namespace

const std::array<uint8_t, 256> kHexDigitValue = MakeHexDigitValues();

std::string FormatBlock(const uint8_t bytes[16]) {
    std::string s;
    s.reserve(48);
    for (int i = 0; i < 16; ++i) {
        s.push_back(kDigits[bytes[i] >> 4]);
        s.push_back(kDigits[bytes[i] & 0x0F]);
        s.push_back(' ');
    }
    return s;
}

void ParseBlock(std::string_view text, uint8_t bytes[16]) {
    for (size_t i = 0; i < 16; ++i) {
        const uint8_t high = HexValue(CharAt(text, 3 * i));
        const uint8_t low = HexValue(CharAt(text, 3 * i + 1));
        bytes[i] = static_cast<uint8_t>((high << 4) | low);
    }
}

std::string FormatConfig(uint8_t value) {
    std::string s(8, '-');
    for (int i = 0; i < 8; ++i)
        if (value & (1u << i)) s[static_cast<size_t>(i)] = kDigits[i];
    return s;
}

uint8_t ParseConfig(std::string_view text) {
    uint8_t value = 0;
    for (size_t i = 0; i < 8; ++i) {
        // The character is taken as signed: bytes 0x80-0xFF are below '0' and read as clear.
        if (static_cast<int8_t>(CharAt(text, i)) >= 0x30) value = static_cast<uint8_t>(value | (1u << i));
    }
    return value;
}

std::string FormatCounter(uint16_t value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%02X %02X", (value >> 8) & 0xFF, value & 0xFF);
    return buffer;
}

uint32_t ParseCounter(std::string_view text) {
    const uint32_t d0 = HexValue(CharAt(text, 0));
    const uint32_t d1 = HexValue(CharAt(text, 1));
    const uint32_t d3 = HexValue(CharAt(text, 3));
    const uint32_t d4 = HexValue(CharAt(text, 4));
    return ((d0 * 16 + d1) * 16 + d3) * 16 + d4;
}

bool ParseLock(std::string_view text) {
    // Only "Prot." starts above '0'; "-----" and "     " do not.
    return static_cast<uint8_t>(CharAt(text, 0)) > 0x30;
}

std::string FormatIndex(int index) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%2d", index);
    return buffer;
}

}  // namespace brevon
