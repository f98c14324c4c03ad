#pragma once
#ifndef BREVON_LAYER_USES_FRAME
#error "this target's layer may not use frame/ (cmake/BrevonLayers.cmake)"
#endif
// Values that must equal the token firmware's. They live here, in one place,
// as settings with built-in defaults, never as scattered literals.
#include <array>
#include <cstdint>
#include <string>

#include "common/result.h"

namespace brevon {

struct TokenSettings {
    // Every byte of a fresh check field starts as this value.
    uint8_t checkFieldFill = 0xA5;
    // The password a freshly formatted token accepts for a session open.
    std::array<uint8_t, 16> formattedTokenPassword{0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87,
                                                   0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F};
    // The format dialog's initial format password.
    std::array<uint8_t, 5> defaultFormatPassword{0x12, 0x34, 0x56, 0x78, 0x9A};
};

// The defaults; BREVON_FORMATTED_PASSWORD (16 bytes) / BREVON_FORMAT_PASSWORD
// (5 bytes), as hex with optional '.', ':' or ' ' between digits, override
// them for a site whose tokens were made with other values. An empty variable
// counts as unset.
const TokenSettings& Settings();

// Ok when both variables are unset or well-formed; otherwise SettingMalformed
// with the message that names the malformed one. The programs refuse to run
// with a malformed value rather than fall back to the default behind the
// operator's back.
Result CheckSettings();

}  // namespace brevon
