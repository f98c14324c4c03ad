#include "project/project.h"

#include <cassert>
#include <cstdio>

#include "project/cell_format.h"

namespace brevon {

namespace {

using PropertyMember = uint32_t TokenProperties::*;
constexpr PropertyMember kPropertyOrder[8] = {
    &TokenProperties::OwnerID,           &TokenProperties::NVMemorySize,      &TokenProperties::RamSize,
    &TokenProperties::ProtectMemorySize, &TokenProperties::PasswordTableSize, &TokenProperties::BitsPerPassword,
    &TokenProperties::CounterTableSize,  &TokenProperties::BitsPerCounter,
};

// Entry index -> grid row, in 8 bits as the codecs address it: entry 254 is
// row 255, and entry 255 would wrap to the header, which is why tables stop
// at kMaxTableEntries.
int RowOf(uint8_t index) { return static_cast<uint8_t>(index + 1); }

// Rows a rebuild fills: the table's entries, never more than the codecs reach.
int FilledRows(uint32_t size) { return static_cast<int>(size < kMaxTableEntries ? size : kMaxTableEntries); }

std::string TooLarge(MessageId table, const char* name, uint32_t size) {
    return FormatMessage(MessageId::TableTooLarge, std::string(MessageText(table)).c_str(), name,
                         static_cast<unsigned long>(size), static_cast<unsigned long>(kMaxTableEntries));
}

}  // namespace

uint32_t& TokenProperties::operator[](size_t i) {
    assert(i < 8);
    return this->*kPropertyOrder[i];
}

uint32_t TokenProperties::operator[](size_t i) const {
    assert(i < 8);
    return this->*kPropertyOrder[i];
}

TokenProperties DefaultProperties(uint32_t ownerId) {
    TokenProperties p;
    p.OwnerID = ownerId;
    p.NVMemorySize = 16;
    p.RamSize = 1;
    p.ProtectMemorySize = 16;
    p.PasswordTableSize = 8;
    p.BitsPerPassword = 15;
    p.CounterTableSize = 8;
    p.BitsPerCounter = 10;
    return p;
}

std::string PropertyLabelText(const TokenProperties& props, size_t i) {
    char buffer[16];
    if (i == 0)
        std::snprintf(buffer, sizeof buffer, "0x%08X", props.OwnerID);
    else
        std::snprintf(buffer, sizeof buffer, "%lu", static_cast<unsigned long>(props[i]));
    return buffer;
}

Result CheckTableSizes(const TokenProperties& props) {
    std::string message;
    auto check = [&message](MessageId table, const char* name, uint32_t size) {
        if (size <= kMaxTableEntries) return;
        if (!message.empty()) message += "\n";
        message += TooLarge(table, name, size);
    };
    check(MessageId::MemoryTableName, "NVMemorySize", props.NVMemorySize);
    check(MessageId::PasswordTableName, "PasswordTableSize", props.PasswordTableSize);
    check(MessageId::CounterTableName, "CounterTableSize", props.CounterTableSize);
    if (message.empty()) return {};
    return Result::Fail(MessageId::TableTooLarge, std::move(message));
}

int TableRowCount(uint32_t size) { return size <= 1 ? 2 : FilledRows(size) + 1; }

Project::Project() : passGrid(4, 2), memGrid(3, 2), cntGrid(4, 2) {
    const std::string zero = kZeroBlockText;

    passGrid.setCell(0, 0, "Nr.");
    passGrid.setCell(1, 0, "1-bajt konf.");
    passGrid.setCell(2, 0, "2-bajt konf.");
    passGrid.setCell(3, 0, "Hasło");
    passGrid.setCell(0, 1, FormatIndex(0));
    passGrid.setCell(1, 1, kEmptyConfigText);
    passGrid.setCell(2, 1, kEmptyConfigText);
    passGrid.setCell(3, 1, zero);
    passGrid.setSelectedRow(1);

    memGrid.setCell(0, 0, "Nr.");
    memGrid.setCell(1, 0, "Prot.");
    memGrid.setCell(2, 0, "Zawartość");
    memGrid.setCell(0, 1, FormatIndex(0));
    memGrid.setCell(1, 1, kNotLockableText);
    memGrid.setCell(2, 1, zero);
    memGrid.setSelectedRow(1);

    cntGrid.setCell(0, 0, "Nr.");
    cntGrid.setCell(1, 0, "1-bajt konf.");
    cntGrid.setCell(2, 0, "2-bajt konf.");
    cntGrid.setCell(3, 0, "Licznik");
    cntGrid.setCell(0, 1, FormatIndex(0));
    cntGrid.setCell(1, 1, kEmptyConfigText);
    cntGrid.setCell(2, 1, kEmptyConfigText);
    cntGrid.setCell(3, 1, kZeroCounterText);
    cntGrid.setSelectedRow(1);
    // The hooks are still empty here; the GUI refreshes its editors once it has set them.
}

TextGrid& Project::grid(Table t) {
    switch (t) {
        case Table::Passwords: return passGrid;
        case Table::Memory: return memGrid;
        case Table::Counters: break;
    }
    return cntGrid;
}

const TextGrid& Project::grid(Table t) const { return const_cast<Project*>(this)->grid(t); }

void Project::refresh(Table t) {
    if (onRowSelectionRefresh) onRowSelectionRefresh(t);
    if (onContentChanged) onContentChanged();
}

void Project::SetPassRow(uint8_t index, const uint8_t key[16], uint8_t config1, uint8_t config2) {
    const int row = RowOf(index);
    passGrid.setCell(3, row, FormatBlock(key));
    passGrid.setCell(1, row, FormatConfig(config1));
    passGrid.setCell(2, row, FormatConfig(config2));
    refresh(Table::Passwords);
}

void Project::GetPassRow(uint8_t index, uint8_t key[16], uint8_t& config1, uint8_t& config2) const {
    const int row = RowOf(index);
    ParseBlock(passGrid.cell(3, row), key);
    config1 = ParseConfig(passGrid.cell(1, row));
    config2 = ParseConfig(passGrid.cell(2, row));
}

void Project::SetMemRow(uint8_t index, const uint8_t data[16], uint8_t locked) {
    const int row = RowOf(index);
    memGrid.setCell(2, row, FormatBlock(data));
    // Compared in 32 bits so that every ProtectMemorySize agrees with RebuildTables
    // (an 8-bit ProtectMemorySize + 1 would wrap at 255 and unprotect everything).
    const bool lockable = uint32_t{index} < properties.ProtectMemorySize;
    memGrid.setCell(1, row, lockable ? (locked ? kLockedText : kUnlockedText) : kNotLockableText);
    refresh(Table::Memory);
}

void Project::GetMemRow(uint8_t index, uint8_t data[16], uint8_t& locked) const {
    const int row = RowOf(index);
    ParseBlock(memGrid.cell(2, row), data);
    locked = ParseLock(memGrid.cell(1, row)) ? 1 : 0;
}

void Project::SetCntRow(uint8_t index, uint16_t value, uint8_t config1, uint8_t config2) {
    const int row = RowOf(index);
    cntGrid.setCell(3, row, FormatCounter(value));
    cntGrid.setCell(1, row, FormatConfig(config1));
    cntGrid.setCell(2, row, FormatConfig(config2));
    refresh(Table::Counters);
}

void Project::GetCntRow(uint8_t index, uint32_t& value, uint8_t& config1, uint8_t& config2) const {
    const int row = RowOf(index);
    value = ParseCounter(cntGrid.cell(3, row));
    config1 = ParseConfig(cntGrid.cell(1, row));
    config2 = ParseConfig(cntGrid.cell(2, row));
}

void Project::RebuildTables() {
    // The labels and the spin limit come from the properties alone.
    if (onPropertiesShown) onPropertiesShown();

    const std::string zero = kZeroBlockText;

    passGrid.setRowCount(TableRowCount(properties.PasswordTableSize));
    for (int r = 1; r <= FilledRows(properties.PasswordTableSize); ++r) {
        passGrid.setCell(0, r, FormatIndex(r - 1));
        passGrid.setCell(1, r, kEmptyConfigText);
        passGrid.setCell(2, r, kEmptyConfigText);
        passGrid.setCell(3, r, zero);
    }
    passGrid.setSelectedRow(1);
    refresh(Table::Passwords);

    memGrid.setRowCount(TableRowCount(properties.NVMemorySize));
    for (int r = 1; r <= FilledRows(properties.NVMemorySize); ++r) {
        memGrid.setCell(0, r, FormatIndex(r - 1));
        memGrid.setCell(1, r, static_cast<uint32_t>(r) <= properties.ProtectMemorySize ? kUnlockedText : kNotLockableText);
        memGrid.setCell(2, r, zero);
    }
    memGrid.setSelectedRow(1);
    refresh(Table::Memory);

    cntGrid.setRowCount(TableRowCount(properties.CounterTableSize));
    for (int r = 1; r <= FilledRows(properties.CounterTableSize); ++r) {
        cntGrid.setCell(0, r, FormatIndex(r - 1));
        cntGrid.setCell(1, r, kEmptyConfigText);
        cntGrid.setCell(2, r, kEmptyConfigText);
        cntGrid.setCell(3, r, kZeroCounterText);
    }
    cntGrid.setSelectedRow(1);
    refresh(Table::Counters);
}

}  // namespace brevon
