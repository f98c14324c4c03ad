#include "cli/run_group.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include "cli/output.h"

namespace brevon::cli {

namespace {

bool BindingsMatch(const CommandGroup& group, const std::vector<CommandBinding>& bindings) {
    if (bindings.size() != group.commands.size()) return false;
    return std::all_of(group.commands.begin(), group.commands.end(), [&](const CommandEntry& c) {
        return std::count_if(bindings.begin(), bindings.end(),
                             [&](const CommandBinding& b) { return b.name == c.name && b.run != nullptr; }) == 1;
    });
}

int RunCommand(const CommandGroup& group, const CommandEntry& command, CommandHandler run,
               std::vector<std::string> words) {
    try {
        // "--help" anywhere before the end of the options "--" (also "brevonctl
        // help GROUP COMMAND") shows the command's usage.
        const auto options = std::find(words.begin(), words.end(), "--");
        if (std::find(words.begin(), options, "--help") != options) {
            PrintLine(CommandUsage(group, command));
            return kExitOk;
        }
        return run(ParseCommand(group, command, std::move(words)));
    } catch (const UsageError& e) {
        return ReportUsageError(e.message, CommandUsage(group, command));
    }
}

}  // namespace

int ReportUsageError(const std::string& message, const std::string& usage) {
    std::fprintf(stderr, "brevonctl: %s\n%s\n", message.c_str(), usage.c_str());
    std::fflush(stderr);
    return kExitUsage;
}

int RunGroup(const CommandGroup& group, const std::vector<CommandBinding>& bindings, std::vector<std::string> words) {
    if (!BindingsMatch(group, bindings)) {
        PrintError("brevonctl: the commands of '" + std::string(group.name) + "' do not match their table");
        return kExitFailure;
    }
    try {
        if (words.empty()) throw UsageError(std::string(group.name) + " needs a command");
        const std::string name = words.front();
        words.erase(words.begin());
        if (name == "--help" || name == "-h" || name == "help") {
            PrintLine(GroupUsage(group));
            return kExitOk;
        }
        const CommandEntry* command = FindCommand(group, name);
        if (command == nullptr) throw UsageError("unknown " + std::string(group.name) + " command '" + name + "'");
        const auto binding = std::find_if(bindings.begin(), bindings.end(),
                                          [&](const CommandBinding& b) { return b.name == command->name; });
        return RunCommand(group, *command, binding->run, std::move(words));
    } catch (const UsageError& e) {
        return ReportUsageError(e.message, GroupUsage(group));
    } catch (const std::exception& e) {
        // Not a failure the commands report as a Result (memory, a library's own
        // exception): its message, exit 1.
        PrintError(e.what());
        return kExitFailure;
    }
}

}  // namespace brevon::cli
