#pragma once
#ifndef BREVON_LAYER_USES_CLI
#error "this target's layer may not use cli/ (cmake/BrevonLayers.cmake)"
#endif
// The bench as brevonctl-sim's commands reach it: ready for use, or why not.
#include <optional>
#include <string>

#include "cli/arguments.h"
#include "common/messages.h"
#include "common/result.h"
#include "sim/bench.h"

namespace brevon::cli {

inline Result BenchFailure(const std::string& text) { return Result::Fail(MessageId::CliBenchFailed, text); }

// The bench of this user (BREVON_SIM_DIR, XDG_STATE_HOME, ~), made on first use.
inline ResultOr<sim::Bench> ReadyBench() {
    sim::Bench bench = sim::Bench::Default();
    if (const Result ready = bench.ensureReady(); !ready) return BenchFailure(ready.text());
    return bench;
}

// --behaviour: a behaviour's name or its settings; the default when not given.
inline sim::TokenBehaviour BehaviourOption(const std::optional<std::string>& text) {
    if (!text) return {};
    const auto parsed = sim::ParseBehaviour(*text);
    if (!parsed) throw UsageError("bad behaviour '" + *text + "' (a name or \"setting:value ...\", see sim/README.md)");
    return *parsed;
}

}  // namespace brevon::cli
