#pragma once
// One entry per command group; each returns the process exit code.
#include <string>
#include <vector>

namespace brevon::cli {

int RunProject(std::vector<std::string> words);  // cli_project.cpp
int RunToken(std::vector<std::string> words);    // cli_token.cpp (format/program in cli_program.cpp)
int RunSim(std::vector<std::string> words);      // cli_sim.cpp

// Token subcommands of the programming group, dispatched from RunToken.
int RunTokenFormat(std::vector<std::string> words);   // cli_program.cpp
int RunTokenProgram(std::vector<std::string> words);  // cli_program.cpp
int RunTokenVerify(std::vector<std::string> words);   // cli_verify.cpp

}  // namespace brevon::cli
