#pragma once
#ifndef BREVON_LAYER_USES_PLATFORM
#error "this target's layer may not use platform/ (cmake/BrevonLayers.cmake)"
#endif
// A core dump of a program that held file passwords or table keys would
// carry them to disk (or to a crash reporter). The programs turn dumps off as
// the first thing they do.
namespace brevon::platform {

// Core file size limit 0 and the process marked not dumpable (which also
// keeps other processes of the same user from reading its memory). Returns
// false if either could not be set; the programs run on regardless.
bool DisableCoreDumps();

}  // namespace brevon::platform
