#pragma once
#ifndef BREVON_LAYER_USES_PROJECT
#error "this target's layer may not use project/ (cmake/BrevonLayers.cmake)"
#endif
// The project: eight token properties and three tables of typed entries,
// resized only by RebuildTables. Plain data with value semantics; the
// ProjectModel (project_model.h) writes through to it and tells observers.
// How the entries look in the grids is cell_format.h's business; the GUI's
// table models live in src/ui.
#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "frame/table_entries.h"
#include "platform/secure.h"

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

// Largest table the row codecs can address (8-bit entry index; entry 255
// would be the grid's header row).
inline constexpr uint32_t kMaxTableEntries = 255;
// Empty when the sizes fit, else a message naming the table that is too large.
Result CheckTableSizes(const TokenProperties& props);

enum class Table { Passwords, Memory, Counters };

// Entries a table of `size` keeps: its entries up to kMaxTableEntries, but
// never fewer than one (the grid keeps one row under its header, and an empty
// table keeps that row's entry as it was).
uint32_t StoredEntries(uint32_t size);

// Sixteen bytes of a key or a sector. Wiped where they lie when they go (a
// table shrinks, a vector moves its entries, the project is destroyed), and
// overwritten in place when a new value is assigned.
using WipedBlock = platform::SecureBlock;

// PasswordEntry and CounterEntry (token/table_entries.h) are the rows of the
// other two tables.
struct MemorySector {
    WipedBlock data;
    bool locked = false;    // only ever set on a lockable sector
    bool lockable = false;  // inside the protected area when last written or rebuilt
    bool operator==(const MemorySector&) const = default;
};

// One entry with its cell form: what an editor's change replaces and an undo
// puts back. closingBlank: the value was last written by a row writer or an
// editor, whose cell text ends with a blank, rather than left by a rebuild
// (for counters: by an editor; the counter writer adds none). It changes no
// value, only the cell's text.
struct EntryState {
    std::variant<PasswordEntry, MemorySector, CounterEntry> value;
    bool closingBlank = false;
    bool operator==(const EntryState&) const = default;
    // The same value, whatever the cell form.
    bool sameValue(const EntryState& other) const { return value == other.value; }
};

// Whole-table change in the observers' notices (project_model.h).
inline constexpr int kWholeTable = -1;

// Plain data: a copy is a whole, independent project. Who hears of a change
// is the business of the ProjectModel that writes through to it.
class Project final {
public:
    Project();

    // ProjectProperties. Set alone, they change no table: RebuildTables follows.
    const TokenProperties& properties() const { return properties_; }
    void setProperties(const TokenProperties& props) { properties_ = props; }
    bool exists() const { return properties_.OwnerID != 0; }

    // The entries, StoredEntries(size) of each after a rebuild; entry i is grid row i + 1.
    const std::vector<PasswordEntry>& passwords() const { return passwords_; }
    const std::vector<MemorySector>& memory() const { return memory_; }
    const std::vector<CounterEntry>& counters() const { return counters_; }
    uint32_t entryCount(Table t) const;
    // The cell form of an entry (see EntryState); false outside the table.
    bool closingBlank(Table t, uint32_t entry) const;

    // One entry with its cell form; an empty entry of the table's kind outside it.
    EntryState entryState(Table t, uint32_t entry) const;
    // Replaces one entry; false (nothing written) outside the table or for a
    // value of another table's kind. A sector outside the protected area is
    // never locked.
    bool setEntryState(Table t, uint32_t entry, const EntryState& state);

    // The row codecs. A sector outside the protected area is never locked.
    // An entry outside the table reads as an unfilled grid row always did
    // (bytes 0xFF, flags clear); a write there changes nothing.
    void SetPassRow(uint8_t index, const uint8_t key[16], uint8_t config1, uint8_t config2);
    void GetPassRow(uint8_t index, uint8_t key[16], uint8_t& config1, uint8_t& config2) const;
    void SetMemRow(uint8_t index, const uint8_t data[16], uint8_t locked);
    void GetMemRow(uint8_t index, uint8_t data[16], uint8_t& locked) const;
    void SetCntRow(uint8_t index, uint16_t value, uint8_t config1, uint8_t config2);
    void GetCntRow(uint8_t index, uint32_t& value, uint8_t& config1, uint8_t& config2) const;

    // Rebuilds all three tables from the properties in their empty-entry
    // forms: zero values and configurations, sectors below ProtectMemorySize
    // lockable and unlocked. Expects sizes that passed CheckTableSizes; larger
    // ones are cut to what the codecs can address.
    void RebuildTables();

    bool operator==(const Project&) const = default;

private:
    std::vector<uint8_t>& blanks(Table t) { return closingBlank_[static_cast<size_t>(t)]; }
    const std::vector<uint8_t>& blanks(Table t) const { return closingBlank_[static_cast<size_t>(t)]; }

    TokenProperties properties_;
    std::vector<PasswordEntry> passwords_;
    std::vector<MemorySector> memory_;
    std::vector<CounterEntry> counters_;
    // Each table's cell forms, entry by entry (Table order).
    std::array<std::vector<uint8_t>, 3> closingBlank_;
};

}  // namespace brevon
