#include "cli/project_command.h"

#include <stdexcept>

#include "cli/output.h"
#include "files/project_file.h"
#include "token/library_bind_error.h"

namespace brevon::cli {

namespace {

Result FileFailure(const Result& result) { return Result::Fail(result.code(), FileErrorLine(result)); }

// The project file is the command's positional of that kind.
const std::string& ProjectFileOf(const Invocation& invocation) {
    const auto& positionals = invocation.command.positionals;
    for (size_t i = 0; i < positionals.size(); ++i)
        if (positionals[i].kind == ValueKind::ProjectFile) return invocation.positional(i);
    throw std::logic_error(std::string(invocation.command.name) + " loads a project but names no project file");
}

}  // namespace

Result CheckTokenLibraryUsable(const TokenLibraryTable& library) {
    const Result checked = CheckTokenLibrary(library);
    if (checked) return Result::Ok();
    std::string problem = checked.message();
    // As the GUI's start-up box: where the library was looked for and the
    // dynamic linker's own words, then the way to try without tokens.
    if (&library == &DefaultTokenLibrary())
        if (const std::string reason = TokenLibraryBindError(); !reason.empty())
            problem += std::string("\nThe dynamic linker looked for ") + kTokenLibraryName +
                       " where it looks for libraries (LD_LIBRARY_PATH, /etc/ld.so.conf, the system's directories): " +
                       reason;
    problem += "\nWithout tokens, try it with the token simulator (package brevon-sim): brevon-sim-env brevonctl ...";
    return Result::Fail(MessageId::CliLibraryUnusable, problem);
}

Result SeedFromOperatingSystem(RandomGenerator& random) {
    if (!random.SeedFromOs()) return Result::Fail(MessageId::CliRandomUnavailable);
    return Result::Ok();
}

Result ProjectRun::writeBack() {
    const Result saved =
        SaveProjectFile(project, file, password_ ? std::string_view(*password_) : std::string_view(), random, {},
                        held_.ok() ? &held_ : nullptr);
    if (saved.ok()) return Result::Ok();
    return FileFailure(saved);
}

int RunProjectCommand(const Invocation& invocation, const std::function<int(ProjectRun&)>& work) {
    const CommandEntry& command = invocation.command;
    ProjectRun run(DefaultTokenLibrary());
    // The same start-up check as the GUI's, before anything else is touched.
    if (command.tokenLibrary)
        if (const Result usable = CheckTokenLibraryUsable(run.library); !usable) return ReportFailure(usable);
    if (const Result seeded = SeedFromOperatingSystem(run.random); !seeded) return ReportFailure(seeded);
    if (command.project != ProjectUse::None) {
        run.file = ProjectFileOf(invocation);
        ResultOr<Secret> password = ReadPassword(PasswordOptionsOf(invocation), kPasswordPrompt);
        if (!password) return ReportFailure(password.result());
        run.password_.emplace(std::move(password).value());
        // Held, locked and known to be writable, from before the load until the
        // command ends: two commands on one project run one after the other,
        // and a file that cannot be written is found before the token changes.
        if (command.project == ProjectUse::LoadHeld) {
            ResultOr<platform::RegularFile> held = LockProjectFile(run.file);
            if (!held) {
                PrintError(FormatMessage(MessageId::FileOpenError) + " " + held.message());
                return kExitFailure;
            }
            run.held_ = std::move(held).value();
        }
        const Result loaded =
            LoadProjectFile(run.project, run.file, *run.password_, run.random, run.held_.ok() ? &run.held_ : nullptr);
        if (!loaded.ok()) return ReportFailure(FileFailure(loaded));
    }
    return work(run);
}

Result RequireRecipient(const ProjectRun& run) {
    if (run.project.exists()) return Result::Ok();
    return Result::Fail(MessageId::CliNoRecipient, FormatMessage(MessageId::CliNoRecipient, run.file.c_str()));
}

Result SaveNewProject(const Invocation& invocation, const Project& project, const std::string& out) {
    RandomGenerator random;
    if (const Result seeded = SeedFromOperatingSystem(random); !seeded) return seeded;
    const ResultOr<Secret> password = ReadPassword(PasswordOptionsOf(invocation), kPasswordPrompt);
    if (!password) return password.result();
    const Result saved = SaveProjectFile(project, out, *password, random);
    if (!saved.ok()) return FileFailure(saved);
    return Result::Ok();
}

}  // namespace brevon::cli
