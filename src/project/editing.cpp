#include "project/editing.h"

#include "project/cell_format.h"

namespace brevon::editing {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool IsHex(char c) { return HexValue(c) != 0xFF; }

}  // namespace

std::string EditorTextFromCell(std::string_view cell, int pairs) {
    std::string text;
    text.reserve(static_cast<size_t>(pairs) * 2);
    for (size_t i = 0; i < static_cast<size_t>(pairs); ++i) {
        for (size_t k = 3 * i; k < 3 * i + 2; ++k) text += k < cell.size() ? cell[k] : ' ';
    }
    return text;
}

bool IsValidEditorText(std::string_view text, int pairs) {
    if (text.size() != static_cast<size_t>(pairs) * 2) return false;
    for (char c : text)
        if (!IsHex(c)) return false;
    return true;
}

std::string CellTextFromEditor(std::string_view text, int pairs) {
    std::string cell;
    cell.reserve(static_cast<size_t>(pairs) * 3);
    for (size_t i = 0; i < static_cast<size_t>(pairs) && 2 * i + 1 < text.size(); ++i) {
        cell += text[2 * i];
        cell += text[2 * i + 1];
        cell += ' ';
    }
    return cell;
}

bool NeedsConfigReset(std::string_view cell) { return cell.size() < 8; }

LockBoxState LockBoxFromCell(std::string_view cell) {
    LockBoxState state;
    state.enabled = !cell.empty() && cell[0] != ' ';
    state.checked = !cell.empty() && ParseLock(cell);
    return state;
}

std::string LockCellFromBox(bool enabled, bool checked) {
    if (!enabled) return kNotLockableText;
    return checked ? kLockedText : kUnlockedText;
}

std::optional<std::array<uint8_t, 16>> ParseHexBlockText(std::string_view text) {
    if (!IsValidEditorText(text, 16)) return std::nullopt;
    std::array<uint8_t, 16> block{};
    for (size_t k = 0; k < 16; ++k)
        block[k] = static_cast<uint8_t>((HexValue(text[2 * k]) << 4) | HexValue(text[2 * k + 1]));
    return block;
}

std::string FormatHexBlockText(const std::array<uint8_t, 16>& block) {
    std::string text;
    for (uint8_t b : block) {
        text += kHexDigits[b >> 4];
        text += kHexDigits[b & 0x0F];
    }
    return text;
}

}  // namespace brevon::editing
