#pragma once
// Who a run is, as far as a later run can tell: a random run ID for telling
// runs apart, and the process's place in this machine (PID, when it started,
// the boot, the PID namespace, the machine) for judging whether it still lives.
#include <cstdint>
#include <optional>
#include <string>

namespace brevon::line {

struct RunIdentity {
    int64_t pid = 0;
    std::string bootId;
    int64_t processStart = 0;
    std::string pidNamespace;
    std::string machineId;
    std::string station;  // only for runs recorded before namespaces and machines were
};

// This process, now (station left empty).
RunIdentity CurrentProcess();

// 32 lower-case hex digits from the operating system's random source; nullopt without one.
std::optional<std::string> NewRunId();

// What a run's recorded identity lets this process say about it.
enum class RunLiveness { Alive, Gone, Unknown };
// A run with neither namespace nor machine (recorded before they were) is
// judged by its station against `localStation`.
RunLiveness JudgeRun(const RunIdentity& run, const std::string& localStation);

}  // namespace brevon::line
