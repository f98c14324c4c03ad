// Placeholder until the token commands land; replaced by cli_token.cpp and cli_program.cpp.
#include "cli/cli_common.h"
#include "cli/commands.h"
namespace brevon::cli {
int RunToken(std::vector<std::string>) { throw UsageError{"token commands are not built yet"}; }
}  // namespace brevon::cli
