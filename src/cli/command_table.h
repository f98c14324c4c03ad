#pragma once
#ifndef BREVON_LAYER_USES_CLI
#error "this target's layer may not use cli/ (cmake/BrevonLayers.cmake)"
#endif
// brevonctl's commands as data. Each command is declared once: its words, its
// positionals and options with their help and value kinds, and what the
// shared start does for it (token library, project, password, write-back).
// The parser, --help, the usage after an error, the completion's table
// (`brevonctl __complete`) and the man page's check all read this table.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevon::cli {

// What an option's value or a positional is; the completion offers by kind.
enum class ValueKind {
    Flag,         // an option without a value
    Text,         // a value not completed (a number, an ID, hex)
    File,         // any file
    ProjectFile,  // .bvp
    JsonFile,
    CsvFile,
    RecordsFile,  // the line's records store
    SimToken,     // a bench token's name, or an ID one token has
    Choice,       // one of OptionEntry::choices
};

struct OptionEntry {
    std::string_view name;  // without the leading "--"
    ValueKind kind = ValueKind::Flag;
    std::string_view value = {};  // the value's name in the usage ("N", "FILE"); empty for a flag
    std::string_view help = {};
    bool required = false;          // a usage error "GROUP COMMAND: missing --NAME VALUE" without it
    std::string_view choices = {};  // Choice: the words, blank-separated
    std::string_view environment = {};  // a variable whose value stands in when the option is not given
    bool repeatable = false;            // may be given more than once (Invocation::values)
};

struct PositionalEntry {
    std::string_view name;  // in the usage: "FILE"
    std::string_view what;  // in the usage error "missing WHAT"
    ValueKind kind = ValueKind::Text;
    std::string_view orOption = {};  // an option that may stand in its place ("id")
    std::string_view environment = {};  // a variable whose value stands in when the word is not given
};

// How two of a command's options relate; the parser refuses words that break
// a relation with the relation's own words ("line run: --format-present needs --format").
enum class RuleKind {
    Needs,       // option needs other: "--OPTION needs --OTHER"
    OnlyWith,    // option serves only other: "--OPTION is needed only with --OTHER"
    NotBoth,     // two ways to give one value: "give --OPTION or --OTHER, not both"
    Excludes,    // contradict each other: "--OPTION and --OTHER exclude each other"
    ExactlyOne,  // one of them is required: "give exactly one of --OPTION and --OTHER"
};

struct OptionRule {
    RuleKind kind;
    std::string_view option;
    std::string_view other;
};

// What the shared start of a project command does before the command's own work.
enum class ProjectUse {
    None,      // no project file is read
    Load,      // the file is read with its password
    LoadHeld,  // ...and held locked (and proven writable) until the command ends
};

struct CommandEntry {
    std::string_view name;
    std::string_view summary;  // what it does, printed under its usage
    std::vector<PositionalEntry> positionals;
    std::vector<OptionEntry> options;  // in the order of the usage line
    // The usage line's words after the command name, where the options'
    // relations need words of their own; empty: made from the table.
    std::string_view synopsis = {};
    std::string_view notes = {};  // printed after the option list
    bool tokenLibrary = false;    // the library check comes first
    ProjectUse project = ProjectUse::None;
    bool password = false;    // reads a file password: --password-file, --empty-password
    bool writesBack = false;  // what the token returned goes back into the file
    std::vector<OptionRule> rules = {};  // checked in this order once the words are read
};

struct CommandGroup {
    std::string_view name;
    std::vector<CommandEntry> commands;
    std::string_view notes;  // printed after the group's usage
};

// The options --password-file and --empty-password that every command with
// CommandEntry::password takes, after its own.
const std::vector<OptionEntry>& PasswordOptionEntries();

// The groups brevonctl runs itself, and the bench's (run by brevonctl-sim).
const CommandGroup& ProjectGroup();
const CommandGroup& TokenGroup();
const CommandGroup& LineGroup();
const CommandGroup& SimGroup();
// All four, in the order of the program's usage.
std::vector<const CommandGroup*> AllGroups();

const CommandEntry* FindCommand(const CommandGroup& group, std::string_view name);
// Every option the command takes: its own, then the password options.
std::vector<OptionEntry> CommandOptions(const CommandEntry& command);
const OptionEntry* FindOption(const CommandEntry& command, std::string_view name);

// "usage: brevonctl GROUP COMMAND SYNOPSIS", the summary, the option list and
// the notes: what --help prints and a usage error shows.
std::string CommandUsage(const CommandGroup& group, const CommandEntry& command);
// One usage line per command, then the group's notes.
std::string GroupUsage(const CommandGroup& group);
// The program's own usage.
std::string MainUsage();

}  // namespace brevon::cli
