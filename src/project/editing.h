#pragma once
// The rules of the editors beside the three tables, free of widgets: how a
// row's cells become editor contents, when an editor's text is acceptable,
// and what it writes back.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brevon::editing {

inline constexpr int kBlockPairs = 16;   // password and sector editors
inline constexpr int kCounterPairs = 2;  // counter editor

// The editor text of a value cell: characters 3i and 3i+1 for each pair, the
// separators dropped. Characters missing from a short cell read as spaces.
std::string EditorTextFromCell(std::string_view cell, int pairs);

// Acceptable editor text: exactly 2n characters, every one a hex digit.
bool IsValidEditorText(std::string_view text, int pairs);

// The value cell for an accepted editor text: each pair followed by one space.
std::string CellTextFromEditor(std::string_view text, int pairs);

// A configuration cell shorter than eight characters is replaced before use.
bool NeedsConfigReset(std::string_view cell);

// Write-lock box as a memory row's lock cell shows it: enabled unless the
// sector lies outside the protected area, checked only for "Prot.".
struct LockBoxState {
    bool enabled = false;
    bool checked = false;
};
LockBoxState LockBoxFromCell(std::string_view cell);
std::string LockCellFromBox(bool enabled, bool checked);

// The encrypt/decrypt panel's input field: 32 hex digits without separators.
std::optional<std::array<uint8_t, 16>> ParseHexBlockText(std::string_view text);
std::string FormatHexBlockText(const std::array<uint8_t, 16>& block);

}  // namespace brevon::editing
