#include "project/editing.h"

#include "platform/text_codec.h"
#include "project/cell_format.h"

namespace brevon::editing {
namespace {

// Pairs of an acceptable text into bytes.
void ParsePairs(std::string_view text, size_t pairs, uint8_t* out) { (void)HexDecode(text, std::span(out, pairs)); }

}  // namespace

int ValuePairs(Table t) { return t == Table::Counters ? kCounterPairs : kBlockPairs; }

std::string EditorText(const Project& project, Table t, uint32_t entry) {
    if (entry >= project.entryCount(t)) return {};
    std::string text;
    text.reserve(32);
    switch (t) {
        case Table::Passwords:
            for (uint8_t b : project.passwords()[entry].key) AppendHex(text, b);
            break;
        case Table::Memory:
            for (uint8_t b : project.memory()[entry].data) AppendHex(text, b);
            break;
        case Table::Counters:
            // High byte first, the order SetValueFromEditor reads: 0x1234 gives "1234".
            AppendHex(text, static_cast<uint8_t>(project.counters()[entry].value >> 8));
            AppendHex(text, static_cast<uint8_t>(project.counters()[entry].value & 0xFF));
            break;
    }
    return text;
}

bool IsValidEditorText(std::string_view text, int pairs) {
    if (text.size() != static_cast<size_t>(pairs) * 2) return false;
    for (char c : text)
        if (!IsHexDigit(c)) return false;
    return true;
}

std::optional<EntryState> WithEditorValue(const Project& project, Table t, uint32_t entry, std::string_view text) {
    if (entry >= project.entryCount(t) || !IsValidEditorText(text, ValuePairs(t))) return std::nullopt;
    EntryState state = project.entryState(t, entry);
    state.closingBlank = true;
    switch (t) {
        case Table::Passwords:
            ParsePairs(text, kBlockPairs, std::get<PasswordEntry>(state.value).key.data());
            break;
        case Table::Memory:
            ParsePairs(text, kBlockPairs, std::get<MemorySector>(state.value).data.data());
            break;
        case Table::Counters: {
            uint8_t bytes[2];
            ParsePairs(text, kCounterPairs, bytes);
            std::get<CounterEntry>(state.value).value = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
            break;
        }
    }
    return state;
}

bool SetValueFromEditor(ProjectModel& model, Table t, uint32_t entry, std::string_view text) {
    const std::optional<EntryState> state = WithEditorValue(model.project(), t, entry, text);
    return state && model.setEntryState(t, entry, *state);
}

std::array<uint8_t, 2> EntryConfig(const Project& project, Table t, uint32_t entry) {
    if (entry >= project.entryCount(t)) return {};
    if (t == Table::Passwords) return {project.passwords()[entry].config1, project.passwords()[entry].config2};
    if (t == Table::Counters) return {project.counters()[entry].config1, project.counters()[entry].config2};
    return {};
}

std::optional<EntryState> WithConfig(const Project& project, Table t, uint32_t entry, uint8_t config1,
                                     uint8_t config2) {
    if (entry >= project.entryCount(t) || t == Table::Memory) return std::nullopt;
    EntryState state = project.entryState(t, entry);
    const auto set = [&](auto& e) {
        e.config1 = config1;
        e.config2 = config2;
    };
    if (t == Table::Passwords)
        set(std::get<PasswordEntry>(state.value));
    else
        set(std::get<CounterEntry>(state.value));
    return state;
}

void SetEntryConfig(ProjectModel& model, Table t, uint32_t entry, uint8_t config1, uint8_t config2) {
    if (const auto state = WithConfig(model.project(), t, entry, config1, config2))
        model.setEntryState(t, entry, *state);
}

LockBoxState LockBoxOf(const Project& project, uint32_t entry) {
    if (entry >= project.memory().size()) return {};
    const MemorySector& s = project.memory()[entry];
    return LockBoxState{s.lockable, s.locked};
}

std::optional<EntryState> WithLockFromBox(const Project& project, uint32_t entry, bool enabled, bool checked) {
    if (entry >= project.memory().size()) return std::nullopt;
    EntryState state = project.entryState(Table::Memory, entry);
    auto& s = std::get<MemorySector>(state.value);
    s.lockable = enabled;
    s.locked = enabled && checked;
    return state;
}

void SetLockFromBox(ProjectModel& model, uint32_t entry, bool enabled, bool checked) {
    if (const auto state = WithLockFromBox(model.project(), entry, enabled, checked))
        model.setEntryState(Table::Memory, entry, *state);
}

std::optional<std::array<uint8_t, 16>> ParseHexBlockText(std::string_view text) {
    // nullopt keeps a refused text apart from a valid block of zeros.
    if (!IsValidEditorText(text, 16)) return std::nullopt;
    std::array<uint8_t, 16> block{};
    ParsePairs(text, 16, block.data());
    return block;
}

std::string FormatHexBlockText(const std::array<uint8_t, 16>& block) {
    return HexEncode(block);
}

}  // namespace brevon::editing
