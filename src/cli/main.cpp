// brevonctl: the scriptable companion of BrevonEdit for production lines.
#include <cstdio>
#include <csignal>
#include <string>
#include <vector>

#include "cli/command_table.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "common/version.h"
#include "frame/settings.h"
#include "platform/core_dumps.h"
#include "token/debug_log.h"
#include "token/library.h"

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
        PrintLine(MainUsage());
        return words.empty() ? kExitUsage : kExitOk;
    }
    if (words[0] == "--version") {
        PrintLine(std::string("brevonctl ") + brevon::kBrevonVersion + "\n" +
                  brevon::TokenLibraryVersionText(brevon::DefaultTokenLibrary()));
        return kExitOk;
    }
    // The shell completions' view of the table; named in no usage.
    if (words[0] == "__complete") return RunComplete(std::vector<std::string>(words.begin() + 1, words.end()));
    // "help TOPIC..." is "TOPIC... --help".
    if (words[0] == "help") {
        words.erase(words.begin());
        if (words.empty()) {
            PrintLine(MainUsage());
            return kExitOk;
        }
        words.push_back("--help");
    }
    const std::string group = words[0];
    words.erase(words.begin());
    if (const brevon::Result settings = brevon::CheckSettings(); !settings) {
        PrintError(settings.message());
        return kExitFailure;
    }
    // The bench commands are a program of their own, so this one carries no simulator code.
    if (group == "sim") return RunSimTool(words);
    if (group == "project") return RunGroup(ProjectGroup(), ProjectCommands(), words);
    if (group == "token") return RunGroup(TokenGroup(), TokenCommands(), words);
    if (group == "line") return RunGroup(LineGroup(), LineCommands(), words);
    return ReportUsageError("unknown command group '" + group + "'", MainUsage());
}

}  // namespace

int main(int argc, char** argv) {
    using namespace brevon::cli;
    brevon::platform::DisableCoreDumps();
    // A reader that went away (`| head`) is a failed write, reported by the
    // output check at the end with exit 1, not a silent death by SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> words(argv + 1, argv + argc);
    int exitCode = Dispatch(words);
    // The common failures get their own codes (ExitCodesText).
    if (exitCode == kExitFailure) exitCode = NotedFailureExit();
    // Every command's output is checked here once, whatever printed it.
    if (!CloseStandardOutput(exitCode == kExitOk ? CommandLabel(words) : std::string()) && exitCode == kExitOk)
        exitCode = kExitFailure;
    return exitCode;
}
