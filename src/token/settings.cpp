/*
 * Builds the token settings once, on the first call of Settings(), by laying two environment
 * variables over the defaults in TokenSettings; later changes to the environment have no effect.
 */
#include "token/settings.h"

#include <cstdlib>
#include <string>

namespace brevon {

namespace {
// Reads exactly N bytes of hex (separators . : space allowed) from an
// environment variable; leaves the default when unset or malformed.
template <size_t N>
void OverrideFromEnv(const char* name, std::array<uint8_t, N>& value) {
    const char* text = std::getenv(name);
    if (text == nullptr) return;
    std::array<uint8_t, N> parsed{};
    size_t count = 0;
    int high = -1;
    for (const char* p = text; *p != '\0'; ++p) {
        const char c = *p;
        if (c == '.' || c == ':' || c == ' ') continue;
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (v < 0) return;
        if (high < 0) {
            high = v;
            continue;
        }
        if (count == N) return;
        // For "3F", high is 3 and v is 15, which gives 0x3F; a separator between the two digits
        // changes nothing.
        parsed[count++] = static_cast<uint8_t>((high << 4) | v);
        high = -1;
    }
    // A short value or an odd digit left in high keeps the whole default, never a partly
    // overwritten one.
    if (count == N && high < 0) value = parsed;
}

TokenSettings Load() {
    TokenSettings s;
    OverrideFromEnv("BREVON_FORMATTED_PASSWORD", s.formattedTokenPassword);
    OverrideFromEnv("BREVON_FORMAT_PASSWORD", s.defaultFormatPassword);
    return s;
}
}  // namespace

const TokenSettings& Settings() {
    static const TokenSettings settings = Load();
    return settings;
}

}  // namespace brevon
