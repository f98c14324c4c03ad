#pragma once
#ifndef BREVON_LAYER_USES_LINE
#error "this target's layer may not use line/ (cmake/BrevonLayers.cmake)"
#endif
// Why a file of the line (the data file, a records store) could not be used,
// in the operator's words: the platform's fault (its File… entry) as the
// catalogue's text, with the system's own reason (strerror) after it where
// there is one.
#include <string>

#include "platform/files.h"

namespace brevon::line {

// "plik nie istnieje (No such file or directory)", "to katalog, nie plik".
// failure: what the platform's file functions returned; path: the file, to
// name what stands there instead of a regular file.
std::string FileReason(const Result& failure, const std::string& path);
// The same for an errno alone.
std::string ErrnoReason(int err, const std::string& path);

}  // namespace brevon::line
