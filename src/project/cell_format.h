#pragma once
#ifndef BREVON_LAYER_USES_PROJECT
#error "this target's layer may not use project/ (cmake/BrevonLayers.cmake)"
#endif
// The cell texts of the three tables: how the typed entries look in the
// grids (and in anything else that shows them), the captions, the column
// widths and the row count. No Qt here: the GUI's table models read these.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "project/project.h"

namespace brevon {

inline constexpr const char* kZeroBlockText = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";  // 47 chars
inline constexpr const char* kEmptyConfigText = "--------";
inline constexpr const char* kZeroCounterText = "00 00";
inline constexpr const char* kLockedText = "Prot.";
inline constexpr const char* kUnlockedText = "-----";
inline constexpr const char* kNotLockableText = "     ";

std::string FormatBlock(const uint8_t bytes[16]);  // "%02X " x16, 48 chars
std::string FormatConfig(uint8_t value);  // "0-2-----"
std::string FormatCounter(uint16_t value);  // "12 34"
std::string FormatIndex(int index);  // "%2d"

int TableColumnCount(Table t);

// Column widths in pixels, for the views.
inline constexpr int kPassColumnWidths[4] = {30, 100, 100, 385};
inline constexpr int kMemColumnWidths[3] = {30, 45, 385};
inline constexpr int kCntColumnWidths[4] = {30, 100, 100, 65};
inline constexpr int kDefaultColumnWidth = 20;
inline constexpr int kDefaultRowHeight = 20;
std::span<const int> ColumnWidths(Table t);

// The text of one cell: row 0 holds the captions ("Nr.", "1-bajt konf.", ...),
// row r entry r - 1. Columns: index, then for passwords and counters the two
// configuration bytes and the value, for memory the lock mark and the data.
// Empty outside the table.
std::string CellText(const Project& project, Table t, int column, int row);

}  // namespace brevon
