/*
 * Builds the token settings once, from built-in defaults and two environment variables, and
 * separately reports whether those variables are well-formed. Both paths use the same hex reader.
 * Loading silently keeps the default for a malformed value, so a caller must run the check to
 * learn of one.
 */
#include "frame/settings.h"

#include <cstdlib>
#include <string>

#include "common/messages.h"

namespace brevon {

namespace {

template <size_t N>
struct EnvValue {
    bool set = false;  // present and not empty
    bool valid = false;
    std::array<uint8_t, N> bytes{};
};

// Exactly N bytes of hex (separators . : space allowed) from an environment
// variable. An empty value counts as unset, so `NAME= command` clears it.
template <size_t N>
EnvValue<N> ReadEnv(const char* name) {
    EnvValue<N> result;
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return result;
    result.set = true;
    size_t count = 0;
    // The pending first digit of a byte, or -1. Separators are skipped even inside a pair, so
    // "1.2" gives 0x12.
    int high = -1;
    for (const char* p = text; *p != '\0'; ++p) {
        const char c = *p;
        if (c == '.' || c == ':' || c == ' ') continue;
        int v = -1;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        // With N = 5, an eleventh digit is only held as pending and fails the final test; a
        // twelfth stops here, before bytes[5] could be written.
        if (v < 0 || (high >= 0 && count == N)) return result;
        if (high < 0) {
            high = v;
            continue;
        }
        result.bytes[count++] = static_cast<uint8_t>((high << 4) | v);
        high = -1;
    }
    result.valid = count == N && high < 0;
    return result;
}

template <size_t N>
void Override(const char* name, std::array<uint8_t, N>& value) {
    const EnvValue<N> env = ReadEnv<N>(name);
    if (env.set && env.valid) value = env.bytes;
}

template <size_t N>
Result Problem(const char* name) {
    const EnvValue<N> env = ReadEnv<N>(name);
    if (!env.set || env.valid) return Result::Ok();
    // The value is a password: the message does not repeat it.
    return Result::FailMessage(MessageId::SettingMalformed, name, static_cast<unsigned>(N));
}

TokenSettings Load() {
    TokenSettings s;
    Override("BREVON_FORMATTED_PASSWORD", s.formattedTokenPassword);
    Override("BREVON_FORMAT_PASSWORD", s.defaultFormatPassword);
    return s;
}

}  // namespace

const TokenSettings& Settings() {
    // Loaded on the first call, which the language makes thread-safe; later changes to the
    // environment have no effect here.
    static const TokenSettings settings = Load();
    return settings;
}

Result CheckSettings() {
    TokenSettings s;
    if (Result problem = Problem<sizeof s.formattedTokenPassword>("BREVON_FORMATTED_PASSWORD"); !problem)
        return problem;
    return Problem<sizeof s.defaultFormatPassword>("BREVON_FORMAT_PASSWORD");
}

}  // namespace brevon
