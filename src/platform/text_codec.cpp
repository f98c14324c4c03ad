#include "platform/text_codec.h"

#include <cstdio>
#include <limits>

#include "platform/platform.h"

namespace brevon {

namespace {

constexpr std::array<uint8_t, 256> MakeHexDigitValues() {
    std::array<uint8_t, 256> table{};
    for (auto& v : table) v = 0xFF;
    for (int c = '0'; c <= '9'; ++c) table[static_cast<size_t>(c)] = static_cast<uint8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) table[static_cast<size_t>(c)] = static_cast<uint8_t>(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c) table[static_cast<size_t>(c)] = static_cast<uint8_t>(c - 'a' + 10);
    return table;
}

}  // namespace

const std::array<uint8_t, 256> kHexDigitValue = MakeHexDigitValues();

std::string HexEncode(std::span<const uint8_t> bytes, HexCase letters) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) AppendHex(out, b, letters);
    return out;
}

std::string HexEncode(std::span<const uint8_t> bytes, std::string_view before, std::string_view after,
                      std::string_view between) {
    std::string out;
    out.reserve(bytes.size() * (2 + before.size() + after.size() + between.size()));
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += between;
        out += before;
        AppendHex(out, bytes[i]);
        out += after;
    }
    return out;
}

std::string HexNumber(uint64_t value, int digits) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return buffer;
}

bool HexDecode(std::string_view text, std::span<uint8_t> out, std::string_view skip) {
    size_t digits = 0;
    for (char c : text) {
        if (skip.find(c) != std::string_view::npos) continue;
        const uint8_t v = HexValue(c);
        if (v == 0xFF || digits == 2 * out.size()) {
            platform::SecureWipe(out.data(), out.size());
            return false;
        }
        uint8_t& b = out[digits / 2];
        b = digits % 2 == 0 ? static_cast<uint8_t>(v << 4) : static_cast<uint8_t>(b | v);
        ++digits;
    }
    if (digits != 2 * out.size()) {
        platform::SecureWipe(out.data(), out.size());
        return false;
    }
    return true;
}

size_t FindNonHexDigit(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i)
        if (!IsHexDigit(text[i])) return i;
    return std::string_view::npos;
}

std::optional<uint64_t> ParseUnsigned(std::string_view text, uint64_t max, NumberBase numberBase, size_t maxDigits) {
    const bool hex = numberBase == NumberBase::DecimalOrHex && text.size() > 2 && text[0] == '0' &&
                     (text[1] == 'x' || text[1] == 'X');
    const std::string_view digits = hex ? text.substr(2) : text;
    if (digits.empty() || (maxDigits != kAnyDigits && digits.size() > maxDigits)) return std::nullopt;
    const uint64_t base = hex ? 16 : 10;
    uint64_t value = 0;
    for (char c : digits) {
        const uint8_t d = HexValue(c);
        if (d >= base) return std::nullopt;
        if (value > (std::numeric_limits<uint64_t>::max() - d) / base) return std::nullopt;
        value = value * base + d;
    }
    if (value > max) return std::nullopt;
    return value;
}

size_t Utf8SequenceAt(std::string_view text, size_t i) {
    auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    const uint8_t c = byte(i);
    if (c < 0x80) return 1;
    size_t length = 0;
    uint32_t value = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        value = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        value = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        value = c & 0x07u;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0u) != 0x80u) return 0;
        value = (value << 6) | (byte(i + k) & 0x3Fu);
    }
    static constexpr uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kLeast[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return 0;
    return length;
}

bool IsUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const size_t n = Utf8SequenceAt(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string Trim(std::string_view text, std::string_view blanks) {
    const size_t begin = text.find_first_not_of(blanks);
    if (begin == std::string_view::npos) return {};
    return std::string(text.substr(begin, text.find_last_not_of(blanks) - begin + 1));
}

std::string IdText(uint32_t id) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                              static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
    return HexEncode(bytes, "", "", ".");
}

}  // namespace brevon
