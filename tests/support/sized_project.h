#pragma once
// An empty project with the default properties of `id` and the given table
// sizes (the protected memory as large as the memory), its tables built, for
// the tests and benches that fill the rows themselves.
#include <cstdint>

#include "project/project.h"

namespace brevon::test {

inline Project SizedProject(uint32_t id, uint32_t memory, uint32_t counters, uint32_t passwords) {
    TokenProperties props = DefaultProperties(id);
    props.NVMemorySize = memory;
    props.ProtectMemorySize = memory;
    props.CounterTableSize = counters;
    props.PasswordTableSize = passwords;
    Project p;
    p.setProperties(props);
    p.RebuildTables();
    return p;
}

}  // namespace brevon::test
