#pragma once
// What the format dialog's tests read inside it; the production class only
// names this probe a friend.
#include <cstdint>

#include "ui/format_windows.h"

namespace brevon::ui {

struct FormatWindowProbe {
    // CustomMaskByte: the mask last accepted from the custom mask field.
    static uint8_t customMaskByte(const FormatWindow& w) { return w.customMaskByte_; }
};

}  // namespace brevon::ui
