#include "line/stations.h"

#include <cstdio>

#include "line/plan.h"
#include "platform/text_codec.h"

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
    if (!IsUtf8(name)) return std::string("the ") + what + " name is not UTF-8 text";
    if (const uint32_t cp = FirstHiddenCharacter(name)) {
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", cp);
        return std::string("the ") + what + " name holds a control, direction or invisible character (" + code + ")";
    }
    if (name.front() == ' ' || name.back() == ' ') return std::string("the ") + what + " name starts or ends with a blank";
    return {};
}

}  // namespace

Result CheckStationName(const std::string& name, const std::string& field) {
    if (const std::string why = CheckName(name, "station"); !why.empty())
        return Result::FailMessage(MessageId::LineStationInvalid, field.c_str(), why.c_str());
    return Result::Ok();
}

Result CheckBatchName(const std::string& name, const std::string& field) {
    std::string why = CheckName(name, "batch");
    if (why.empty() && name.find_first_not_of("0123456789") == std::string::npos)
        why = "a batch name is not a number (numbers name single runs in line report --batch)";
    if (!why.empty()) return Result::FailMessage(MessageId::LineBatchNameInvalid, field.c_str(), why.c_str());
    return Result::Ok();
}

}  // namespace brevon::line
