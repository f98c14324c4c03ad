#pragma once
#ifndef BREVON_LAYER_USES_CLI
#error "this target's layer may not use cli/ (cmake/BrevonLayers.cmake)"
#endif
// The command groups: each binds its table entries (command_table.*) to the
// functions that do the work.
#include <string>
#include <vector>

#include "cli/run_group.h"

namespace brevon::cli {

std::vector<CommandBinding> ProjectCommands();  // cli_project.cpp
std::vector<CommandBinding>
TokenCommands();  // cli_token.cpp (format/program in cli_program.cpp, verify in cli_verify.cpp)
std::vector<CommandBinding> LineCommands();  // cli_line.cpp
std::vector<CommandBinding> SimCommands();   // cli_sim.cpp, in brevonctl-sim
// `brevonctl sim ...`: runs brevonctl-sim (kSimToolPath from brevonctl's own
// directory) with the words; returns only when it cannot be started.
int RunSimTool(const std::vector<std::string>& words);  // sim_tool.cpp

// Token commands of the programming files, bound in TokenCommands.
int RunTokenFormat(const Invocation& invocation);   // cli_program.cpp
int RunTokenProgram(const Invocation& invocation);  // cli_program.cpp
int RunTokenVerify(const Invocation& invocation);   // cli_verify.cpp

// Bench pace and the token feeder, bound in SimCommands.
int RunSimLatency(const Invocation& invocation);  // cli_sim_feed.cpp
int RunSimFeed(const Invocation& invocation);     // cli_sim_feed.cpp

// `brevonctl __complete ...`: the command table for the shell completions
// (not in any usage); completion.cpp.
int RunComplete(const std::vector<std::string>& words);

}  // namespace brevon::cli
