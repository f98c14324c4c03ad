#pragma once
#ifndef BREVON_LAYER_USES_SIM
#error "this target's layer may not use sim/ (cmake/BrevonLayers.cmake)"
#endif
// How the bench writes a file: a fresh private temporary in the same
// directory, renamed over the target. Whatever stood under either name (a
// leftover, a planted link or FIFO) is replaced, never followed or opened.
#include <string>

#include "common/result.h"

namespace brevon::sim {

// A fresh temporary `temp` holding `text`; on failure none is left (SimCannotWrite).
Result WriteTemporary(const std::string& temp, const std::string& text);
// The temporary renamed over `target` (SimCannotWrite naming the target).
Result ReplaceWith(const std::string& temp, const std::string& target);
// The temporary's name for `fileName` in `directory`: hidden, and this process's own.
std::string TemporaryFor(const std::string& directory, const std::string& fileName);

}  // namespace brevon::sim
