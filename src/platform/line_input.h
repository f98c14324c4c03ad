#pragma once
#ifndef BREVON_LAYER_USES_PLATFORM
#error "this target's layer may not use platform/ (cmake/BrevonLayers.cmake)"
#endif
// One line of input that may be a secret (a password typed or piped in),
// read without a stream buffer that would keep a copy of it and without
// taking more than a cap from endless input.
#include <cstddef>
#include <string>

#include "common/result.h"
#include "platform/secure.h"

namespace brevon::platform {

// Reads from descriptor `fd` up to and including the first '\n', at most
// `maxBytes` bytes, one byte at a time so nothing after the line is taken
// from a shared stream; end of input ends the line. Fails on a read error
// (strerror as the message, errno as the number) or when no line end came
// within `maxBytes` (TooLarge); the caller names the input.
Result ReadLineFromDescriptor(int fd, size_t maxBytes, SecureString& line);

}  // namespace brevon::platform
