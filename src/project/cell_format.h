#pragma once
// The cell texts of the three tables: how rows are written and read back.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace brevon {

// Hex digit value of a character, 0xFF for anything else.
extern const std::array<uint8_t, 256> kHexDigitValue;
inline uint8_t HexValue(char c) { return kHexDigitValue[static_cast<uint8_t>(c)]; }

inline constexpr const char* kZeroBlockText = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";  // 47 chars
inline constexpr const char* kEmptyConfigText = "--------";
inline constexpr const char* kZeroCounterText = "00 00";
inline constexpr const char* kLockedText = "Prot.";
inline constexpr const char* kUnlockedText = "-----";
inline constexpr const char* kNotLockableText = "     ";

std::string FormatBlock(const uint8_t bytes[16]);  // "%02X " x16, 48 chars
void ParseBlock(std::string_view text, uint8_t bytes[16]);  // no validation; short texts read as '\0'
std::string FormatConfig(uint8_t value);  // "0-2-----"
uint8_t ParseConfig(std::string_view text);
std::string FormatCounter(uint16_t value);  // "12 34"
uint32_t ParseCounter(std::string_view text);
bool ParseLock(std::string_view text);
std::string FormatIndex(int index);  // "%2d"

}  // namespace brevon
