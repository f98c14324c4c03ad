// Placeholder until the bench commands land; replaced by cli_sim.cpp.
#include "cli/cli_common.h"
#include "cli/commands.h"
namespace brevon::cli {
int RunSim(std::vector<std::string>) { throw UsageError{"sim commands are not built yet"}; }
}  // namespace brevon::cli
