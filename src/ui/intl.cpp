/*
 * Looks up captions by string ID and locale. The locale comes from the environment at first use,
 * or from SetProcessLocale, and is then kept for the whole process.
 */
#include "ui/intl.h"

#include <cstdlib>
#include <optional>
#include <string_view>

namespace brevon {
namespace {

struct StringEntry {
    uint32_t id;
    const char* text;
};

// A Polish text sits at its base ID plus 1045, so 42000 has its Polish form at 43045.
constexpr StringEntry kStrings[] = {
    {42000, "&Keys"},
    {42000 + kLocalePolish, "&Klucze"},
};

// An empty optional means that no locale has been read or set yet.
std::optional<uint32_t>& CachedLocale() {
    static std::optional<uint32_t> locale;
    return locale;
}

}  // namespace

uint32_t LocaleFromEnvironment(const char* lcAll, const char* lcMessages, const char* lang) {
    // With LC_ALL empty and LC_MESSAGES "pl_PL", the result is Polish whatever LANG says.
    for (const char* value : {lcAll, lcMessages, lang}) {
        if (value == nullptr || *value == '\0') continue;
        return std::string_view(value).starts_with("pl") ? kLocalePolish : kLocaleDefault;
    }
    return kLocaleDefault;
}

uint32_t ProcessLocale() {
    auto& cached = CachedLocale();
    if (!cached) cached = LocaleFromEnvironment(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
    return *cached;
}

// Zero is stored as the default locale.
void SetProcessLocale(uint32_t localeId) { CachedLocale() = localeId == 0 ? kLocaleDefault : localeId; }

std::string LoadLocalizedString(uint32_t id) { return LoadLocalizedString(id, ProcessLocale()); }

std::string LoadLocalizedString(uint32_t id, uint32_t localeId) {
    const uint32_t wanted = localeId == kLocalePolish ? id + kLocalePolish : id;
    for (const auto& entry : kStrings)
        if (entry.id == wanted) return entry.text;
    return {};
}

}  // namespace brevon
