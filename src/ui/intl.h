#pragma once
#ifndef BREVON_LAYER_USES_UI
#error "this target's layer may not use ui/ (cmake/BrevonLayers.cmake)"
#endif
// The small localised-string table: the first tab's caption in the user's
// language. Locale ids follow the old numeric convention (1045 Polish, 1033 English).
#include <cstdint>
#include <string>

namespace brevon {

inline constexpr uint32_t kLocalePolish = 1045;
inline constexpr uint32_t kLocaleDefault = 1033;
inline constexpr uint32_t kStringKeysTab = 42000;

// Locale id from the usual variables in their precedence (LC_ALL, then
// LC_MESSAGES, then LANG; the first one set and non-empty decides): a value
// starting with "pl" is Polish, anything else (also none) the default.
uint32_t LocaleFromEnvironment(const char* lcAll, const char* lcMessages, const char* lang);

// The process's locale id, read from the environment once on first use;
// SetProcessLocale replaces it (start-up reads it early, tests pick one).
uint32_t ProcessLocale();
void SetProcessLocale(uint32_t localeId);

// String id + 1045 under the Polish locale, the id itself otherwise; an
// unknown id gives an empty text.
std::string LoadLocalizedString(uint32_t id);
std::string LoadLocalizedString(uint32_t id, uint32_t localeId);

}  // namespace brevon
