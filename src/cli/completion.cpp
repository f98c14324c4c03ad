// `brevonctl __complete bash`: the command table as the bash completion's data
// (packaging/brevonctl.bash holds it between its markers; packaging_completion
// checks that the two agree). `brevonctl __complete options`: each command
// with the options it takes, one line a command, for the tests.
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_table.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/run_group.h"

namespace brevon::cli {

namespace {

// The completion's word for a kind; choices only for ValueKind::Choice.
std::string KindWord(ValueKind kind, std::string_view choices = {}) {
    switch (kind) {
        case ValueKind::Flag:
            return "";
        case ValueKind::Text:
            return "text";
        case ValueKind::File:
            return "file";
        case ValueKind::ProjectFile:
            return "bvp";
        case ValueKind::JsonFile:
            return "json";
        case ValueKind::CsvFile:
            return "csv";
        case ValueKind::RecordsFile:
            return "db";
        case ValueKind::SimToken:
            return "token";
        case ValueKind::Choice: {
            std::string words(choices);
            for (char& c : words)
                if (c == ' ') c = ',';
            return "one-of:" + words;
        }
    }
    return "";
}

std::string PositionalWord(const CommandEntry& command) {
    if (command.positionals.empty()) return "-";
    const std::string word = KindWord(command.positionals.front().kind);
    return word.empty() ? "-" : word;
}

std::string BashTable() {
    std::string text =
        "# >>> the command table: 'brevonctl __complete bash' prints it; packaging_completion checks that they agree\n"
        "_brevonctl_groups=\"";
    const auto groups = AllGroups();
    for (size_t i = 0; i < groups.size(); ++i) text += (i == 0 ? "" : " ") + std::string(groups[i]->name);
    text +=
        "\"\n"
        "# GROUP: its commands. GROUP/COMMAND: the first positional's kind (-: none), then each option,\n"
        "# with :KIND when it takes a value (text, file, bvp, json, csv, db, token, one-of:WORD,WORD).\n"
        "_brevonctl_table() {\n"
        "    case $1 in\n";
    for (const CommandGroup* g : groups) {
        std::string names;
        for (const CommandEntry& c : g->commands) names += (names.empty() ? "" : " ") + std::string(c.name);
        text += "        " + std::string(g->name) + ") REPLY=\"" + names + "\" ;;\n";
        for (const CommandEntry& c : g->commands) {
            std::string entry = PositionalWord(c);
            for (const OptionEntry& o : CommandOptions(c)) {
                const std::string kind = KindWord(o.kind, o.choices);
                entry += " --" + std::string(o.name) + (kind.empty() ? "" : ":" + kind);
            }
            text += "        " + std::string(g->name) + "/" + std::string(c.name) + ") REPLY=\"" + entry + "\" ;;\n";
        }
    }
    return text +
           "        *) REPLY=\"\" ;;\n"
           "    esac\n"
           "}\n"
           "# <<< the command table\n";
}

std::string OptionLines() {
    std::string text;
    for (const CommandGroup* g : AllGroups()) {
        for (const CommandEntry& c : g->commands) {
            text += std::string(g->name) + " " + std::string(c.name);
            for (const OptionEntry& o : CommandOptions(c)) text += " --" + std::string(o.name);
            text += "\n";
        }
    }
    return text;
}

}  // namespace

int RunComplete(const std::vector<std::string>& words) {
    if (words.size() == 1 && words[0] == "bash") {
        PrintText(BashTable());
        return kExitOk;
    }
    if (words.size() == 1 && words[0] == "options") {
        PrintText(OptionLines());
        return kExitOk;
    }
    return ReportUsageError("__complete takes bash or options", "usage: brevonctl __complete bash|options");
}

}  // namespace brevon::cli
