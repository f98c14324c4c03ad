#include "line/stations.h"

namespace brevon::line {

std::string BatchMismatchText(const std::string& name, const std::string& batchHash, const std::string& batchOptions,
                              const std::string& batchStation, const std::string& hash, const std::string& options) {
    const auto shortHash = [](const std::string& h) { return h.substr(0, 12); };
    std::string why = "batch '" + name + "' was begun by station '" + batchStation + "'";
    if (batchHash != hash) why += " for another project (" + shortHash(batchHash) + "…, this one " + shortHash(hash) + "…)";
    if (batchOptions != options)
        why += std::string(batchHash != hash ? " and" : "") + " with the options '" + batchOptions + "' (these: '" +
               options + "')";
    return why + "; a station joins a batch only with the same project and options";
}

namespace {

std::string CheckName(const std::string& name, const char* what) {
    if (name.empty()) return std::string("the ") + what + " name is empty";
    if (name.size() > 64) return std::string("the ") + what + " name is longer than 64 bytes";
    for (const unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return std::string("the ") + what + " name holds a control character";
    if (name.front() == ' ' || name.back() == ' ') return std::string("the ") + what + " name starts or ends with a blank";
    return {};
}

}  // namespace

std::string CheckStationName(const std::string& name) { return CheckName(name, "station"); }

std::string CheckBatchName(const std::string& name) {
    if (std::string e = CheckName(name, "batch"); !e.empty()) return e;
    if (name.find_first_not_of("0123456789") == std::string::npos)
        return "a batch name is not a number (numbers name single runs in line report --batch)";
    return {};
}

}  // namespace brevon::line
