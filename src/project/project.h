#pragma once
// The project: eight token properties and three tables held as cell texts,
// read and written only through the row codecs, resized only by RebuildTables.
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "common/result.h"
#include "project/text_grid.h"
#include "token/session.h"

namespace brevon {

struct TokenProperties {
    uint32_t OwnerID = 0;
    uint32_t NVMemorySize = 0;
    uint32_t RamSize = 0;
    uint32_t ProtectMemorySize = 0;
    uint32_t PasswordTableSize = 0;
    uint32_t BitsPerPassword = 0;
    uint32_t CounterTableSize = 0;
    uint32_t BitsPerCounter = 0;

    // Index 0-7 in the fixed order above (the library's and the file's order).
    uint32_t& operator[](size_t i);
    uint32_t operator[](size_t i) const;
    bool operator==(const TokenProperties&) const = default;
};

TokenProperties DefaultProperties(uint32_t ownerId);

// Text of property i's value label: "0x%08X" for OwnerID, "%lu" for the others.
std::string PropertyLabelText(const TokenProperties& props, size_t i);
inline constexpr const char* kUnknownPropertyText = "???";  // before the first project

// Maximum of the encrypted counter read's password-number spin edit.
inline uint32_t PasswordNumberMaximum(const TokenProperties& props) {
    return props.PasswordTableSize == 0 ? 0 : props.PasswordTableSize - 1;
}

// Largest table the row codecs can address (8-bit entry index, header row 0).
inline constexpr uint32_t kMaxTableEntries = 255;
// Empty when the sizes fit, else a message naming the table that is too large.
Result CheckTableSizes(const TokenProperties& props);

enum class Table { Passwords, Memory, Counters };

// Grid rows for a table of `size` entries: size + 1, but 2 for 0 and 1 (a grid
// keeps one data row under its fixed header).
int TableRowCount(uint32_t size);

// Column widths in pixels and header texts, for the views.
inline constexpr int kPassColumnWidths[4] = {30, 100, 100, 385};
inline constexpr int kMemColumnWidths[3] = {30, 45, 385};
inline constexpr int kCntColumnWidths[4] = {30, 100, 100, 65};
inline constexpr int kDefaultColumnWidth = 20;
inline constexpr int kDefaultRowHeight = 20;

class Project final : public PasswordTableView {
public:
    Project();

    TokenProperties properties;  // ProjectProperties
    uint32_t targetID = 0;       // TargetID shared by the New, Format and Program dialogs

    TextGrid passGrid;  // columns: Nr., 1-bajt konf., 2-bajt konf., Hasło
    TextGrid memGrid;   // columns: Nr., Prot., Zawartość
    TextGrid cntGrid;   // columns: Nr., 1-bajt konf., 2-bajt konf., Licznik

    bool exists() const { return properties.OwnerID != 0; }

    TextGrid& grid(Table t);
    const TextGrid& grid(Table t) const;

    void SetPassRow(uint8_t index, const uint8_t key[16], uint8_t config1, uint8_t config2);
    void GetPassRow(uint8_t index, uint8_t key[16], uint8_t& config1, uint8_t& config2) const override;
    void SetMemRow(uint8_t index, const uint8_t data[16], uint8_t locked);
    void GetMemRow(uint8_t index, uint8_t data[16], uint8_t& locked) const;
    void SetCntRow(uint8_t index, uint16_t value, uint8_t config1, uint8_t config2);
    void GetCntRow(uint8_t index, uint32_t& value, uint8_t& config1, uint8_t& config2) const;

    // Shows the properties and rebuilds all three tables in their empty-entry forms.
    // Expects sizes that passed CheckTableSizes; larger ones are cut to what the
    // codecs can address rather than allocating rows nobody can reach.
    void RebuildTables();

    uint32_t OwnerID() const override { return properties.OwnerID; }
    uint32_t PasswordTableSize() const override { return properties.PasswordTableSize; }

    // Hooks for the editors (row-selection handlers) and the property labels;
    // the GUI sets them, headless users may leave them empty.
    std::function<void(Table)> onRowSelectionRefresh;
    std::function<void()> onPropertiesShown;
    // After every change of the content (a row writer, a rebuild); the
    // document follows its modified state through it.
    std::function<void()> onContentChanged;

private:
    void refresh(Table t);
};

}  // namespace brevon
