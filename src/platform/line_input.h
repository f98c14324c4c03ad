#pragma once
#ifndef BREVON_LAYER_USES_PLATFORM
#error "this target's layer may not use platform/ (cmake/BrevonLayers.cmake)"
#endif
// One line of input that may be a secret (a password typed or piped in),
// read without a stream buffer that would keep a copy of it and without
// taking more than a cap from endless input.
#include <cstddef>
#include <string>

#include "platform/secure.h"

namespace brevon::platform {

// Reads from descriptor `fd` up to and including the first '\n', at most
// `maxBytes` bytes, one byte at a time so nothing after the line is taken
// from a shared stream. Returns false with `reason` on a read error or when
// no line end came within `maxBytes`; end of input ends the line.
bool ReadLineFromDescriptor(int fd, size_t maxBytes, SecureString& line, std::string& reason);

}  // namespace brevon::platform
