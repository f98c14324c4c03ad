#pragma once
#ifndef BREVON_LAYER_USES_TOKEN
#error "this target's layer may not use token/ (cmake/BrevonLayers.cmake)"
#endif
// Why the default token library table could not be bound, in the dynamic
// linker's words; beside library.h so that only its few readers depend on it.
#include <string>

namespace brevon {

// The dynamic linker's reason (dlerror()) why the default table's last binding
// failed: the file not found or not loadable, or an entry point missing;
// empty when the binding succeeded or was never tried.
std::string TokenLibraryBindError();

}  // namespace brevon
