#pragma once
// One entry per command group; each returns the process exit code.
#include <string>
#include <vector>

namespace brevon::cli {

int RunProject(std::vector<std::string> words);  // cli_project.cpp
int RunToken(std::vector<std::string> words);    // cli_token.cpp (format/program in cli_program.cpp)
int RunSim(std::vector<std::string> words);      // cli_sim.cpp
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
