// brevonctl project new | show | import: project files from defaults, from a
// token or from JSON, and a project file shown as JSON.
#include <unistd.h>

#include "cli/cli_commands_common.h"
#include "cli/project_json.h"
#include "project/new_project.h"

namespace brevon::cli {

namespace {

int New(const Invocation& in) {
    const bool fromToken = in.flag("from-token");  // else --defaults (the table wants exactly one)
    const std::string& idText = *in.value("id");
    const auto id = ParseHexId(idText);
    if (!id) throw UsageError(in.prefix() + "--id '" + idText + "' is not a recipient ID HH.HH.HH.HH");

    TokenLibraryTable& library = DefaultTokenLibrary();
    // Like the GUI at start-up: a library that cannot be bound or has the
    // wrong version is refused before anything talks to a token.
    if (fromToken)
        if (const Result usable = CheckTokenLibraryUsable(library); !usable) return ReportFailure(usable);
    Project project;
    const auto source = fromToken ? NewProjectSource::Token : NewProjectSource::Defaults;
    if (const Result created = CreateNewProject(project, source, *id, library); !created)
        return ReportMessage(created.code(), created.message());
    if (const Result saved = SaveNewProject(in, project, *in.value("out")); !saved) return ReportFailure(saved);
    return kExitOk;
}

int Show(const Invocation& in) {
    return RunProjectCommand(in, [](ProjectRun& run) {
        // A failed write makes the run fail at its end (CloseStandardOutput).
        PrintSecret(ProjectToJson(run.project));
        // The JSON writer's own buffer lay on the stack with the keys in it.
        platform::WipeStack();
        return kExitOk;
    });
}

// A project of the largest tables is some hundred kilobytes of JSON.
constexpr uint64_t kMaxJsonSize = 4u << 20;

// The JSON file (a regular file only) or standard input, at most kMaxJsonSize bytes.
// It holds the keys in the clear.
ResultOr<Secret> ReadJsonInput(const std::string& path) {
    Secret text;
    const Result read = path == "-"
                            ? platform::ReadSecretFromDescriptor(STDIN_FILENO, kMaxJsonSize, text, "standard input")
                            : platform::ReadSecretFile(path, kMaxJsonSize, text);
    if (!read)
        return Result::Fail(MessageId::CliInputUnreadable,
                            FormatMessage(MessageId::CliInputUnreadable, "JSON", read.message().c_str()));
    return text;
}

int Import(const Invocation& in) {
    const std::string& jsonPath = in.positional(0);
    const auto& passwordFile = in.value("password-file");
    if (jsonPath == "-" && (!passwordFile || *passwordFile == "-"))
        throw UsageError(in.prefix() + "JSON from standard input needs --password-file with a file");

    const ResultOr<Secret> json = ReadJsonInput(jsonPath);
    if (!json) return ReportFailure(json.result());
    Project project;
    if (const Result parsed = ProjectFromJson(*json, project); !parsed) return ReportFailure(parsed);
    if (const Result saved = SaveNewProject(in, project, *in.value("out")); !saved) return ReportFailure(saved);
    return kExitOk;
}

}  // namespace

std::vector<CommandBinding> ProjectCommands() { return {{"new", New}, {"show", Show}, {"import", Import}}; }

}  // namespace brevon::cli
