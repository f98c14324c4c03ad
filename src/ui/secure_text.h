#pragma once
#ifndef BREVON_LAYER_USES_UI
#error "this target's layer may not use ui/ (cmake/BrevonLayers.cmake)"
#endif
// A password field's text as UTF-8 in wiped memory, encoded straight from the
// QString's characters: no QByteArray or std::string copy is left behind.
#include <QString>

#include "platform/secure.h"

namespace brevon::ui {

// A lone surrogate (not a character) becomes U+FFFD, as QString::toUtf8 does.
platform::SecureString SecureUtf8(const QString& text);

}  // namespace brevon::ui
