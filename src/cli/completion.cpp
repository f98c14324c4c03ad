// `brevonctl __complete bash|zsh`: the command table as the shell
// completion's data (packaging/brevonctl.bash and brevonctl.zsh hold it
// between their markers; packaging_completion and packaging_completion_zsh
// check that each agrees with the program). `brevonctl __complete options`:
// each command with the options it takes, one line a command, for the tests.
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
            // CommandWords takes the empty word to mean "no value" and leaves out the colon, so no
            // kind that carries a value may return it.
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
            // The entry is split at blanks, so the blank-separated choices are joined by commas to
            // stay one word: "a b" becomes "one-of:a,b".
            std::string words(choices);
            for (char& c : words)
                if (c == ' ') c = ',';
            return "one-of:" + words;
        }
    }
    // Reached only with a value outside the enumerators, since each case above returns.
    return "";
}

// The kinds of the command's positionals in order, comma-separated ("-": none).
std::string PositionalWords(const CommandEntry& command) {
    std::string words;
    for (const PositionalEntry& p : command.positionals) {
        const std::string word = KindWord(p.kind);
        // A kind without a word counts as text, so the list never holds an empty field: a File and
        // then a Text give "file,text".
        words += (words.empty() ? "" : ",") + (word.empty() ? std::string("text") : word);
    }
    // The dash keeps the first field filled, so the options start at the second word even when
    // there are no positionals.
    return words.empty() ? "-" : words;
}

// One command's entry: its positionals' kinds, then each option with :KIND
// when it takes a value.
std::string CommandWords(const CommandEntry& command) {
    std::string entry = PositionalWords(command);
    // CommandOptions, not command.options, so that the password options are listed too.
    for (const OptionEntry& o : CommandOptions(command)) {
        const std::string kind = KindWord(o.kind, o.choices);
        // A command without positionals, with a flag "a" and a File option "b", ends up as "- --a
        // --b:file".
        entry += " --" + std::string(o.name) + (kind.empty() ? "" : ":" + kind);
    }
    return entry;
}

// Shared by both tables; every line starts with # because the text lands inside shell code.
constexpr std::string_view kTableComment =
    "# GROUP: its commands. GROUP/COMMAND: its positionals' kinds, comma-separated (-: none), then each\n"
    "# option, with :KIND when it takes a value (text, file, bvp, json, csv, db, token, one-of:WORD,WORD).\n";

std::string BashTable() {
    std::string text =
        "# >>> the command table: 'brevonctl __complete bash' prints it; packaging_completion checks that they agree\n"
        "_brevonctl_groups=\"";
    const auto groups = AllGroups();
    // The index decides the separator here, because text already holds the header and is never
    // empty.
    for (size_t i = 0; i < groups.size(); ++i) text += (i == 0 ? "" : " ") + std::string(groups[i]->name);
    text += "\"\n" + std::string(kTableComment) +
            "_brevonctl_table() {\n"
            "    case $1 in\n";
    for (const CommandGroup* g : groups) {
        std::string names;
        for (const CommandEntry& c : g->commands) names += (names.empty() ? "" : " ") + std::string(c.name);
        // The words stand unescaped between double quotes, so names and choices in the table must
        // be free of double quotes, dollar signs, backquotes and backslashes.
        text += "        " + std::string(g->name) + ") REPLY=\"" + names + "\" ;;\n";
        for (const CommandEntry& c : g->commands)
            text += "        " + std::string(g->name) + "/" + std::string(c.name) + ") REPLY=\"" + CommandWords(c) +
                    "\" ;;\n";
    }
    // The last arm clears REPLY for an unknown key, so the caller doesn't read the result of an
    // earlier lookup.
    return text +
           "        *) REPLY=\"\" ;;\n"
           "    esac\n"
           "}\n"
           "# <<< the command table\n";
}

std::string ZshTable() {
    std::string text =
        "# >>> the command table: 'brevonctl __complete zsh' prints it; packaging_completion_zsh checks that they "
        "agree\n"
        "_brevonctl_groups=(";
    const auto groups = AllGroups();
    for (size_t i = 0; i < groups.size(); ++i) text += (i == 0 ? "" : " ") + std::string(groups[i]->name);
    // With -g the array is global even when the script is sourced inside a function; -A makes it
    // associative, and it has to be declared before the assignment.
    text += ")\n" + std::string(kTableComment) +
            "typeset -gA _brevonctl_table\n"
            "_brevonctl_table=(\n";
    for (const CommandGroup* g : groups) {
        std::string names;
        for (const CommandEntry& c : g->commands) names += (names.empty() ? "" : " ") + std::string(c.name);
        // The assignment reads alternating keys and values. The single quotes keep a value with
        // blanks one element; a single quote inside a name would end it early.
        text += "  " + std::string(g->name) + " '" + names + "'\n";
        for (const CommandEntry& c : g->commands)
            text += "  " + std::string(g->name) + "/" + std::string(c.name) + " '" + CommandWords(c) + "'\n";
    }
    return text +
           ")\n"
           "# <<< the command table\n";
}

// Kinds and positionals are left out: a line is "GROUP COMMAND --a --b", and a command without
// options still gets its line.
std::string OptionLines() {
    std::string text;
    for (const CommandGroup* g : AllGroups()) {
        for (const CommandEntry& c : g->commands) {
            text += std::string(g->name) + " " + std::string(c.name);
            // CommandOptions returns a new vector; the range-for keeps it alive until the loop
            // ends, so o stays valid.
            for (const OptionEntry& o : CommandOptions(c)) text += " --" + std::string(o.name);
            text += "\n";
        }
    }
    return text;
}

}  // namespace

int RunComplete(const std::vector<std::string>& words) {
    // The size is tested before words[0] is read, so an empty list falls through to the usage
    // error, as does a known word with another after it.
    if (words.size() == 1 && words[0] == "bash") {
        PrintText(BashTable());
        return kExitOk;
    }
    if (words.size() == 1 && words[0] == "zsh") {
        PrintText(ZshTable());
        return kExitOk;
    }
    if (words.size() == 1 && words[0] == "options") {
        PrintText(OptionLines());
        return kExitOk;
    }
    return ReportUsageError("__complete takes bash, zsh or options", "usage: brevonctl __complete bash|zsh|options");
}

}  // namespace brevon::cli
