#pragma once
// A project flattened so two projects compare with ==, and a sample project.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "project/project.h"
#include "reliability/project_state.h"

namespace brevon::fuzz {

// The same flattened state the reliability tests compare.
inline std::vector<std::string> Snapshot(const Project& p) { return test::ProjectState(p); }

// Reports the first difference on stderr (for reading a reproducer); true when equal.
inline bool SameProject(const Project& a, const Project& b) {
    const auto x = Snapshot(a);
    const auto y = Snapshot(b);
    for (size_t i = 0; i < x.size() || i < y.size(); ++i) {
        const std::string l = i < x.size() ? x[i] : "<none>";
        const std::string r = i < y.size() ? y[i] : "<none>";
        if (l != r) {
            std::fprintf(stderr, "projects differ at item %zu: \"%s\" vs \"%s\"\n", i, l.c_str(), r.c_str());
            return false;
        }
    }
    return true;
}

// A small project with every kind of row filled, to tell "unchanged" from "reset".
inline void FillSample(Project& p, uint32_t memory = 3, uint32_t passwords = 2, uint32_t counters = 2) {
    p.setProperties(TokenProperties{0x0A0B0C0D, memory, 1, 2, passwords, 15, counters, 10});
    p.RebuildTables();
    for (uint32_t j = 0; j < memory; ++j) {
        uint8_t data[16];
        for (int b = 0; b < 16; ++b) data[b] = static_cast<uint8_t>(j * 16 + static_cast<uint32_t>(b));
        p.SetMemRow(static_cast<uint8_t>(j), data, j % 2 == 0 ? 1 : 0);
    }
    for (uint32_t k = 0; k < passwords; ++k) {
        uint8_t key[16];
        for (int b = 0; b < 16; ++b) key[b] = static_cast<uint8_t>(0xA0 + k + static_cast<uint32_t>(b));
        p.SetPassRow(static_cast<uint8_t>(k), key, static_cast<uint8_t>(0xFE - k), static_cast<uint8_t>(0x3F + k));
    }
    for (uint32_t l = 0; l < counters; ++l)
        p.SetCntRow(static_cast<uint8_t>(l), static_cast<uint16_t>(0x1234 + l), 0x03, 0x80);
}

}  // namespace brevon::fuzz
