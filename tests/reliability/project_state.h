#pragma once
// Helpers shared by the reliability tests: a project's whole visible state
// as one comparable value, and projects filled so that every row differs.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "project/cell_format.h"
#include "support/cell_rules.h"
#include "project/project.h"

namespace brevon::test {

// Properties and the cells of every table entry (the selection is the views'
// business). An empty table keeps one stale row under its header by design;
// it is no project data.
inline std::vector<std::string> ProjectState(const Project& p) {
    std::vector<std::string> out;
    for (size_t i = 0; i < 8; ++i) out.push_back(std::to_string(p.properties()[i]));
    const std::pair<Table, uint32_t> tables[] = {{Table::Passwords, p.properties().PasswordTableSize},
                                                 {Table::Memory, p.properties().NVMemorySize},
                                                 {Table::Counters, p.properties().CounterTableSize}};
    for (const auto& [t, size] : tables) {
        out.push_back("rows " + std::to_string(GridRowCount(p, t)));
        const int rows = std::min<int>(GridRowCount(p, t), static_cast<int>(std::min<uint32_t>(size, 1000)) + 1);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < TableColumnCount(t); ++c) out.push_back(CellText(p, t, c, r));
    }
    return out;
}

// Every row distinct from its neighbours and from the empty-entry form.
inline void FillProject(Project& p, const TokenProperties& props, uint8_t seed) {
    p.setProperties(props);
    p.RebuildTables();
    for (uint32_t j = 0; j < props.NVMemorySize; ++j) {
        uint8_t data[16];
        for (uint32_t b = 0; b < 16; ++b) data[b] = static_cast<uint8_t>(seed + j * 16 + b);
        p.SetMemRow(static_cast<uint8_t>(j), data, j % 3 == 0 ? 1 : 0);
    }
    for (uint32_t k = 0; k < props.PasswordTableSize; ++k) {
        uint8_t key[16];
        for (uint32_t b = 0; b < 16; ++b) key[b] = static_cast<uint8_t>(seed * 3 + k * 7 + b);
        p.SetPassRow(static_cast<uint8_t>(k), key, static_cast<uint8_t>(seed + k), static_cast<uint8_t>(~k));
    }
    for (uint32_t l = 0; l < props.CounterTableSize; ++l)
        p.SetCntRow(static_cast<uint8_t>(l), static_cast<uint16_t>(seed * 257 + l * 31), static_cast<uint8_t>(l),
                    static_cast<uint8_t>(0x80 | l));
}

inline TokenProperties TableSizes(uint32_t owner, uint32_t sectors, uint32_t passwords, uint32_t counters) {
    TokenProperties p = DefaultProperties(owner);
    p.NVMemorySize = sectors;
    p.ProtectMemorySize = std::min<uint32_t>(sectors, 16);
    p.PasswordTableSize = passwords;
    p.CounterTableSize = counters;
    return p;
}

}  // namespace brevon::test
