#pragma once
// The read rules of the table cells and the grids' row counts, as the tests
// hold the cell texts to them: a text CellText gives must read back as the
// value it shows. The program itself never parses its own cells.
#include <cstdint>
#include <string_view>

#include "platform/text_codec.h"
#include "project/cell_format.h"
#include "project/project.h"

namespace brevon::test {

inline char CharAt(std::string_view text, size_t i) { return i < text.size() ? text[i] : '\0'; }

// Byte i from characters 3i and 3i + 1; no validation, short texts read as '\0'.
inline void ParseBlock(std::string_view text, uint8_t bytes[16]) {
    for (size_t i = 0; i < 16; ++i) {
        const uint8_t high = HexValue(CharAt(text, 3 * i));
        const uint8_t low = HexValue(CharAt(text, 3 * i + 1));
        bytes[i] = static_cast<uint8_t>((high << 4) | low);
    }
}

inline uint8_t ParseConfig(std::string_view text) {
    uint8_t value = 0;
    for (size_t i = 0; i < 8; ++i) {
        // The character is taken as signed: bytes 0x80-0xFF are below '0' and read as clear.
        if (static_cast<int8_t>(CharAt(text, i)) >= 0x30) value = static_cast<uint8_t>(value | (1u << i));
    }
    return value;
}

inline uint32_t ParseCounter(std::string_view text) {
    const uint32_t d0 = HexValue(CharAt(text, 0));
    const uint32_t d1 = HexValue(CharAt(text, 1));
    const uint32_t d3 = HexValue(CharAt(text, 3));
    const uint32_t d4 = HexValue(CharAt(text, 4));
    return ((d0 * 16 + d1) * 16 + d3) * 16 + d4;
}

// Only "Prot." starts above '0'; "-----" and "     " do not.
inline bool ParseLock(std::string_view text) { return static_cast<uint8_t>(CharAt(text, 0)) > 0x30; }

// Grid rows for a table of `size` entries: size + 1, but 2 for 0 and 1 (a grid
// keeps one data row under its fixed header).
inline int TableRowCount(uint32_t size) { return static_cast<int>(StoredEntries(size)) + 1; }
// The rows a project's table shows now: the header and every stored entry.
inline int GridRowCount(const Project& project, Table t) { return static_cast<int>(project.entryCount(t)) + 1; }

}  // namespace brevon::test
