#pragma once
#ifndef BREVON_LAYER_USES_CLI
#error "this target's layer may not use cli/ (cmake/BrevonLayers.cmake)"
#endif
// The project as JSON, for `brevonctl project show` and `import`:
// {"properties":{...eight values...},"passwords":[{"key","config1","config2"}],
//  "memory":[{"data","locked"}],"counters":[{"value","config1","config2"}]}.
// Hex is written upper case and read in either case; every array holds exactly
// its table's size.
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/secure.h"
#include "project/project.h"

namespace brevon::cli {

// Pretty-printed, ending with a newline. The text holds the keys: it is
// wiped when it goes, as is everything made on the way.
platform::SecureString ProjectToJson(const Project& project);

// Validates the whole document first; on any error fails (JsonInvalid, or
// JsonFieldInvalid with a message naming the offending field) and leaves the
// project untouched. On success the project's properties are replaced, the
// tables rebuilt and every row written.
Result ProjectFromJson(std::string_view json, Project& project);

}  // namespace brevon::cli
