#include "files/cp1250.h"

#include <cstdint>
#include <vector>

#include "platform/text_codec.h"

namespace brevon {

namespace {

// Unicode code points of the bytes 0x80-0xFF of Windows-1250. The five bytes
// the code page leaves unassigned (0x81, 0x83, 0x88, 0x90, 0x98) stand for the
// C1 controls of the same number, as Windows converts them, so every byte
// survives a round trip.
constexpr char32_t kHigh[128] = {
    0x20AC, 0x0081, 0x201A, 0x0083, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x0088, 0x2030, 0x0160, 0x2039, 0x015A, 0x0164, 0x017D, 0x0179,  // 88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0098, 0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A,  // 98
    0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6, 0x00A7,  // A0
    0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B,  // A8
    0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C,  // B8
    0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,  // C0
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E,  // C8
    0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7,  // D0
    0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,  // D8
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,  // E0
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F,  // E8
    0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,  // F0
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,  // F8
};

// Canonical compositions whose result the code page holds: a letter typed or
// pasted in decomposed form (base letter + combining mark) must give the same
// byte as the precomposed letter, or a password would silently differ.
struct Composition {
    char32_t base;
    char32_t mark;
    char32_t composed;
};

constexpr Composition kCompositions[] = {
    {'A', 0x0301, 0x00C1}, {'A', 0x0302, 0x00C2}, {'A', 0x0306, 0x0102}, {'A', 0x0308, 0x00C4},
    {'A', 0x0328, 0x0104}, {'C', 0x0301, 0x0106}, {'C', 0x0327, 0x00C7}, {'C', 0x030C, 0x010C},
    {'D', 0x030C, 0x010E}, {'E', 0x0301, 0x00C9}, {'E', 0x0308, 0x00CB}, {'E', 0x030C, 0x011A},
    {'E', 0x0328, 0x0118}, {'I', 0x0301, 0x00CD}, {'I', 0x0302, 0x00CE}, {'L', 0x0301, 0x0139},
    {'L', 0x030C, 0x013D}, {'N', 0x0301, 0x0143}, {'N', 0x030C, 0x0147}, {'O', 0x0301, 0x00D3},
    {'O', 0x0302, 0x00D4}, {'O', 0x0308, 0x00D6}, {'O', 0x030B, 0x0150}, {'R', 0x0301, 0x0154},
    {'R', 0x030C, 0x0158}, {'S', 0x0301, 0x015A}, {'S', 0x0327, 0x015E}, {'S', 0x030C, 0x0160},
    {'T', 0x0327, 0x0162}, {'T', 0x030C, 0x0164}, {'U', 0x0301, 0x00DA}, {'U', 0x0308, 0x00DC},
    {'U', 0x030A, 0x016E}, {'U', 0x030B, 0x0170}, {'Y', 0x0301, 0x00DD}, {'Z', 0x0301, 0x0179},
    {'Z', 0x0307, 0x017B}, {'Z', 0x030C, 0x017D},
    {'a', 0x0301, 0x00E1}, {'a', 0x0302, 0x00E2}, {'a', 0x0306, 0x0103}, {'a', 0x0308, 0x00E4},
    {'a', 0x0328, 0x0105}, {'c', 0x0301, 0x0107}, {'c', 0x0327, 0x00E7}, {'c', 0x030C, 0x010D},
    {'d', 0x030C, 0x010F}, {'e', 0x0301, 0x00E9}, {'e', 0x0308, 0x00EB}, {'e', 0x030C, 0x011B},
    {'e', 0x0328, 0x0119}, {'i', 0x0301, 0x00ED}, {'i', 0x0302, 0x00EE}, {'l', 0x0301, 0x013A},
    {'l', 0x030C, 0x013E}, {'n', 0x0301, 0x0144}, {'n', 0x030C, 0x0148}, {'o', 0x0301, 0x00F3},
    {'o', 0x0302, 0x00F4}, {'o', 0x0308, 0x00F6}, {'o', 0x030B, 0x0151}, {'r', 0x0301, 0x0155},
    {'r', 0x030C, 0x0159}, {'s', 0x0301, 0x015B}, {'s', 0x0327, 0x015F}, {'s', 0x030C, 0x0161},
    {'t', 0x0327, 0x0163}, {'t', 0x030C, 0x0165}, {'u', 0x0301, 0x00FA}, {'u', 0x0308, 0x00FC},
    {'u', 0x030A, 0x016F}, {'u', 0x030B, 0x0171}, {'y', 0x0301, 0x00FD}, {'z', 0x0301, 0x017A},
    {'z', 0x0307, 0x017C}, {'z', 0x030C, 0x017E},
};

// Code points that canonical normalisation replaces by a single other one
// that the code page holds (or, for the two tone marks, by a mark that then composes).
struct Singleton {
    char32_t from;
    char32_t to;
};

constexpr Singleton kSingletons[] = {
    {0x037E, ';'},    {0x0387, 0x00B7}, {0x1FEF, '`'},    {0x1FFD, 0x00B4},
    {0x212A, 'K'},    {0x0340, 0x0300}, {0x0341, 0x0301},
};

bool IsCombiningMark(char32_t c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

char32_t Canonical(char32_t c) {
    for (const auto& s : kSingletons)
        if (s.from == c) return s.to;
    return c;
}

// -1 when the code page has no byte for c.
int Encode(char32_t c) {
    if (c < 0x80) return static_cast<int>(c);
    for (int i = 0; i < 128; ++i)
        if (kHigh[i] == c) return 0x80 + i;
    return -1;
}

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

struct CodePoint {
    char32_t value;
    size_t begin;  // byte span in the input, for naming a refused character
    size_t end;
};

// Strict decoding: no overlong forms, no surrogates, nothing above U+10FFFF.
// On failure [*badBegin, *badEnd) are the offending bytes.
bool DecodeUtf8(std::string_view s, platform::SecureVector<CodePoint>& out, size_t* badBegin, size_t* badEnd) {
    size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<uint8_t>(s[i]);
        size_t len = 1;
        char32_t c = b0;
        char32_t min = 0;
        if ((b0 & 0xE0) == 0xC0) {
            len = 2;
            c = b0 & 0x1Fu;
            min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3;
            c = b0 & 0x0Fu;
            min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4;
            c = b0 & 0x07u;
            min = 0x10000;
        } else if (b0 >= 0x80) {
            *badBegin = i;
            *badEnd = i + 1;
            return false;
        }
        for (size_t k = 1; k < len; ++k) {
            if (i + k >= s.size() || (static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) {
                *badBegin = i;
                *badEnd = i + k;
                return false;
            }
            c = (c << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3Fu);
        }
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            *badBegin = i;
            *badEnd = i + len;
            return false;
        }
        out.push_back({c, i, i + len});
        i += len;
    }
    return true;
}

}  // namespace

std::optional<platform::SecureString> Utf8ToCp1250(std::string_view utf8, platform::SecureString* badChar) {
    platform::SecureVector<CodePoint> cps;
    cps.reserve(utf8.size());  // at most one code point a byte: never grown
    size_t badBegin = 0;
    size_t badEnd = 0;
    if (!DecodeUtf8(utf8, cps, &badBegin, &badEnd)) {
        if (badChar != nullptr) {
            // Not UTF-8, so name the bytes rather than a character.
            badChar->clear();
            for (size_t k = badBegin; k < badEnd; ++k) {
                *badChar += "\\x";
                AppendHex(*badChar, static_cast<uint8_t>(utf8[k]));
            }
        }
        return std::nullopt;
    }

    platform::SecureString out;
    out.reserve(cps.size());
    for (size_t i = 0; i < cps.size(); ++i) {
        char32_t c = Canonical(cps[i].value);
        size_t used = 1;
        if (i + 1 < cps.size()) {
            const char32_t mark = Canonical(cps[i + 1].value);
            for (const auto& comp : kCompositions) {
                if (comp.base == c && comp.mark == mark) {
                    c = comp.composed;
                    used = 2;
                    break;
                }
            }
        }
        const int byte = Encode(c);
        if (byte < 0) {
            if (badChar != nullptr) {
                // Name the whole character as typed: its base and every mark on it.
                size_t first = i;
                while (first > 0 && IsCombiningMark(cps[first].value)) --first;
                size_t last = i;
                while (last + 1 < cps.size() && IsCombiningMark(cps[last + 1].value)) ++last;
                *badChar = utf8.substr(cps[first].begin, cps[last].end - cps[first].begin);
            }
            return std::nullopt;
        }
        out += static_cast<char>(byte);
        i += used - 1;
    }
    return out;
}

std::string Cp1250ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        const auto b = static_cast<uint8_t>(ch);
        AppendUtf8(out, b < 0x80 ? char32_t{b} : kHigh[b - 0x80]);
    }
    return out;
}

}  // namespace brevon
