#pragma once
#ifndef BREVON_LAYER_USES_LINE
#error "this target's layer may not use line/ (cmake/BrevonLayers.cmake)"
#endif
// What the stations sharing one records store agree on, whichever engine
// holds it: the names they give themselves and their batches, the refusal
// when a station would join a batch of another project or other options,
// and the words a record carries when its run ended or it gave its serial back.
#include <cstdint>
#include <string>

#include "common/result.h"

namespace brevon::line {

inline constexpr const char* kInterruptedMessage =
    "the run ended before this token was finished (process killed or power lost)";
inline constexpr const char* kUnusedMessage =
    "the run ended before a token came for this record (reserved ahead); no token carries its serial";
// A discarded or withdrawn record's message: before, the serial it gave back, after.
inline constexpr const char* kDiscardedBefore = "reserved ahead for serial ";
inline constexpr const char* kDiscardedAfter = "; no token came for it, the serial is free again";
inline constexpr const char* kWithdrawnBefore = "serial ";
inline constexpr const char* kWithdrawnAfter = " given back: the token was not a new one, nothing was written to it";

// Why a station may not join the named batch: its project or options differ.
std::string BatchMismatchText(const std::string& name, const std::string& batchHash, const std::string& batchOptions,
                              const std::string& batchStation, const std::string& hash, const std::string& options);

// Why a run may not join the named batch: a live run of the same station name works on it.
std::string StationTakenText(const std::string& station, const std::string& name, int64_t batch);

// A station's or a shared batch's name: 1 to 64 bytes, no control character,
// no blank at either end; a batch name is not a number (numbers name single
// runs in `line report --batch`). A refusal (LineStationInvalid,
// LineBatchNameInvalid) names the field as the caller gives it.
Result CheckStationName(const std::string& name, const std::string& field);
Result CheckBatchName(const std::string& name, const std::string& field);

}  // namespace brevon::line
