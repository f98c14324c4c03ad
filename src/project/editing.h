#pragma once
#ifndef BREVON_LAYER_USES_PROJECT
#error "this target's layer may not use project/ (cmake/BrevonLayers.cmake)"
#endif
// The rules of the editors beside the three tables, free of widgets: what an
// entry shows in its editors, when an editor's text is acceptable, and what
// it writes back into the entry. The With... functions only work out the new
// entry (the GUI hands it to the document, which may keep it for undo); the
// Set... functions write it through a model straight away.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "project/project.h"
#include "project/project_model.h"

namespace brevon::editing {

inline constexpr int kBlockPairs = 16;   // password and sector editors
inline constexpr int kCounterPairs = 2;  // counter editor

// Hex digit pairs a table's value editor holds.
int ValuePairs(Table t);

// The value editor's text for an entry: two hex digits per byte (a counter
// high byte first), no separators. Empty outside the table.
std::string EditorText(const Project& project, Table t, uint32_t entry);

// Acceptable editor text: exactly 2n characters, every one a hex digit.
bool IsValidEditorText(std::string_view text, int pairs);

// The entry with an acceptable editor text as its value, the cell then in the
// editor's form (each pair followed by one blank). Nothing for a text that is
// not acceptable or an entry outside the table.
std::optional<EntryState> WithEditorValue(const Project& project, Table t, uint32_t entry, std::string_view text);
// WithEditorValue written; false, and nothing written, when it gives nothing.
bool SetValueFromEditor(ProjectModel& model, Table t, uint32_t entry, std::string_view text);

// The two configuration bytes of a password or counter entry (zero outside),
// and the entry with new ones from the sixteen boxes (nothing for a sector or
// an entry outside the table).
std::array<uint8_t, 2> EntryConfig(const Project& project, Table t, uint32_t entry);
std::optional<EntryState> WithConfig(const Project& project, Table t, uint32_t entry, uint8_t config1,
                                     uint8_t config2);
void SetEntryConfig(ProjectModel& model, Table t, uint32_t entry, uint8_t config1, uint8_t config2);

// Write-lock box of a memory entry: enabled unless the sector lies outside
// the protected area, checked only for a locked sector.
struct LockBoxState {
    bool enabled = false;
    bool checked = false;
};
LockBoxState LockBoxOf(const Project& project, uint32_t entry);
// The box written back: a disabled box leaves the sector outside the area.
std::optional<EntryState> WithLockFromBox(const Project& project, uint32_t entry, bool enabled, bool checked);
void SetLockFromBox(ProjectModel& model, uint32_t entry, bool enabled, bool checked);

// The encrypt/decrypt panel's input field: 32 hex digits without separators.
std::optional<std::array<uint8_t, 16>> ParseHexBlockText(std::string_view text);
std::string FormatHexBlockText(const std::array<uint8_t, 16>& block);

}  // namespace brevon::editing
