#include "project/project.h"

#include <cassert>
#include <cstdio>

#include "platform/platform.h"

namespace brevon {

namespace {

using PropertyMember = uint32_t TokenProperties::*;
// The position here is the index operator[] takes, so it must match the order of the token's
// property array, which is copied in by index. Index 0 must stay OwnerID, which PropertyLabelText
// prints in hex.
constexpr PropertyMember kPropertyOrder[8] = {
    &TokenProperties::OwnerID,           &TokenProperties::NVMemorySize,      &TokenProperties::RamSize,
    &TokenProperties::ProtectMemorySize, &TokenProperties::PasswordTableSize, &TokenProperties::BitsPerPassword,
    &TokenProperties::CounterTableSize,  &TokenProperties::BitsPerCounter,
};

std::string TooLarge(MessageId table, const char* name, uint32_t size) {
    return FormatMessage(MessageId::TableTooLarge, std::string(MessageText(table)).c_str(), name,
                         static_cast<unsigned long>(size), static_cast<unsigned long>(kMaxTableEntries));
}

}  // namespace

uint32_t& TokenProperties::operator[](size_t i) {
    // The assert vanishes under NDEBUG, so callers must keep i below 8 themselves.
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
    // Equal to NVMemorySize, so RebuildTables makes all 16 sectors lockable.
    p.ProtectMemorySize = 16;
    p.PasswordTableSize = 8;
    p.BitsPerPassword = 15;
    p.CounterTableSize = 8;
    p.BitsPerCounter = 10;
    return p;
}

std::string PropertyLabelText(const TokenProperties& props, size_t i) {
    // Both forms need at most 10 characters and the terminator: "0xFFFFFFFF" or "4294967295".
    char buffer[16];
    if (i == 0)
        std::snprintf(buffer, sizeof buffer, "0x%08X", props.OwnerID);
    else
        std::snprintf(buffer, sizeof buffer, "%lu", static_cast<unsigned long>(props[i]));
    return buffer;
}

// Checking goes on after the first table that is too large, so one message can name several,
// joined by line breaks. A size equal to kMaxTableEntries passes.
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

// Clamps to 1 through kMaxTableEntries, so entry 0 exists even for a table of size 0.
uint32_t StoredEntries(uint32_t size) {
    if (size == 0) return 1;
    return size < kMaxTableEntries ? size : kMaxTableEntries;
}

namespace {

// What a grid row outside the table gave its readers: hex digits that were
// not there read as 0xFF, flags as clear.
constexpr uint8_t kMissingByte = 0xFF;
// The same value ParseCounter makes of four missing digits: 255 * 4369 = 0x10FFEF. It exceeds 16
// bits, so it cannot be mistaken for a stored counter.
constexpr uint32_t kMissingCounter = ((0xFFu * 16 + 0xFF) * 16 + 0xFF) * 16 + 0xFF;

void FillMissing(uint8_t bytes[16]) {
    for (int i = 0; i < 16; ++i) bytes[i] = kMissingByte;
}

// Entries [0, filled) back in their empty form; the table keeps `stored`
// entries. Entries past `filled` (only the one entry of an empty table) stay.
template <typename Entry, typename Empty>
void Rebuild(std::vector<Entry>& entries, std::vector<uint8_t>& blanks, uint32_t size, Empty empty) {
    const uint32_t stored = StoredEntries(size);
    const uint32_t filled = size < kMaxTableEntries ? size : kMaxTableEntries;
    entries.resize(stored);
    blanks.resize(stored, 0);
    for (uint32_t i = 0; i < filled; ++i) {
        entries[i] = empty(i);
        blanks[i] = 0;
    }
}

}  // namespace

Project::Project() : passwords_(1), memory_(1), counters_(1) {
    // One empty entry per table; sector 0 is not lockable until a project says so.
    for (auto& b : closingBlank_) b.assign(1, 0);
}

uint32_t Project::entryCount(Table t) const {
    switch (t) {
        case Table::Passwords: return static_cast<uint32_t>(passwords_.size());
        case Table::Memory: return static_cast<uint32_t>(memory_.size());
        case Table::Counters: break;
    }
    return static_cast<uint32_t>(counters_.size());
}

bool Project::closingBlank(Table t, uint32_t entry) const {
    const std::vector<uint8_t>& b = blanks(t);
    return entry < b.size() && b[entry] != 0;
}

EntryState Project::entryState(Table t, uint32_t entry) const {
    EntryState state;
    state.closingBlank = closingBlank(t, entry);
    switch (t) {
        case Table::Passwords:
            state.value = entry < passwords_.size() ? passwords_[entry] : PasswordEntry{};
            break;
        case Table::Memory:
            state.value = entry < memory_.size() ? memory_[entry] : MemorySector{};
            break;
        case Table::Counters:
            state.value = entry < counters_.size() ? counters_[entry] : CounterEntry{};
            break;
    }
    return state;
}

bool Project::setEntryState(Table t, uint32_t entry, const EntryState& state) {
    if (entry >= entryCount(t)) return false;
    switch (t) {
        case Table::Passwords: {
            const auto* value = std::get_if<PasswordEntry>(&state.value);
            if (value == nullptr) return false;
            passwords_[entry] = *value;
            break;
        }
        case Table::Memory: {
            const auto* value = std::get_if<MemorySector>(&state.value);
            if (value == nullptr) return false;
            memory_[entry] = *value;
            memory_[entry].locked = value->lockable && value->locked;
            break;
        }
        case Table::Counters: {
            const auto* value = std::get_if<CounterEntry>(&state.value);
            if (value == nullptr) return false;
            counters_[entry] = *value;
            break;
        }
    }
    blanks(t)[entry] = state.closingBlank ? 1 : 0;
    return true;
}

void Project::SetPassRow(uint8_t index, const uint8_t key[16], uint8_t config1, uint8_t config2) {
    if (index >= passwords_.size()) return;
    PasswordEntry& e = passwords_[index];
    e.key.assign(key);
    e.config1 = config1;
    e.config2 = config2;
    blanks(Table::Passwords)[index] = 1;
}

void Project::GetPassRow(uint8_t index, uint8_t key[16], uint8_t& config1, uint8_t& config2) const {
    if (index >= passwords_.size()) {
        FillMissing(key);
        config1 = config2 = 0;
        return;
    }
    const PasswordEntry& e = passwords_[index];
    for (size_t i = 0; i < 16; ++i) key[i] = e.key[i];
    config1 = e.config1;
    config2 = e.config2;
}

void Project::SetMemRow(uint8_t index, const uint8_t data[16], uint8_t locked) {
    if (index >= memory_.size()) return;
    MemorySector& s = memory_[index];
    s.data.assign(data);
    // Compared in 32 bits so that every ProtectMemorySize agrees with RebuildTables
    // (an 8-bit ProtectMemorySize + 1 would wrap at 255 and unprotect everything).
    s.lockable = uint32_t{index} < properties_.ProtectMemorySize;
    s.locked = s.lockable && locked != 0;
    blanks(Table::Memory)[index] = 1;
}

void Project::GetMemRow(uint8_t index, uint8_t data[16], uint8_t& locked) const {
    if (index >= memory_.size()) {
        FillMissing(data);
        locked = 0;
        return;
    }
    const MemorySector& s = memory_[index];
    for (size_t i = 0; i < 16; ++i) data[i] = s.data[i];
    locked = s.locked ? 1 : 0;
}

void Project::SetCntRow(uint8_t index, uint16_t value, uint8_t config1, uint8_t config2) {
    if (index >= counters_.size()) return;
    CounterEntry& e = counters_[index];
    e.value = value;
    e.config1 = config1;
    e.config2 = config2;
    blanks(Table::Counters)[index] = 0;
}

void Project::GetCntRow(uint8_t index, uint32_t& value, uint8_t& config1, uint8_t& config2) const {
    if (index >= counters_.size()) {
        value = kMissingCounter;
        config1 = config2 = 0;
        return;
    }
    const CounterEntry& e = counters_[index];
    value = e.value;
    config1 = e.config1;
    config2 = e.config2;
}

void Project::RebuildTables() {
    Rebuild(passwords_, blanks(Table::Passwords), properties_.PasswordTableSize,
            [](uint32_t) { return PasswordEntry{}; });
    const uint32_t protect = properties_.ProtectMemorySize;
    Rebuild(memory_, blanks(Table::Memory), properties_.NVMemorySize, [protect](uint32_t i) {
        MemorySector s;
        s.lockable = i < protect;
        return s;
    });
    Rebuild(counters_, blanks(Table::Counters), properties_.CounterTableSize,
            [](uint32_t) { return CounterEntry{}; });
}

}  // namespace brevon
