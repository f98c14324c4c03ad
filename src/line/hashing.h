#pragma once
#ifndef BREVON_LAYER_USES_LINE
#error "this target's layer may not use line/ (cmake/BrevonLayers.cmake)"
#endif
// The texts the records keep about what was programmed and when: SHA-256
// digests as lower-case hex, and times in ISO 8601 UTC.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brevon::line {

// Bytes as lower-case hex digits, two per byte.
std::string HexText(const unsigned char* data, size_t size);
// SHA-256 of a text as 64 lower-case hex digits.
std::string TextSha256(std::string_view text);
// "2026-12-16T05:39:30Z"
std::string IsoTimeUtc(int64_t unixSeconds);

}  // namespace brevon::line
