#include "cli/text_parse.h"

#include <limits>

#include "platform/text_codec.h"

namespace brevon::cli {

std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view text, size_t n) {
    // Sized once and never grown: the bytes may be a password, and a growing
    // vector would leave partial copies in freed memory.
    std::vector<uint8_t> out(n);
    if (!HexDecode(text, out, " .:")) return std::nullopt;
    return out;
}

std::optional<uint32_t> ParseHexId(std::string_view text) {
    const auto bytes = ParseHexBytes(text, 4);
    if (!bytes) return std::nullopt;
    return (uint32_t{(*bytes)[0]} << 24) | (uint32_t{(*bytes)[1]} << 16) | (uint32_t{(*bytes)[2]} << 8) |
           uint32_t{(*bytes)[3]};
}

std::string HexUpper(const uint8_t* data, size_t n) { return HexEncode({data, n}); }

std::optional<uint32_t> ParseNumber(std::string_view text, uint32_t max) {
    const auto value = ParseUnsigned(text, max, NumberBase::DecimalOrHex);
    if (!value) return std::nullopt;
    return static_cast<uint32_t>(*value);
}

std::optional<uint64_t> ParseDecimal(std::string_view text) {
    return ParseUnsigned(text, std::numeric_limits<uint64_t>::max(), NumberBase::Decimal, 19);
}

std::optional<uint64_t> ParseMillis(std::string_view text) {
    // Far above any latency anyone asks for, and far below overflow.
    constexpr uint64_t kSaturated = uint64_t{1} << 50;
    uint64_t micros = 0;
    int decimals = -1;
    bool digits = false;
    for (char c : text) {
        if (c == '.' && decimals < 0) {
            decimals = 0;
            continue;
        }
        if (c < '0' || c > '9' || decimals == 3) return std::nullopt;
        if (micros < kSaturated) micros = micros * 10 + static_cast<uint64_t>(c - '0');
        digits = true;
        if (decimals >= 0) ++decimals;
    }
    if (!digits) return std::nullopt;
    if (micros >= kSaturated) return std::numeric_limits<uint64_t>::max();
    for (int d = decimals < 0 ? 0 : decimals; d < 3; ++d) micros *= 10;
    return micros;
}

}  // namespace brevon::cli
