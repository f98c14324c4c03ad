#pragma once
#ifndef BREVON_LAYER_USES_SIM
#error "this target's layer may not use sim/ (cmake/BrevonLayers.cmake)"
#endif
// The bench's text formats: a token file (one `key=value` per line, `#`
// comments, read strictly), a fault as a token file and brevonctl sim show
// it, a recipient ID, and the latency file. Everything that turns bench
// state into text or back is here, so a codec change stays in one file.
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "sim/sim_token.h"

namespace brevon::sim {

std::string SerializeToken(const SimToken& token);
// Strict reader: every line understood, every value in range. A refusal says
// the line ("line 7: bad 'memory.3'"); its code is the entry of the fault.
// `name` is taken from the caller (the file name).
ResultOr<SimToken> ParseToken(const std::string& text, const std::string& name);

std::string FaultToText(const Fault& fault);

// The latency file's text ("latency-us=N"), and its value back (nullopt
// when it says nothing sensible).
std::string LatencyText(uint32_t micros);
std::optional<uint32_t> ParseLatencyText(const std::string& text);

}  // namespace brevon::sim
