#pragma once
#ifndef BREVON_LAYER_USES_UI
#error "this target's layer may not use ui/ (cmake/BrevonLayers.cmake)"
#endif
// Texts the shell shows before and around the main window.
#include "common/version.h"

namespace brevon::ui {

// Caption of the two start-up error boxes, shown before the application title is set.
inline constexpr const char* kStartupCaption = "Brevon - Edit";
// The application title, copied into the main window's caption.
inline constexpr const char* kApplicationTitle = "Brevon Edit";

// The maker's texts of the About box; placeholders, to be replaced by the
// real maker's details when the program is branded.
inline constexpr const char* kMakerName = "Przykładowy Producent sp. z o.o.";
inline constexpr const char* kMakerButton = "© Przykładowy Producent";
inline constexpr const char* kMakerAddress1 = "ul. Przykładowa 1";
inline constexpr const char* kMakerAddress2 = "00-000 Miasto";
inline constexpr const char* kMakerPhone = "tel. +48 00 000 00 00, fax +48 00 000 00 01";
inline constexpr const char* kMakerWeb = "https://www.example.com";
inline constexpr const char* kMakerMail = "kontakt@example.com";
inline constexpr const char* kVersionLine = "BrevonEdit - wersja " BREVON_VERSION;

}  // namespace brevon::ui
