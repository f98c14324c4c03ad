#pragma once
#ifndef BREVON_LAYER_USES_CLI
#error "this target's layer may not use cli/ (cmake/BrevonLayers.cmake)"
#endif
// --json output of the bench commands (`brevonctl sim list|show`), with the
// field names of the project JSON (project_json.h).
#include <optional>
#include <string>
#include <vector>

#include "sim/bench.h"

namespace brevon::cli {

// One token of the bench, whole: name, file, plug state, fresh/programmed,
// format password, properties, tables, waiting faults. A name or file name
// that is not UTF-8 has its stray bytes escaped, with a warning on stderr.
std::string SimTokenJson(const sim::SimToken& token, const std::string& file);

// `sim list`: one entry per token file; a damaged one carries its reason.
struct SimListEntry {
    std::string name;
    std::optional<sim::SimToken> token;
    std::string damaged;
};
// Tokens whose name is not UTF-8 are left out, each with a warning on stderr.
std::string SimListJson(const std::vector<SimListEntry>& entries);

// The same text with every byte that is not part of a valid UTF-8 sequence
// written as "\xNN".
std::string EscapeNonUtf8(const std::string& text);

}  // namespace brevon::cli
