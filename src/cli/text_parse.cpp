#include "cli/text_parse.h"

#include <limits>

#include "platform/platform.h"
#include "project/cell_format.h"

namespace brevon::cli {

std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view text, size_t n) {
    // Sized once and never grown: the bytes may be a password, and a growing
    // vector would leave partial copies in freed memory.
    std::vector<uint8_t> out(n);
    size_t used = 0;
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '.' || c == ':') continue;
        const uint8_t v = HexValue(c);
        if (v == 0xFF || used == n) {
            platform::SecureWipe(out.data(), out.size());
            return std::nullopt;
        }
        if (high < 0) {
            high = v;
        } else {
            out[used++] = static_cast<uint8_t>((high << 4) | v);
            high = -1;
        }
    }
    if (high >= 0 || used != n) {
        platform::SecureWipe(out.data(), out.size());
        return std::nullopt;
    }
    return out;
}

std::optional<uint32_t> ParseHexId(std::string_view text) {
    const auto bytes = ParseHexBytes(text, 4);
    if (!bytes) return std::nullopt;
    return (uint32_t{(*bytes)[0]} << 24) | (uint32_t{(*bytes)[1]} << 16) | (uint32_t{(*bytes)[2]} << 8) |
           uint32_t{(*bytes)[3]};
}

std::string HexUpper(const uint8_t* data, size_t n) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(digits[data[i] >> 4]);
        s.push_back(digits[data[i] & 0xF]);
    }
    return s;
}

std::optional<uint32_t> ParseNumber(std::string_view text, uint32_t max) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string_view digits = hex ? text.substr(2) : text;
    if (digits.empty() || digits.size() > 20) return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        const uint8_t v = HexValue(c);
        if (v == 0xFF || (!hex && v > 9)) return std::nullopt;
        value = value * (hex ? 16u : 10u) + v;
        if (value > max) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

std::optional<uint64_t> ParseDecimal(std::string_view text) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) value = value * 10 + static_cast<uint64_t>(c - '0');
    return value;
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
