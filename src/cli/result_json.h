#pragma once
#ifndef BREVON_LAYER_USES_CLI
#error "this target's layer may not use cli/ (cmake/BrevonLayers.cmake)"
#endif
// --json output of the token commands. Rows and tables carry the
// field names of the project JSON (project_json.h): "data" for a 16-byte block,
// "value"/"config1"/"config2" for a counter, "key" for a password, and the
// property names of TokenProperties; a row names its table index ("sector",
// "counter", "password") because a result may hold a single row.
#include <cstdint>
#include <optional>
#include <string>

#include "project/project.h"

namespace brevon::cli {

// {"memory":[{"sector":N,"data":HEX32},...]}: the project's sector `row`, or
// every sector.
std::string MemoryResultJson(const Project& project, std::optional<uint32_t> row);
// {"counters":[{"counter":N,"value":V},...]}.
std::string CounterResultJson(const Project& project, std::optional<uint32_t> row);
// The same for one counter's value as the token returned it.
std::string CounterResultJson(uint32_t counter, uint32_t value);
// {"counter":N,"password":M,"data":HEX32} without a counter: {"password":M,"data":HEX32}.
std::string BlockResultJson(std::optional<uint32_t> counter, uint32_t password, const uint8_t data[16]);

}  // namespace brevon::cli
