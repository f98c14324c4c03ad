// brevonctl-sim: the token bench commands of `brevonctl sim ...`, a program of
// their own so that brevonctl does not carry the simulator's bench code.
// brevonctl runs it with the words after "sim".
#include <csignal>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/output.h"
#include "frame/settings.h"
#include "platform/core_dumps.h"

int main(int argc, char** argv) {
    using namespace brevon::cli;
    brevon::platform::DisableCoreDumps();
    // A reader that went away (`| head`) is a failed write, reported by the
    // output check at the end with exit 1, not a silent death by SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    int exitCode = kExitFailure;
    std::vector<std::string> words(argv + 1, argv + argc);
    if (const brevon::Result settings = brevon::CheckSettings(); !settings) PrintError(settings.message());
    else exitCode = RunGroup(SimGroup(), SimCommands(), words);
    words.insert(words.begin(), "sim");
    if (!CloseStandardOutput(exitCode == kExitOk ? CommandLabel(words) : std::string()) && exitCode == kExitOk)
        exitCode = kExitFailure;
    return exitCode;
}
