// brevonctl: the scriptable companion of BrevonEdit for production lines.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/cli_common.h"
#include "cli/commands.h"
#include "common/version.h"
#include "platform/core_dumps.h"
#include "token/debug_log.h"
#include "token/library.h"
#include "token/settings.h"

namespace {

constexpr const char* kUsage =
    "usage: brevonctl project new|show|import ...\n"
    "       brevonctl token read-memory|write-memory|read-counters|write-counters|write-counter-config|\n"
    "                       increment|decrement|read-encrypted|encrypt|decrypt|format|program|verify ...\n"
    "       brevonctl sim list|add|remove|show|plug|unplug|fault|latency|feed ...\n"
    "       brevonctl line run|report|show ...\n"
    "       brevonctl help [GROUP [COMMAND]]\n"
    "       brevonctl --version\n"
    "Run 'brevonctl GROUP --help' (or 'brevonctl help GROUP') for the options of a group.\n"
    "Before the group, --verbose writes one line per token library call to standard error\n"
    "(entry point, opcode, row, library and token status; never keys or data); BREVON_DEBUG=1 does the same.\n"
    "Settings from the environment: BREVON_FORMAT_PASSWORD, BREVON_FORMATTED_PASSWORD\n"
    "(see 'brevonctl token format --help'); a malformed value stops every command.";

}  // namespace

namespace {

int Dispatch(std::vector<std::string> words) {
    using namespace brevon::cli;
    // The one global option; it goes before the group so no command's own
    // options can be mistaken for it.
    while (!words.empty() && words[0] == "--verbose") {
        brevon::EnableDebugLog(true);
        words.erase(words.begin());
    }
    if (words.empty() || words[0] == "--help" || words[0] == "-h") {
        std::puts(kUsage);
        return words.empty() ? kExitUsage : kExitOk;
    }
    if (words[0] == "--version") {
        std::printf("brevonctl %s\n%s\n", brevon::kBrevonVersion,
                    brevon::TokenLibraryVersionText(brevon::DefaultTokenLibrary()).c_str());
        return kExitOk;
    }
    // "help TOPIC..." is "TOPIC... --help".
    if (words[0] == "help") {
        words.erase(words.begin());
        if (words.empty()) {
            std::puts(kUsage);
            return kExitOk;
        }
        words.push_back("--help");
    }
    const std::string group = words[0];
    words.erase(words.begin());
    if (const std::string problem = brevon::SettingsProblem(); !problem.empty()) {
        PrintError(problem);
        return kExitFailure;
    }
    try {
        if (group == "project") return RunProject(words);
        if (group == "token") return RunToken(words);
        if (group == "sim") return RunSim(words);
        if (group == "line") return RunLine(words);
        throw UsageError{"unknown command group '" + group + "'"};
    } catch (const UsageError& e) {
        std::fprintf(stderr, "brevonctl: %s\n%s\n", e.message.c_str(), kUsage);
        return kExitUsage;
    } catch (const std::exception& e) {
        PrintError(e.what());
        return kExitFailure;
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace brevon::cli;
    brevon::platform::DisableCoreDumps();
    int exitCode = Dispatch(std::vector<std::string>(argv + 1, argv + argc));
    // Every command's output is checked here once, whatever printed it.
    if (!CloseStandardOutput() && exitCode == kExitOk) exitCode = kExitFailure;
    return exitCode;
}
