#pragma once
#ifndef BREVON_LAYER_USES_CLI
#error "this target's layer may not use cli/ (cmake/BrevonLayers.cmake)"
#endif
// The texts brevonctl reads from its words, in one place: hex bytes and IDs,
// numbers, milliseconds. Each gives the value or nullopt; the caller says in
// its own words what was wrong.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevon::cli {

// "HH.HH.HH.HH" (dots optional, either case) -> 32-bit ID.
std::optional<uint32_t> ParseHexId(std::string_view text);
// Exactly 2*n hex digits (separators ' ', '.', ':' ignored), either case. The
// bytes may be a secret: the caller wipes them.
std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view text, size_t n);
std::string HexUpper(const uint8_t* data, size_t n);
// Decimal, or hexadecimal after 0x, at most max. A leading 0 is not octal:
// "010" is ten.
std::optional<uint32_t> ParseNumber(std::string_view text, uint32_t max);
// Decimal digits only (no sign, no 0x), at most 19 of them.
std::optional<uint64_t> ParseDecimal(std::string_view text);
// Milliseconds with at most three decimals ("1", "0.5", "2.25") as
// microseconds; a value too large for any use comes back as UINT64_MAX.
std::optional<uint64_t> ParseMillis(std::string_view text);

}  // namespace brevon::cli
