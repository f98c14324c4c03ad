#include <cstdio>
#include <exception>

#include "cli/cli_common.h"
#include "cli/commands.h"

namespace brevon::cli {

int ReportUsageError(const std::string& message) {
    std::fprintf(stderr, "brevonctl: %s\n%s\n", message.c_str(), kMainUsage);
    return kExitUsage;
}

int RunGroup(const std::function<int(std::vector<std::string>)>& group, std::vector<std::string> words) {
    try {
        return group(std::move(words));
    } catch (const UsageError& e) {
        return ReportUsageError(e.message);
    } catch (const std::exception& e) {
        PrintError(e.what());
        return kExitFailure;
    }
}

}  // namespace brevon::cli
