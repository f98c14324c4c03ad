#include "line/process_identity.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "line/hashing.h"

namespace brevon::line {

namespace {

std::string ReadFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string BootId() { return ReadFirstLine("/proc/sys/kernel/random/boot_id"); }

// "pid:[4026531836]": PIDs mean something only inside the same namespace.
std::string PidNamespace() {
    char target[128] = {};
    const ssize_t n = readlink("/proc/self/ns/pid", target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

std::string MachineId() {
    std::string id = ReadFirstLine("/etc/machine-id");
    if (id.empty()) id = ReadFirstLine("/var/lib/dbus/machine-id");
    return id;
}

// Field 22 of /proc/PID/stat: when the process started, in clock ticks since boot.
int64_t ProcessStart(int64_t pid) {
    const std::string stat = ReadFirstLine("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) {
        if (!(in >> field)) return -1;
    }
    try {
        return std::stoll(field);
    } catch (...) {
        return -1;
    }
}

}  // namespace

RunIdentity CurrentProcess() {
    RunIdentity me;
    me.pid = getpid();
    me.bootId = BootId();
    me.processStart = ProcessStart(me.pid);
    me.pidNamespace = PidNamespace();
    me.machineId = MachineId();
    return me;
}

std::optional<std::string> NewRunId() {
    unsigned char id[16];
    if (RAND_bytes(id, sizeof id) != 1) return std::nullopt;
    return HexText(id, sizeof id);
}

RunLiveness JudgeRun(const RunIdentity& run, const std::string& localStation) {
    const bool legacy = run.pidNamespace.empty() && run.machineId.empty();  // written before run identities
    if (run.bootId == BootId()) {
        // The same kernel: its PIDs can be looked at only from the same namespace.
        const bool samePids = legacy ? run.station == localStation : run.pidNamespace == PidNamespace();
        if (!samePids) return RunLiveness::Unknown;
        return ProcessStart(run.pid) == run.processStart ? RunLiveness::Alive : RunLiveness::Gone;
    }
    // Another boot: gone only when it was this machine's earlier boot.
    const std::string machine = MachineId();
    const bool thisMachine = legacy ? run.station == localStation : !machine.empty() && run.machineId == machine;
    return thisMachine ? RunLiveness::Gone : RunLiveness::Unknown;
}

}  // namespace brevon::line
