#include "project/editing.h"

#include "platform/text_codec.h"
#include "project/cell_format.h"

namespace brevon::editing {
namespace {

// Pairs of an acceptable text into bytes.
void ParsePairs(std::string_view text, size_t pairs, uint8_t* out) { (void)HexDecode(text, std::span(out, pairs)); }

// A key or sector entry with its block replaced by an acceptable editor
// text, in the editor's cell form.
template <typename Entry>
Entry WithBlock(Entry e, WipedBlock Entry::*block, std::string_view text) {
    ParsePairs(text, kBlockPairs, (e.*block).data());
    e.closingBlank = true;
    return e;
}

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

bool SetValueFromEditor(Project& project, Table t, uint32_t entry, std::string_view text) {
    if (entry >= project.entryCount(t) || !IsValidEditorText(text, ValuePairs(t))) return false;
    switch (t) {
        case Table::Passwords:
            project.SetPassword(entry, WithBlock(project.passwords()[entry], &PasswordEntry::key, text));
            break;
        case Table::Memory:
            project.SetSector(entry, WithBlock(project.memory()[entry], &MemorySector::data, text));
            break;
        case Table::Counters: {
            CounterEntry e = project.counters()[entry];
            uint8_t bytes[2];
            ParsePairs(text, kCounterPairs, bytes);
            e.value = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
            e.closingBlank = true;
            project.SetCounter(entry, e);
            break;
        }
    }
    return true;
}

std::array<uint8_t, 2> EntryConfig(const Project& project, Table t, uint32_t entry) {
    if (entry >= project.entryCount(t)) return {};
    if (t == Table::Passwords) return {project.passwords()[entry].config1, project.passwords()[entry].config2};
    if (t == Table::Counters) return {project.counters()[entry].config1, project.counters()[entry].config2};
    return {};
}

void SetEntryConfig(Project& project, Table t, uint32_t entry, uint8_t config1, uint8_t config2) {
    if (entry >= project.entryCount(t)) return;
    if (t == Table::Passwords) {
        PasswordEntry e = project.passwords()[entry];
        e.config1 = config1;
        e.config2 = config2;
        project.SetPassword(entry, e);
    } else if (t == Table::Counters) {
        CounterEntry e = project.counters()[entry];
        e.config1 = config1;
        e.config2 = config2;
        project.SetCounter(entry, e);
    }
}

LockBoxState LockBoxOf(const Project& project, uint32_t entry) {
    if (entry >= project.memory().size()) return {};
    const MemorySector& s = project.memory()[entry];
    return LockBoxState{s.lockable, s.locked};
}

void SetLockFromBox(Project& project, uint32_t entry, bool enabled, bool checked) {
    if (entry >= project.memory().size()) return;
    MemorySector s = project.memory()[entry];
    s.lockable = enabled;
    s.locked = enabled && checked;
    project.SetSector(entry, s);
}

std::optional<std::array<uint8_t, 16>> ParseHexBlockText(std::string_view text) {
    if (!IsValidEditorText(text, 16)) return std::nullopt;
    std::array<uint8_t, 16> block{};
    ParsePairs(text, 16, block.data());
    return block;
}

std::string FormatHexBlockText(const std::array<uint8_t, 16>& block) {
    return HexEncode(block);
}

}  // namespace brevon::editing
