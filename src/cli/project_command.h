#pragma once
#ifndef BREVON_LAYER_USES_CLI
#error "this target's layer may not use cli/ (cmake/BrevonLayers.cmake)"
#endif
// The start every project command shares, written once: the token library's
// check (the GUI's start-up check), the generator seeded from the operating
// system (the CLI keeps no seed file), the file password, the project loaded
// and, for a command that writes it back, held locked from before the load
// until the command ends. The command's table entry says which of these it
// needs (CommandEntry::tokenLibrary, project, password).
#include <functional>
#include <optional>
#include <string>

#include "cli/arguments.h"
#include "cli/secret_input.h"
#include "common/result.h"
#include "platform/files.h"
#include "project/project.h"
#include "token/library.h"
#include "token/random.h"

namespace brevon::cli {

// What a project command's own work gets once the start has succeeded.
class ProjectRun {
public:
    explicit ProjectRun(TokenLibraryTable& lib) : library(lib) {}
    TokenLibraryTable& library;
    RandomGenerator random;
    Project project;  // empty for a command that loads none
    std::string file;

    // Saves the project over its file with the password it was opened with,
    // through the lock held since the load; the file's error line when it fails.
    Result writeBack();

private:
    friend int RunProjectCommand(const Invocation&, const std::function<int(ProjectRun&)>&);
    platform::RegularFile held_;
    std::optional<Secret> password_;
};

// Runs the start the command's table entry asks for, then `work`; a failed
// step prints its line on stderr and gives exit 1 before `work` runs.
int RunProjectCommand(const Invocation& invocation, const std::function<int(ProjectRun&)>& work);

// The library check alone (CliLibraryUnusable with the check's message).
Result CheckTokenLibraryUsable(const TokenLibraryTable& library);
// CliRandomUnavailable when the operating system gives no randomness.
Result SeedFromOperatingSystem(RandomGenerator& random);
// CliNoRecipient when the loaded project names no token to work on.
Result RequireRecipient(const ProjectRun& run);
// A project the command made itself, saved to `out`: the generator seeded,
// the password read (the command's --password-file, --empty-password), the file written.
Result SaveNewProject(const Invocation& invocation, const Project& project, const std::string& out);

}  // namespace brevon::cli
