#pragma once
#ifndef BREVON_LAYER_USES_FRAME
#error "this target's layer may not use frame/ (cmake/BrevonLayers.cmake)"
#endif
// A row of a token's password table and of its counter table, as the
// project, the project's JSON form and the simulated token all hold them.
// The key is wiped where it lies when the entry goes.
#include <cstdint>

#include "platform/secure.h"

namespace brevon {

struct PasswordEntry {
    platform::SecureBlock key;
    uint8_t config1 = 0;
    uint8_t config2 = 0;
    bool operator==(const PasswordEntry&) const = default;
};

struct CounterEntry {
    uint16_t value = 0;
    uint8_t config1 = 0;
    uint8_t config2 = 0;
    bool operator==(const CounterEntry&) const = default;
};

}  // namespace brevon
