// `brevonctl sim ...` hands over to brevonctl-sim, which holds the bench code.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "cli/output.h"
#include "cli/commands.h"

#ifndef BREVON_SIM_TOOL_PATH
#error "BREVON_SIM_TOOL_PATH: brevonctl-sim relative to brevonctl's directory"
#endif

namespace brevon::cli {

int RunSimTool(const std::vector<std::string>& words) {
    // Found from this program's own file, never from PATH or argv[0], so the
    // environment cannot put another program in its place.
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        PrintError("brevonctl sim: cannot find brevonctl's own directory: " + error.message());
        return kExitFailure;
    }
    const std::string tool = (self.parent_path() / BREVON_SIM_TOOL_PATH).lexically_normal().string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(tool.c_str()));
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    std::fflush(nullptr);
    ::execv(tool.c_str(), argv.data());
    const int err = errno;
    if (err == ENOENT)
        PrintError("brevonctl sim: the bench commands are not installed (" + tool + ", package brevon-sim)");
    else
        PrintError("brevonctl sim: cannot run " + tool + ": " + std::strerror(err));
    return kExitFailure;
}

}  // namespace brevon::cli
