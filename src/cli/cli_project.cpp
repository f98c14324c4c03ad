// brevonctl project new | show | import: project files from defaults, from a
// token or from JSON, and a project file shown as JSON.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "cli/cli_common.h"
#include "cli/commands.h"
#include "cli/project_json.h"
#include "files/project_file.h"
#include "platform/files.h"
#include "project/new_project.h"
#include "token/library.h"
#include "token/random.h"

namespace brevon::cli {

namespace {

constexpr const char* kProjectUsage =
    "usage: brevonctl project new --id HH.HH.HH.HH (--defaults | --from-token) --out FILE [--password-file P]\n"
    "       brevonctl project show FILE [--password-file P]\n"
    "       brevonctl project import JSON --out FILE [--password-file P]   (JSON '-' reads standard input)\n"
    "The file password is the first line of P ('-': standard input), else it is asked for.\n"
    "An empty file password is refused unless --empty-password is given.";

constexpr const char* kCaption = "brevonctl";

[[noreturn]] void Usage(const std::string& problem) { throw UsageError{problem + "\n" + kProjectUsage}; }

std::string Required(Args& args, const std::string& name, const char* command) {
    auto value = args.option(name);
    if (!value) Usage(std::string("project ") + command + ": missing --" + name);
    return *value;
}

int Save(const Project& project, const std::string& out, const PasswordOptions& passwordFile) {
    RandomGenerator random;
    SeedFromOperatingSystem(random);
    const Secret password(ReadPassword(passwordFile, kPasswordPrompt));
    const Result result = SaveProjectFile(project, out, password, random);
    if (!result.ok()) {
        PrintError(FileErrorLine(result));
        return kExitFailure;
    }
    return kExitOk;
}

int New(Args args) {
    const std::string idText = Required(args, "id", "new");
    const bool defaults = args.flag("defaults");
    const bool fromToken = args.flag("from-token");
    const std::string out = Required(args, "out", "new");
    const auto passwordFile = PasswordOptionsFrom(args);
    args.finish();
    if (defaults == fromToken) Usage("project new: give exactly one of --defaults and --from-token");
    const auto id = ParseHexId(idText);
    if (!id) Usage("project new: --id '" + idText + "' is not a recipient ID HH.HH.HH.HH");

    TokenLibraryTable& library = DefaultTokenLibrary();
    if (fromToken) {
        // Like the GUI at start-up: a library that cannot be bound or has the
        // wrong version is refused before anything talks to a token.
        if (!TokenLibraryUsable(library)) return kExitFailure;
    }
    StderrUi ui;
    Project project;
    const auto source = fromToken ? NewProjectSource::Token : NewProjectSource::Defaults;
    if (!CreateNewProject(project, source, *id, library, ui, kCaption)) return kExitFailure;
    return Save(project, out, passwordFile);
}

int Show(Args args) {
    const auto passwordFile = PasswordOptionsFrom(args);
    const std::string file = args.positional("project FILE");
    args.finish();

    RandomGenerator random;
    SeedFromOperatingSystem(random);
    Project project;
    if (!LoadProjectWithPassword(project, file, passwordFile, random)) return kExitFailure;
    // A failed write makes the run fail at its end (CloseStandardOutput).
    PrintSecret(ProjectToJson(project));
    // The JSON writer's own buffer lay on the stack with the keys in it.
    platform::WipeStack();
    return kExitOk;
}

// A project of the largest tables is some hundred kilobytes of JSON.
constexpr uint64_t kMaxJsonSize = 4u << 20;

// The JSON file (a regular file only) or standard input, at most kMaxJsonSize bytes.
// It holds the keys in the clear.
Secret ReadInput(const std::string& path) {
    Secret text;
    platform::FileError error;
    const bool ok = path == "-" ? platform::ReadSecretFromDescriptor(STDIN_FILENO, kMaxJsonSize, text, &error,
                                                                     "standard input")
                                : platform::ReadSecretFile(path, kMaxJsonSize, text, &error);
    if (!ok) throw std::runtime_error("Cannot read the JSON: " + error.text + ".");
    return text;
}

int Import(Args args) {
    const std::string out = Required(args, "out", "import");
    const auto passwordFile = PasswordOptionsFrom(args);
    const std::string jsonPath = args.positional("JSON file");
    args.finish();
    if (jsonPath == "-" && (!passwordFile.file || *passwordFile.file == "-"))
        Usage("project import: JSON from standard input needs --password-file with a file");

    Project project;
    const Result parsed = ProjectFromJson(ReadInput(jsonPath), project);
    if (!parsed) {
        PrintError(parsed.message());
        return kExitFailure;
    }
    return Save(project, out, passwordFile);
}

}  // namespace

int RunProject(std::vector<std::string> words) {
    SetCommandUsage(kProjectUsage);
    if (words.empty()) Usage("project: missing command (new, show or import)");
    const std::string command = words.front();
    words.erase(words.begin());
    // "project new --help" (also "brevonctl help project new") shows the usage.
    const bool help = std::find(words.begin(), words.end(), "--help") != words.end();
    if (command == "--help" || command == "-h" || help) {
        std::puts(kProjectUsage);
        return kExitOk;
    }
    if (command == "new") return New(Args(std::move(words)));
    if (command == "show") return Show(Args(std::move(words)));
    if (command == "import") return Import(Args(std::move(words)));
    Usage("project: unknown command '" + command + "'");
}

}  // namespace brevon::cli
