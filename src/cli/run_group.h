#pragma once
#ifndef BREVON_LAYER_USES_CLI
#error "this target's layer may not use cli/ (cmake/BrevonLayers.cmake)"
#endif
// The run of one command group from its table: the command found by name,
// --help answered with its usage, its words read, its handler run. Usage
// errors are caught here, and only here: "brevonctl: MESSAGE" and the
// narrowest usage known (the command's once it is recognised, else the
// group's), exit 2.
#include <string>
#include <string_view>
#include <vector>

#include "cli/arguments.h"
#include "cli/command_table.h"

namespace brevon::cli {

// A command's own work, given its words as read against its table entry;
// returns the exit code.
using CommandHandler = int (*)(const Invocation& invocation);
struct CommandBinding {
    std::string_view name;
    CommandHandler run;
};

// Runs the group's command named by the first word. Every command of the
// table has exactly one binding (a program whose bindings do not match its
// table refuses to run any command of the group).
int RunGroup(const CommandGroup& group, const std::vector<CommandBinding>& bindings, std::vector<std::string> words);

// "brevonctl: MESSAGE" and the usage on stderr; returns kExitUsage.
int ReportUsageError(const std::string& message, const std::string& usage);

}  // namespace brevon::cli
