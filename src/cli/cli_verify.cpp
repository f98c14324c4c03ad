// brevonctl token verify: compares a connected token with a project file,
// reading and encrypting only.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "cli/cli_commands_common.h"
#include "programming/verify.h"

namespace brevon::cli {

namespace {

// The returned words become the "table" values of the JSON report, so scripts depend on them. The
// switch has no default, which lets a compiler warn when an enumerator has no case; a value
// outside the cases falls through to the final return.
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
        list.push_back({{"table", d.property ? "properties" : TableName(d.table)}, {"index", d.index}, {"what", d.what}});
    return list;
}

std::string ReportJson(const VerifyReport& report) {
    nlohmann::ordered_json j;
    // Uses confirmed(), which also picks the exit code in RunTokenVerify, so the JSON and the exit
    // status agree.
    j["equal"] = report.confirmed();
    j["differences"] = Entries(report.differences);
    j["unprovable"] = Entries(report.unprovable);
    // Indented like every other JSON result of brevonctl.
    return j.dump(2);
}

}  // namespace

int RunTokenVerify(const Invocation& in) {
    const bool json = in.flag("json");
    return RunProjectCommand(in, [json](ProjectRun& run) {
        if (const Result named = RequireRecipient(run); !named) return ReportFailure(named);
        StderrUi ui;
        VerifyContext ctx{run.library, run.random, ui};
        const VerifyReport report = VerifyToken(ctx, run.project, run.project.properties().OwnerID);
        if (json) {
            PrintLine(ReportJson(report));
            if (!report.completed || (report.equal() && !report.checkedSomething)) PrintError(VerifyResultText(report));
        } else if (report.confirmed()) {
            PrintLine(VerifyResultText(report));
        } else {
            PrintError(VerifyResultText(report));
        }
        if (report.confirmed()) return kExitOk;
        NoteFailureExit(report.completed && !report.differences.empty() ? kExitTokenDiffers
                                                                        : FailureExitCode(report.outcome.code()));
        return kExitFailure;
    });
}

}  // namespace brevon::cli
