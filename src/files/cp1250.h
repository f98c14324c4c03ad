#pragma once
// File passwords are stored as Windows-1250 bytes (the UI's code page). UTF-8
// input is normalised to composed letters (NFC for the letters the code page
// holds) and encoded; a character the code page cannot hold is refused.
#include <optional>
#include <string>
#include <string_view>

namespace brevon {

// nullopt and *badChar set to the offending character (UTF-8) when it cannot be encoded
// or the input is not valid UTF-8.
std::optional<std::string> Utf8ToCp1250(std::string_view utf8, std::string* badChar = nullptr);
std::string Cp1250ToUtf8(std::string_view bytes);

}  // namespace brevon
