#pragma once
#ifndef BREVON_LAYER_USES_PLATFORM
#error "this target's layer may not use platform/ (cmake/BrevonLayers.cmake)"
#endif
// The small text codecs every layer shares: hex digits in and out (with the
// separators each text allows), whole-text unsigned numbers, UTF-8
// validation, trimming and the token ID's text. Plain functions of their
// arguments; a decoder that fails wipes what it wrote, since the bytes may be
// a password.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brevon {

// Hex digit value of a character (either case), 0xFF for anything else.
extern const std::array<uint8_t, 256> kHexDigitValue;
inline uint8_t HexValue(char c) { return kHexDigitValue[static_cast<uint8_t>(c)]; }
inline bool IsHexDigit(char c) { return HexValue(c) != 0xFF; }

enum class HexCase { Upper, Lower };

// Appends b's two digits; String is any string with push_back (the secure
// ones too, so a key never passes through a plain string).
template <typename String>
void AppendHex(String& out, uint8_t b, HexCase letters = HexCase::Upper) {
    const char* digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
}

// Two digits a byte, nothing else: "007FA5FF".
std::string HexEncode(std::span<const uint8_t> bytes, HexCase letters = HexCase::Upper);
// Upper-case, each byte as `before`, its two digits, `after`, and `between`
// between two bytes: ("", " ") gives "00 7F ", ("", "", ".") "00.7F".
std::string HexEncode(std::span<const uint8_t> bytes, std::string_view before, std::string_view after,
                      std::string_view between = {});

// "0x" and value's upper-case digits, at least `digits` of them.
std::string HexNumber(uint64_t value, int digits);

// Exactly out.size() bytes from text's hex digits (either case), two a byte,
// the high one first; the characters of `skip` are passed over wherever they
// stand. False, with out wiped, for any other character or any other number
// of digits.
bool HexDecode(std::string_view text, std::span<uint8_t> out, std::string_view skip = {});

// Index of the first character that is no hex digit, npos when all are.
size_t FindNonHexDigit(std::string_view text);

// Decimal digits, or also "0x"/"0X" and hex digits.
enum class NumberBase { Decimal, DecimalOrHex };
// As maxDigits: any number of digits (leading zeros), as strtoul reads them.
inline constexpr size_t kAnyDigits = 0;

// The whole text as a number no larger than max, nothing else (no sign, no
// blanks); nullopt for an empty text, more than maxDigits digits (after any
// prefix) or a larger number.
std::optional<uint64_t> ParseUnsigned(std::string_view text, uint64_t max, NumberBase base = NumberBase::Decimal,
                                      size_t maxDigits = 20);

// Length of the well-formed UTF-8 sequence at text[i], 0 when there is none:
// a stray or missing continuation byte, an overlong form, a UTF-16 surrogate,
// a value past U+10FFFF.
size_t Utf8SequenceAt(std::string_view text, size_t i);
bool IsUtf8(std::string_view text);

// text without the characters of `blanks` at either end.
std::string Trim(std::string_view text, std::string_view blanks = " \t");

// A token ID as people read it: "HH.HH.HH.HH", most significant byte first.
std::string IdText(uint32_t id);

}  // namespace brevon
