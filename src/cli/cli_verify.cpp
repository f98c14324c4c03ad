// brevonctl token verify: compares a connected token with a project file,
// reading and encrypting only.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "cli/cli_common.h"
#include "cli/commands.h"
#include "files/project_file.h"
#include "programming/verify.h"
#include "token/library.h"
#include "token/random.h"

namespace brevon::cli {

namespace {

constexpr const char* kVerifyUsage =
    "usage: brevonctl token verify FILE [--password-file P] [--json]\n"
    "Compares the connected token whose ID is the project's with the project: memory and counters\n"
    "are read back, passwords are proven by the token's encryption of a random block. Nothing is\n"
    "written to the token. Exit 0 when equal, 1 when different or not checked.\n"
    "--json prints {\"equal\":..,\"differences\":[{\"table\",\"index\",\"what\"}],\"unprovable\":[..]}.";
constexpr const char* kCaption = "brevonctl";

const char* TableName(Table t) {
    switch (t) {
        case Table::Memory:
            return "memory";
        case Table::Counters:
            return "counters";
        case Table::Passwords:
            return "passwords";
    }
    return "";
}

std::string ReportJson(const VerifyReport& report) {
    nlohmann::ordered_json j;
    j["equal"] = report.equal();
    j["differences"] = nlohmann::ordered_json::array();
    for (const VerifyDifference& d : report.differences)
        j["differences"].push_back({{"table", TableName(d.table)}, {"index", d.index}, {"what", d.what}});
    j["unprovable"] = report.unprovable;
    // Indented like every other JSON result of brevonctl.
    return j.dump(2);
}

}  // namespace

int RunTokenVerify(std::vector<std::string> words) {
    SetCommandUsage(kVerifyUsage);
    Args args(std::move(words));
    if (args.flag("help")) {
        std::printf("%s\n", kVerifyUsage);
        return kExitOk;
    }
    const bool json = args.flag("json");
    const auto passwordFile = PasswordOptionsFrom(args);
    const std::string file = args.positional("project FILE");
    args.finish();

    const TokenLibraryTable& library = DefaultTokenLibrary();
    if (!TokenLibraryUsable(library)) return kExitFailure;
    RandomGenerator random;
    SeedFromOperatingSystem(random);
    Project project;
    if (!LoadProjectWithPassword(project, file, passwordFile, random)) return kExitFailure;
    if (!project.exists()) {
        PrintError("The project in '" + file + "' has no recipient ID.");
        return kExitFailure;
    }

    StderrUi ui;
    VerifyContext ctx{library, random, ui, kCaption};
    const VerifyReport report = VerifyToken(ctx, project, project.properties.OwnerID);
    if (json) {
        std::printf("%s\n", ReportJson(report).c_str());
        if (!report.completed) PrintError(report.message);
    } else if (report.equal()) {
        std::printf("%s\n", VerifyResultText(report).c_str());
    } else {
        PrintError(VerifyResultText(report));
    }
    std::fflush(stdout);
    return report.equal() ? kExitOk : kExitFailure;
}

}  // namespace brevon::cli
