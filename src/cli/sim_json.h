#pragma once
// --json output of the bench commands (`brevonctl sim list|show`), with the
// field names of the project JSON (project_json.h).
#include <optional>
#include <string>
#include <vector>

#include "sim/bench.h"

namespace brevon::cli {

// One token of the bench, whole: name, file, plug state, fresh/programmed,
// format password, properties, tables, waiting faults.
std::string SimTokenJson(const sim::SimToken& token, const std::string& file);

// `sim list`: one entry per token file; a damaged one carries its reason.
struct SimListEntry {
    std::string name;
    std::optional<sim::SimToken> token;
    std::string damaged;
};
std::string SimListJson(const std::vector<SimListEntry>& entries);

}  // namespace brevon::cli
