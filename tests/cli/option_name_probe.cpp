// Compiled, never run: a command's option is asked for by a name the command
// table declares. Built as it stands it compiles; with -DOPTION_PROBE=1 a
// misspelt name must stop the compile (tests/CMakeLists.txt).
#include "cli/arguments.h"

bool AsksForDeclaredOptions(const brevon::cli::Invocation& in) {
    return in.flag("format") && in.value("format-password-file").has_value();
}

#if OPTION_PROBE == 1
bool AsksForAMisspeltOption(const brevon::cli::Invocation& in) { return in.value("format-pasword").has_value(); }
#endif
