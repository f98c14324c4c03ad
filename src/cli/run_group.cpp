/*
 * Runs a command group and turns what it throws into a message on stderr and an exit code. A usage
 * error also prints the usage text last set through SetCommandUsage, or the main usage if none was
 * set.
 */
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include "cli/cli_common.h"
#include "cli/commands.h"

namespace brevon::cli {

namespace {
// Created on the first call and shared by the setter and the error report, so the latest text set
// wins.
std::string& CommandUsage() {
    static std::string usage = kMainUsage;
    return usage;
}
}  // namespace

void SetCommandUsage(std::string usage) { CommandUsage() = std::move(usage); }

int ReportUsageError(const std::string& message) {
    // Some messages carry their usage already; it is not given twice.
    if (message.find("\nusage: ") != std::string::npos)
        std::fprintf(stderr, "brevonctl: %s\n", message.c_str());
    else
        std::fprintf(stderr, "brevonctl: %s\n%s\n", message.c_str(), CommandUsage().c_str());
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
