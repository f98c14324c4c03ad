#include "project/cell_format.h"

#include <cstdio>

#include "platform/text_codec.h"

namespace brevon {

std::string FormatBlock(const uint8_t bytes[16]) {
    return HexEncode(std::span<const uint8_t>(bytes, 16), "", " ");
}

std::string FormatConfig(uint8_t value) {
    std::string s(8, '-');
    for (int i = 0; i < 8; ++i)
        if (value & (1u << i)) s[static_cast<size_t>(i)] = static_cast<char>('0' + i);
    return s;
}

std::string FormatCounter(uint16_t value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%02X %02X", (value >> 8) & 0xFF, value & 0xFF);
    return buffer;
}

std::string FormatIndex(int index) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%2d", index);
    return buffer;
}

int TableColumnCount(Table t) { return static_cast<int>(ColumnWidths(t).size()); }

std::span<const int> ColumnWidths(Table t) {
    switch (t) {
        case Table::Passwords: return kPassColumnWidths;
        case Table::Memory: return kMemColumnWidths;
        case Table::Counters: break;
    }
    return kCntColumnWidths;
}

namespace {

// Each caption array needs as many items as its table's width array, since CellText checks the
// column only against TableColumnCount.
constexpr const char* kPassCaptions[4] = {"Nr.", "1-bajt konf.", "2-bajt konf.", "Hasło"};
constexpr const char* kMemCaptions[3] = {"Nr.", "Prot.", "Zawartość"};
constexpr const char* kCntCaptions[4] = {"Nr.", "1-bajt konf.", "2-bajt konf.", "Licznik"};

// A rebuilt block has no closing blank; a written one does.
std::string BlockText(const WipedBlock& block, bool closingBlank) {
    std::string s = FormatBlock(block.data());
    if (!closingBlank) s.pop_back();
    return s;
}

std::string PassCell(const PasswordEntry& e, bool closingBlank, int column) {
    switch (column) {
        case 1: return FormatConfig(e.config1);
        case 2: return FormatConfig(e.config2);
        case 3: return BlockText(e.key, closingBlank);
        default: return {};
    }
}

std::string MemCell(const MemorySector& s, bool closingBlank, int column) {
    switch (column) {
        case 1: return !s.lockable ? kNotLockableText : s.locked ? kLockedText : kUnlockedText;
        case 2: return BlockText(s.data, closingBlank);
        default: return {};
    }
}

std::string CntCell(const CounterEntry& e, bool closingBlank, int column) {
    switch (column) {
        case 1: return FormatConfig(e.config1);
        case 2: return FormatConfig(e.config2);
        case 3: return closingBlank ? FormatCounter(e.value) + " " : FormatCounter(e.value);
        default: return {};
    }
}

}  // namespace

std::string CellText(const Project& project, Table t, int column, int row) {
    if (column < 0 || column >= TableColumnCount(t) || row < 0) return {};
    if (row == 0) {
        const auto index = static_cast<size_t>(column);
        return t == Table::Passwords ? kPassCaptions[index] : t == Table::Memory ? kMemCaptions[index] : kCntCaptions[index];
    }
    const auto entry = static_cast<uint32_t>(row - 1);
    if (entry >= project.entryCount(t)) return {};
    if (column == 0) return FormatIndex(row - 1);
    const bool blank = project.closingBlank(t, entry);
    switch (t) {
        case Table::Passwords: return PassCell(project.passwords()[entry], blank, column);
        case Table::Memory: return MemCell(project.memory()[entry], blank, column);
        case Table::Counters: break;
    }
    return CntCell(project.counters()[entry], blank, column);
}

}  // namespace brevon
