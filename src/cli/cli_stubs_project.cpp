// Placeholder until the project commands land; replaced by cli_project.cpp.
#include "cli/cli_common.h"
#include "cli/commands.h"
namespace brevon::cli {
int RunProject(std::vector<std::string>) { throw UsageError{"project commands are not built yet"}; }
}  // namespace brevon::cli
