#include "line/stations.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "line/plan.h"
#include "platform/text_codec.h"

namespace brevon::line {

namespace {

// A batch's options ("format=yes serial=1000:0:12:4 random-keys=0,3", as
// stored and compared) in the operator's words; what is not known stays.
std::string OptionsShown(const std::string& options) {
    static const std::pair<const char*, MessageId> names[] = {
        {"format", MessageId::LineStepFormat},
        {"serial", MessageId::LineOptionSerial},
        {"random-keys", MessageId::LineOptionRandomKeys},
    };
    std::string shown;
    size_t at = 0;
    while (at < options.size()) {
        const size_t end = std::min(options.find(' ', at), options.size());
        std::string part = options.substr(at, end - at);
        at = end + 1;
        const size_t eq = part.find('=');
        if (eq != std::string::npos) {
            const std::string key = part.substr(0, eq);
            std::string value = part.substr(eq + 1);
            if (value == "yes") value = MessageText(MessageId::LineOptionYes);
            if (value == "no") value = MessageText(MessageId::LineOptionNo);
            for (const auto& [name, id] : names)
                if (key == name) part = std::string(MessageText(id)) + ": " + value;
        }
        shown += (shown.empty() ? "" : ", ") + part;
    }
    return shown;
}

}  // namespace

std::string BatchMismatchText(const std::string& name, const std::string& batchHash, const std::string& batchOptions,
                              const std::string& batchStation, const std::string& hash, const std::string& options) {
    const auto shortHash = [](const std::string& h) { return h.substr(0, 12); };
    std::string why = FormatMessage(MessageId::LineBatchBegunBy, name.c_str(), batchStation.c_str());
    if (batchHash != hash)
        why += FormatMessage(MessageId::LineBatchOtherProject, shortHash(batchHash).c_str(), shortHash(hash).c_str());
    if (batchOptions != options)
        why += FormatMessage(MessageId::LineBatchOtherOptions, batchHash != hash ? " i" : "",
                             OptionsShown(batchOptions).c_str(), OptionsShown(options).c_str());
    return why.append(MessageText(MessageId::LineBatchJoinRule));
}

std::string StationTakenText(const std::string& station, const std::string& name, int64_t batch) {
    return FormatMessage(MessageId::LineStoreStationTaken, station.c_str(), name.c_str(), static_cast<long long>(batch));
}

namespace {

std::string CheckName(const std::string& name, MessageId what) {
    const char* whose = MessageText(what).data();
    if (name.empty()) return FormatMessage(MessageId::LineNameEmpty, whose);
    if (name.size() > 64) return FormatMessage(MessageId::LineNameLong, whose);
    if (!IsUtf8(name)) return FormatMessage(MessageId::LineNameNotUtf8, whose);
    if (const uint32_t cp = FirstHiddenCharacter(name)) {
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", cp);
        return FormatMessage(MessageId::LineNameHidden, whose, code);
    }
    if (name.front() == ' ' || name.back() == ' ') return FormatMessage(MessageId::LineNameBlank, whose);
    return {};
}

}  // namespace

Result CheckStationName(const std::string& name, const std::string& field) {
    if (const std::string why = CheckName(name, MessageId::LineNameStation); !why.empty())
        return Result::FailMessage(MessageId::LineStationInvalid, field.c_str(), why.c_str());
    return Result::Ok();
}

Result CheckBatchName(const std::string& name, const std::string& field) {
    std::string why = CheckName(name, MessageId::LineNameBatch);
    if (why.empty() && name.find_first_not_of("0123456789") == std::string::npos)
        why = MessageText(MessageId::LineBatchNameNumber);
    if (!why.empty()) return Result::FailMessage(MessageId::LineBatchNameInvalid, field.c_str(), why.c_str());
    return Result::Ok();
}

}  // namespace brevon::line
