#pragma once
#ifndef BREVON_LAYER_USES_FILES
#error "this target's layer may not use files/ (cmake/BrevonLayers.cmake)"
#endif
// File passwords are stored as Windows-1250 bytes (the UI's code page). UTF-8
// input is normalised to composed letters (NFC for the letters the code page
// holds) and encoded; a character the code page cannot hold is refused.
#include <optional>
#include <string>
#include <string_view>

#include "platform/secure.h"

namespace brevon {

// nullopt and *badChar set to the offending character (UTF-8, the base letter
// with its combining marks) when it cannot be encoded; for input that is not
// valid UTF-8, *badChar names the offending bytes as "\xNN" escapes. The
// input is a password: everything made from it (the decoded characters, the
// output, the named character) lives in wiped memory, on the refusal path too.
std::optional<platform::SecureString> Utf8ToCp1250(std::string_view utf8, platform::SecureString* badChar = nullptr);
std::string Cp1250ToUtf8(std::string_view bytes);

}  // namespace brevon
