#pragma once
#ifndef BREVON_LAYER_USES_CLI
#error "this target's layer may not use cli/ (cmake/BrevonLayers.cmake)"
#endif
// One entry per command group; each returns the process exit code.
#include <functional>
#include <string>
#include <vector>

namespace brevon::cli {

// brevonctl's own usage, shown for --help and after every usage error.
inline constexpr const char* kMainUsage =
    "usage: brevonctl project new|show|import ...\n"
    "       brevonctl token read-memory|write-memory|read-counters|write-counters|write-counter-config|\n"
    "                       increment|decrement|read-encrypted|encrypt|decrypt|format|program|verify ...\n"
    "       brevonctl sim list|add|remove|show|plug|unplug|fault|latency|feed ...\n"
    "       brevonctl line init|run|report|show ...\n"
    "       brevonctl help [GROUP [COMMAND]]\n"
    "       brevonctl --version\n"
    "Run 'brevonctl GROUP --help' (or 'brevonctl help GROUP') for the options of a group.\n"
    "Before the group, --verbose writes one line per token library call to standard error\n"
    "(entry point, opcode, row, library and token status; never keys or data); BREVON_DEBUG=1 does the same.\n"
    "Settings from the environment: BREVON_FORMAT_PASSWORD, BREVON_FORMATTED_PASSWORD\n"
    "(see 'brevonctl token format --help'); a malformed value stops every command.";

// Runs one command group and turns what it throws into the exit code: a
// usage error prints "brevonctl: ..." and the command's usage (2), anything
// else its message (1).
int RunGroup(const std::function<int(std::vector<std::string>)>& group, std::vector<std::string> words);
// The usage a usage error shows: the narrowest one known so far. A group sets
// its own as soon as it runs, a command its own once it is recognised; until
// then it is kMainUsage.
void SetCommandUsage(std::string usage);
// "brevonctl: MESSAGE" and the command's usage (unless MESSAGE already ends
// with a usage) on stderr; returns the usage exit code.
int ReportUsageError(const std::string& message);

int RunProject(std::vector<std::string> words);  // cli_project.cpp
int RunToken(std::vector<std::string> words);    // cli_token.cpp (format/program in cli_program.cpp)
int RunSim(std::vector<std::string> words);      // cli_sim.cpp, in brevonctl-sim
// `brevonctl sim ...`: runs brevonctl-sim (kSimToolPath from brevonctl's own
// directory) with the words; returns only when it cannot be started.
int RunSimTool(const std::vector<std::string>& words);  // sim_tool.cpp
int RunLine(std::vector<std::string> words);     // cli_line.cpp

// Token subcommands of the programming group, dispatched from RunToken.
int RunTokenFormat(std::vector<std::string> words);   // cli_program.cpp
int RunTokenProgram(std::vector<std::string> words);  // cli_program.cpp
int RunTokenVerify(std::vector<std::string> words);   // cli_verify.cpp

class Args;
// Bench pace and the token feeder, dispatched from RunSim.
int RunSimLatency(Args& args);  // cli_sim_feed.cpp
int RunSimFeed(Args& args);     // cli_sim_feed.cpp

}  // namespace brevon::cli
