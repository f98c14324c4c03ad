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
    "Compares the one connected token whose ID is the project's with the project: memory and counters\n"
    "are read back, passwords are proven by the token's encryption of a random block, and every\n"
    "password slot, used or not, opens a session with the project's key for it and tries the reads\n"
    "and cipher uses its rights allow or forbid. Nothing is written to the token; what only a write\n"
    "could show is listed as not provable. Exit 0 when equal, 1 when different, when no token or two\n"
    "were found, or when nothing of substance (a sector, a counter value, a key) could be compared.\n"
    "--json prints {\"equal\":..,\"differences\":[{\"table\",\"index\",\"what\"}],\n"
    "\"unprovable\":[{\"table\",\"index\",\"what\"}]}.";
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

nlohmann::ordered_json Entries(const std::vector<VerifyDifference>& entries) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const VerifyDifference& d : entries)
        list.push_back({{"table", TableName(d.table)}, {"index", d.index}, {"what", d.what}});
    return list;
}

std::string ReportJson(const VerifyReport& report) {
    nlohmann::ordered_json j;
    j["equal"] = report.confirmed();
    j["differences"] = Entries(report.differences);
    j["unprovable"] = Entries(report.unprovable);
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
    const VerifyReport report = VerifyToken(ctx, project, project.properties().OwnerID);
    if (json) {
        std::printf("%s\n", ReportJson(report).c_str());
        if (!report.completed || (report.equal() && !report.checkedSomething)) PrintError(VerifyResultText(report));
    } else if (report.confirmed()) {
        std::printf("%s\n", VerifyResultText(report).c_str());
    } else {
        PrintError(VerifyResultText(report));
    }
    std::fflush(stdout);
    return report.confirmed() ? kExitOk : kExitFailure;
}

}  // namespace brevon::cli
